// The browser preparation's one interface to the operating system, the
// desktop and the installed browsers. The preparation routes are written once;
// each platform supplies one object of this interface, shared by every task.
//
// Operations keep a fixed order (the slots below). Operations that wait are
// coroutines and do nothing until awaited; the others answer at once. Every
// failure is a BrowserRefusal.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/core/browser/refusal.hpp"
#include "kiv/core/pipeline/driver_tool.hpp"
#include "kiv/core/pipeline/process_fingerprint.hpp"

namespace kiv::core {

enum class BrowserProduct : std::uint8_t {
  google_chrome,
  chromium,
  microsoft_edge,
  brave,
  vivaldi,
  opera,
  arc,
  electron,
  firefox,
  safari,
  other,
};

// The JSON name: google_chrome, chromium, ...
std::string_view browser_product_wire_name(BrowserProduct product);
// The variant name used in sentences: GoogleChrome, Chromium, ...
std::string_view browser_product_variant_name(BrowserProduct product);

enum class BrowserEngineFamily : std::uint8_t { chromium, gecko, webkit, unknown };
std::string_view browser_engine_family_name(BrowserEngineFamily family);

enum class BrowserProcessRole : std::uint8_t { browser_main, electron_app, browser_child, unrecognized };

struct BrowserProcessIdentity {
  std::string process_name;
  // A Chromium-family or Firefox process.
  bool recognized_browser = false;
  bool chromium_family = false;
  BrowserEngineFamily engine = BrowserEngineFamily::unknown;
  BrowserProcessRole role = BrowserProcessRole::unrecognized;
  BrowserProduct product = BrowserProduct::other;
};

// A loopback DevTools endpoint a browser process owns.
struct OwnedEndpoint {
  std::string browser_ws_url;
  std::optional<std::uint16_t> port;
  std::uint64_t owner_pid = 0;
  std::optional<std::uint64_t> listener_pid;
  std::string proof;
};

// The command an isolated browser is started with. The browser talks
// DevTools over the pipe on its descriptors 3 and 4 (never a loopback port:
// any local user could reach a port), runs in a new process group with
// standard input and output on the null device, and gets `environment` as
// the platform's cleaned child environment with `environment` laid over it:
// HOME and the XDG config, cache, data and state folders inside the
// driver-owned profile, so nothing the browser or its crash handler writes
// lands in the person's own folders.
struct BrowserLaunchCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> environment;  // "NAME=value" entries laid over the cleaned one
  bool inherit_stderr = false;
};

// The handle of a launched isolated browser.
class LaunchedBrowser {
 public:
  struct Running {};
  struct Exited {
    std::string status;  // "exit status: 0", "signal: 9", ...
  };
  struct WaitError {
    std::string message;
  };
  using TryWait = std::variant<Running, Exited, WaitError>;

  virtual ~LaunchedBrowser() = default;
  virtual std::uint32_t pid() const = 0;
  virtual TryWait try_wait() = 0;
  // SIGKILL to the launched process and its process group, while it is not
  // yet reaped; nothing after that (its pid may belong to another process).
  virtual void kill() = 0;
  // Reaps the process (call only after kill or once it exited).
  virtual void wait() = 0;
  // Runs a file operation on the profile with the browser's credentials; on
  // Linux these are the driver's own. The error of the hand-off, if any.
  virtual std::optional<std::string> run_with_browser_token(const std::function<void()>& operation) = 0;
  // The driver's ends of the DevTools pipe (read what the browser writes,
  // write what it reads); ownership passes to the caller. -1 once taken.
  virtual int take_devtools_read_fd() = 0;
  virtual int take_devtools_write_fd() = 0;
};

// The seven visible effects an existing-profile setup may have.
struct SetupSideEffects {
  bool opened_setup_page = false;
  bool closed_setup_page = false;
  bool enabled_remote_debugging = false;
  bool used_bounded_pixel_fallback = false;
  bool focused_setup_address_field = false;
  bool foregrounded_window = false;
  bool injected_global_input = false;
};

struct SetupTarget {
  std::uint64_t browser_pid = 0;
  std::uint64_t window_id = 0;
  BrowserProduct product = BrowserProduct::other;
};

struct BrowserSetupRecord {
  SetupTarget target;
  SetupSideEffects effects;
  // The endpoint the setup found and proved, when it found one.
  std::optional<OwnedEndpoint> endpoint;
};

// The desktop authority's word that a native window belongs to a browser
// process, with the window's frame in that authority's desktop coordinates.
struct WindowOwnerProof {
  std::string title;
  std::string evidence;  // a fixed sentence naming the authority
  std::uint64_t owner_pid = 0;
  // 0 for a compositor's own IPC, 2 for the X server, a shell helper or a
  // heuristic listing.
  std::uint8_t proof_class = 2;
  std::uint64_t pid = 0;
  std::uint64_t window_id = 0;
  double x = 0, y = 0, width = 0, height = 0;
  // False for the heuristic listing and for a frame not mapped to an output.
  bool authenticated = false;
};

// Whether a window is its process's only top-level window.
enum class WindowCardinality : std::uint8_t { not_sole = 0, sole = 1, unknown = 2 };

// Where the agent's cursor should be shown for an action on a page.
struct BrowserOverlaySync {
  std::optional<double> x;
  std::optional<double> y;
  std::string cursor_name;
  std::string binding_key;
  std::uint64_t window_id = 0;
  bool page_visible = false;
  // 0 a click, 1 typing, 2 to 6 the other pointer actions.
  std::uint8_t action_class = 0;
};

// Which claim of an attachment a consent action serves: the first claim, or
// the fresh claim after the person's prompt was shown once.
enum class ConsentPromptMode : std::uint8_t { first_claim = 1, fresh_claim = 2 };

// A guard some platforms hand out while the driver attaches to a person's
// browser; Linux never does.
class ActivationGuard {
 public:
  virtual ~ActivationGuard() = default;
  virtual bool browser_came_to_front() = 0;
};

struct PrepareBrowserRequest;
struct PrepareOutcome;

class BrowserPlatform {
 public:
  virtual ~BrowserPlatform() = default;

  // 1
  virtual BrowserResult<std::string> installed_browser_executable() = 0;
  // 2
  virtual std::optional<std::string> forced_extension_policy_file(const std::string& executable) = 0;
  // 3: the profile path is not used on Linux.
  virtual BrowserResult<std::shared_ptr<LaunchedBrowser>> launch_isolated_browser(BrowserLaunchCommand command,
                                                                                const std::string& profile_path) = 0;
  // 4
  virtual bool security_prompt_visible() { return false; }
  // 5
  virtual std::optional<std::string> trusted_input_route_note() { return std::nullopt; }
  // 6 to 10: the front-most application bracket of an existing-profile
  // attach. Platforms without one answer nothing.
  virtual std::optional<std::string> frontmost_app_notice() { return std::nullopt; }
  virtual std::unique_ptr<ActivationGuard> frontmost_guard_for_window(std::uint64_t, std::uint64_t) { return nullptr; }
  virtual std::unique_ptr<ActivationGuard> activation_watch_for_pid(std::uint64_t) { return nullptr; }
  virtual std::optional<std::uint64_t> frontmost_app_pid() { return std::nullopt; }
  virtual bool restore_frontmost_app(std::uint64_t, std::uint64_t) { return false; }
  // 11: keeps the agent's cursor over the page it acts on; no outcome.
  virtual Task<void> sync_browser_overlay(BrowserOverlaySync) { co_return; }
  // 12
  virtual Task<BrowserResult<BrowserProcessIdentity>> browser_process_identity(std::uint64_t pid) = 0;
  // 13
  virtual Task<BrowserResult<WindowOwnerProof>> prove_window_owner(std::uint64_t pid, std::uint64_t window_id);
  // 13b: unknown where the desktop cannot list a process's windows.
  virtual Task<BrowserResult<WindowCardinality>> browser_window_cardinality(std::uint64_t, std::uint64_t) {
    co_return WindowCardinality::unknown;
  }
  // 14: none by default.
  virtual Task<std::optional<std::vector<std::uint64_t>>> browser_window_candidates(std::uint64_t) {
    co_return std::nullopt;
  }
  // 15
  virtual Task<BrowserResult<std::vector<std::uint64_t>>> list_compositor_browser_windows(std::uint64_t pid,
                                                                                         std::uint64_t window_id);
  // 16
  virtual Task<BrowserResult<std::optional<OwnedEndpoint>>> find_owned_endpoint(std::uint64_t pid) = 0;
  // 17: find_owned_endpoint, kept when it serves that URL.
  virtual Task<std::optional<OwnedEndpoint>> owned_endpoint_for_url(std::uint64_t pid, std::string url);
  // 18
  virtual Task<BrowserResult<std::optional<OwnedEndpoint>>> inspect_debugging_listener(std::uint64_t pid);
  // 19
  virtual Task<BrowserResult<OwnedEndpoint>> prove_endpoint_owner(std::uint64_t pid, std::string url);
  // 20 to 25: the person's-browser setup and consent screens.
  virtual Task<BrowserResult<BrowserSetupRecord>> setup_existing_profile(SetupTarget target);
  // Whether it closed the temporary setup page.
  virtual Task<BrowserResult<bool>> commit_browser_setup_cleanup(SetupTarget target);
  virtual std::optional<BrowserRefusal> start_existing_profile_cleanup(SetupTarget target);
  virtual Task<BrowserRefusal> roll_back_browser_setup(SetupTarget target, BrowserRefusal refusal);
  virtual Task<BrowserResult<bool>> close_abandoned_consent_prompt(std::uint64_t pid, std::uint64_t window_id);
  // One attempt at the browser's own consent prompt. `dispatched` is set
  // just before an approving action is sent. The answer is `unconfirmed`:
  // with `dispatched` set, true when the action had no confirmed outcome;
  // with it clear, false when the prompt was shown and true when it was not.
  virtual Task<BrowserResult<bool>> attempt_native_consent_action(std::shared_ptr<std::atomic<bool>> dispatched,
                                                                  std::uint64_t pid, std::uint64_t window_id,
                                                                  ConsentPromptMode mode);
  // 26
  virtual Task<BrowserResult<ProcessFingerprint>> process_fingerprint_of(std::uint64_t pid) = 0;
  // 27
  virtual Task<BrowserResult<PrepareOutcome>> reuse_owned_endpoint(const PrepareBrowserRequest& request) = 0;
  // The executable of a running browser, accepted for an isolated launch
  // only when it passes the same owner and write-bit checks as an
  // installed browser (a pid can name a browser run from anywhere).
  virtual BrowserResult<std::string> trusted_browser_executable(const std::string& path) = 0;
};

}  // namespace kiv::core
