// The release of a browser the driver launched for its own use. Releasing
// the guard kills the browser's whole process group, reaps the child and,
// when asked, removes the isolated profile directory, but only while its
// ownership marker proves that the driver made it. Every step ignores its
// own failure, so a release always completes.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kiv::core {

// The launched process.
class LaunchedChild {
 public:
  virtual ~LaunchedChild() = default;
  virtual int process_id() const = 0;
  // SIGKILL to the child and its process group, only while the child is not
  // yet reaped (a reaped child's pid may name another process). Errors are
  // the caller's to ignore.
  virtual bool kill() = 0;
  // Closes the child's standard input, then waits for it to exit.
  virtual bool wait() = 0;
  // Runs `action` once the process is known to have exited.
  virtual bool run_after_exit(std::function<void()> action) = 0;
};

// A child started with fork/exec: kill sends SIGKILL to it, wait reaps it,
// and an action after exit runs at once (the child has been waited for).
class ForkedChild : public LaunchedChild {
 public:
  // `stdin_fd` may be -1.
  ForkedChild(int pid, int stdin_fd) : pid_(pid), stdin_fd_(stdin_fd) {}
  ~ForkedChild() override;
  int process_id() const override { return pid_; }
  bool kill() override;
  bool wait() override;
  bool run_after_exit(std::function<void()> action) override;

 private:
  int pid_;
  int stdin_fd_;
  bool reaped_ = false;
};

// The ownership marker a profile directory must carry to be removed; the
// browser engine knows its form.
class ProfileOwnershipMarker {
 public:
  virtual ~ProfileOwnershipMarker() = default;
  // Whether the directory's marker file is present, readable and this one.
  virtual bool matches(const std::filesystem::path& profile_dir) const = 0;
};

// Removes the profile directory (a link in its place is unlinked, never
// followed) when the marker matches; errors are ignored.
void remove_owned_profile_dir(const std::filesystem::path& profile_dir, const ProfileOwnershipMarker& marker);

class LaunchedBrowserGuard {
 public:
  LaunchedBrowserGuard(std::unique_ptr<LaunchedChild> child, std::filesystem::path profile_dir,
                       std::shared_ptr<const ProfileOwnershipMarker> expected_marker, bool remove_profile,
                       std::vector<std::string> launch_args = {}, std::optional<std::string> profile_name = {});
  LaunchedBrowserGuard(const LaunchedBrowserGuard&) = delete;
  LaunchedBrowserGuard& operator=(const LaunchedBrowserGuard&) = delete;
  ~LaunchedBrowserGuard();

  // Shuts the browser down now; later calls (and the destructor) do nothing.
  void release();

 private:
  std::unique_ptr<LaunchedChild> child_;
  std::filesystem::path profile_dir_;
  std::shared_ptr<const ProfileOwnershipMarker> expected_marker_;
  bool remove_profile_ = false;
  std::vector<std::string> launch_args_;
  std::optional<std::string> profile_name_;
};

}  // namespace kiv::core
