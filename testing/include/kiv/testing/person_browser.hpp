// Debian's Chromium started as "the person's own browser" for a test: headful
// on the test desktop, a fresh profile and HOME in a private folder, remote
// debugging off (it is switched on from the browser's own page), and its UI
// tree exposed on the accessibility bus (--force-renderer-accessibility; the
// tree is empty without it). The browser runs in its own session, is stopped
// by its process group, and its folder is removed.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace kiv::testing {

class PersonBrowser {
 public:
  PersonBrowser() = default;
  ~PersonBrowser();
  PersonBrowser(const PersonBrowser&) = delete;
  PersonBrowser& operator=(const PersonBrowser&) = delete;

  // `environment`: the desktop session's variables (DISPLAY, the buses).
  bool start(const std::vector<std::pair<std::string, std::string>>& environment, const std::string& start_url,
             std::string* error);
  void stop();

  pid_t pid() const { return pid_; }
  const std::string& profile_dir() const { return profile_dir_; }

 private:
  pid_t pid_ = -1;
  std::string root_;
  std::string profile_dir_;
};

}  // namespace kiv::testing
