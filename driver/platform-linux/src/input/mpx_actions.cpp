#include "input/mpx_actions.hpp"

#include "input/uinput_keyboard.hpp"

#include <xcb/xinput.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "input/click_evidence.hpp"
#include "kiv/contract/json.hpp"
#include "input/key_names.hpp"
#include "input/keymap.hpp"
#include "input/mpx_lifetime.hpp"
#include "input/pointer_target.hpp"
#include "input/popup_grab.hpp"
#include "input/xtest_typing.hpp"
#include "session/action_scope.hpp"
#include "x11/activation.hpp"
#include "x11/net_wm_ping.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::input {

using namespace std::chrono_literals;

namespace {

// The pointer needs a moment at its new place before a press reaches the
// widget under it (measured on Xvfb with GTK).
constexpr auto kSettleAfterWarp = 100ms;
// A client that answered a ping has handled the motion before it.
constexpr auto kSettleAfterPing = 20ms;
constexpr auto kPingLimit = 1000ms;
// Time the window manager takes to act on a press (focus on click).
constexpr auto kWindowManagerSettle = 80ms;

std::uint32_t fp1616(std::int32_t v) { return static_cast<std::uint32_t>(v) << 16; }

Result<Done> warp_master(const x11::XConnection& conn, std::int32_t master, std::int32_t x, std::int32_t y) {
  // A warp moves a pointer, so it is input: it passes the gate too.
  auto permit = session::acquire_send_permit();
  if (!permit) return fail(permit.error());
  return conn.check(xcb_input_xi_warp_pointer_checked(conn.get(), XCB_WINDOW_NONE, conn.root(), 0, 0, 0, 0,
                                                      fp1616(x), fp1616(y),
                                                      static_cast<xcb_input_device_id_t>(master)),
                    "XIWarpPointer");
}

Result<std::pair<std::int32_t, std::int32_t>> to_root(const x11::XConnection& conn, std::uint64_t window,
                                                      std::int32_t x, std::int32_t y) {
  if (!x11::fits_x11(window)) return fail("window " + std::to_string(window) + " is out of X11 range");
  auto tr = conn.reply(xcb_translate_coordinates(conn.get(), static_cast<xcb_window_t>(window), conn.root(),
                                                 static_cast<std::int16_t>(std::clamp(x, -32768, 32767)),
                                                 static_cast<std::int16_t>(std::clamp(y, -32768, 32767))),
                       xcb_translate_coordinates_reply, "TranslateCoordinates");
  if (!tr) return fail(tr.error());
  return std::make_pair<std::int32_t, std::int32_t>((*tr)->dst_x, (*tr)->dst_y);
}

Error background_pointer_failed(const std::string& reason) {
  return Error("background pointer delivery failed: the virtual master pointer route did not go through (" + reason +
                   ") and this toolkit drops synthetic pointer events, so no click was delivered",
               ErrorKind::background_pointer_failed)
      .with_facts(Json{{"reason", reason}}.dump());
}

std::mutex& held_press_probe_mutex() {
  static std::mutex m;
  return m;
}
std::function<void()>& held_press_probe_slot() {
  static std::function<void()> probe;
  return probe;
}
std::function<void()> held_press_probe() {
  std::lock_guard lock(held_press_probe_mutex());
  return held_press_probe_slot();
}

}  // namespace

// The session master keyboard's focus. A press of the master's pointer makes
// the window manager focus the window under it for that master's keyboard;
// left there, the window manager takes that window for focused and no longer
// marks it active when the person activates it later, so it is given back.
std::optional<xcb_window_t> master_keyboard_focus(const x11::XConnection& conn, std::int32_t keyboard) {
  auto r = conn.reply(xcb_input_xi_get_focus(conn.get(), static_cast<xcb_input_device_id_t>(keyboard)),
                      xcb_input_xi_get_focus_reply, "XIGetFocus");
  if (!r) return std::nullopt;
  return (*r)->focus;
}

void restore_master_keyboard_focus(const x11::XConnection& conn, std::int32_t keyboard,
                                   std::optional<xcb_window_t> saved) {
  if (!saved) return;
  renew_person_focus(conn, move_master_keyboard_focus(conn, keyboard, *saved));
}

std::optional<xcb_window_t> move_master_keyboard_focus(const x11::XConnection& conn, std::int32_t keyboard,
                                                       xcb_window_t to) {
  auto left = master_keyboard_focus(conn, keyboard);
  if (left && *left == to) return std::nullopt;
  (void)conn.check(xcb_input_xi_set_focus_checked(conn.get(), to, XCB_CURRENT_TIME,
                                                  static_cast<xcb_input_device_id_t>(keyboard)),
                   "XISetFocus");
  // None and PointerRoot are no windows.
  if (!left || *left <= XCB_INPUT_FOCUS_POINTER_ROOT) return std::nullopt;
  return left;
}

namespace {
// The top-level window (the root's child, a frame under a reparenting
// window manager) that holds `window`.
std::optional<xcb_window_t> top_level_of(const x11::XConnection& conn, xcb_window_t window) {
  auto chain = x11::window_ancestors(conn, window, 64);
  if (chain.empty()) return std::nullopt;
  return chain.back();
}
}  // namespace

void renew_person_focus(const x11::XConnection& conn, std::optional<xcb_window_t> left) {
  if (!left) return;
  auto read_core = [&]() -> std::optional<std::pair<xcb_window_t, std::uint8_t>> {
    auto r = conn.reply(xcb_get_input_focus(conn.get()), xcb_get_input_focus_reply, "GetInputFocus");
    if (!r) return std::nullopt;
    return std::make_pair((*r)->focus, (*r)->revert_to);
  };
  auto core = read_core();
  if (!core || core->first <= XCB_INPUT_FOCUS_POINTER_ROOT) return;
  auto person_top = top_level_of(conn, core->first);
  if (!person_top || person_top != top_level_of(conn, *left)) return;
  const auto [focus, revert_to] = *core;
  bool renewed = false;
  {
    ServerGrab grab(conn);
    // The person may have moved the focus since it was read: theirs stands.
    if (read_core() == core) {
      xcb_set_input_focus(conn.get(), XCB_INPUT_FOCUS_NONE, XCB_WINDOW_NONE, XCB_CURRENT_TIME);
      xcb_set_input_focus(conn.get(), revert_to, focus, XCB_CURRENT_TIME);
      renewed = true;
    }
  }
  // Should the way back have failed (the window went meanwhile), the focus
  // is not left on nothing when the window is there.
  if (auto again = read_core(); renewed && again && again->first == XCB_WINDOW_NONE)
    (void)conn.check(xcb_set_input_focus_checked(conn.get(), revert_to, focus, XCB_CURRENT_TIME), "SetInputFocus");
}

std::mutex& mpx_action_lock() {
  static std::mutex m;
  return m;
}

std::uint64_t env_milliseconds(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr) return fallback;
  std::string_view s(v);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 20 || s.find_first_not_of("0123456789") != std::string_view::npos) return fallback;
  try {
    return std::stoull(std::string(s));
  } catch (...) {
    return fallback;
  }
}

Result<PersonFocus> read_person_focus(const x11::XConnection& conn) {
  auto focus = conn.reply(xcb_get_input_focus(conn.get()), xcb_get_input_focus_reply, "GetInputFocus");
  if (!focus) return fail(focus.error());
  auto pointer = conn.reply(xcb_query_pointer(conn.get(), conn.root()), xcb_query_pointer_reply, "QueryPointer");
  if (!pointer) return fail(pointer.error());
  PersonFocus pf;
  pf.focus = (*focus)->focus;
  pf.revert_to = (*focus)->revert_to;
  pf.active = x11::root_active_window(conn);
  pf.pointer_x = (*pointer)->root_x;
  pf.pointer_y = (*pointer)->root_y;
  return pf;
}

namespace {
// The focus is back when it lies in the same top-level window as before (a
// toolkit may put it on a child of its own).
bool focus_within_window_of(const x11::XConnection& conn, xcb_window_t focus, xcb_window_t saved) {
  if (saved <= 1 || focus <= 1) return false;
  auto a = x11::window_ancestors(conn, focus, 64);
  auto b = x11::window_ancestors(conn, saved, 64);
  return !a.empty() && !b.empty() && a.back() == b.back();
}
}  // namespace

Result<x11::XConnection> open_cleanup_connection() {
  auto conn = x11::XConnection::open();
  if (!conn) return fail("cannot inject input: the X11 connection for the focus clean-up failed: " +
                         conn.error().message());
  return conn;
}

void PersonFocusKeeper::save() {
  if (tried_) return;
  tried_ = true;
  auto conn = x11::XConnection::open_within_action();
  if (!conn) return;
  auto focus = read_person_focus(*conn);
  if (!focus) return;
  auto cleanup = open_cleanup_connection();
  if (!cleanup) return;
  cleanup_.emplace(std::move(*cleanup));
  saved_ = *focus;
}

void PersonFocusKeeper::give_back() {
  if (!saved_ || !cleanup_) return;
  std::this_thread::sleep_for(30ms);
  (void)restore_person_focus(*cleanup_, *saved_);
}

Result<Done> restore_person_focus(const x11::XConnection& conn, const PersonFocus& saved) {
  auto now = read_person_focus(conn);
  if (!now) return fail(now.error());
  // Nothing is taken back from a dialog that the person's application opened
  // (it asks for the person's answer), nor given back to a window that is
  // gone.
  std::optional<std::uint32_t> active_pid;
  if (saved.active) {
    x11::WindowOwnerContext owners(conn);
    active_pid = x11::x11_window_client_pid(owners, *saved.active);
  }
  auto leave_as_is = [&](const std::optional<xcb_window_t>& current) {
    if (!saved.active) return false;
    if (current && *current != *saved.active && active_pid && x11::is_dialog_of_process(conn, *active_pid, *current))
      return true;
    auto attributes = conn.reply(xcb_get_window_attributes(conn.get(), *saved.active), xcb_get_window_attributes_reply,
                                 "GetWindowAttributes");
    return !attributes;
  };
  if (leave_as_is(now->active)) return Done{};
  if (saved.active && now->active != saved.active) {
    // Giving the person's own focus back is not agent input: no gate.
    session::ActionScope unguarded(session::new_action_scope(2s));
    (void)x11::request_window_activation(conn, *saved.active, now->active.value_or(0),
                                         session::Clock::now() + 500ms);
  }
  if (saved.focus != XCB_NONE) {
    (void)conn.check(xcb_set_input_focus_checked(conn.get(), saved.revert_to, saved.focus, XCB_CURRENT_TIME),
                     "SetInputFocus");
  }
  auto until = session::Clock::now() + 1s;
  auto ask_again_at = session::Clock::now() + 300ms;
  bool asked_again = false;
  int stable = 0;
  for (;;) {
    auto again = read_person_focus(conn);
    bool focus_back = again && (again->focus == saved.focus || focus_within_window_of(conn, again->focus, saved.focus));
    // After input through a second master openbox may leave
    // _NET_ACTIVE_WINDOW at 0 or at the agent's target while the X focus is
    // right again, and ignores further activation requests (measured); the X
    // focus is what decides where the person's keys go, so it decides here.
    bool back = focus_back;
    // Read back twice, 30 ms apart, so a late change of the window manager
    // is seen.
    if (back && ++stable >= 2) return Done{};
    if (!back) stable = 0;
    if (!back && again && leave_as_is(again->active)) return Done{};
    // The window manager may act on the agent's input after the first
    // request; ask once more.
    if (!back && !asked_again && saved.active && session::Clock::now() >= ask_again_at) {
      asked_again = true;
      session::ActionScope unguarded(session::new_action_scope(2s));
      (void)x11::request_window_activation(conn, *saved.active, again ? again->active.value_or(0) : 0,
                                           session::Clock::now() + 300ms);
      if (saved.focus != XCB_NONE) {
        (void)conn.check(xcb_set_input_focus_checked(conn.get(), saved.revert_to, saved.focus, XCB_CURRENT_TIME),
                         "SetInputFocus");
      }
    }
    if (session::Clock::now() >= until) break;
    std::this_thread::sleep_for(back ? 30ms : 10ms);
  }
  auto last = read_person_focus(conn);
  auto id = [](std::optional<xcb_window_t> w) { return w ? std::to_string(*w) : std::string("none"); };
  return fail("the focus stayed on window " + (last ? id(last->focus) : std::string("unknown")) +
              " with active window " + (last ? id(last->active) : std::string("unknown")) + " instead of window " +
              std::to_string(saved.focus) + " with active window " + id(saved.active));
}

Result<std::unique_ptr<InputFeeder>> open_master_feeder(const MpxDevices& devices) {
  // The uinput pointer needs a kernel device attached to the master as a
  // slave; where none can be created, the master's own XTEST slaves carry the
  // same real events to the same master.
  auto feeder = XTestMasterFeeder::open(static_cast<std::uint16_t>(devices.master_pointer));
  if (!feeder) return fail(feeder.error());
  return std::unique_ptr<InputFeeder>(std::move(*feeder));
}

Result<MpxClickDelivery> mpx_click(const std::string& session_key, std::uint64_t window, std::int32_t x,
                                   std::int32_t y, std::uint8_t button, std::uint64_t count) {
  if (button < 1 || button > 3) return fail("unsupported button " + std::to_string(button) + " for uinput pointer");
  auto conn = x11::open_x11_input_connection();
  if (!conn) return fail(conn.error());
  auto cleanup = open_cleanup_connection();
  if (!cleanup) return fail(cleanup.error());
  auto root = to_root(*conn, window, x, y);
  if (!root) return fail(root.error());
  auto [sx, sy] = *root;
  std::lock_guard action(mpx_action_lock());

  auto saved = read_person_focus(*conn);
  if (!saved) return fail(saved.error());
  auto target = check_pointer_target(*conn, window, sx, sy);
  if (!target) return fail(target.error());
  // A menu the click opens grabs this session's master keyboard: remember
  // which session opened it, so keys for it go through that keyboard.
  std::optional<std::uint32_t> owner;
  {
    x11::WindowOwnerContext owners(*conn);
    owner = x11::x11_window_client_pid(owners, static_cast<xcb_window_t>(window));
  }
  // What the click changes is measured against the screen before it.
  const ClickBefore before = observe_before_click(*conn, owner, sx, sy);

  std::optional<MpxDevices> used;
  std::optional<xcb_window_t> keyboard_focus;
  auto route = [&]() -> Result<Done> {
    auto devices = acquire_session_master(session_key);
    if (!devices) return fail(devices.error());
    used = *devices;
    keyboard_focus = master_keyboard_focus(*conn, devices->master_keyboard);
    auto feeder = open_master_feeder(*devices);
    if (!feeder) return fail(feeder.error());
    (void)conn->check(xcb_input_xi_allow_events_checked(conn->get(), XCB_CURRENT_TIME,
                                                        static_cast<xcb_input_device_id_t>(devices->master_pointer),
                                                        XCB_INPUT_EVENT_MODE_ASYNC_DEVICE, 0, 0),
                      "XIAllowEvents");
    if (auto warped = warp_master(*conn, devices->master_pointer, sx, sy); !warped) return warped;
    if (auto moved = (*feeder)->move_to(sx, sy); !moved) return moved;
    if (auto settled = (*feeder)->settle(); !settled) return settled;
    session::sleep_within_action(kSettleAfterWarp);
    auto press = std::chrono::milliseconds(env_milliseconds("KIV_MPX_PRESS_MS", 12));
    auto gap = std::chrono::milliseconds(env_milliseconds("KIV_MPX_CLICK_GAP_MS", 35));
    std::uint64_t clicks = std::max<std::uint64_t>(count, 1);
    Result<Done> outcome = Done{};
    for (std::uint64_t i = 0; i < clicks && outcome; ++i) {
      outcome = (*feeder)->press_button(button);
      if (!outcome) break;
      session::sleep_within_action(press);
      outcome = (*feeder)->release_button(button);
      if (outcome && i + 1 < clicks) session::sleep_within_action(gap);
    }
    // No button stays down after a failure in the middle of a click.
    (void)(*feeder)->release_button(button);
    auto settled = (*feeder)->settle();
    if (!outcome) return outcome;
    return settled;
  };
  auto delivered = route();
  // The window manager moves the focus on the press a little later; the
  // evidence's settle lets it act before the focus is read back and given
  // back.
  std::optional<ClickEvidence> evidence;
  if (delivered) {
    evidence = gather_click_evidence(*conn, before, sx, sy);
    std::vector<std::uint64_t> opened;
    for (const auto& p : evidence->appeared_popups)
      if (owner && p.pid == owner) opened.push_back(p.window);
    add_session_popups(session_key, opened);
  } else {
    std::this_thread::sleep_for(kWindowManagerSettle);
  }
  bool moved = false;
  if (auto now = read_person_focus(*conn)) moved = now->focus != saved->focus || now->active != saved->active;
  auto restored = restore_person_focus(*cleanup, *saved);
  if (used) restore_master_keyboard_focus(*cleanup, used->master_keyboard, keyboard_focus);
  if (!delivered) {
    const Error& e = delivered.error();
    if (e.kind() == ErrorKind::uinput_unavailable || e.kind() == ErrorKind::foreground_timeout) return fail(e);
    // A synthetic event would be dropped by every toolkit we can name, GTK
    // among them, and one we cannot name gives no proof either: refuse.
    return fail(background_pointer_failed(e.message()));
  }
  if (!restored) return fail(Error("the input was sent, but the prior focus could not be restored: " +
                                       restored.error().message(),
                                   ErrorKind::input_may_have_landed));
  MpxClickDelivery out;
  out.screen_x = sx;
  out.screen_y = sy;
  out.own_window = target->own_window;
  out.focus_restored = moved;
  out.evidence = std::move(evidence);
  return out;
}

Result<MpxClickDelivery> mpx_wheel(const std::string& session_key, std::uint64_t window, std::int32_t x,
                                   std::int32_t y, std::uint8_t button, std::uint64_t steps) {
  if (button < 4 || button > 7) return fail("unsupported wheel button " + std::to_string(button));
  auto conn = x11::open_x11_input_connection();
  if (!conn) return fail(conn.error());
  auto cleanup = open_cleanup_connection();
  if (!cleanup) return fail(cleanup.error());
  auto root = to_root(*conn, window, x, y);
  if (!root) return fail(root.error());
  auto [sx, sy] = *root;
  std::lock_guard action(mpx_action_lock());

  auto saved = read_person_focus(*conn);
  if (!saved) return fail(saved.error());
  auto target = check_pointer_target(*conn, window, sx, sy);
  if (!target) return fail(target.error());

  std::optional<MpxDevices> used;
  std::optional<xcb_window_t> keyboard_focus;
  auto route = [&]() -> Result<Done> {
    auto devices = acquire_session_master(session_key);
    if (!devices) return fail(devices.error());
    used = *devices;
    keyboard_focus = master_keyboard_focus(*conn, devices->master_keyboard);
    if (auto warped = warp_master(*conn, devices->master_pointer, sx, sy); !warped) return warped;
    auto feeder = XTestMasterFeeder::open(static_cast<std::uint16_t>(devices->master_pointer));
    if (!feeder) return fail(feeder.error());
    if (auto moved = (*feeder)->move_to(sx, sy); !moved) return moved;
    if (auto settled = (*feeder)->settle(); !settled) return settled;
    // The wheel goes out once the client handles events again (its answer to
    // a ping), or after a short pause when it takes no part or is silent.
    auto ping = x11::PingAnswer::not_applicable;
    if (auto ping_conn = x11::XConnection::open_within_action())
      ping = x11::probe_net_wm_ping(*ping_conn, static_cast<xcb_window_t>(window), kPingLimit);
    session::sleep_within_action(ping == x11::PingAnswer::answered ? kSettleAfterPing : kSettleAfterWarp);
    auto gap = std::chrono::milliseconds(env_milliseconds("KIV_MPX_CLICK_GAP_MS", 35));
    for (std::uint64_t i = 0; i < std::max<std::uint64_t>(steps, 1); ++i) {
      if (auto turned = (*feeder)->xtest().wheel(button); !turned) return turned;
      if (auto settled = (*feeder)->settle(); !settled) return settled;
      if (i + 1 < steps) session::sleep_within_action(gap);
    }
    return Done{};
  };
  auto delivered = route();
  std::this_thread::sleep_for(kWindowManagerSettle);
  bool moved = false;
  if (auto now = read_person_focus(*conn)) moved = now->focus != saved->focus || now->active != saved->active;
  auto restored = restore_person_focus(*cleanup, *saved);
  if (used) restore_master_keyboard_focus(*cleanup, used->master_keyboard, keyboard_focus);
  if (!delivered) {
    const Error& e = delivered.error();
    if (e.kind() == ErrorKind::uinput_unavailable || e.kind() == ErrorKind::foreground_timeout) return fail(e);
    return fail(background_pointer_failed(e.message()));
  }
  if (!restored) return fail(Error("the input was sent, but the prior focus could not be restored: " +
                                       restored.error().message(),
                                   ErrorKind::input_may_have_landed));
  MpxClickDelivery out;
  out.screen_x = sx;
  out.screen_y = sy;
  out.own_window = target->own_window;
  out.focus_restored = moved;
  return out;
}

Result<Done> mpx_button(const std::string& session_key, std::uint64_t window, std::int32_t x, std::int32_t y,
                        std::uint8_t button, bool press) {
  auto conn = x11::open_x11_input_connection();
  if (!conn) return fail(conn.error());
  auto root = to_root(*conn, window, x, y);
  if (!root) return fail(root.error());
  std::lock_guard action(mpx_action_lock());
  auto devices = acquire_session_master(session_key);
  if (!devices) return fail(devices.error());
  if (press) {
    auto target = check_pointer_target(*conn, window, root->first, root->second);
    if (!target) return fail(target.error());
  }
  if (auto warped = warp_master(*conn, devices->master_pointer, root->first, root->second); !warped && press) {
    return warped;
  }
  auto feeder = XTestMasterFeeder::open(static_cast<std::uint16_t>(devices->master_pointer));
  if (!feeder) return fail(feeder.error());
  if (!press) return (*feeder)->release_button(button);
  if (auto ok = (*feeder)->press_button(button); !ok) return ok;
  if (auto probe = held_press_probe()) probe();
  // The button stays down past this call only once the server confirmed the
  // press: the held-button tools then record it and release it later. A
  // press whose confirmation failed (a cancel shut the connection down
  // between the two) is released here, on a fresh connection when this one
  // is gone, so no button stays down that nothing records.
  auto synced = (*feeder)->settle();
  if (!synced) {
    if (auto released = (*feeder)->xtest().release_held(); !released)
      return fail(Error(synced.error().message() + "; the button may be down, and its release failed: " +
                            released.error().message(),
                        ErrorKind::input_may_have_landed));
    return synced;
  }
  (void)(*feeder)->xtest().detach_held();
  return synced;
}

void set_held_press_probe(std::function<void()> probe) {
  std::lock_guard lock(held_press_probe_mutex());
  held_press_probe_slot() = std::move(probe);
}

Result<MpxTypeReport> mpx_type_text(const std::string& session_key, std::uint64_t window, std::string_view text) {
  if (!x11::fits_x11(window)) return fail("window " + std::to_string(window) + " is out of X11 range");
  auto conn = x11::open_x11_input_connection();
  if (!conn) return fail(conn.error());
  auto cleanup = open_cleanup_connection();
  if (!cleanup) return fail(cleanup.error());
  std::lock_guard action(mpx_action_lock());
  auto saved = read_person_focus(*conn);
  if (!saved) return fail(saved.error());
  auto devices = acquire_session_master(session_key);
  if (!devices) return fail(devices.error());

  // The keysyms, before anything is sent.
  auto keysyms = keysyms_of_text(text);
  if (!keysyms) return fail(keysyms.error());
  // Every borrowed keycode is bound before the first key: a text needing more
  // than there are fails whole instead of in the middle.
  auto mapping = read_keyboard_mapping(*conn);
  if (!mapping) return fail(mapping.error());
  if (auto fits = check_text_fits_spare_keycodes(*conn, *mapping, *keysyms); !fits) return fail(fits.error());
  // Where the kernel offers uinput, the keys go through the session's own
  // uinput keyboard; a keyboard that can't be made is the answer.
  auto uinput_keyboard = uinput_keyboard_if_usable(session_key, *devices);
  if (!uinput_keyboard) return fail(uinput_keyboard.error());

  auto focused = conn->check(xcb_input_xi_set_focus_checked(conn->get(), static_cast<xcb_window_t>(window),
                                                            XCB_CURRENT_TIME,
                                                            static_cast<xcb_input_device_id_t>(devices->master_keyboard)),
                             "XISetFocus");
  if (!focused) return fail(focused.error());
  auto feeder = XTestMasterFeeder::open(static_cast<std::uint16_t>(devices->master_pointer));
  if (!feeder) return fail(feeder.error());
  auto& in = (*feeder)->xtest();

  TypedText progress;
  MpxTypeReport report;
  std::optional<UinputKeyRoute> uinput;
  if (*uinput_keyboard) uinput.emplace(session_key, *uinput_keyboard, in);
  std::optional<MasterKeyDelivery> delivery;
  delivery.emplace(*conn, *devices, in, uinput ? std::optional<std::int32_t>(uinput->slave()) : std::nullopt);
  auto typed = type_keysyms(*conn, in, *keysyms, &progress);
  report.keys = delivery->finish(static_cast<xcb_window_t>(window), saved->focus);
  delivery.reset();
  if (uinput) {
    report.keys.path = "mpx_uinput";
    uinput->finish(report.keys.delivery_confirmed);
  }
  report.characters = progress.characters;
  report.remapped_keysyms = progress.remapped_keysyms;
  // The master keyboard lets go of the window, so the window manager does not
  // go on taking its focus for the person's.
  const auto left = move_master_keyboard_focus(*cleanup, devices->master_keyboard, XCB_WINDOW_NONE);
  std::this_thread::sleep_for(kWindowManagerSettle);
  auto restored = restore_person_focus(*cleanup, *saved);
  renew_person_focus(*cleanup, left);
  if (!typed) return fail(typed.error());
  if (!restored) return fail(Error("the input was sent, but the prior focus could not be restored: " +
                                       restored.error().message(),
                                   ErrorKind::input_may_have_landed));
  return report;
}

}  // namespace kiv::platform::input
