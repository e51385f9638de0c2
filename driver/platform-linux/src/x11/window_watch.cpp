#include "x11/window_watch.hpp"

#include <algorithm>
#include <thread>
#include <unordered_set>

#include "x11/foreground.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::x11 {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

void sleep_until_at_most(Clock::time_point deadline, milliseconds most) {
  const auto now = Clock::now();
  if (now >= deadline) return;
  std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, most));
}

std::string joined_labels(const std::vector<const WindowSnapshotEntry*>& entries) {
  std::string out;
  for (const auto* e : entries) {
    if (!out.empty()) out += ", ";
    out += e->label;
  }
  return out;
}

// The window manager's check window (_NET_SUPPORTING_WM_CHECK), if any.
std::optional<xcb_window_t> wm_check_window(const XConnection& conn) {
  auto atom = conn.atom("_NET_SUPPORTING_WM_CHECK", true);
  if (!atom || *atom == XCB_ATOM_NONE) return std::nullopt;
  auto p = conn.property(conn.root(), *atom, XCB_ATOM_WINDOW, 0, 1);
  if (!p) return std::nullopt;
  auto items = p->items32();
  if (items.empty() || items[0] == 0) return std::nullopt;
  return items[0];
}

std::optional<std::uint32_t> first_pid_up(const XConnection& conn, xcb_window_t window) {
  for (xcb_window_t w : window_ancestors(conn, window, 64)) {
    if (auto pid = window_net_wm_pid(conn, w)) return pid;
  }
  return std::nullopt;
}

}  // namespace

WindowSnapshot snapshot_target_windows(std::optional<std::uint32_t> pid) {
  WindowSnapshot out;
  for (const auto& w : x11_list_windows(pid)) {
    if (!w.is_on_screen) continue;
    std::string label = "window " + std::to_string(w.window_id);
    if (!w.title.empty()) label += " \"" + w.title + "\"";
    out.push_back({std::move(label), w.window_id, pid.has_value()});
  }
  for (const auto& p : list_popup_windows()) {
    if (pid && p.pid && *p.pid != *pid) continue;
    out.push_back({describe_popup_window(p), p.window, pid && p.pid && *p.pid == *pid});
  }
  return out;
}

std::optional<WindowChangeText> diff_window_snapshots(const WindowSnapshot& before, const WindowSnapshot& after) {
  std::unordered_set<std::uint64_t> had, has;
  for (const auto& e : before) had.insert(e.window);
  for (const auto& e : after) has.insert(e.window);
  std::vector<const WindowSnapshotEntry*> appeared, closed;
  for (const auto& e : after)
    if (!had.count(e.window)) appeared.push_back(&e);
  for (const auto& e : before)
    if (!has.count(e.window)) closed.push_back(&e);
  if (appeared.empty() && closed.empty()) return std::nullopt;
  WindowChangeText change;
  if (!appeared.empty()) change.text = "appeared: " + joined_labels(appeared);
  if (!closed.empty()) change.text += (change.text.empty() ? "" : "; ") + std::string("closed: ") + joined_labels(closed);
  auto own = [](const WindowSnapshotEntry* e) { return e->own; };
  change.own = std::any_of(appeared.begin(), appeared.end(), own) || std::any_of(closed.begin(), closed.end(), own);
  return change;
}

std::pair<WindowSnapshot, std::optional<WindowChangeText>> poll_window_change(const WindowSnapshot& before,
                                                                              std::optional<std::uint32_t> pid,
                                                                              Clock::time_point deadline,
                                                                              milliseconds timeout, milliseconds poll) {
  if (timeout.count() == 0) return {snapshot_target_windows(pid), std::nullopt};
  for (;;) {
    auto first = snapshot_target_windows(pid);
    if (auto change = diff_window_snapshots(before, first)) {
      // Let the window settle, and keep the first sight when it came and went.
      sleep_until_at_most(deadline, milliseconds(60));
      auto second = snapshot_target_windows(pid);
      if (auto confirmed = diff_window_snapshots(before, second)) return {std::move(second), std::move(confirmed)};
      return {std::move(first), std::move(change)};
    }
    if (Clock::now() >= deadline) return {std::move(first), std::nullopt};
    sleep_until_at_most(deadline, poll);
  }
}

FocusAfterWord classify_focus_after(const WindowSnapshot& snapshot, std::optional<std::uint32_t> pid,
                                    std::uint32_t target, Clock::time_point deadline) {
  auto conn = open_verification_connection();
  if (!conn) return FocusAfterWord::unknown;
  const auto check = wm_check_window(*conn);
  xcb_window_t focus = 0;
  for (;;) {
    auto f = input_focus_window(*conn);
    if (f && (!check || !conn->same_client(*f, *check))) {
      focus = *f;
      break;
    }
    if (conn->error_code() != 0 || Clock::now() >= deadline) return FocusAfterWord::unknown;
    sleep_until_at_most(deadline, milliseconds(25));
  }
  if (focus_within_window(*conn, focus, target)) return FocusAfterWord::target;
  for (const auto& e : snapshot) {
    if (fits_x11(e.window) && focus_within_window(*conn, focus, static_cast<xcb_window_t>(e.window)))
      return FocusAfterWord::same_pid;
  }
  const auto target_pid = pid ? pid : first_pid_up(*conn, target);
  const auto focus_pid = first_pid_up(*conn, focus);
  if (target_pid && focus_pid && *target_pid == *focus_pid) return FocusAfterWord::same_pid;
  return FocusAfterWord::elsewhere;
}

X11WindowWatch x11_window_watch(std::shared_ptr<WindowSnapshot> before, std::optional<std::uint32_t> pid,
                                std::uint32_t target) {
  std::shared_ptr<const WindowSnapshot> shared = std::move(before);
  X11WindowWatch w;
  w.watch = [shared, pid](milliseconds timeout, milliseconds poll, Clock::time_point deadline) {
    const auto start = Clock::now();
    auto [after, change] = poll_window_change(*shared, pid, deadline, timeout, poll);
    focus::WindowWatchAnswer a;
    if (change) {
      a.description = std::move(change->text);
      a.flags = change->own ? 1u : 0u;
    }
    a.elapsed_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
    return a;
  };
  w.describe = [shared, pid, target]() -> std::uint8_t {
    // The focus settles within a few frames; a focus still on the window
    // manager's windows after half a second is unknown.
    return static_cast<std::uint8_t>(classify_focus_after(*shared, pid, target, Clock::now() + milliseconds(500)));
  };
  return w;
}

std::string_view focus_after_text(std::uint8_t verdict) {
  switch (verdict) {
    case 0: return "target";
    case 1: return "same_pid";
    case 2: return "elsewhere";
    default: return "unknown";
  }
}

}  // namespace kiv::platform::x11
