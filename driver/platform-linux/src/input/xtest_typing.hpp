// Text typed as key events on an XTest connection: each character's keysym
// is pressed on the key that carries it (with Shift for the second level);
// keysyms on no key are bound to spare keycodes for a stretch of text, as
// many at once as there are spares, and given back no sooner than 150 ms
// after their last key event, on every path.
//
// `xtest_type_text` types on the core keyboard, so it reaches whatever holds
// the person's focus: call it only inside the guarded foreground run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "input/keymap.hpp"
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

// Proof that the receiving client has read the keys typed on borrowed
// keycodes before those keycodes carry something else: its answer to a
// _NET_WM_PING sent after the mapping change and after the keys. A client
// that takes no part in the ping counts as confirmed.
struct TypingConfirmation {
  // The window that receives the keys (asked when needed); none skips the
  // pings.
  std::function<std::optional<xcb_window_t>()> window;
  std::chrono::milliseconds ping_limit{1000};
  // The keysyms are a stretch of a longer text: an unconfirmed last batch
  // stops too, and the counts of the messages are of the whole text.
  bool text_continues = false;
  std::size_t typed_before = 0;
  std::size_t text_total = 0;
};

// Types the keysyms through `in` (on `conn`), in batches that borrow no more
// spare keycodes than exist. With `confirm`, a batch whose client did not
// confirm its keys stops the typing when characters remain ("typed {} of {}
// characters: the client has not confirmed reading ..."). A failure after
// keys were sent is input_may_have_landed (or foreground_timeout), never a
// reason to type again.
Result<TypedText> type_keysyms(const x11::XConnection& conn, XTestInput& in, const std::vector<std::uint32_t>& keysyms,
                               TypedText* progress = nullptr, const TypingConfirmation* confirm = nullptr);

// For typing that binds every borrowed keycode before the first key goes
// out: fails, before anything is sent, with "typed 0 of {} characters: the
// text needs {} spare keycodes: {}" when the text's distinct keysyms found in
// no column of `mapping` outnumber its spare keycodes. Sends nothing.
Result<Done> check_text_fits_spare_keycodes(const x11::XConnection& conn, const KeyboardMapping& mapping,
                                            const std::vector<std::uint32_t>& keysyms);

// The confirmation of core-keyboard typing: the window holding the input
// focus of `conn`.
TypingConfirmation core_focus_confirmation(const x11::XConnection& conn);

// Caps Lock would flip the case of every typed letter: while this lives it is
// off (tapped off through `in` when it was on), and it is on again when this
// goes, on every path. Build it before the sender `in`'s keys go out.
class CapsLockOff {
 public:
  static Result<CapsLockOff> engage(const x11::XConnection& conn, XTestInput& in);
  CapsLockOff(CapsLockOff&& other) noexcept;
  CapsLockOff& operator=(CapsLockOff&&) = delete;
  ~CapsLockOff();

 private:
  CapsLockOff() = default;
  const x11::XConnection* conn_ = nullptr;
  std::uint8_t keycode_ = 0;
};

// Puts Caps Lock back on: taps `keycode` on `conn` unless the Lock modifier
// is already on. When that fails on a cancelled action (the cancel shut
// `conn` down), a separate thread repeats it on a fresh connection to
// `display` (DISPLAY when null), waited for at most 2 s.
Result<Done> caps_lock_restore_outcome(const x11::XConnection& conn, std::uint8_t keycode,
                                       const char* display = nullptr);
// The same, for typing's end step: the outcome is dropped.
void restore_caps_lock(const x11::XConnection& conn, std::uint8_t keycode);

// Foreground: the core keyboard on the X11 input connection.
Result<TypedText> xtest_type_text(std::string_view text);

}  // namespace kiv::platform::input
