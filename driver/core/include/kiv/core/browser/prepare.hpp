// Browser preparation: the request browser_prepare hands over, its success
// record, the shared preparation context (platform, launch back-off,
// prepared-browser registry), the driver-owned profile store, the isolated
// launch command and route, the dispatcher and the prepared-browser check.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/core/browser/cdp_connection.hpp"
#include "kiv/core/browser/prepare_existing.hpp"
#include "kiv/core/browser/prepare_platform.hpp"
#include "kiv/core/browser/profile_marker.hpp"
#include "kiv/core/pipeline/process_fingerprint.hpp"
#include "kiv/core/sessions/launched_browser.hpp"

namespace kiv::core {

struct PrepareProfile {
  ProfileMode mode = ProfileMode::isolated_new;
  std::optional<std::string> name;
};

class BrowserPrepareContext;
class BrowserEngine;

struct PrepareBrowserRequest {
  std::shared_ptr<BrowserPrepareContext> context;
  std::optional<std::int64_t> pid;
  std::optional<std::uint64_t> window_id;
  std::string session_label;
  std::optional<std::string> transport_session_id;
  std::optional<PrepareProfile> profile;
  bool existing_profile = false;
  bool allow_launch = false;
  bool foreground = false;
  // Where consent approvals for a launched browser are recorded (the
  // runtime's store; the context's own when none is given).
  std::shared_ptr<LaunchedProcessStore> approvals;
  // The session authorization context of the call, when it runs in one.
  std::shared_ptr<const AuthorizationContext> authorization;
};

enum class PrepareAction : std::uint8_t {
  already_prepared,
  enabled_endpoint,
  relaunched_browser,
  launched_isolated_browser,
  attached_existing_profile,
  no_op,
};
std::string_view prepare_action_name(PrepareAction action);

enum class EndpointOwnershipMethod : std::uint8_t {
  listening_socket_pid,
  devtools_active_ports_file,
  spawned_by_driver,
  platform_attested,
};
std::string_view endpoint_ownership_method_name(EndpointOwnershipMethod method);

struct EndpointOwnership {
  EndpointOwnershipMethod method = EndpointOwnershipMethod::listening_socket_pid;
  std::int64_t owner_pid = 0;
  std::optional<std::int64_t> listener_pid;
  std::optional<std::string> detail;
};

// The fifteen visible effects of a preparation, in their reported order.
struct PrepareSideEffects {
  bool launched_browser = false;
  bool restarted_browser = false;
  bool created_profile = false;
  bool reused_driver_profile = false;
  bool copied_profile_data = false;
  bool changed_preferences = false;
  bool displayed_consent_prompt = false;
  bool opened_setup_page = false;
  bool closed_setup_page = false;
  bool enabled_remote_debugging = false;
  bool used_bounded_pixel_fallback = false;
  bool focused_setup_address_field = false;
  bool foregrounded_window = false;
  bool injected_global_input = false;
  bool restored_frontmost_app = false;
};
Json prepare_side_effects_json(const PrepareSideEffects& effects);

struct PrepareAttachment {
  std::string browser;
  bool capabilities_invalidated = false;
  std::string next_action;
};

struct PrepareOutcome {
  PrepareAction action = PrepareAction::no_op;
  std::string message;
  std::optional<EndpointOwnership> endpoint;
  // The WebSocket URL and port of a loopback endpoint (none for a browser
  // reached over its pipe).
  std::optional<std::string> endpoint_url;
  std::optional<std::uint16_t> endpoint_port;
  std::optional<ProcessFingerprint> owner_fingerprint;
  std::optional<std::int64_t> prepared_pid;
  PrepareSideEffects side_effects;
  std::optional<PrepareAttachment> attachment;
};

// Failed isolated launches in a row put further launches on hold for a
// growing pause (none for the first two, then 30 s doubling up to 600 s);
// only a successful launch clears the count.
class IsolatedLaunchLimiter {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  std::optional<BrowserRefusal> check(Instant now) const;
  // `immediate`: the failure was a security prompt; the pause starts now.
  void record_failure(Instant now, bool immediate, std::string message);
  void clear();
  std::uint32_t consecutive_failures() const;

 private:
  mutable std::mutex mutex_;
  std::uint32_t failures_ = 0;
  std::optional<std::string> last_failure_;
  std::optional<Instant> next_launch_at_;
};

// One browser the driver prepared. Dropping the entry kills the launched
// browser's process group, reaps it and removes an ephemeral profile under
// its marker check.
struct PreparedBrowserEntry {
  PreparedBrowserEntry() = default;
  PreparedBrowserEntry(const PreparedBrowserEntry&) = delete;
  PreparedBrowserEntry& operator=(const PreparedBrowserEntry&) = delete;
  ~PreparedBrowserEntry();
  std::optional<ProcessFingerprint> fingerprint;
  std::vector<std::string> names;
  std::int64_t pid = 0;
  std::string profile_path;
  ProfileMarker marker;
  bool ephemeral = false;
  // The DevTools connection over the launched browser's pipe.
  CdpConnection::Handle connection;
  std::unique_ptr<LaunchedBrowserGuard> guard;
};

class PreparedBrowserRegistry {
 public:
  void add(std::shared_ptr<PreparedBrowserEntry> entry);
  // The first entry for the pid that lists the name.
  std::shared_ptr<PreparedBrowserEntry> find(std::int64_t pid, std::string_view name) const;
  // Removes (and so shuts down) every entry that lists the name.
  std::size_t remove_name(std::string_view name);
  // The pids of the entries that list the name.
  std::vector<std::int64_t> pids_of(std::string_view name) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<PreparedBrowserEntry>> entries_;
};

// What the preparation shares between calls. One per driver runtime.
class BrowserPrepareContext {
 public:
  explicit BrowserPrepareContext(std::shared_ptr<BrowserPlatform> platform) : platform(std::move(platform)) {}
  std::shared_ptr<BrowserPlatform> platform;
  IsolatedLaunchLimiter limiter;
  PreparedBrowserRegistry prepared;
  // Consent approvals recorded for a launched browser, per session name.
  std::shared_ptr<LaunchedProcessStore> approvals = std::make_shared<LaunchedProcessStore>();
  // The browser tools' engine: a launched browser is registered there, over
  // the same pipe connection, so get_browser_state can bind it.
  std::shared_ptr<BrowserEngine> engine;
  // Overrides for tests: the profile root, and the endpoint wait and
  // ownership proof limits.
  std::optional<std::string> profile_root_override;
  std::chrono::milliseconds endpoint_wait{20000};
  // The person's-browser attachment: who confirms it in standard mode (the
  // runtime's confirmation provider) and how long it waits for the
  // browser's own prompt. Its grants live in the engine's grant store.
  std::shared_ptr<ExistingProfileConsent> existing_consent = std::make_shared<ExistingProfileConsent>();
  ClaimTimings claim_timings;
};

// Ends a session's prepared browsers: shuts down every browser prepared for
// the label (process group killed, throwaway profile removed) and forgets
// them in the engine.
void end_prepared_browsers(BrowserPrepareContext& context, std::string_view label);

// ---- driver-owned profile store ----

struct IsolatedProfile {
  std::string path;
  ProfileMarker marker;
  bool created = false;
  bool ephemeral = false;
};

std::optional<BrowserRefusal> validate_profile_request(const PrepareProfile& profile);
// KIV_DRIVER_BROWSER_PROFILE_ROOT, else $XDG_STATE_HOME/kiv-driver/browser-
// profiles (absolute only), else ~/.local/state/kiv-driver/browser-profiles.
BrowserResult<std::string> driver_profile_root();
BrowserResult<IsolatedProfile> create_or_reuse_isolated_profile(const PrepareProfile& profile,
                                                                const std::string& root);
std::optional<BrowserRefusal> write_profile_marker(const std::string& dir, const ProfileMarker& marker);
void remove_ephemeral_profile(const IsolatedProfile& profile);
// The compact marker text.
std::string profile_marker_text(const ProfileMarker& marker);
// Removes the directory tree at `path` without following any link: the
// tree is walked through descriptors opened with O_NOFOLLOW, so a link put
// in place of any part removes only the link. False when anything remained.
bool remove_tree_nofollow(const std::string& path);

// ---- launch command ----

// The folder inside a profile that a launched browser gets as HOME (with
// its config, cache, data and state folders below it).
std::string isolated_browser_home(const std::string& profile_path);

BrowserResult<BrowserLaunchCommand> isolated_launch_command(const std::string& executable, const std::string& root,
                                                            const IsolatedProfile& profile, bool policy_managed);

// ---- routes ----

Task<BrowserResult<PrepareOutcome>> prepare_isolated_profile(PrepareBrowserRequest request);
Task<BrowserResult<PrepareOutcome>> prepare_browser(PrepareBrowserRequest request);
// The person's-browser route; `frontmost_hint`: attaching would bring the
// browser in front (never on Linux).
Task<BrowserResult<PrepareOutcome>> attach_existing_profile(const PrepareBrowserRequest& request, bool frontmost_hint);
// Whether the pid is a browser prepared for that name and still the same
// process.
Task<bool> find_prepared_browser(std::shared_ptr<BrowserPrepareContext> context, std::string name, std::int64_t pid);

BrowserRefusal security_prompt_refusal(bool open);
BrowserRefusal engine_limitation_refusal(BrowserEngineFamily engine, BrowserProduct product,
                                         std::string_view operation);

// ---- the tool ----

const ToolDescriptor& browser_prepare_definition();
// The tool over a context the caller made.
std::shared_ptr<DriverTool> make_browser_prepare_tool(std::shared_ptr<BrowserPrepareContext> context);
// The call body (public for tests).
Task<ToolResult> browser_prepare_call(std::shared_ptr<BrowserPrepareContext> context, const Json& args,
                                      const CallContext& call);
// The tool result of a preparation outcome or refusal.
ToolResult browser_prepare_result(const BrowserResult<PrepareOutcome>& outcome, const PrepareProfile* profile,
                                  std::optional<std::chrono::seconds> session_idle_limit);

}  // namespace kiv::core
