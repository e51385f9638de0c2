#include "input/tk_send.hpp"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "kiv/core/service/contained_child.hpp"
#include "session/action_scope.hpp"

namespace kiv::platform::input {

namespace {

std::string hex_of(std::string_view text) {
  std::string out;
  char buf[3];
  for (unsigned char c : text) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

std::string script_for(std::uint32_t pid, std::string_view text) {
  std::string p = std::to_string(pid);
  return "wm withdraw .\n"
         "set t [encoding convertfrom utf-8 [binary decode hex " + hex_of(text) + "]]\n"
         "if {[catch {send kiv-tk-target pid} p]} { puts stderr \"tk send failed: $p\"; exit 1 }\n"
         "if {$p != " + p + "} { puts stderr \"tk send target is pid $p, not " + p + "\"; exit 3 }\n"
         "if {[catch {send kiv-tk-target [list .entry get]} was]} { puts stderr \"tk read failed: $was\"; exit 1 }\n"
         "if {[catch {send kiv-tk-target [list .entry insert insert $t]} err]} {\n"
         "    puts stderr \"tk send failed: $err\"; exit 1\n"
         "}\n"
         "if {[catch {send kiv-tk-target [list .entry get]} now]} { puts stderr \"tk read back failed: $now\"; exit 4 }\n"
         "if {[string first $t $now] < 0 || $now eq $was} { puts stderr \"tk entry does not hold the text\"; exit 4 }\n"
         "exit 0\n";
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

Result<bool> tk_send_text(std::uint32_t target_pid, std::string_view text, std::chrono::milliseconds limit) {
  auto child = kiv::core::spawn_contained_child({"wish"}, true, false, true);
  if (!child) return false;
  std::string script = script_for(target_pid, text);
  kiv::core::write_all_no_sigpipe(child->stdin_fd, script.data(), script.size());
  ::close(child->stdin_fd);
  child->stdin_fd = -1;
  auto deadline = session::action_deadline_after(limit);
  std::optional<kiv::core::ChildExit> exit;
  while (!exit) {
    auto reaped = kiv::core::try_reap_child(*child);
    if (!reaped) break;
    exit = *reaped;
    if (exit || session::Clock::now() >= deadline) break;
    session::sleep_within_action(std::chrono::milliseconds(50));
  }
  std::string err = exit ? read_all(child->stderr_fd) : std::string();
  kiv::core::release_contained_child(*child);  // kills and reaps an overstaying wish
  if (!exit) return false;
  if (exit->success()) return true;
  if (exit->code == 4) {
    return fail(Error("the Tk send was made, but the entry did not read back a change holding the text: " + err,
                      ErrorKind::input_may_have_landed));
  }
  return false;
}

}  // namespace kiv::platform::input
