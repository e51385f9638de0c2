#include "drag/gestures.hpp"

#include <xcb/xinput.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "actions/action_frame.hpp"
#include "compositor/niri.hpp"
#include "drag/hyprland_frame.hpp"
#include "focus/interaction_lock.hpp"
#include "focus/screen_lock.hpp"
#include "focus/wm_round_trip.hpp"
#include "input/feeder.hpp"
#include "input/keymap.hpp"
#include "input/mpx_actions.hpp"
#include "input/mpx_pool.hpp"
#include "input/pointer_target.hpp"
#include "input/xtest.hpp"
#include "pointer/agent_cursor.hpp"
#include "pointer/app_round_trip.hpp"
#include "session/action_scope.hpp"
#include "session/wayland_session.hpp"
#include "x11/connection.hpp"

namespace kiv::platform::drag {

using namespace std::chrono_literals;

namespace {

// A pointer needs a moment at its new place before a press reaches the
// widget under it (measured on Xvfb with GTK).
constexpr auto kSettleBeforePress = 100ms;
// Time the window manager takes to act on a press (focus on click).
constexpr auto kWindowManagerSettle = 80ms;

Result<PointI> to_root(const x11::XConnection& conn, std::uint64_t window, std::int32_t x, std::int32_t y) {
  if (!x11::fits_x11(window)) return fail("window " + std::to_string(window) + " is out of X11 range");
  auto tr = conn.reply(xcb_translate_coordinates(conn.get(), static_cast<xcb_window_t>(window), conn.root(),
                                                 static_cast<std::int16_t>(std::clamp(x, -32768, 32767)),
                                                 static_cast<std::int16_t>(std::clamp(y, -32768, 32767))),
                       xcb_translate_coordinates_reply, "TranslateCoordinates");
  if (!tr) return fail(tr.error());
  return PointI{(*tr)->dst_x, (*tr)->dst_y};
}

Result<Done> warp(const x11::XConnection& conn, std::int32_t master, PointI p) {
  // A warp moves a pointer, so it is input: it passes the gate too.
  auto permit = session::acquire_send_permit();
  if (!permit) return fail(permit.error());
  auto fp = [](std::int32_t v) { return static_cast<std::uint32_t>(v) << 16; };
  return conn.check(xcb_input_xi_warp_pointer_checked(conn.get(), XCB_WINDOW_NONE, conn.root(), 0, 0, 0, 0,
                                                      fp(p.first), fp(p.second),
                                                      static_cast<xcb_input_device_id_t>(master)),
                    "XIWarpPointer");
}

std::chrono::microseconds step_pause(std::uint64_t duration_ms, std::uint64_t steps) {
  return std::chrono::microseconds(duration_ms * 1000 / std::max<std::uint64_t>(steps, 1));
}


// Gives the person's focus back when the window manager moved it on our
// press or release; the failure is input that landed with a moved focus.
Result<bool> settle_person_focus(const x11::XConnection& cleanup, const input::PersonFocus& saved,
                                 focus::WindowManagerProbe& window_manager,
                                 const std::function<bool()>& after_window_manager = {}) {
  // Once the window manager answers twice it has acted on our press (and on
  // the focus events its reaction caused); one that never answers gets the
  // whole settle time.
  (void)window_manager.round_trip(2, kWindowManagerSettle);
  // The master keyboard's focus goes back only once the window manager has
  // set it; when a focus was given back, the window manager reacts to that
  // too, and otherwise there is nothing new for it to act on.
  if (after_window_manager && after_window_manager()) (void)window_manager.round_trip(2, kWindowManagerSettle);
  bool moved = false;
  if (auto now = input::read_person_focus(cleanup)) moved = now->focus != saved.focus || now->active != saved.active;
  if (!moved) return false;
  auto restored = input::restore_person_focus(cleanup, saved);
  if (!restored)
    return fail(Error("the input was sent, but the prior focus could not be restored: " + restored.error().message(),
                      ErrorKind::input_may_have_landed));
  return true;
}

// Gives each master keyboard its focus from before the action; true when
// one of them had to be set back.
bool restore_master_keyboards(const x11::XConnection& conn,
                              const std::vector<std::pair<std::int32_t, std::optional<xcb_window_t>>>& keyboards) {
  bool restored = false;
  for (const auto& [keyboard, saved] : keyboards) {
    if (!saved || input::master_keyboard_focus(conn, keyboard) == saved) continue;
    input::restore_master_keyboard_focus(conn, keyboard, saved);
    restored = true;
  }
  return restored;
}

// Lets go of a button of the master; when the feeder's own connection was
// shut down by a cancel, on a fresh connection of the same master.
Result<Done> release_on_master(input::InputFeeder& feeder, std::int32_t master, std::uint8_t button) {
  auto released = feeder.release_button(button);
  if (released) released = feeder.settle();
  if (released) return released;
  return input::release_on_fresh_connection({input::HeldInput{XCB_BUTTON_RELEASE, button}},
                                            static_cast<std::uint16_t>(master));
}

// A device frozen by another client's synchronous grab would queue our
// events; let it run.
void thaw(const x11::XConnection& conn, std::int32_t master) {
  (void)conn.check(xcb_input_xi_allow_events_checked(conn.get(), XCB_CURRENT_TIME,
                                                     static_cast<xcb_input_device_id_t>(master),
                                                     XCB_INPUT_EVENT_MODE_ASYNC_DEVICE, 0, 0),
                   "XIAllowEvents");
}

}  // namespace

PointI step_point(PointI from, PointI to, std::uint64_t i, std::uint64_t n) {
  if (n == 0 || i >= n) return to;
  double t = static_cast<double>(i) / static_cast<double>(n);
  return {input::to_pixel(from.first + (to.first - from.first) * t),
          input::to_pixel(from.second + (to.second - from.second) * t)};
}

PointI polyline_point(const std::vector<PointI>& points, double t) {
  if (points.empty()) return {0, 0};
  if (points.size() == 1 || t <= 0) return points.front();
  if (t >= 1) return points.back();
  double total = 0;
  for (std::size_t i = 1; i < points.size(); ++i)
    total += std::hypot(double(points[i].first - points[i - 1].first), double(points[i].second - points[i - 1].second));
  if (total <= 0) return points.back();
  double want = total * t;
  for (std::size_t i = 1; i < points.size(); ++i) {
    double seg = std::hypot(double(points[i].first - points[i - 1].first),
                            double(points[i].second - points[i - 1].second));
    if (want <= seg && seg > 0) {
      double f = want / seg;
      return {input::to_pixel(points[i - 1].first + (points[i].first - points[i - 1].first) * f),
              input::to_pixel(points[i - 1].second + (points[i].second - points[i - 1].second) * f)};
    }
    want -= seg;
  }
  return points.back();
}

Result<MpxDragReport> mpx_drag(const std::string& session_key, std::uint64_t window, const GesturePlan& plan) {
  if (plan.button < 1 || plan.button > 3) return fail("unsupported button " + std::to_string(plan.button));
  auto conn = x11::open_x11_input_connection();
  if (!conn) return fail(conn.error());
  auto cleanup = input::open_cleanup_connection();
  if (!cleanup) return fail(cleanup.error());
  std::lock_guard action(input::mpx_action_lock());
  auto saved = input::read_person_focus(*conn);
  if (!saved) return fail(saved.error());
  // On the clean-up connection, made now, so that its set-up is answered
  // while the gesture runs.
  focus::WindowManagerProbe window_manager(*cleanup);
  auto target = input::check_pointer_target(*conn, window, plan.from.first, plan.from.second);
  if (!target) return fail(target.error());
  auto devices = input::acquire_session_master(session_key);
  if (!devices) return fail(devices.error());
  auto feeder = input::open_master_feeder(*devices);
  if (!feeder) return fail(feeder.error());
  const auto master_focus = input::master_keyboard_focus(*conn, devices->master_keyboard);

  auto gesture = [&]() -> Result<Done> {
    // Its answer does not matter: it goes out with the warp, whose check
    // stands for both.
    xcb_input_xi_allow_events(conn->get(), XCB_CURRENT_TIME,
                              static_cast<xcb_input_device_id_t>(devices->master_pointer),
                              XCB_INPUT_EVENT_MODE_ASYNC_DEVICE, 0, 0);
    if (auto w = warp(*conn, devices->master_pointer, plan.from); !w) return w;
    if (auto m = (*feeder)->move_to(plan.from.first, plan.from.second); !m) return m;
    if (auto s = (*feeder)->settle(); !s) return s;
    // The application answers a ping once it has read the motion; only one
    // that takes no ping waits out the whole settle time.
    pointer::settle_before_press(window, kSettleBeforePress);
    if (auto p = (*feeder)->press_button(plan.button); !p) return p;
    const auto pause = step_pause(plan.duration_ms, plan.steps);
    for (std::uint64_t i = 1; i <= plan.steps; ++i) {
      auto p = step_point(plan.from, plan.to, i, plan.steps);
      if (auto m = (*feeder)->move_to(p.first, p.second); !m) return m;
      if (auto s = (*feeder)->settle(); !s) return s;
      if (pause.count() > 0) session::sleep_within_action(pause);
    }
    return Done{};
  };
  auto delivered = gesture();
  // The release goes out on every path; the feeder also lets go of anything
  // it still holds when it is destroyed.
  auto released = release_on_master(**feeder, devices->master_pointer, plan.button);
  auto focus = settle_person_focus(*cleanup, *saved, window_manager, [&] {
    return restore_master_keyboards(*cleanup, {{devices->master_keyboard, master_focus}});
  });
  if (!delivered) return fail(delivered.error());
  if (!released) return fail(released.error());
  if (!focus) return fail(focus.error());
  MpxDragReport out;
  out.screen_from = plan.from;
  out.screen_to = plan.to;
  out.own_window = target->own_window;
  out.own_title = target->own_title;
  out.focus_restored = *focus;
  return out;
}

Result<Done> mpx_path_move(const std::vector<ParallelDragItem>& items) {
  auto conn = x11::open_x11_input_connection();
  if (!conn) return fail(conn.error());
  auto cleanup = input::open_cleanup_connection();
  if (!cleanup) return fail(cleanup.error());
  std::lock_guard action(input::mpx_action_lock());
  auto saved = input::read_person_focus(*conn);
  if (!saved) return fail(saved.error());
  // One probe for the window manager's answers after every press and at the end.
  focus::WindowManagerProbe window_manager(*cleanup);
  struct Lane {
    const ParallelDragItem* item = nullptr;
    input::MpxDevices devices;
    std::unique_ptr<input::InputFeeder> feeder;
    std::uint64_t done = 0;
    PointI previous{0, 0};  // where the lane's cursor was last drawn
    bool pressed = false;
    std::optional<xcb_window_t> master_focus;
  };
  std::vector<Lane> lanes;
  for (const auto& item : items) {
    if (item.points.size() < 2) return fail("drag path needs at least 2 points.");
    auto first = item.points.front();
    auto target = input::check_pointer_target(*conn, item.window_id, first.first, first.second);
    if (!target) return fail(target.error());
  }
  for (const auto& item : items) {
    Lane lane;
    lane.item = &item;
    // Items of one session share its master (and so one pointer).
    auto devices = input::acquire_session_master(item.session);
    if (!devices) return fail(devices.error());
    lane.devices = *devices;
    lane.master_focus = input::master_keyboard_focus(*conn, devices->master_keyboard);
    auto feeder = input::open_master_feeder(*devices);
    if (!feeder) return fail(feeder.error());
    lane.feeder = std::move(*feeder);
    lanes.push_back(std::move(lane));
  }

  auto run = [&]() -> Result<Done> {
    for (auto& lane : lanes) {
      auto first = lane.item->points.front();
      lane.previous = first;
      if (auto w = warp(*conn, lane.devices.master_pointer, first); !w) return w;
      if (auto m = lane.feeder->move_to(first.first, first.second); !m) return m;
      if (auto s = lane.feeder->settle(); !s) return s;
    }
    session::sleep_within_action(kSettleBeforePress);
    for (auto& lane : lanes) {
      if (auto p = lane.feeder->press_button(lane.item->button); !p) return p;
      lane.pressed = true;
      if (auto s = lane.feeder->settle(); !s) return s;
      // The window manager acts on each press (focus on click) before the
      // next one comes.
      (void)window_manager.round_trip(2, kWindowManagerSettle);
    }
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      bool all_done = true;
      auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      for (auto& lane : lanes) {
        const auto steps = std::max<std::uint64_t>(lane.item->steps, 1);
        const double pause = static_cast<double>(lane.item->duration_ms) / static_cast<double>(steps);
        std::uint64_t due = pause <= 0 ? steps : std::min<std::uint64_t>(steps, static_cast<std::uint64_t>(elapsed / pause));
        if (due > lane.done) {
          // Only the newest due point is sent: a late lane catches up
          // instead of replaying its backlog.
          lane.done = due;
          auto p = polyline_point(lane.item->points, static_cast<double>(lane.done) / static_cast<double>(steps));
          if (auto m = lane.feeder->move_to(p.first, p.second); !m) return m;
          if (auto s = lane.feeder->settle(); !s) return s;
          if (p != lane.previous) {
            // The session's cursor follows, turned the way the step went.
            const double heading = std::atan2(double(p.second - lane.previous.second),
                                              double(p.first - lane.previous.first));
            pointer::send_agent_cursor_update(lane.item->session,
                                              pointer::PositionUpdate{{double(p.first), double(p.second)}, heading});
            lane.previous = p;
          }
        }
        if (lane.done < steps) all_done = false;
      }
      if (all_done) return Done{};
      if (auto ctx = session::current_action_context(); ctx && (ctx->cancelled() || ctx->expired()))
        return fail(session::foreground_timeout_error());
      session::sleep_within_action(2ms);
    }
  };
  auto delivered = run();
  Result<Done> released = Done{};
  for (auto& lane : lanes) {
    if (!lane.pressed) continue;
    auto r = release_on_master(*lane.feeder, lane.devices.master_pointer, lane.item->button);
    if (!r && released) released = r;
  }
  std::vector<std::pair<std::int32_t, std::optional<xcb_window_t>>> keyboards;
  for (const auto& lane : lanes) keyboards.emplace_back(lane.devices.master_keyboard, lane.master_focus);
  lanes.clear();  // each feeder lets go of whatever it still holds
  auto focus = settle_person_focus(*cleanup, *saved, window_manager,
                                   [&] { return restore_master_keyboards(*cleanup, keyboards); });
  if (!delivered) return delivered;
  if (!released) return released;
  if (!focus) return fail(focus.error());
  return Done{};
}

Result<Done> mpx_held_press(const std::string& session_key, std::uint64_t window, std::int32_t x, std::int32_t y,
                            std::uint8_t button) {
  auto conn = x11::open_x11_input_connection();
  if (!conn) return fail(conn.error());
  auto cleanup = input::open_cleanup_connection();
  if (!cleanup) return fail(cleanup.error());
  auto saved = input::read_person_focus(*conn);
  if (!saved) return fail(saved.error());
  auto root = to_root(*conn, window, x, y);
  if (!root) return fail(root.error());
  // Proven target first; then the master rests at the point a moment before
  // the press, as a toolkit needs to see it there.
  auto target = input::check_pointer_target(*conn, window, root->first, root->second);
  if (!target) return fail(target.error());
  auto devices = input::acquire_session_master(session_key);
  if (!devices) return fail(devices.error());
  {
    std::lock_guard action(input::mpx_action_lock());
    auto feeder = input::XTestMasterFeeder::open(static_cast<std::uint16_t>(devices->master_pointer));
    if (!feeder) return fail(feeder.error());
    if (auto w = warp(*conn, devices->master_pointer, *root); !w) return w;
    if (auto m = (*feeder)->move_to(root->first, root->second); !m) return m;
    if (auto s = (*feeder)->settle(); !s) return s;
  }
  session::sleep_within_action(kSettleBeforePress);
  const auto master_focus = input::master_keyboard_focus(*conn, devices->master_keyboard);
  focus::WindowManagerProbe window_manager(*cleanup);
  auto pressed = input::mpx_button(session_key, window, x, y, button, true);
  // A press that failed after it went out (and was released) may have moved
  // the focus too: it is given back either way.
  auto focus = settle_person_focus(*cleanup, *saved, window_manager, [&] {
    return restore_master_keyboards(*cleanup, {{devices->master_keyboard, master_focus}});
  });
  if (!pressed) return pressed;
  if (!focus) return fail(focus.error());
  return Done{};
}

Result<Done> mpx_held_motion(const std::string& session_key, std::uint64_t window, std::int32_t x, std::int32_t y) {
  auto devices = input::session_master(session_key);
  if (!devices) return fail("the session's virtual master pointer is gone, so the held button cannot be moved");
  auto conn = x11::open_x11_input_connection();
  if (!conn) return fail(conn.error());
  auto root = to_root(*conn, window, x, y);
  if (!root) return fail(root.error());
  std::lock_guard action(input::mpx_action_lock());
  auto feeder = input::XTestMasterFeeder::open(static_cast<std::uint16_t>(devices->master_pointer));
  if (!feeder) return fail(feeder.error());
  thaw(*conn, devices->master_pointer);
  if (auto m = (*feeder)->move_to(root->first, root->second); !m) return m;
  return (*feeder)->settle();
}

Result<Done> mpx_held_release(const std::string& session_key, std::uint64_t window, std::int32_t x, std::int32_t y,
                              std::uint8_t button) {
  auto devices = input::acquire_session_master(session_key);
  if (!devices) return fail(devices.error());
  auto conn = x11::open_x11_input_connection();
  if (!conn) return fail(conn.error());
  auto cleanup = input::open_cleanup_connection();
  auto saved = input::read_person_focus(*conn);
  Result<Done> released = Done{};
  {
    std::lock_guard action(input::mpx_action_lock());
    auto feeder = input::XTestMasterFeeder::open(static_cast<std::uint16_t>(devices->master_pointer));
    if (!feeder) return fail(feeder.error());
    // The release happens where asked: the master moves there first (a
    // failed move does not stop the release).
    if (auto root = to_root(*conn, window, x, y)) {
      (void)warp(*conn, devices->master_pointer, *root);
      (void)(*feeder)->move_to(root->first, root->second);
    }
    // Synced before the connection goes, so the release is on the server.
    released = release_on_master(**feeder, devices->master_pointer, button);
  }
  if (saved && cleanup) {
    focus::WindowManagerProbe window_manager(*cleanup);
    (void)settle_person_focus(*cleanup, *saved, window_manager);
  }
  return released;
}

Result<std::vector<std::uint32_t>> modifier_keysyms(const std::vector<std::string>& names) {
  std::vector<std::uint32_t> out;
  for (const auto& name : names) {
    std::string n;
    for (char c : name) n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (n == "shift") out.push_back(0xffe1);                                      // Shift_L
    else if (n == "ctrl" || n == "control") out.push_back(0xffe3);                // Control_L
    else if (n == "alt" || n == "option") out.push_back(0xffe9);                  // Alt_L
    else if (n == "cmd" || n == "super" || n == "meta" || n == "win" || n == "command")
      out.push_back(0xffeb);  // Super_L
    else return fail("Unknown modifier: " + name);
  }
  return out;
}

Result<Done> xtest_drag(const GesturePlan& plan, const std::vector<std::string>& modifiers, bool desktop) {
  if (plan.button < 1 || plan.button > 3) return fail("unsupported button " + std::to_string(plan.button));
  auto keysyms = modifier_keysyms(modifiers);
  if (!keysyms) return fail(keysyms.error());
  std::optional<focus::InteractionLockGuard> lock;
  if (desktop) {
    auto guard = focus::acquire_interaction_lock();
    if (!guard) return fail(guard.error());
    lock.emplace(std::move(*guard));
    if (auto locked = focus::check_screen_lock(2, std::string("a desktop drag addresses no window")))
      return fail(*locked);
  }
  auto conn = x11::open_x11_input_connection();
  if (!conn) return fail(conn.error());
  // A modifier that no key carries is held on a spare keycode bound for the
  // drag (in its modifier's row, so it sets the state bit), given back after
  // the releases on every path.
  std::vector<std::uint8_t> keycodes;
  std::vector<input::RemapRecord> borrowed;
  if (!keysyms->empty()) {
    auto mapping = input::read_keyboard_mapping(*conn);
    if (!mapping) return fail(mapping.error());
    for (std::size_t i = 0; i < keysyms->size(); ++i) {
      auto key = input::remap_modifier_keysym(*conn, *mapping, (*keysyms)[i], modifiers[i]);
      if (!key) return fail(key.error());
      keycodes.push_back(key->keycode);
      if (key->remap) borrowed.push_back(std::move(*key->remap));
    }
  }
  input::XTestInput in(*conn);
  auto gesture = [&]() -> Result<Done> {
    for (auto code : keycodes)
      if (auto k = in.press_key(code); !k) return k;
    if (auto m = in.motion(plan.from.first, plan.from.second); !m) return m;
    if (auto s = in.sync(); !s) return s;
    session::sleep_within_action(kSettleBeforePress);
    if (auto p = in.press_button(plan.button); !p) return p;
    const auto pause = step_pause(plan.duration_ms, plan.steps);
    for (std::uint64_t i = 1; i <= plan.steps; ++i) {
      auto p = step_point(plan.from, plan.to, i, plan.steps);
      if (auto m = in.motion(p.first, p.second); !m) return m;
      if (auto s = in.sync(); !s) return s;
      if (pause.count() > 0) session::sleep_within_action(pause);
    }
    return Done{};
  };
  auto delivered = gesture();
  // Button first, then the modifiers, last pressed first.
  auto released = in.release_held();
  (void)in.sync();
  for (auto& record : borrowed) record.restore();
  borrowed.clear();
  if (!delivered) return delivered;
  return released;
}

Result<Done> xtest_pointer_move(std::int32_t x, std::int32_t y) {
  auto guard = focus::acquire_interaction_lock();
  if (!guard) return fail(guard.error());
  if (auto locked = focus::check_screen_lock(2, std::string("a desktop pointer move addresses no window")))
    return fail(*locked);
  auto conn = x11::open_x11_input_connection();
  if (!conn) return fail(conn.error());
  input::XTestInput in(*conn);
  if (auto m = in.motion(x, y); !m) return m;
  return in.sync();
}

Result<PointI> window_point_to_root(std::uint64_t window, double x, double y) {
  auto conn = x11::open_x11_input_connection();
  if (!conn) return fail(conn.error());
  return to_root(*conn, window, input::to_pixel(x), input::to_pixel(y));
}

Result<PointF> desktop_point_to_window_local(std::uint64_t window, double x, double y) {
  // Only niri is known to move windows without saying so; Hyprland places
  // the point by its layout and the window's origin; other native
  // compositors by the frame's origin and their window record; elsewhere the
  // window's origin on the root window places it.
  if (session::cached_wayland_session().native() && compositor::wayland_native_input_active())
    return fail(actions::niri_frame_mapping_refusal(window));
  if (auto hyprland = hyprland_desktop_point_to_window_local(window, x, y)) return std::move(*hyprland);
  // Other native compositors: no X server knows the window; the frame's
  // origin and the compositor's record of the window place the point. The
  // driver's own compositor shows X11 windows, which the X server places.
  if (auto s = session::cached_wayland_session(); s.native() && s.compositor != session::Compositor::kiv_compositor) {
    auto local = actions::wayland_desktop_point_in_window(window, x, y);
    if (!local) return fail(local.error());
    return PointF{local->first, local->second};
  }
  auto conn = x11::open_x11_input_connection();
  if (!conn) return fail(conn.error());
  auto origin = to_root(*conn, window, 0, 0);
  if (!origin) return fail(origin.error());
  return PointF{x - origin->first, y - origin->second};
}

}  // namespace kiv::platform::drag
