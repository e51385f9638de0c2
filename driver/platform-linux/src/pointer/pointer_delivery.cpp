#include "pointer/pointer_delivery.hpp"

#include <xcb/xcb.h>

#include <algorithm>
#include <set>
#include <thread>

#include "actions/delivery_paths.hpp"
#include "focus/focus_guard.hpp"
#include "input/feeder.hpp"
#include "input/key_names.hpp"
#include "input/keymap.hpp"
#include "input/mpx_actions.hpp"
#include "input/pointer_target.hpp"
#include "input/xtest.hpp"
#include "pointer/point_hit.hpp"
#include "session/action_scope.hpp"
#include "x11/connection.hpp"
#include "x11/window_watch.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::pointer {
namespace {

using namespace std::chrono_literals;

// The wheel cadence of the foreground route, as on the master.
std::chrono::milliseconds click_gap() {
  return std::chrono::milliseconds(input::env_milliseconds("KIV_MPX_CLICK_GAP_MS", 35));
}

// A pointer action's press is held, and its clicks are spaced, long enough for
// toolkits to see separate clicks (and a double click within their interval).
constexpr auto kPressHold = 35ms;
constexpr auto kClickGap = 50ms;

// The keycodes of an action's modifier keys, in the order given. A key whose
// keysym no keycode carries is bound to a spare keycode for the action, in
// its modifier's row of the modifier map so that it sets the state bit;
// `borrowed` gives those back (in the order bound), on every path.
struct ModifierKeys {
  std::vector<std::uint8_t> keycodes;
  std::vector<input::RemapRecord> borrowed;
};

// Reads the keyboard mapping and binds what is missing; nothing is sent to
// the person's keyboard yet.
Result<ModifierKeys> modifier_keycodes(const x11::XConnection& conn, const std::vector<std::string>& modifiers) {
  auto mapping = input::read_keyboard_mapping(conn);
  if (!mapping) return fail(mapping.error());
  ModifierKeys out;
  for (const auto& name : modifiers) {
    // "option" is the pointer tools' other word for alt.
    auto sym = input::parse_key_name(input::unicode_lower(name) == "option" ? std::string_view("alt") : name);
    if (!sym) return fail(sym.error());
    auto key = input::remap_modifier_keysym(conn, *mapping, *sym, name);
    if (!key) return fail(key.error());
    out.keycodes.push_back(key->keycode);
    if (key->remap) out.borrowed.push_back(std::move(*key->remap));
  }
  return out;
}

// Pauses to `budget` from now, never past the action's deadline; a late
// action does not pause at all, so its releases follow at once.
void pause_within_deadline(std::chrono::milliseconds budget) {
  std::this_thread::sleep_until(session::action_deadline_after(budget));
}

// Modifiers down, the pointer to (x, y), the clicks, then everything up again
// and the borrowed keycodes given back. Presses and the motion pass the send
// gate; releases always go out (on a fresh connection when a cancel shut this
// one down), so nothing stays held.
Result<Done> xtest_train(const x11::XConnection& conn, std::int32_t x, std::int32_t y, std::uint8_t button,
                         std::uint64_t count, ModifierKeys& keys) {
  input::XTestInput xtest(conn);
  auto send = [&]() -> Result<Done> {
    for (auto k : keys.keycodes) {
      if (auto pressed = xtest.press_key(k); !pressed) return pressed;
    }
    if (auto moved = xtest.motion(x, y); !moved) return moved;
    const std::uint64_t clicks = std::max<std::uint64_t>(count, 1);
    for (std::uint64_t i = 0; i < clicks; ++i) {
      if (auto pressed = xtest.press_button(button); !pressed) return pressed;
      if (auto synced = xtest.sync(); !synced) return synced;
      pause_within_deadline(kPressHold);
      auto released = xtest.release_button(button);
      if (released) released = xtest.sync();
      if (!released) return released;
      if (i + 1 < clicks) pause_within_deadline(kClickGap);
    }
    return Done{};
  };
  const Result<Done> sent = send();
  const Result<Done> released = xtest.release_held();
  const Result<Done> settled = conn.sync();
  for (auto& record : keys.borrowed) record.restore();
  keys.borrowed.clear();
  if (!sent) return sent;
  if (!released) return released;
  return settled;
}

std::set<std::uint64_t> popup_ids(const std::vector<x11::PopupWindow>& popups) {
  std::set<std::uint64_t> out;
  for (const auto& p : popups) out.insert(p.window);
  return out;
}

Result<ClickDelivery> foreground_click(const ClickRequest& r) {
  auto screen = window_point_to_screen(r.window, r.window_point);
  if (!screen) return fail(screen.error());
  focus::GuardOptions options;
  options.probe.expected_pid = r.pid;
  // The windows the press opens or closes tell whether it landed.
  auto before = std::make_shared<x11::WindowSnapshot>();
  auto watch = x11::x11_window_watch(before, r.pid, static_cast<std::uint32_t>(r.window));
  options.watch = std::move(watch.watch);
  options.describe = std::move(watch.describe);
  auto run = focus::run_x11_focus_guard(
      {static_cast<std::int32_t>(r.pid), r.window}, options, [&]() -> Result<Done> {
        auto conn = x11::open_x11_input_connection();
        if (!conn) return fail(conn.error());
        auto keys = modifier_keycodes(*conn, r.modifiers);
        if (!keys) return fail(keys.error());
        *before = x11::snapshot_target_windows(r.pid);
        return xtest_train(*conn, screen->first, screen->second, r.button, r.count, *keys);
      });
  if (!run) return fail(run.error());
  ClickDelivery out;
  out.route = std::string(actions::path::x11_xtest_fg);
  out.outcome.kind = PointerClickOutcome::Kind::x11_xtest_fg;
  out.outcome.route = out.route;
  out.focus = run->focus;
  out.restore_warning = run->restore_warning;
  out.screen_point = *screen;
  // A popup of the press kept the focus: giving it back would close it.
  if (run->focus && run->focus->grab_held_by && !run->focus->focus_restored)
    out.outcome.menu_open = run->focus->grab_held_by;
  out.guarded = *run;
  return out;
}

}  // namespace

bool pointer_route_missing_for(std::uint32_t pid) {
  if (input::uinput_route_usable() || input::background_route_usable()) return false;
  auto toolkit = input::detect_toolkit_from_maps(pid);
  return toolkit && (*toolkit == "gtk3" || *toolkit == "gtk4" || *toolkit == "qt5" || *toolkit == "qt6" ||
                     *toolkit == "libreoffice");
}

Result<std::pair<std::int32_t, std::int32_t>> window_point_to_screen(std::uint64_t window,
                                                                    std::pair<std::int32_t, std::int32_t> point) {
  if (!x11::fits_x11(window)) return fail("window " + std::to_string(window) + " is out of X11 range");
  auto conn = x11::XConnection::open_within_action();
  if (!conn) return fail(conn.error());
  auto tr = conn->reply(xcb_translate_coordinates(conn->get(), static_cast<xcb_window_t>(window), conn->root(), 0, 0),
                        xcb_translate_coordinates_reply, "TranslateCoordinates");
  if (!tr) return fail(tr.error());
  auto add = [](std::int64_t a, std::int64_t b) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(a + b, INT32_MIN, INT32_MAX));
  };
  return std::make_pair(add((*tr)->dst_x, point.first), add((*tr)->dst_y, point.second));
}

Result<ClickDelivery> deliver_window_click(const ClickRequest& r) {
  if (r.mode == RequestedMode::foreground) return foreground_click(r);

  const bool plain = r.button == 1 && r.count == 1 && r.modifiers.empty();
  if (plain && r.try_accessible) {
    auto screen = window_point_to_screen(r.window, r.window_point);
    if (screen) {
      input::PersonFocusKeeper person;
      person.save();
      auto hit = activate_at_point(r.pid, r.window, screen->first, screen->second);
      // An accessibility action can raise its window (GTK presents it):
      // the person's focus goes back where it was.
      person.give_back();
      if (!hit) return fail(hit.error());
      if (*hit) {
        ClickDelivery out;
        out.route = std::string(actions::path::x11_atspi);
        out.outcome.kind = PointerClickOutcome::Kind::x11_atspi;
        out.outcome.hit = **hit;
        out.outcome.route = out.route;
        out.screen_point = *screen;
        return out;
      }
    }
  }
  if (r.accessibility_only || pointer_route_missing_for(r.pid)) {
    ClickDelivery out;
    out.route = std::string(actions::path::background_unavailable_pointer);
    return out;
  }
  if (!r.modifiers.empty()) {
    // Modifier state lives on the person's keyboard: a modified click in the
    // background would press keys the person is holding.
    ClickDelivery out;
    out.route = std::string(actions::path::background_unavailable);
    return out;
  }
  auto before = x11::list_popup_windows();
  auto delivered = input::mpx_click(r.session_key, r.window, r.window_point.first, r.window_point.second, r.button,
                                    r.count);
  if (!delivered) return fail(delivered.error());
  ClickDelivery out;
  out.route = delivered->route;
  out.outcome.kind = PointerClickOutcome::Kind::mpx_pointer;
  out.outcome.route = out.route;
  auto& p = out.outcome.pointer;
  p.screen_point = {delivered->screen_x, delivered->screen_y};
  p.window_point = r.window_point;
  p.focus_unchanged = !delivered->focus_restored;
  auto known = popup_ids(before);
  for (const auto& popup : x11::list_popup_windows()) {
    if (known.count(popup.window) != 0) continue;
    if (popup.pid && *popup.pid != r.pid) continue;
    p.popups.push_back(popup);
  }
  p.popups_appeared = static_cast<std::uint32_t>(p.popups.size());
  if (const auto& e = delivered->evidence) {
    p.region_diff_pct = e->region_change;
    if (e->foreign) {
      actions::ForeignWindowChange f;
      f.window_id = e->foreign->window;
      f.pid = e->foreign->pid;
      f.title_before = e->foreign->title_before;
      f.title_after = e->foreign->title_now;
      for (const auto& [id, title] : e->foreign->appeared) f.new_windows.push_back({id, title});
      p.foreign_window = std::move(f);
    }
  }
  if (delivered->own_window && *delivered->own_window != r.window) {
    actions::RetargetedWindow re;
    re.window_id = *delivered->own_window;
    if (auto info = x11::x11_window_info(*delivered->own_window)) re.title = info->title;
    p.retargeted_to = re;
  }
  out.screen_point = p.screen_point;
  return out;
}

Result<Done> xtest_pointer_action(std::int32_t x, std::int32_t y, std::uint8_t button, std::uint64_t clicks,
                                  const std::vector<std::string>& modifiers) {
  auto conn = x11::open_x11_input_connection();
  if (!conn) return fail(conn.error());
  auto keys = modifier_keycodes(*conn, modifiers);
  if (!keys) return fail(keys.error());
  return xtest_train(*conn, x, y, button, clicks, *keys);
}

Result<Done> xtest_wheel_at(std::int32_t x, std::int32_t y, std::uint8_t button, std::uint64_t steps) {
  auto conn = x11::open_x11_input_connection();
  if (!conn) return fail(conn.error());
  input::XTestInput xtest(*conn);
  if (auto moved = xtest.motion(x, y); !moved) return moved;
  if (auto synced = xtest.sync(); !synced) return synced;
  session::sleep_within_action(30ms);
  for (std::uint64_t i = 0; i < std::max<std::uint64_t>(steps, 1); ++i) {
    if (auto turned = xtest.wheel(button); !turned) return turned;
    if (auto synced = xtest.sync(); !synced) return synced;
    if (i + 1 < steps) session::sleep_within_action(click_gap());
  }
  return Done{};
}

std::optional<std::uint8_t> wheel_button(std::string_view direction) {
  if (direction == "up") return 4;
  if (direction == "down") return 5;
  if (direction == "left") return 6;
  if (direction == "right") return 7;
  return std::nullopt;
}

Result<WheelDelivery> deliver_window_wheel(const WheelRequest& r) {
  WheelDelivery out;
  if (r.mode == RequestedMode::foreground) {
    auto screen = window_point_to_screen(r.window, r.window_point);
    if (!screen) return fail(screen.error());
    focus::GuardOptions options;
    options.probe.expected_pid = r.pid;
    auto run = focus::run_x11_focus_guard({static_cast<std::int32_t>(r.pid), r.window}, options,
                                          [&]() -> Result<Done> {
                                            return xtest_wheel_at(screen->first, screen->second, r.button, r.steps);
                                          });
    if (!run) return fail(run.error());
    out.route = std::string(actions::path::x11_xtest_fg);
    out.focus = run->focus;
    out.restore_warning = run->restore_warning;
    out.screen_point = *screen;
    out.focus_unchanged = false;
    return out;
  }
  auto delivered = input::mpx_wheel(r.session_key, r.window, r.window_point.first, r.window_point.second, r.button,
                                    r.steps);
  if (!delivered) return fail(delivered.error());
  out.route = delivered->route;
  out.screen_point = {delivered->screen_x, delivered->screen_y};
  out.focus_unchanged = !delivered->focus_restored;
  return out;
}

}  // namespace kiv::platform::pointer
