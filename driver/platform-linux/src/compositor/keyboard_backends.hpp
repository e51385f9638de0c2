// Key chords, single keys and typed text on Wayland (and wherever the
// driver's own compositor is present): the keyboard list of the backend route
// table names the back ends in order (the driver's compositor, niri's own
// keyboard path, a Wayland virtual keyboard, the wtype tool) and the senders
// here try them in that order. A back end that does not apply passes the
// keys on; one that fails ends the send. A back end that fails after part of
// a chord went out reports that the input may have landed and nothing sends
// the chord again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kiv/platform/error.hpp"

namespace kiv::platform::compositor {

// Which back end delivered the last successful send on this thread: 0 niri,
// 1 the Wayland virtual keyboard or wtype, 3 the driver's compositor; 255
// none. Callers set it to 255 before a send and read it after.
std::uint8_t& last_keyboard_backend();

// Modifier names mapped to "alt", "ctrl", "shift" or "logo"; none for a
// plain key.
std::optional<std::string> normalized_modifier(const std::string& name);

// The wtype arguments of a chord (exposed for tests).
std::vector<std::string> wtype_chord_args(const std::vector<std::string>& modifiers, const std::string& key);
// Several plain keys, tapped in order while the modifiers are held.
std::vector<std::string> wtype_chord_args(const std::vector<std::string>& modifiers,
                                          const std::vector<std::string>& keys);

// `keys`: modifiers and plain keys; the modifiers are held while each plain
// key is pressed and released in the order given. With `window`, the keys are meant
// for that window: the compositors that need it confirm it holds the keyboard.
Result<Done> send_keys_via_backends(std::optional<std::uint64_t> window, const std::vector<std::string>& keys);
// One key without modifiers.
Result<Done> send_key_via_backends(const std::string& key);
// Types `text` on the first keyboard back end that applies (the virtual
// keyboard with a keymap made for the text, else wtype).
Result<Done> type_text_via_backends(const std::string& text);

// Makes sure, on compositors that need it, that `window` holds the keyboard
// before a key sequence aimed at it.
Result<Done> confirm_compositor_key_target(std::uint64_t window, std::optional<std::uint32_t> pid);

}  // namespace kiv::platform::compositor
