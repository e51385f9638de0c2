// Text typed as key events on an XTest connection: each character's keysym
// is pressed on the key that carries it (with Shift for the second level);
// keysyms on no key are bound to spare keycodes for a stretch of text, as
// many at once as there are spares, and given back no sooner than 150 ms
// after their last key event, on every path.
//
// `xtest_type_text` types on the core keyboard, so it reaches whatever holds
// the person's focus: call it only inside the guarded foreground run.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "input/xtest.hpp"
#include "kiv/platform/error.hpp"
#include "x11/connection.hpp"

namespace kiv::platform::input {

// The keysyms of UTF-8 text; fails on invalid UTF-8 or an untypeable
// character, before anything is sent.
Result<std::vector<std::uint32_t>> keysyms_of_text(std::string_view text);

struct TypedText {
  std::size_t characters = 0;  // characters whose keys were sent
  std::size_t total = 0;
  std::size_t remapped_keysyms = 0;
};

// Types the keysyms through `in` (on `conn`). A failure after keys were sent
// is input_may_have_landed (or foreground_timeout), never a reason to type
// again.
Result<TypedText> type_keysyms(const x11::XConnection& conn, XTestInput& in, const std::vector<std::uint32_t>& keysyms,
                               TypedText* progress = nullptr);

// Foreground: the core keyboard on the X11 input connection.
Result<TypedText> xtest_type_text(std::string_view text);

}  // namespace kiv::platform::input
