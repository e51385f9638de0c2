#include "keyboard/entry_guess.hpp"

#include <chrono>

#include "atspi/native/debug.hpp"
#include "input/mpx_actions.hpp"
#include "keyboard/text_insert.hpp"
#include "keyboard/typing_routes.hpp"
#include "session/action_scope.hpp"

namespace kiv::platform::keyboard {

namespace {
// GTK moves its focus to the clicked entry a little after the release.
constexpr auto kAfterClick = std::chrono::milliseconds(150);
}  // namespace

Result<EntryGuessTyping> type_into_entry_guess(const std::string& session_key, std::uint32_t pid,
                                               const EntryGuess& guess, const std::string& text) {
  using atspi::atspi_debug;
  // An entry that already holds the text proves nothing by holding it: the
  // keys count only when the text changed.
  std::optional<std::string> before;
  if (guess.element) before = read_element_text(*guess.element);
  auto clicked = input::mpx_click(session_key, guess.window, guess.x, guess.y, 1, 1);
  if (!clicked) {
    atspi_debug([&] { return "GTK3 fallback: click failed: " + clicked.error().message(); });
    return fail(clicked.error());
  }
  // From here the entry may hold the keyboard focus of the window: any
  // failure may have left input behind.
  auto landed = [](const Error& e) {
    return fail(Error(e.message(), e.kind() == ErrorKind::foreground_timeout ? ErrorKind::foreground_timeout
                                                                             : ErrorKind::input_may_have_landed));
  };
  session::sleep_within_action(kAfterClick);
  if (auto ctx = session::current_action_context(); ctx && (ctx->cancelled() || ctx->expired()))
    return landed(session::foreground_timeout_error());
  auto typed = background_type_text(session_key, pid, guess.window, text, 0);
  if (!typed) {
    atspi_debug([&] { return "GTK3 fallback: send_type_text failed: " + typed.error().message(); });
    return landed(Error("the entry at (" + std::to_string(guess.x) + "," + std::to_string(guess.y) +
                            ") was clicked, then typing failed: " + typed.error().message(),
                        typed.error().kind()));
  }
  EntryGuessTyping out;
  out.characters = typed->characters;
  if (guess.element) out.readback = read_element_text(*guess.element);
  out.confirmed = out.readback && readback_confirms(text, *out.readback) && !(before && *before == *out.readback);
  atspi_debug([&] {
    return std::string("GTK3 fallback: X11 click+type ") + (out.confirmed ? "succeeded (read back)" : "sent, not read back");
  });
  return out;
}

}  // namespace kiv::platform::keyboard
