// Debian's Chromium started for a test: headless (or headful on a given
// display), a fresh profile and HOME in a private folder, DevTools either on
// a loopback port (read from DevToolsActivePort) or over the pipe on
// descriptors 3 and 4. The browser runs in its own session and is stopped by
// its process group; the folder is removed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kiv::testing {

struct ChromiumOptions {
  bool headless = true;
  bool pipe = false;                  // --remote-debugging-pipe instead of a port
  std::string display;                // DISPLAY for a headful browser
  std::vector<std::string> extra_args;
  std::string start_url = "about:blank";
  // Another browser executable (a copy of Chromium's tree); empty: Chromium.
  std::string binary;
  // No DevTools flag at all: start() returns once the browser runs.
  bool no_devtools = false;
};

class Chromium {
 public:
  Chromium() = default;
  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  // Starts the browser and waits until DevTools answers (port mode: the
  // DevToolsActivePort file). The error names what failed.
  bool start(const ChromiumOptions& options, std::string* error);
  void stop();

  pid_t pid() const { return pid_; }
  // ws://127.0.0.1:<port>/devtools/browser/<id> (port mode).
  const std::string& browser_url() const { return browser_url_; }
  int port() const { return port_; }
  // The driver's ends of the pipe (pipe mode): read what the browser writes,
  // write what it reads. Ownership passes to the caller on take.
  int take_pipe_read();
  int take_pipe_write();
  const std::string& profile_dir() const { return profile_dir_; }

 private:
  pid_t pid_ = -1;
  std::string root_;
  std::string profile_dir_;
  std::string browser_url_;
  int port_ = 0;
  int pipe_read_ = -1;
  int pipe_write_ = -1;
};

inline constexpr const char* kChromiumBinary = "/usr/lib/chromium/chromium";

}  // namespace kiv::testing
