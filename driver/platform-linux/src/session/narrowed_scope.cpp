#include "session/narrowed_scope.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kiv::platform::session {

NarrowedContext::NarrowedContext(std::shared_ptr<ActionContext> outer, Clock::time_point deadline) {
  if (outer && outer->deadline <= deadline) {
    context_ = std::move(outer);
    return;
  }
  context_ = std::make_shared<ActionContext>(deadline);
  owned_ = true;
  if (!outer) return;
  if (outer->cancelled()) {
    cancel_action_io(*context_);
    return;
  }
  int pair[2];
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    // Without the link a cancel of the caller could not reach the step, so
    // the step gets nothing to run on.
    cancel_action_io(*context_);
    return;
  }
  link_fd_ = pair[0];
  peer_fd_ = pair[1];
  // Registered with the outer context: its cancel shuts the pair down (also
  // at once when it was cancelled meanwhile), which wakes the watcher.
  auto previous = enter_action_scope(outer);
  auto registered = register_action_socket(link_fd_);
  exit_action_scope(std::move(previous));
  if (!registered) {
    cancel_action_io(*context_);
    return;
  }
  watcher_ = std::thread([context = context_, link = link_fd_, stop = stop_fd_] {
    pollfd fds[2] = {{link, POLLIN | POLLRDHUP, 0}, {stop, POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents & POLLIN)) return;
      if (fds[0].revents != 0) {
        cancel_action_io(*context);
        return;
      }
    }
  });
}

NarrowedContext::~NarrowedContext() {
  if (watcher_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(stop_fd_, &one, sizeof one);
    watcher_.join();
  }
  if (owned_) cancel_action_io(*context_);
  for (int fd : {link_fd_, peer_fd_, stop_fd_})
    if (fd >= 0) ::close(fd);
}

}  // namespace kiv::platform::session
