#include "keyboard/key_chord.hpp"

#include <xcb/xinput.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "input/key_names.hpp"
#include "input/uinput_keyboard.hpp"
#include "input/keymap.hpp"
#include "input/mpx_actions.hpp"
#include "input/mpx_pool.hpp"
#include "input/popup_grab.hpp"
#include "keyboard/key_input.hpp"
#include "session/action_scope.hpp"
#include "x11/window_watch.hpp"

namespace kiv::platform::keyboard {

namespace {

constexpr std::uint32_t kShiftL = 0xFFE1;
constexpr std::uint32_t kControlL = 0xFFE3;
constexpr std::uint32_t kAltL = 0xFFE9;
constexpr std::uint32_t kSuperL = 0xFFEB;
// A borrowed keycode is given back only after the client has read the keys.
constexpr auto kRemapHold = std::chrono::milliseconds(150);
// The window manager reacts to focus changes a little later; let it act
// before the person's focus is read back and given back.
constexpr auto kWindowManagerSettle = std::chrono::milliseconds(60);

Result<Done> element_focus_step(std::uint32_t pid, const element::FocusTarget& target, std::uint64_t window) {
  auto focused = element::focus_element(static_cast<std::int32_t>(pid), target);
  if (!focused) return fail(focused.error());
  if (!*focused) return fail("AT-SPI Component.GrabFocus returned false for element " + std::to_string(window));
  return Done{};
}

}  // namespace

std::optional<std::uint32_t> modifier_keysym(std::string_view name) {
  if (!is_command_modifier(name)) return std::nullopt;
  const std::string lower = input::unicode_lower(name);
  if (lower == "ctrl" || lower == "control") return kControlL;
  if (lower == "shift") return kShiftL;
  if (lower == "alt") return kAltL;
  return kSuperL;  // meta, super, win, windows, cmd, command
}

Result<ChordKeysyms> chord_keysyms(std::string_view key, const std::vector<std::string>& modifiers) {
  ChordKeysyms chord;
  for (const auto& m : modifiers) {
    auto ks = modifier_keysym(m);
    if (!ks) return fail("Unknown modifier: " + m);
    if (std::find(chord.modifiers.begin(), chord.modifiers.end(), *ks) == chord.modifiers.end())
      chord.modifiers.push_back(*ks);
  }
  auto ks = input::parse_key_name(key);
  if (!ks) return fail(ks.error());
  chord.key = *ks;
  return chord;
}

Result<Done> send_chord(const x11::XConnection& conn, input::XTestInput& in, const ChordKeysyms& chord) {
  auto mapping = input::read_keyboard_mapping(conn);
  if (!mapping) return fail(mapping.error());
  // The keycodes borrowed for the chord: given back on every way out, after
  // the keys are up (each one leaves its modifier row before its keysyms go).
  std::vector<input::RemapRecord> borrowed;
  std::vector<std::uint8_t> modifier_codes;
  for (auto ks : chord.modifiers) {
    // A modifier no key carries is borrowed into its row of the modifier map,
    // so pressing it sets the modifier's state bit.
    auto key = input::remap_modifier_keysym(conn, *mapping, ks, input::keysym_hex(ks));
    if (!key) return fail(key.error());
    modifier_codes.push_back(key->keycode);
    if (key->remap) borrowed.push_back(std::move(*key->remap));
  }
  std::uint8_t keycode = 0;
  if (auto at = mapping->find(chord.key, 2)) {
    keycode = at->first;
    // A key on the shifted level needs Shift, unless the chord holds it.
    if (at->second == 1 && std::find(chord.modifiers.begin(), chord.modifiers.end(), kShiftL) == chord.modifiers.end()) {
      auto shift = mapping->find(kShiftL, 1);
      if (shift) modifier_codes.push_back(shift->first);
    }
  } else {
    auto remapped = input::remap_keysym(conn, *mapping, chord.key, input::keysym_hex(chord.key));
    if (!remapped) return fail(remapped.error());
    keycode = remapped->keycode;
    if (remapped->remap) borrowed.push_back(std::move(*remapped->remap));
  }
  Result<Done> outcome = Done{};
  for (auto code : modifier_codes) {
    outcome = in.press_key(code);
    if (!outcome) break;
  }
  bool key_sent = false;
  if (outcome) {
    outcome = in.press_key(keycode);
    key_sent = static_cast<bool>(outcome);
    if (outcome) outcome = in.release_key(keycode);
  }
  // Releases go out on every path, last first.
  auto released = in.release_held();
  auto synced = in.sync();
  // The client reads the keys with the borrowed keysyms before they go back.
  if (!borrowed.empty()) std::this_thread::sleep_for(kRemapHold);
  // Last bound, first given back.
  while (!borrowed.empty()) borrowed.pop_back();
  if (!outcome) {
    if (key_sent) return fail(Error(outcome.error().message(), ErrorKind::input_may_have_landed));
    return outcome;
  }
  if (!released) return released;
  return synced;
}

Result<Done> xtest_send_keys(std::string_view key, const std::vector<std::string>& modifiers) {
  auto chord = chord_keysyms(key, modifiers);
  if (!chord) return fail(chord.error());
  auto conn = x11::open_x11_input_connection();
  if (!conn) return fail(conn.error());
  input::XTestInput in(*conn);
  return send_chord(*conn, in, *chord);
}

Result<MpxKeyReport> mpx_send_key_chord(const std::string& session_key, std::uint32_t pid, std::uint64_t window,
                                        std::string_view key, const std::vector<std::string>& modifiers,
                                        const std::optional<element::FocusTarget>& element) {
  if (!x11::fits_x11(window)) return fail("window " + std::to_string(window) + " is out of X11 range");
  auto chord = chord_keysyms(key, modifiers);
  if (!chord) return fail(chord.error());
  auto conn = x11::open_x11_input_connection();
  if (!conn) return fail(conn.error());
  std::lock_guard action(input::mpx_action_lock());
  auto saved = input::read_person_focus(*conn);
  if (!saved) return fail(saved.error());
  auto devices = input::acquire_session_master(session_key);
  if (!devices) return fail(devices.error());
  // Where the kernel offers uinput, the chord goes through the session's own
  // uinput keyboard; a keyboard that can't be made is the answer.
  auto uinput_keyboard = input::uinput_keyboard_if_usable(session_key, *devices);
  if (!uinput_keyboard) return fail(uinput_keyboard.error());

  MpxKeyReport report;
  if (element) {
    auto focused = element_focus_step(pid, *element, window);
    if (!focused) {
      (void)input::restore_person_focus(*conn, *saved);
      return fail(focused.error());
    }
    report.element_focused = true;
  }
  const auto keyboard = static_cast<xcb_input_device_id_t>(devices->master_keyboard);
  auto set_focus = conn->check(
      xcb_input_xi_set_focus_checked(conn->get(), static_cast<xcb_window_t>(window), XCB_CURRENT_TIME, keyboard),
      "XISetFocus");
  Result<Done> sent = Done{};
  if (!set_focus) {
    sent = fail(set_focus.error());
  } else if (auto feeder = input::XTestMasterFeeder::open(static_cast<std::uint16_t>(devices->master_pointer));
             !feeder) {
    sent = fail(feeder.error());
  } else {
    auto& in = (*feeder)->xtest();
    const auto core_before = input::read_person_focus(*conn);
    std::optional<input::UinputKeyRoute> uinput;
    if (*uinput_keyboard) uinput.emplace(session_key, *uinput_keyboard, in);
    input::MasterKeyDelivery delivery(*conn, *devices, in,
                                      uinput ? std::optional<std::int32_t>(uinput->slave()) : std::nullopt);
    sent = send_chord(*conn, in, *chord);
    report.keys = delivery.finish(static_cast<xcb_window_t>(window), core_before ? core_before->focus : XCB_NONE);
    if (uinput) {
      report.keys->path = "mpx_uinput";
      uinput->finish(report.keys->delivery_confirmed);
    }
  }
  // The master keyboard lets go of the window, so the window manager does
  // not take its focus for the person's.
  const auto left = input::move_master_keyboard_focus(*conn, keyboard, XCB_WINDOW_NONE);
  std::this_thread::sleep_for(kWindowManagerSettle);
  if (auto now = input::read_person_focus(*conn))
    report.focus_restored = now->focus != saved->focus || now->active != saved->active;
  auto restored = input::restore_person_focus(*conn, *saved);
  // The window the master keyboard left may hold the person's focus: its
  // toolkit is shown that focus again.
  input::renew_person_focus(*conn, left);
  if (!sent) return fail(sent.error());
  if (!restored)
    return fail(Error("the input was sent, but the prior focus could not be restored: " + restored.error().message(),
                      ErrorKind::input_may_have_landed));
  return report;
}

Result<MpxKeyReport> send_keys_to_x11_window(const std::string& session_key, std::uint32_t pid, std::uint64_t window,
                                             std::string_view key, const std::vector<std::string>& modifiers,
                                             const std::optional<element::FocusTarget>& element) {
  // Unknown keys are refused before the popup lookup.
  if (auto chord = chord_keysyms(key, modifiers); !chord) return fail(chord.error());
  auto route = input::choose_popup_aware_route(pid, window, session_key);
  if (!route) return fail(route.error());
  // Keys for an open popup go to it, not to an element behind it.
  return mpx_send_key_chord(route->session_key, pid, route->window, key, modifiers,
                            route->grab_popup ? std::nullopt : element);
}

Result<focus::GuardedOutcome> foreground_send_key_chord(std::uint32_t pid, std::uint64_t window, std::string_view key,
                                                        const std::vector<std::string>& modifiers,
                                                        const std::optional<element::FocusTarget>& element) {
  auto chord = chord_keysyms(key, modifiers);
  if (!chord) return fail(chord.error());
  focus::GuardOptions options;
  options.probe = focus::key_probe_options();
  options.probe.expected_pid = pid;
  auto before = std::make_shared<x11::WindowSnapshot>();
  auto watch = x11::x11_window_watch(before, pid, static_cast<std::uint32_t>(window));
  options.watch = std::move(watch.watch);
  options.describe = std::move(watch.describe);
  return focus::run_x11_focus_guard({static_cast<std::int32_t>(pid), window}, options, [&]() -> Result<Done> {
    if (element) {
      if (auto focused = element_focus_step(pid, *element, window); !focused) return focused;
    }
    // What a dialog or menu the chord opens is measured against.
    *before = x11::snapshot_target_windows(pid);
    auto conn = x11::open_x11_input_connection();
    if (!conn) return fail(conn.error());
    input::XTestInput in(*conn);
    return send_chord(*conn, in, *chord);
  });
}

}  // namespace kiv::platform::keyboard
