#include "kiv/core/sessions/launched_browser.hpp"

#include "kiv/core/browser/prepare.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace kiv::core {

ForkedChild::~ForkedChild() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
}

bool ForkedChild::kill() {
  // Only while the child is unreaped: until then its pid (and so its group
  // id) cannot name anyone else's process.
  if (reaped_ || pid_ < 2) return false;
  ::kill(-pid_, SIGKILL);
  return ::kill(pid_, SIGKILL) == 0;
}

bool ForkedChild::wait() {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (reaped_ || pid_ <= 0) return false;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  reaped_ = r == pid_;
  return reaped_;
}

bool ForkedChild::run_after_exit(std::function<void()> action) {
  action();
  return true;
}

void remove_owned_profile_dir(const std::filesystem::path& profile_dir, const ProfileOwnershipMarker& marker) {
  if (!marker.matches(profile_dir)) return;
  // Through descriptors opened without following links: a link swapped in
  // anywhere below removes only the link.
  remove_tree_nofollow(profile_dir.string());
}

LaunchedBrowserGuard::LaunchedBrowserGuard(std::unique_ptr<LaunchedChild> child, std::filesystem::path profile_dir,
                                           std::shared_ptr<const ProfileOwnershipMarker> expected_marker,
                                           bool remove_profile, std::vector<std::string> launch_args,
                                           std::optional<std::string> profile_name)
    : child_(std::move(child)),
      profile_dir_(std::move(profile_dir)),
      expected_marker_(std::move(expected_marker)),
      remove_profile_(remove_profile),
      launch_args_(std::move(launch_args)),
      profile_name_(std::move(profile_name)) {}

LaunchedBrowserGuard::~LaunchedBrowserGuard() { release(); }

void LaunchedBrowserGuard::release() {
  auto child = std::move(child_);
  if (!child) return;
  // The child signals its process group itself, and only while it is
  // unreaped: after that its pid may already belong to another process.
  child->kill();
  child->wait();
  if (remove_profile_ && expected_marker_) {
    auto dir = profile_dir_;
    auto marker = expected_marker_;
    child->run_after_exit([dir, marker] { remove_owned_profile_dir(dir, *marker); });
  }
  child.reset();
  launch_args_.clear();
  profile_name_.reset();
}

}  // namespace kiv::core
