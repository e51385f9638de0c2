// One key chord (modifier keys held around one key) sent as real key events
// on X11, by three roads:
// - the core keyboard through XTest, which reaches whatever holds the
//   person's focus: the desktop road, and the foreground road inside the
//   guarded foreground run;
// - the session's own master keyboard, focused on the exact window, which
//   leaves the person's focus and pointer alone (the background road).
// Every key pressed is released on every path, last first; a keysym that no
// key carries is typed on a borrowed spare keycode that is given back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "element/element_focus.hpp"
#include "focus/focus_guard.hpp"
#include "input/key_delivery.hpp"
#include "input/xtest.hpp"
#include "kiv/platform/error.hpp"
#include "x11/connection.hpp"

namespace kiv::platform::keyboard {

struct ChordKeysyms {
  std::vector<std::uint32_t> modifiers;  // in the order given, duplicates dropped
  std::uint32_t key = 0;
};

// The keysym of a modifier name (is_command_modifier's names), none else.
std::optional<std::uint32_t> modifier_keysym(std::string_view name);

// "Unknown key: {}" / "Unknown modifier: {}" before anything is sent.
Result<ChordKeysyms> chord_keysyms(std::string_view key, const std::vector<std::string>& modifiers);

// Presses and releases the chord through `in` (on `conn`); Shift is added
// when the key's keysym sits on the shifted level.
Result<Done> send_chord(const x11::XConnection& conn, input::XTestInput& in, const ChordKeysyms& chord);

// The core keyboard on the X11 input connection (desktop road): the focused
// application receives the chord.
Result<Done> xtest_send_keys(std::string_view key, const std::vector<std::string>& modifiers);

// What a background chord did around the person's focus.
struct MpxKeyReport {
  bool focus_restored = false;  // the window manager moved the focus and it was given back
  bool element_focused = false;
  // What the server confirmed of the keys (none when no key was sent).
  std::optional<input::VirtualKeyReport> keys;
};

// The session's master keyboard, focused on `window`, sends the chord; with
// an element, it is first given the focus through AT-SPI (GTK then activates
// its window, so the person's focus is given back afterwards). A failure
// after a key was sent is input_may_have_landed.
Result<MpxKeyReport> mpx_send_key_chord(const std::string& session_key, std::uint32_t pid, std::uint64_t window,
                                        std::string_view key, const std::vector<std::string>& modifiers,
                                        const std::optional<element::FocusTarget>& element);

// The background chord road: the popup-aware choice of master keyboard
// (the caller's on the window; the opener's on a keyboard-grabbing popup of
// the target), then mpx_send_key_chord. popup_keyboard_grab when no master
// keyboard can reach the target's open popup; nothing is sent then.
Result<MpxKeyReport> send_keys_to_x11_window(const std::string& session_key, std::uint32_t pid, std::uint64_t window,
                                             std::string_view key, const std::vector<std::string>& modifiers,
                                             const std::optional<element::FocusTarget>& element);

// Foreground: under the guarded foreground run for the exact window, the
// element (when given) is focused, then the chord goes to the core keyboard.
Result<focus::GuardedOutcome> foreground_send_key_chord(std::uint32_t pid, std::uint64_t window, std::string_view key,
                                                        const std::vector<std::string>& modifiers,
                                                        const std::optional<element::FocusTarget>& element);

}  // namespace kiv::platform::keyboard
