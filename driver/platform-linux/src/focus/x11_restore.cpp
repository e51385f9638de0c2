#include "focus/x11_restore.hpp"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "session/action_scope.hpp"
#include "x11/activation.hpp"
#include "x11/connection.hpp"

namespace kiv::platform::focus {
namespace {

using session::Clock;
using std::chrono::milliseconds;

// The probe's connection is private to it; these helpers reach it through a
// second, short-lived connection only for the requests that change state.
class Conn {
 public:
  Conn() {
    int screen = 0;
    c_ = xcb_connect(nullptr, &screen);
    if (xcb_connection_has_error(c_)) return;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
    for (int i = 0; i < screen && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem > 0) root_ = it.data->root;
  }
  ~Conn() { xcb_disconnect(c_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  bool ok() const { return root_ != 0 && !xcb_connection_has_error(c_); }
  xcb_connection_t* get() const { return c_; }
  xcb_window_t root() const { return root_; }

  xcb_atom_t atom(const char* name) const {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                    nullptr);
    xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(r);
    return a;
  }
  bool checked(xcb_void_cookie_t cookie) const {
    xcb_generic_error_t* e = xcb_request_check(c_, cookie);
    std::free(e);
    return e == nullptr;
  }

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
};

std::optional<std::uint32_t> first(const std::vector<std::uint32_t>& v) {
  if (v.empty() || v[0] == 0) return std::nullopt;
  return v[0];
}

// The restore gives the person's focus back even after the action was
// cancelled, so its activation request is sent outside the action's send
// gate (it is no input to the target).
bool send_active_window_request(std::uint32_t window, const X11FocusProbe& probe) {
  auto conn = x11::XConnection::open();
  if (!conn) return false;
  const auto current = first(probe.read_window_property(probe.root(), probe.active_atom(), true)).value_or(0);
  auto previous = session::enter_action_scope(nullptr);
  auto sent = x11::request_window_activation(*conn, window, current, Clock::now() + milliseconds(300));
  session::exit_action_scope(std::move(previous));
  return sent.has_value();
}

bool sleep_until_at_most(Clock::time_point limit, milliseconds step) {
  auto now = Clock::now();
  if (now >= limit) return false;
  std::this_thread::sleep_until(std::min(limit, now + step));
  return true;
}

// The current _NET_ACTIVE_WINDOW when non-zero and viewable, else the core
// input focus when it is a real window.
std::optional<std::uint32_t> current_focus(const X11FocusProbe& p) {
  if (auto a = first(p.read_window_property(p.root(), p.active_atom(), true)); a && p.is_viewable(*a)) return a;
  auto f = p.read_input_focus().first;
  if (f > 1) return f;
  return std::nullopt;
}

std::optional<AppWindow> topmost_of_pid(const X11FocusProbe& p, const std::vector<std::uint32_t>& windows,
                                        std::uint32_t pid, std::optional<std::uint32_t> focus) {
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
    if (p.window_pid(*it) == pid) return AppWindow{p.window_title(*it).value_or(""), *it, focus == *it};
  }
  return std::nullopt;
}

bool transient_reaches(const X11FocusProbe& p, std::uint32_t from, std::uint32_t target) {
  std::uint32_t w = from;
  for (int i = 0; i < 16; ++i) {
    auto next = first(p.read_window_property(w, XCB_ATOM_WM_TRANSIENT_FOR, true));
    if (!next || *next == p.root() || *next == w) return false;
    if (*next == target) return true;
    w = *next;
  }
  return false;
}

}  // namespace

bool request_window_activation(std::uint32_t window) {
  auto probe = X11FocusProbe::open();
  if (!probe) return false;
  return send_active_window_request(window, **probe);
}

bool request_activation(const X11FocusProbe& probe, const X11FocusSnapshot& s, ActivationMode mode) {
  Conn c;
  if (!c.ok()) return mode == ActivationMode::activate;
  if (mode == ActivationMode::direct) {
    if (!c.checked(xcb_set_input_focus_checked(c.get(), XCB_INPUT_FOCUS_NONE, XCB_NONE, XCB_CURRENT_TIME))) return false;
    if (!c.checked(xcb_set_input_focus_checked(c.get(), s.revert_to, s.input_focus, XCB_CURRENT_TIME))) return false;
    return probe.read_input_focus().first == s.input_focus;
  }
  if (s.active) send_active_window_request(*s.active, probe);
  if (s.input_focus > 1) xcb_set_input_focus(c.get(), s.revert_to, s.input_focus, XCB_CURRENT_TIME);
  // A round trip, so the requests are processed before the caller polls.
  std::free(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
  return true;
}

RestoreReport activate_x11_window(const X11FocusSnapshot& s, std::optional<std::uint32_t> pid, bool watch,
                                  bool keep_same_app, Clock::time_point popup_deadline) {
  const auto start = Clock::now();
  auto opened = X11FocusProbe::open();
  if (!opened) return NoDisplay{};
  const X11FocusProbe& p = **opened;

  const auto observe_limit = session::action_deadline_after(milliseconds(900));
  const bool strict = !keep_same_app;
  auto watch_limit = watch ? std::min(start + milliseconds(220), observe_limit) : start;
  bool moved = false;
  auto move_watch_limit = [&] {
    if (moved) return;
    moved = true;
    watch_limit = std::min(start + milliseconds(900), observe_limit);
  };

  auto changes = p.diff_focus_state(s, strict);
  auto added = p.new_stacking_windows(s);
  const bool same_app = s.pid && pid && *s.pid == *pid;
  std::optional<AppWindow> app;
  if (!added.empty() && same_app) app = topmost_of_pid(p, added, *pid, std::nullopt);
  if (!watch && !added.empty() && !app) move_watch_limit();
  while (!app && changes.empty() && sleep_until_at_most(watch_limit, milliseconds(30))) {
    changes = p.diff_focus_state(s, strict);
    added = p.new_stacking_windows(s);
    if (!added.empty() && same_app) app = topmost_of_pid(p, added, *pid, std::nullopt);
    if (!added.empty() && !app) move_watch_limit();
  }

  const std::optional<std::uint32_t> owner = strict ? pid : std::nullopt;
  auto popups = p.new_popups(s, owner);
  while (popups.empty() && !changes.empty() && sleep_until_at_most(popup_deadline, milliseconds(30))) {
    popups = p.new_popups(s, owner);
  }

  FocusOutcome out;
  if (!popups.empty()) {
    // The popup's own _NET_WM_PID names the grab's owner; the target when none carries one.
    std::optional<std::uint32_t> grab;
    for (auto w : popups) {
      if (!grab) grab = first(p.read_window_property(w, p.pid_atom(), true));
    }
    out.grab_held_by = grab ? grab : pid;
  }

  auto finish = [&](FocusOutcome o) {
    o.elapsed_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
    return o;
  };

  if (changes.empty()) {
    out.app_window = app;
    if (out.app_window) out.app_window->focused = false;
    return finish(out);
  }

  out.focus_changed = true;
  out.changes = changes;
  const auto focus_now = current_focus(p);
  out.app_window = (pid && !added.empty()) ? topmost_of_pid(p, added, *pid, focus_now) : std::nullopt;

  const std::uint32_t prior = s.active.value_or(s.input_focus);
  bool closed = false, modal = false;
  if (s.input_focus > 1 || s.active) {
    closed = !p.is_viewable(prior);
    if (focus_now) {
      auto fresh = p.new_stacking_windows(s);
      modal = std::find(fresh.begin(), fresh.end(), *focus_now) != fresh.end() && transient_reaches(p, *focus_now, prior);
    }
  }
  bool drift = false;
  if (s.input_focus > 1 && p.read_input_focus().first == s.input_focus) {
    auto stacking = p.read_window_property(p.root(), p.stacking_atom(), false);
    std::optional<std::uint32_t> top;
    if (!stacking.empty() && stacking.back() != 0) top = stacking.back();
    if (top == s.stacking_top) {
      auto active_now = first(p.read_window_property(p.root(), p.active_atom(), true));
      drift = !s.active || active_now != s.active;
    }
  }
  auto focus_window = [&]() -> std::optional<AppWindow> {
    if (!focus_now) return std::nullopt;
    return AppWindow{p.window_title(*focus_now).value_or(""), *focus_now, true};
  };

  if (closed) {
    out.window_closed = prior;
    out.app_window = focus_window();
    return finish(out);
  }
  if (modal) {
    out.modal_for = prior;
    out.app_window = focus_window();
    return finish(out);
  }
  if (keep_same_app && pid && s.pid && focus_now && !drift && *s.pid == *pid && p.window_pid(*focus_now) == pid) {
    out.app_window = focus_window();
    return finish(out);
  }
  if (out.grab_held_by) return finish(out);

  const auto restore_deadline = Clock::now() + milliseconds(500);
  const auto mode = drift ? ActivationMode::direct : ActivationMode::activate;
  bool keep_polling = request_activation(p, s, mode);
  for (int round = 1; keep_polling; ++round) {
    if (!sleep_until_at_most(restore_deadline, milliseconds(50))) break;
    int quiet = 0;
    while (p.diff_focus_state(s, strict).empty()) {
      if (++quiet == 3) break;
      std::this_thread::sleep_for(milliseconds(50));
    }
    if (quiet == 3) {
      out.focus_restored = mode == ActivationMode::activate || p.read_input_focus().first == s.input_focus;
      break;
    }
    if (round <= 2) keep_polling = request_activation(p, s, mode);
  }
  return finish(out);
}

std::optional<std::string> x11_probe_refusal(const RestoreReport& report) {
  if (std::holds_alternative<NoDisplay>(report)) return std::string("the display could not be opened");
  const auto& o = std::get<FocusOutcome>(report);
  if (o.focus_changed && !o.focus_restored && !o.window_closed && !o.modal_for && !o.grab_held_by) {
    std::string joined;
    for (std::size_t i = 0; i < o.changes.size(); ++i) joined += (i ? ", " : "") + o.changes[i];
    return "not_restored (" + joined + ")";
  }
  return std::nullopt;
}

}  // namespace kiv::platform::focus
