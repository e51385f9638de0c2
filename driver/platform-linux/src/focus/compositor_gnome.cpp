#include "focus/compositor_gnome.hpp"

#include <thread>

#include "focus/compositor_guard.hpp"
#include "focus/interaction_lock.hpp"
#include "proc/text.hpp"
#include "session/action_scope.hpp"

namespace kiv::platform::focus {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::optional<compositor::ShellWindowRect> gnome_helper_window_rects(std::int32_t pid, std::uint64_t window) {
  if (window > 0xFFFFFFFFull || pid <= 0) return std::nullopt;
  auto reply = compositor::call_shell_helper_versioned("GetRects", session::action_deadline_after(800ms));
  if (!reply) return std::nullopt;
  auto rects = compositor::parse_window_rects(*reply, static_cast<std::uint32_t>(pid));
  if (!rects) return std::nullopt;
  std::optional<compositor::ShellWindowRect> found;
  int count = 0;
  for (const auto& r : *rects)
    if (r.pid && *r.pid == static_cast<std::uint32_t>(pid) && r.id == window) {
      found = r;
      ++count;
    }
  if (count != 1) return std::nullopt;
  return found;
}

Result<std::optional<GnomeFocus>> gnome_focused_in(const std::string& rects_json) {
  auto rects = compositor::parse_window_rects(rects_json, std::nullopt);
  if (!rects) return fail("the verified GNOME Shell helper API is unavailable");
  for (const auto& r : *rects) {
    if (!r.focused) continue;
    int same = 0;
    for (const auto& o : *rects) same += o.id == r.id ? 1 : 0;
    if (same >= 2) return fail("GNOME Shell listed focused window " + std::to_string(r.id) + " more than once");
    return std::optional<GnomeFocus>(GnomeFocus{r.pid, r.id});
  }
  return std::optional<GnomeFocus>();
}

Result<std::optional<GnomeFocus>> gnome_focused_window(Clock::time_point deadline) {
  auto reply = compositor::call_shell_helper_versioned("GetRects", deadline);
  if (!reply) return fail("the verified GNOME Shell helper API is unavailable");
  return gnome_focused_in(*reply);
}

Result<Done> gnome_activate_window(std::int32_t pid, std::uint64_t window, Clock::time_point deadline) {
  const std::string refused = "GNOME Shell did not confirm activation of exact window " + std::to_string(window);
  if (window > 0xFFFFFFFFull) return fail(refused);
  auto reply = compositor::call_shell_helper_with_text("Activate", std::to_string(window), deadline);
  if (!reply || proc::trim(*reply).rfind("(true,", 0) != 0) return fail(refused);
  for (;;) {
    auto f = gnome_focused_window(deadline);
    if (f && *f && (*f)->pid && static_cast<std::int32_t>(*(*f)->pid) == pid && (*f)->id == window &&
        Clock::now() < deadline)
      return Done{};
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    std::this_thread::sleep_for(std::min<Clock::duration>(left, 10ms));
  }
  return fail(refused);
}

Result<Done> gnome_foreground_route(std::int32_t pid, std::uint64_t window, const std::function<Result<Done>()>& act) {
  auto lock = acquire_interaction_lock();
  if (!lock) return fail(lock.error());
  auto prior = gnome_focused_window(session::action_deadline_after(500ms));
  if (!prior) return fail(prior.error());
  auto compositor_form = [&] { return run_compositor_action(window, act); };
  if (*prior && (*prior)->pid && static_cast<std::int32_t>(*(*prior)->pid) == pid && (*prior)->id == window)
    return compositor_form();
  if (!*prior || !(*prior)->pid)
    return fail(foreground_unavailable_error(
        "the compositor exposes no restorable prior focus, so nothing was focused"));
  Result<Done> result = Done{};
  auto activate = [&] { return gnome_activate_window(pid, window, session::action_deadline_after(500ms)); };
  if (auto a = session::input_send_gate(activate); a) result = compositor_form();
  else result = fail(a.error());
  std::optional<Error> restore;
  if (auto back = gnome_activate_window(static_cast<std::int32_t>(*(*prior)->pid), (*prior)->id, Clock::now() + 500ms);
      !back)
    restore = back.error();
  return combine_with_restore(std::move(result), restore);
}

}  // namespace kiv::platform::focus
