#include "tty/pty_master.hpp"

#include "proc/unique_fd.hpp"
#include "session/action_scope.hpp"

#include <dirent.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace kiv::platform::tty {

namespace {

using Fd = proc::UniqueFd;

std::optional<int> parse_fd_name(std::string_view name) {
  if (!name.empty() && name[0] == '+') name.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
  if (ec != std::errc() || end != name.data() + name.size() || name.empty()) return std::nullopt;
  return v;
}

}  // namespace

Result<bool> pty_master_lookup(std::int32_t pid, std::uint32_t pty_number, std::string_view bytes) {
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.get() < 0) return false;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
  while (dirent* e = ::readdir(d)) {
    auto target = parse_fd_name(e->d_name);
    if (!target) continue;
    Fd dup(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.get(), *target, 0)));
    if (dup.get() < 0) continue;
    unsigned int number = 0;
    if (::ioctl(dup.get(), TIOCGPTN, &number) != 0 || number != pty_number) continue;
    std::size_t done = 0;
    while (done < bytes.size()) {
      // Typed text is input: each write passes the action's send gate, so
      // nothing reaches the shell once the action timed out or was cancelled.
      ssize_t n = -1;
      int error = 0;
      {
        auto permit = session::acquire_send_permit();
        if (!permit) {
          if (done == 0) return fail(permit.error());
          return fail(input_may_have_landed("the action ended after " + std::to_string(done) + " of " +
                                            std::to_string(bytes.size()) +
                                            " bytes were written to the terminal's pty; the rest was not sent"));
        }
        n = ::write(dup.get(), bytes.data() + done, bytes.size() - done);
        error = errno;
      }
      if (n < 0 && error == EINTR) continue;
      if (n < 0) return fail(std::string("pty write failed: ") + std::strerror(error));
      if (n == 0) return fail(std::string("pty write failed: nothing was written"));
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  return false;
}

}  // namespace kiv::platform::tty
