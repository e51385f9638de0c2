#include "browser/existing_profile.hpp"

#include <pthread.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "browser/browser_proc.hpp"
#include "browser/consent_connection.hpp"
#include "tools/x11_ops.hpp"

namespace kiv::platform::browser {

namespace {

using Clock = std::chrono::steady_clock;
using core::BrowserRefusal;
using core::BrowserRefusalCode;

// The setups that succeeded and wait for their commit or rollback, one per
// pid and window.
struct PendingSetups {
  std::mutex mu;
  std::map<std::pair<std::uint32_t, std::uint64_t>, SetupState> handles;
};
PendingSetups& pending() {
  static PendingSetups p;
  return p;
}

std::optional<SetupState> take_pending_setup(std::uint32_t pid, std::uint64_t window) {
  auto& p = pending();
  auto it = p.handles.find({pid, window});
  if (it == p.handles.end()) return std::nullopt;
  SetupState s = it->second;
  p.handles.erase(it);
  return s;
}

BrowserRefusal wrong_pid() {
  return BrowserRefusal(BrowserRefusalCode::browser_wrong_target_refused,
                        "the approved browser pid is outside the Linux process-id range");
}

// A UI failure as the refusal the preparation reports, its details kept.
BrowserRefusal ui_refusal(const SetupUiError& e) {
  BrowserRefusalCode code = BrowserRefusalCode::browser_wrong_target_refused;
  if (e.kind == 0) code = BrowserRefusalCode::browser_route_unavailable;
  if (e.kind == 3) code = BrowserRefusalCode::browser_binding_stale;
  BrowserRefusal r(code, e.message);
  if (e.details) r.detail = e.details;
  return r;
}

std::vector<std::uint16_t> ports_or_empty(const core::BrowserResult<std::vector<std::uint16_t>>& r) {
  if (auto* p = std::get_if<std::vector<std::uint16_t>>(&r)) return *p;
  return {};
}

}  // namespace

bool existing_setup_pending(std::uint32_t pid, std::uint64_t window) {
  auto& p = pending();
  std::lock_guard lock(p.mu);
  return p.handles.count({pid, window}) != 0;
}

core::BrowserResult<core::BrowserSetupRecord> run_existing_profile_setup(const SetupDesktop& desk,
                                                                        const ExistingProfileOptions& options,
                                                                        core::SetupTarget target) {
  const SetupRecipe* recipe = setup_recipe_for(target.product);
  if (recipe == nullptr)
    return BrowserRefusal(BrowserRefusalCode::browser_route_unavailable,
                          "approved existing-profile setup is not implemented for " +
                              std::string(core::browser_product_variant_name(target.product)));
  if (target.browser_pid > 0xffffffffULL) return wrong_pid();
  const auto pid = static_cast<std::uint32_t>(target.browser_pid);
  const std::string name = recipe->display_name;
  auto baseline_read = listening_loopback_ports(pid, options.proc_root);
  if (auto* r = core::refusal_of(baseline_read)) return *r;
  const auto baseline = std::get<std::vector<std::uint16_t>>(baseline_read);

  auto steps = set_remote_debugging_checkbox(desk, pid, target.window_id, *recipe, true);
  if (auto* e = std::get_if<SetupUiError>(&steps)) return ui_refusal(*e);
  SetupState state = std::get<SetupState>(steps);

  auto fail = [&](BrowserRefusal r) {
    SetupUiError e{4, r.message, r.detail};
    auto undone = browser_setup_side_effects(desk, state, std::move(e));
    r.detail = undone.details;
    return r;
  };

  std::optional<core::OwnedEndpoint> endpoint;
  const auto deadline = Clock::now() + options.discovery_wait;
  for (;;) {
    auto from_file = prove_port_file_endpoint(pid, options.proc_root);
    if (auto* r = core::refusal_of(from_file)) return fail(*r);
    if (auto& e = std::get<std::optional<core::OwnedEndpoint>>(from_file)) {
      endpoint = *e;
      break;
    }
    auto now_read = listening_loopback_ports(pid, options.proc_root);
    if (auto* r = core::refusal_of(now_read)) return fail(*r);
    std::vector<std::uint16_t> fresh;
    for (auto port : ports_or_empty(now_read))
      if (std::find(baseline.begin(), baseline.end(), port) == baseline.end()) fresh.push_back(port);
    if (fresh.size() > 1)
      return fail(BrowserRefusal(BrowserRefusalCode::browser_binding_ambiguous,
                                 name + " exposed multiple newly correlated PID-owned listeners"));
    if (fresh.size() == 1) {
      core::OwnedEndpoint e;
      e.browser_ws_url = "ws://127.0.0.1:" + std::to_string(fresh[0]) + "/devtools/browser";
      e.port = fresh[0];
      e.owner_pid = pid;
      e.proof = "new PID-owned approval listener correlated with exact setup";
      endpoint = e;
      break;
    }
    if (Clock::now() >= deadline) {
      BrowserRefusal none(BrowserRefusalCode::browser_requires_setup,
                          name + " did not expose a uniquely PID-owned loopback endpoint after the exact setup action");
      if (!state.enabled_remote_debugging) return fail(none);
      // The setting stays on: this browser opens its endpoint only at start.
      const bool closed = close_setup_page(desk, state) == CloseOutcome::closed;
      BrowserRefusal restart(BrowserRefusalCode::browser_requires_setup,
                             "remote debugging is now enabled for this " + name + " profile, but " + name +
                                 " only opens its debugging endpoint at startup. Restart the browser, then call "
                                 "browser_prepare again \xE2\x80\x94 the setting persists and does not need to be "
                                 "applied twice.");
      Json detail = Json::object();
      detail["restart_required"] = true;
      detail["remote_debugging_enabled"] = true;
      auto effects = setup_side_effects_json(state, closed, true, false);
      detail["setup_side_effects"] = effects;
      return core::with_refusal_detail(std::move(restart), detail);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  {
    auto& p = pending();
    std::unique_lock lock(p.mu);
    if (p.handles.count({pid, target.window_id}) != 0) {
      lock.unlock();
      return fail(BrowserRefusal(BrowserRefusalCode::browser_binding_ambiguous,
                                 "another approved browser setup is already pending for this exact window"));
    }
    p.handles.emplace(std::make_pair(pid, target.window_id), state);
  }
  core::BrowserSetupRecord record;
  record.target = target;
  record.effects.opened_setup_page = state.opened_setup_page;
  record.effects.enabled_remote_debugging = state.enabled_remote_debugging;
  record.effects.focused_setup_address_field = state.focused_setup_address_field;
  record.effects.foregrounded_window = state.foregrounded_window;
  record.effects.injected_global_input = state.injected_global_input;
  record.endpoint = endpoint;
  return record;
}

core::BrowserResult<bool> commit_existing_profile_setup(const SetupDesktop& desk, core::SetupTarget target) {
  if (target.browser_pid > 0xffffffffULL) return wrong_pid();
  std::optional<SetupState> handle;
  {
    auto& p = pending();
    std::lock_guard lock(p.mu);
    handle = take_pending_setup(static_cast<std::uint32_t>(target.browser_pid), target.window_id);
  }
  if (!handle)
    return BrowserRefusal(BrowserRefusalCode::browser_binding_stale,
                          "the exact pending browser setup cleanup handle is missing");
  if (!handle->opened_setup_page) return false;
  auto walked = desk.walk(handle->pid, handle->window);
  const UiWalk* w = std::get_if<UiWalk>(&walked);
  if (w == nullptr || !setup_page_shown(*w, *handle->recipe, handle->title_evidence_allowed)) {
    SetupUiError e{4, "the temporary setup page was no longer exact before cleanup", std::nullopt};
    return ui_refusal(browser_setup_side_effects(desk, *handle, std::move(e)));
  }
  if (auto e = desk.chord(handle->pid, handle->window, "w")) {
    SetupUiError err{4, "could not close the exact temporary setup tab: " + *e, std::nullopt};
    return ui_refusal(browser_setup_side_effects(desk, *handle, std::move(err)));
  }
  return true;
}

core::BrowserRefusal roll_back_existing_profile_setup(const SetupDesktop& desk, core::SetupTarget target,
                                                      core::BrowserRefusal refusal) {
  if (target.browser_pid > 0xffffffffULL) return refusal;
  auto& p = pending();
  // Held through the undo, so no commit of any setup interleaves with it.
  std::lock_guard lock(p.mu);
  auto handle = take_pending_setup(static_cast<std::uint32_t>(target.browser_pid), target.window_id);
  if (!handle)
    return core::with_refusal_detail(std::move(refusal),
                                     Json{{"setup_cleanup", "the exact pending browser setup cleanup handle was missing"}});
  SetupUiError e{4, refusal.message, refusal.detail};
  auto undone = browser_setup_side_effects(desk, *handle, std::move(e));
  refusal.detail = undone.details;
  return refusal;
}

core::BrowserResult<bool> close_abandoned_prompt(const SetupDesktop& desk, std::uint64_t pid, std::uint64_t window) {
  if (pid > 0xffffffffULL) return false;
  auto r = cancel_browser_consent_prompt(desk, static_cast<std::uint32_t>(pid), window);
  if (auto* e = std::get_if<SetupUiError>(&r)) return ui_refusal(*e);
  return std::get<bool>(r);
}

core::BrowserResult<bool> native_consent_action(const SetupDesktop& desk, const ExistingProfileOptions& options,
                                                std::shared_ptr<std::atomic<bool>> dispatched, std::uint64_t pid,
                                                std::uint64_t window) {
  if (pid > 0xffffffffULL) return wrong_pid();
  const auto p = static_cast<std::uint32_t>(pid);
  auto may_approve = [&]() -> std::optional<std::string> {
    // The endpoint's port: the profile's port file, else the one loopback
    // listener the browser's process tree holds (the browser does not
    // always write the file again when the setting is switched back on).
    std::optional<std::uint16_t> port;
    auto endpoint = prove_port_file_endpoint(p, options.proc_root);
    if (auto* e = std::get_if<std::optional<core::OwnedEndpoint>>(&endpoint); e && *e && (*e)->port)
      port = (*e)->port;
    if (!port) {
      auto ports = listening_loopback_ports(p, options.proc_root);
      if (auto* list = std::get_if<std::vector<std::uint16_t>>(&ports); list && list->size() == 1) port = list->front();
    }
    if (!port) return "the browser's DevTools endpoint could not be proven";
    return other_pending_devtools_connection_in_process(*port, options.proc_root);
  };
  bool seen = false;
  auto refused = show_browser_consent_prompt(desk, dispatched, p, window, may_approve, &seen);
  if (refused) return *refused;
  return false;
}

std::optional<core::BrowserRefusal> existing_profile_cleanup(const SetupDesktop& desk, core::SetupTarget target) {
  const SetupRecipe* recipe = setup_recipe_for(target.product);
  if (recipe == nullptr)
    return BrowserRefusal(BrowserRefusalCode::browser_route_unavailable,
                          "existing-profile cleanup is not implemented for " +
                              std::string(core::browser_product_variant_name(target.product)));
  if (target.browser_pid > 0xffffffffULL) return wrong_pid();
  const auto pid = static_cast<std::uint32_t>(target.browser_pid);
  std::optional<core::BrowserRefusal> out;
  bool panicked = false;
  auto body = [&] {
    pthread_setname_np(pthread_self(), "kiv-browser-cle");
    // Nothing thrown here may end the process: it is reported instead.
    try {
      auto first = cancel_browser_consent_prompt(desk, pid, target.window_id);
      if (auto* e = std::get_if<SetupUiError>(&first)) {
        out = ui_refusal(*e);
        return;
      }
      auto state = set_remote_debugging_checkbox(desk, pid, target.window_id, *recipe, false);
      if (auto* e = std::get_if<SetupUiError>(&state)) {
        out = ui_refusal(*e);
        return;
      }
      (void)close_setup_page(desk, std::get<SetupState>(state));
      auto second = cancel_browser_consent_prompt(desk, pid, target.window_id);
      if (auto* e = std::get_if<SetupUiError>(&second)) out = ui_refusal(*e);
    } catch (...) {
      panicked = true;
    }
  };
  std::thread worker;
  try {
    worker = std::thread(body);
  } catch (const std::exception& e) {
    return BrowserRefusal(BrowserRefusalCode::browser_route_unavailable,
                          std::string("could not start exact browser cleanup: ") + e.what());
  }
  worker.join();
  if (panicked)
    return BrowserRefusal(BrowserRefusalCode::browser_route_unavailable, "exact browser cleanup worker panicked");
  return out;
}

}  // namespace kiv::platform::browser
