// The Linux browser platform: the installed browsers it trusts, the
// managed-policy test, the isolated launch over the DevTools pipe, and the
// /proc proofs of process identity and endpoint ownership.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "browser/window_authority.hpp"
#include "kiv/core/browser/prepare.hpp"

namespace kiv::platform::browser {

struct SetupDesktop;

struct LinuxBrowserPlatformOptions {
  // The installed browsers, tried in order.
  std::vector<std::string> candidates = {"/opt/google/chrome/google-chrome", "/usr/lib/chromium/chromium",
                                         "/usr/lib/chromium-browser/chromium-browser", "/opt/microsoft/msedge/msedge",
                                         "/opt/brave.com/brave/brave"};
  // Prefixed to the managed policy directories ("/etc/..."); empty outside
  // tests.
  std::string policy_root;
  std::string proc_root = "/proc";
  // The desktop the person's-browser setup and consent work on; the real
  // one (AT-SPI walk, guarded X11 keys, clipboard) when none is given.
  std::shared_ptr<SetupDesktop> desktop;
  std::chrono::milliseconds discovery_wait{6000};
  // The agent cursor overlay; none on a desktop without one (the updates
  // are then dropped). Driver sessions' labels never get a browser cursor.
  std::optional<CursorOverlaySink> cursor_overlay;
  std::function<bool(const std::string&)> session_registered;
};

// The checks an executable must pass before the driver launches it: a
// regular file with an execute bit, reached without any link, and it and
// every folder above it owned by root and writable by nobody else. The
// error says which check failed.
std::optional<std::string> untrusted_executable_reason(const std::string& path);

// The managed policy file that forces extensions for this executable, if
// any (its directory and files pass the same owner and write-bit checks).
std::optional<std::string> forced_extension_policy_in(const std::string& executable, const std::string& policy_root);
// Whether the policy JSON text forces or installs extensions.
bool policy_forces_extensions(const std::string& text);

// The whole environment of a launched browser: the cleaned child
// environment without the agent socket, with `overrides` laid over it.
std::vector<std::string> isolated_browser_environment(const std::vector<std::string>& overrides);

std::shared_ptr<core::BrowserPlatform> make_linux_browser_platform(LinuxBrowserPlatformOptions options = {});

}  // namespace kiv::platform::browser
