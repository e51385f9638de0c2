#include "focus/compositor_guard.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "compositor/niri.hpp"
#include "compositor/sway_ipc.hpp"
#include "focus/compositor_gnome.hpp"
#include "focus/compositor_kwin.hpp"
#include "focus/compositor_niri.hpp"
#include "focus/compositor_sway.hpp"
#include "focus/interaction_lock.hpp"
#include "focus/screen_lock.hpp"
#include "session/action_scope.hpp"
#include "session/wayland_session.hpp"

namespace kiv::platform::focus {

using namespace std::chrono_literals;

namespace {

thread_local std::optional<ForegroundTarget> t_target;
// When the compositor shows the focus change this run made.
thread_local std::optional<compositor::Clock::time_point> t_shown_by;

// Sets the thread's foreground target for one run and puts the previous one back.
class TargetScope {
 public:
  explicit TargetScope(const ForegroundTarget& t) : previous_(t_target), shown_by_(t_shown_by) {
    t_target = t;
    t_shown_by.reset();
  }
  ~TargetScope() {
    t_target = previous_;
    t_shown_by = shown_by_;
  }
  TargetScope(const TargetScope&) = delete;
  TargetScope& operator=(const TargetScope&) = delete;

 private:
  std::optional<ForegroundTarget> previous_;
  std::optional<compositor::Clock::time_point> shown_by_;
};

}  // namespace

std::optional<ForegroundTarget> current_foreground_target() { return t_target; }

void wait_until_focus_change_shown() {
  if (!t_shown_by) return;
  const auto left = *t_shown_by - compositor::Clock::now();
  t_shown_by.reset();
  if (left > compositor::Clock::duration::zero()) session::sleep_within_action(left);
}

Error foreground_unavailable_error(const std::string& detail) { return Error("foreground_unavailable: " + detail); }

std::optional<std::string> refusal_code_of(const Error& error) {
  for (const char* code : {"foreground_timeout", "foreground_unavailable"})
    if (error.message().rfind(code, 0) == 0) return std::string(code);
  return std::nullopt;
}

Error as_refusal(const Error& error) {
  if (refusal_code_of(error)) return error;
  return foreground_unavailable_error(error.message());
}

Result<Done> combine_with_restore(Result<Done> action, const std::optional<Error>& restore) {
  if (!restore) return action;
  if (action)
    return fail(input_may_have_landed("the input was sent, but the prior focus could not be restored: " +
                                      restore->message()));
  Error e(action.error().message() + "; the prior focus also could not be restored: " + restore->message(),
          action.error().kind());
  return fail(std::move(e));
}

Result<std::optional<std::uint64_t>> niri_focused_window_id() {
  auto reply = compositor::niri_request("\"FocusedWindow\"", "FocusedWindow", session::action_deadline_after(1s));
  if (!reply) return fail(reply.error());
  if (reply->is_null()) return std::optional<std::uint64_t>();
  try {
    return std::optional<std::uint64_t>(reply->at("id").get<std::uint64_t>());
  } catch (const std::exception& e) {
    return fail(std::string("invalid niri FocusedWindow reply: ") + e.what());
  }
}

Result<Done> run_compositor_action(std::uint64_t window, const std::function<Result<Done>()>& action) {
  FocusReadBack read_back = true;
  if (compositor::wayland_native_input_active()) {
    auto focused = niri_focused_window_id();
    if (!focused) read_back = focused.error().message();
    else read_back = focused->has_value() && **focused == window;
  }
  if (auto refusal = check_screen_lock(0, read_back)) return fail(*refusal);
  return action();
}

bool kwin_window_id(std::uint64_t window) { return window >= 0xE0000000ull && window < 0xF0000000ull; }

std::string kwin_input_binding_refusal(std::uint64_t window) {
  return "foreground_unavailable: KWin input can be bound to window " + std::to_string(window) +
         " only through the Kiv KWin helper's input gate (kwin-target-helper protocol 2), which is not loaded; run "
         "`kiv-driver kwin-capture on` to load it, or `kiv-driver kwin-capture status` to see what is missing; "
         "refusing global input because it could affect the wrong application";
}

namespace {

Result<Done> sway_route(const ForegroundTarget& target, const compositor::SwayWindow& window,
                        const std::function<Result<Done>()>& action) {
  if (window.pid != target.pid || static_cast<std::uint64_t>(window.id) != target.window)
    return fail(foreground_unavailable_error("the exact target identity was not observed"));
  auto lock = acquire_interaction_lock();
  if (!lock) return fail(lock.error());
  auto prior = sway_window_records(session::action_deadline_after(500ms));
  if (!prior) return fail(prior.error());
  const SwayFocusedWindow wanted{target.pid, target.window};
  auto compositor_form = [&] { return run_compositor_action(target.window, action); };
  if (*prior && **prior == wanted) return compositor_form();
  Result<Done> result = Done{};
  const auto bound = sway_layout_shown_bound(session::action_deadline_after(500ms));
  const auto issued = compositor::Clock::now();
  auto focus_target = [&] { return sway_focus_container(target.pid, target.window, session::action_deadline_after(500ms)); };
  if (auto focused = session::input_send_gate(focus_target); focused) {
    t_shown_by = issued + bound;
    result = compositor_form();
  } else {
    result = fail(focused.error());
  }
  std::optional<Error> restore;
  if (*prior) {
    // The restore has its own half second, even when the action used up its time.
    if (auto back = sway_focus_container((*prior)->pid, (*prior)->con_id, compositor::Clock::now() + 500ms); !back)
      restore = back.error();
  }
  return combine_with_restore(std::move(result), restore);
}

}  // namespace

Result<Done> run_compositor_focus_guard(const ForegroundTarget& target, const std::function<Result<Done>()>& action) {
  TargetScope scope(target);
  if (compositor::wayland_native_input_active()) return niri_foreground_route(target, action);
  if (auto sway = compositor::sway_window_by_id(static_cast<std::int64_t>(target.window)))
    return sway_route(target, *sway, action);
  if (kwin_window_id_live(target.window)) {
    if (auto refusal = kwin_foreground_route(target.window)) return fail(*refusal);
    return kwin_focus_for_input(target.window, [&] { return run_compositor_action(target.window, action); });
  }
  // A window the KWin helper lists takes only focus-bound input, which this
  // route cannot bind to the target.
  if (kwin_helper_window_record(target.pid, target.window)) return fail(kKwinFocusBoundRefusal);
  if (gnome_helper_window_rects(target.pid, target.window))
    return gnome_foreground_route(target.pid, target.window, action);
  // An id the driver handed out for KWin that no route could prove: the
  // operator learns what KWin would need.
  if (kwin_window_id(target.window)) return fail(kwin_input_binding_refusal(target.window));
  return fail(foreground_unavailable_error("no trusted Wayland compositor adapter can confirm exact target window " +
                                           std::to_string(target.window) + " for pid " + std::to_string(target.pid) +
                                           "; no global keyboard input was sent"));
}

WaylandSessionFlags wayland_session_flags() {
  const auto s = session::cached_wayland_session();
  WaylandSessionFlags flags;
  flags.native_input = s.native();
  flags.native_input_unserved =
      s.native() && (s.compositor == session::Compositor::kiv_compositor || !compositor::wayland_native_input_active());
  return flags;
}

namespace {

// Input that landed but whose focus could not be given back is done, with
// the restore complaint as a warning (so it is not sent again).
Result<GuardedOutcome> landed_outcome(Result<Done> r, std::chrono::steady_clock::time_point started) {
  GuardedOutcome out;
  if (!r) {
    const std::string landed = "the input was sent, but the prior focus could not be restored";
    if (r.error().message().rfind(landed, 0) != 0) return fail(r.error());
    out.restore_warning = r.error().message();
  }
  out.phases.action = std::chrono::steady_clock::now() - started;
  return out;
}

}  // namespace

Result<GuardedOutcome> run_session_focus_guard(const ForegroundTarget& target, const GuardOptions& options,
                                               const ForegroundBody& body) {
  if (session::cached_wayland_session().mode == session::WaylandMode::not_wayland)
    return run_x11_focus_guard(target, options, body.action);
  const auto started = std::chrono::steady_clock::now();
  if (body.body_activates_target && wayland_session_flags().native_input_unserved) {
    // No focus step of this run could prove the window here; the body brings
    // it forward and proves it itself, so only the lock is checked first.
    if (auto refusal = check_screen_lock(1, std::string("the body activates the target itself")))
      return fail(*refusal);
    return landed_outcome(body.action(), started);
  }
  return landed_outcome(run_compositor_focus_guard(target, body.action), started);
}

Result<GuardedOutcome> run_session_focus_guard(const ForegroundTarget& target, const GuardOptions& options,
                                               const std::function<Result<Done>()>& action) {
  return run_session_focus_guard(target, options, ForegroundBody{action, false});
}

}  // namespace kiv::platform::focus
