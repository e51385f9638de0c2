// Key chords for one X11 window in the background: through the session's
// master keyboard where that route reaches the X server, else as synthetic
// key events sent to the window.
//
// Synthetic events prove nothing (the server takes them whatever the client
// does), so the road falls back to them only for a toolkit not known to drop
// them and never after keys of the master route may have landed. A target
// whose toolkit is recognised is refused instead: nothing is sent and
// nothing is reported as delivered.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "element/element_focus.hpp"
#include "keyboard/key_chord.hpp"
#include "kiv/platform/error.hpp"

namespace kiv::platform::keyboard {

struct KeyboardDeliveryRequest {
  std::string session_key;
  std::uint32_t pid = 0;
  std::uint64_t window = 0;
  std::optional<std::pair<std::int32_t, std::int32_t>> point;  // window-local
  std::string key;
  std::vector<std::string> modifiers;
  std::optional<element::FocusTarget> element;
  std::uint64_t element_row = 0;  // names the element in messages
};

// What carried the chord: the master keyboard (with its report), or
// synthetic events (nothing confirmed).
struct ElementKeyDelivery {
  std::optional<MpxKeyReport> master;
  bool synthetic() const { return !master.has_value(); }
};

// The toolkit of `pid` when it is one that drops synthetic key events
// (GTK, Qt, Tk, Chromium), read from its mapped libraries.
std::optional<std::string> synthetic_key_dropping_toolkit(std::uint32_t pid);

using MasterKeySender = std::function<Result<MpxKeyReport>(const KeyboardDeliveryRequest&)>;

// `route_usable`: a master keyboard of the session's own can reach the
// server; `master` sends through it (send_keys_to_x11_window). Exposed so
// tests can choose the master route's answer.
Result<ElementKeyDelivery> mpx_keyboard_delivery(const KeyboardDeliveryRequest& request, bool route_usable,
                                                 const MasterKeySender& master);
Result<ElementKeyDelivery> mpx_keyboard_delivery(const KeyboardDeliveryRequest& request);

}  // namespace kiv::platform::keyboard
