// The preparation's small shared pieces: names, the launch back-off, the
// prepared-browser registry, the fixed refusals and the platform's default
// operation bodies.
#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "kiv/core/browser/prepare.hpp"

namespace kiv::core {

std::string_view browser_product_wire_name(BrowserProduct product) {
  static constexpr std::string_view kNames[] = {"google_chrome", "chromium", "microsoft_edge", "brave",
                                                "vivaldi",       "opera",    "arc",            "electron",
                                                "firefox",       "safari",   "other"};
  return kNames[static_cast<std::size_t>(product)];
}

std::string_view browser_product_variant_name(BrowserProduct product) {
  static constexpr std::string_view kNames[] = {"GoogleChrome", "Chromium", "MicrosoftEdge", "Brave",
                                                "Vivaldi",      "Opera",    "Arc",           "Electron",
                                                "Firefox",      "Safari",   "Other"};
  return kNames[static_cast<std::size_t>(product)];
}

std::string_view browser_engine_family_name(BrowserEngineFamily family) {
  switch (family) {
    case BrowserEngineFamily::chromium: return "chromium";
    case BrowserEngineFamily::gecko: return "gecko";
    case BrowserEngineFamily::webkit: return "webkit";
    case BrowserEngineFamily::unknown: break;
  }
  return "unknown";
}

std::string_view prepare_action_name(PrepareAction action) {
  static constexpr std::string_view kNames[] = {"already_prepared",          "enabled_endpoint",
                                                "relaunched_browser",        "launched_isolated_browser",
                                                "attached_existing_profile", "no_op"};
  return kNames[static_cast<std::size_t>(action)];
}

std::string_view endpoint_ownership_method_name(EndpointOwnershipMethod method) {
  static constexpr std::string_view kNames[] = {"listening_socket_pid", "devtools_active_ports_file",
                                                "spawned_by_driver", "platform_attested"};
  return kNames[static_cast<std::size_t>(method)];
}

Json prepare_side_effects_json(const PrepareSideEffects& e) {
  Json j = Json::object();
  j["launched_browser"] = e.launched_browser;
  j["restarted_browser"] = e.restarted_browser;
  j["created_profile"] = e.created_profile;
  j["reused_driver_profile"] = e.reused_driver_profile;
  j["copied_profile_data"] = e.copied_profile_data;
  j["changed_preferences"] = e.changed_preferences;
  j["displayed_consent_prompt"] = e.displayed_consent_prompt;
  j["opened_setup_page"] = e.opened_setup_page;
  j["closed_setup_page"] = e.closed_setup_page;
  j["enabled_remote_debugging"] = e.enabled_remote_debugging;
  j["used_bounded_pixel_fallback"] = e.used_bounded_pixel_fallback;
  j["focused_setup_address_field"] = e.focused_setup_address_field;
  j["foregrounded_window"] = e.foregrounded_window;
  j["injected_global_input"] = e.injected_global_input;
  j["restored_frontmost_app"] = e.restored_frontmost_app;
  return j;
}

// ---- launch back-off ----

namespace {

std::chrono::seconds pause_for(std::uint32_t failures) {
  if (failures < 3) return std::chrono::seconds(0);
  if (failures >= 8) return std::chrono::seconds(600);
  return std::chrono::seconds(30LL << (failures - 3));
}

}  // namespace

std::optional<BrowserRefusal> IsolatedLaunchLimiter::check(Instant now) const {
  std::lock_guard lock(mutex_);
  if (!next_launch_at_ || now >= *next_launch_at_) return std::nullopt;
  auto remaining = std::chrono::duration_cast<std::chrono::seconds>(*next_launch_at_ - now).count();
  if (remaining < 1) remaining = 1;
  const std::string last = last_failure_.value_or("");
  BrowserRefusal r(BrowserRefusalCode::browser_route_unavailable,
                   "Kiv Driver stopped launching isolated browsers after " + std::to_string(failures_) +
                       " failed launches in a row (last failure: " + last +
                       "). Fix the cause before retrying; the next launch is allowed in " +
                       std::to_string(remaining) + "s.");
  Json detail = Json::object();
  detail["reason"] = "isolated_launch_backoff";
  detail["consecutive_failures"] = failures_;
  detail["retry_after_seconds"] = remaining;
  detail["last_failure"] = last;
  return with_refusal_detail(std::move(r), detail);
}

void IsolatedLaunchLimiter::record_failure(Instant now, bool immediate, std::string message) {
  std::lock_guard lock(mutex_);
  std::uint32_t n = failures_ == std::numeric_limits<std::uint32_t>::max() ? failures_ : failures_ + 1;
  if (immediate && n < 4) n = 3;
  failures_ = n;
  last_failure_ = std::move(message);
  if (n >= 3) next_launch_at_ = now + pause_for(n);
}

void IsolatedLaunchLimiter::clear() {
  std::lock_guard lock(mutex_);
  failures_ = 0;
  last_failure_.reset();
  next_launch_at_.reset();
}

std::uint32_t IsolatedLaunchLimiter::consecutive_failures() const {
  std::lock_guard lock(mutex_);
  return failures_;
}

// ---- registry ----

void PreparedBrowserRegistry::add(std::shared_ptr<PreparedBrowserEntry> entry) {
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
}

std::shared_ptr<PreparedBrowserEntry> PreparedBrowserRegistry::find(std::int64_t pid, std::string_view name) const {
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_)
    if (e->pid == pid && std::find(e->names.begin(), e->names.end(), name) != e->names.end()) return e;
  return nullptr;
}

std::size_t PreparedBrowserRegistry::remove_name(std::string_view name) {
  std::vector<std::shared_ptr<PreparedBrowserEntry>> removed;
  {
    std::lock_guard lock(mutex_);
    auto it = std::stable_partition(entries_.begin(), entries_.end(), [&](const auto& e) {
      return std::find(e->names.begin(), e->names.end(), name) == e->names.end();
    });
    removed.assign(std::make_move_iterator(it), std::make_move_iterator(entries_.end()));
    entries_.erase(it, entries_.end());
  }
  // The browsers are shut down outside the lock.
  return removed.size();
}

std::vector<std::int64_t> PreparedBrowserRegistry::pids_of(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<std::int64_t> pids;
  for (const auto& e : entries_)
    if (std::find(e->names.begin(), e->names.end(), name) != e->names.end()) pids.push_back(e->pid);
  return pids;
}

std::size_t PreparedBrowserRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// ---- fixed refusals ----

BrowserRefusal security_prompt_refusal(bool open) {
  BrowserRefusal r(BrowserRefusalCode::browser_route_unavailable,
                   open ? "A Keychain or password prompt is open, so Kiv Driver did not launch a browser: another "
                          "launch could add another prompt. Kiv Driver never answers these prompts. Ask the user to "
                          "deal with it (Deny is safe for a browser's Safe Storage prompt), then retry."
                        : "A Keychain or password prompt appeared while Kiv Driver was launching an isolated browser, "
                          "so it stopped that browser and will not retry for now. Kiv Driver launches isolated "
                          "browsers with a mock keychain on macOS, so this browser build ignored that switch or "
                          "another process raised the prompt. Kiv Driver never answers these prompts. Ask the user "
                          "to deal with it (Deny is safe for a browser's Safe Storage prompt).");
  Json detail = Json::object();
  detail["reason"] = open ? "security_prompt_open" : "security_prompt_appeared";
  return with_refusal_detail(std::move(r), detail);
}

BrowserRefusal engine_limitation_refusal(BrowserEngineFamily engine, BrowserProduct product,
                                         std::string_view operation) {
  const char* message = "this browser engine has no supported typed browser route";
  const char* protocol = "unknown";
  const char* limitation = "engine_route_unavailable";
  switch (engine) {
    case BrowserEngineFamily::chromium:
      message = "this Chromium-family browser does not expose a supported CDP route";
      protocol = "cdp";
      limitation = "cdp_unavailable";
      break;
    case BrowserEngineFamily::gecko:
      message =
          "Firefox browser tools require a WebDriver BiDi or Remote Agent route; attaching to an ordinary running "
          "profile is not supported";
      protocol = "webdriver_bidi";
      limitation = "remote_agent_requires_launch_time_enablement";
      break;
    case BrowserEngineFamily::webkit:
      message =
          "Safari browser tools require a WebKit-native automation route; Safari does not expose an attachable CDP "
          "endpoint for an ordinary running profile";
      protocol = "webkit_automation";
      limitation = "no_attachable_runtime_endpoint";
      break;
    case BrowserEngineFamily::unknown: break;
  }
  Json detail = Json::object();
  detail["operation"] = std::string(operation);
  detail["engine_family"] = std::string(browser_engine_family_name(engine));
  detail["product"] = std::string(browser_product_wire_name(product));
  detail["required_protocol"] = protocol;
  detail["limitation"] = limitation;
  return with_refusal_detail(BrowserRefusal(BrowserRefusalCode::browser_route_unavailable, message), detail);
}

// ---- default platform operations ----

namespace {

BrowserRefusal not_available(std::string_view what) {
  return BrowserRefusal(BrowserRefusalCode::browser_route_unavailable,
                        std::string(what) + " is not available on this platform");
}

}  // namespace

Task<BrowserResult<WindowOwnerProof>> BrowserPlatform::prove_window_owner(std::uint64_t, std::uint64_t) {
  co_return not_available("browser window ownership proof");
}

Task<BrowserResult<std::vector<std::uint64_t>>> BrowserPlatform::list_compositor_browser_windows(std::uint64_t,
                                                                                                  std::uint64_t) {
  co_return not_available("the compositor browser window listing");
}

Task<std::optional<OwnedEndpoint>> BrowserPlatform::owned_endpoint_for_url(std::uint64_t pid, std::string url) {
  auto found = co_await find_owned_endpoint(pid);
  auto* endpoint = std::get_if<std::optional<OwnedEndpoint>>(&found);
  if (endpoint == nullptr || !*endpoint || (*endpoint)->browser_ws_url != url) co_return std::nullopt;
  co_return std::move(*endpoint);
}

Task<BrowserResult<std::optional<OwnedEndpoint>>> BrowserPlatform::inspect_debugging_listener(std::uint64_t) {
  co_return not_available("remote-debugging listener inspection");
}

Task<BrowserResult<OwnedEndpoint>> BrowserPlatform::prove_endpoint_owner(std::uint64_t, std::string) {
  co_return not_available("DevTools endpoint ownership proof");
}

Task<BrowserResult<BrowserSetupRecord>> BrowserPlatform::setup_existing_profile(SetupTarget) {
  co_return not_available("existing-profile setup");
}

Task<BrowserResult<bool>> BrowserPlatform::commit_browser_setup_cleanup(SetupTarget) { co_return false; }

std::optional<BrowserRefusal> BrowserPlatform::start_existing_profile_cleanup(SetupTarget) {
  return not_available("existing-profile cleanup");
}

Task<BrowserRefusal> BrowserPlatform::roll_back_browser_setup(SetupTarget, BrowserRefusal refusal) {
  co_return refusal;
}

Task<BrowserResult<bool>> BrowserPlatform::close_abandoned_consent_prompt(std::uint64_t, std::uint64_t) {
  co_return false;
}

Task<BrowserResult<bool>> BrowserPlatform::attempt_native_consent_action(std::shared_ptr<std::atomic<bool>>,
                                                                         std::uint64_t, std::uint64_t,
                                                                         ConsentPromptMode) {
  co_return not_available("the browser consent prompt action");
}

}  // namespace kiv::core
