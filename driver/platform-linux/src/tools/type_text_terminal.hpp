// type_text into a terminal emulator on X11. A terminal's shell reads the
// pty, so the text is written there when the pty of exactly this window can
// be found (no key event, no focus change). Otherwise terminals still take
// real key events: under the guarded foreground run, or through the
// session's own master keyboard in the background; where no background
// route reaches the X server, nothing is typed and the caller says so.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "keyboard/typing_routes.hpp"
#include "kiv/platform/error.hpp"

namespace kiv::platform::tools {

struct TerminalTypingRequest {
  std::string text;
  std::string cursor_session_key;  // selects the session's master keyboard
  std::uint64_t window = 0;
  std::uint64_t delay_ms = 0;
  std::uint32_t pid = 0;
  bool foreground = false;
};

struct TerminalTyping {
  enum class Route { pty, key_events_fg, mpx, background_unavailable };
  Route route = Route::pty;
  // With `mpx`: what the master keyboard delivered.
  std::optional<keyboard::BackgroundTyping> background;
  // With `key_events_fg`: the focus could not be given back afterwards.
  std::optional<std::string> restore_warning;
};

// The route word of the result evidence: "pty", "key_events_fg",
// "mpx_uinput" or "background_unavailable".
std::string terminal_route_word(TerminalTyping::Route route);

// Whether the text goes the terminal way: the process is a known terminal
// emulator program, or the window's names say it is a terminal. Blocking.
bool terminal_target(std::uint32_t pid, std::uint64_t window);

// Runs inside the caller's action scope ("type_text terminal"). No route is
// tried after a send failed: only a pty that does not apply leads on.
Result<TerminalTyping> terminal_typing_task(const TerminalTypingRequest& request);

}  // namespace kiv::platform::tools
