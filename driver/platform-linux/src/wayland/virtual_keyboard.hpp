// The driver's Wayland virtual keyboard (zwp_virtual_keyboard_v1): key
// chords with a fixed US keymap, and typed text with a keymap made for the
// text (one key per distinct character), both on the person's seat and so
// delivered to whatever holds the keyboard focus: callers prove the focus
// first.
//
// Presses pass the action's send gate; releases always go out, and every key
// and modifier still down is released on every exit path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/platform/error.hpp"

namespace kiv::platform::wayland {

struct KeyboardEvent {
  std::uint32_t keycode = 0;  // Linux input-event numbering
  std::uint32_t mask = 0;     // depressed modifiers after the event
  bool pressed = false;
  bool operator==(const KeyboardEvent&) const = default;
};

// The keymap of chords: "xkb_keymap {" and five include lines (230 bytes).
const std::string& chord_keymap_text();

// Keycode and mask of "shift", "ctrl", "alt" and "logo"; false for others.
bool modifier_key(std::string_view modifier, std::uint32_t& keycode, std::uint32_t& mask);

// Modifiers pressed in order with a running mask, the key pressed and
// released, modifiers released in reverse order.
Result<std::vector<KeyboardEvent>> chord_events(const std::vector<std::string>& modifiers, std::uint32_t keycode);

// What a send reached before it ended: `sent` counts key events written, so a
// failure after the first one is input that may have landed.
struct KeyboardSendError {
  Error error;
  std::size_t sent = 0;
};

// Sends the events with the chord keymap: a shift press and release first so
// the compositor has taken the new keyboard, then each event followed by a
// round trip, a 4 ms pause and a modifiers request.
Expected<Done, KeyboardSendError> send_chord_events(const std::vector<KeyboardEvent>& events);

// The keymap for typing a text given as its keysyms: one keycode per distinct
// keysym and a spare shift key for the wake-up. Exposed for tests.
struct TextKeymap {
  std::string text;                     // xkb keymap text
  std::vector<std::uint32_t> keycodes;  // per keysym of the input, Linux numbering
  std::uint32_t wake_keycode = 0;
};
TextKeymap text_keymap(const std::vector<std::uint32_t>& keysyms);

// Types `text` with a keymap made for it, a key press and release per
// character with `pause_ms` between characters (clipped to the action).
Expected<Done, KeyboardSendError> type_text_virtual_keyboard(std::string_view utf8_text, std::uint32_t pause_ms = 8);

}  // namespace kiv::platform::wayland
