#include "tty/pty_master.hpp"

#include "proc/unique_fd.hpp"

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
      ssize_t n = ::write(dup.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(std::string("pty write failed: ") + std::strerror(errno));
      if (n == 0) return fail(std::string("pty write failed: nothing was written"));
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  return false;
}

}  // namespace kiv::platform::tty
