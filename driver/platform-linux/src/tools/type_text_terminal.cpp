#include "tools/type_text_terminal.hpp"

#include "actions/terminal_pty.hpp"
#include "focus/focus_guard.hpp"
#include "focus/terminal_window.hpp"
#include "input/feeder.hpp"

namespace kiv::platform::tools {

std::string terminal_route_word(TerminalTyping::Route route) {
  switch (route) {
    case TerminalTyping::Route::pty:
      return "pty";
    case TerminalTyping::Route::key_events_fg:
      return "key_events_fg";
    case TerminalTyping::Route::mpx:
      return "mpx_uinput";
    case TerminalTyping::Route::background_unavailable:
      return "background_unavailable";
  }
  return "pty";
}

bool terminal_target(std::uint32_t pid, std::uint64_t window) {
  return actions::is_terminal_emulator(pid) || focus::window_is_terminal_task(window);
}

Result<TerminalTyping> terminal_typing_task(const TerminalTypingRequest& request) {
  TerminalTyping out;
  auto pty = actions::find_terminal_pty(request.pid, request.window, request.text);
  if (pty.kind == actions::PtyDelivery::Kind::failed) return fail(pty.error);
  if (pty.kind == actions::PtyDelivery::Kind::delivered) {
    out.route = TerminalTyping::Route::pty;
    return out;
  }
  if (request.foreground) {
    // A terminal rarely answers the strict proof's checks (its own keyboard
    // grabs, no input hint): the plain proof with a shorter wait.
    focus::GuardOptions options;
    options.probe = {std::nullopt, std::chrono::milliseconds(800), false};
    const std::string text = request.text;
    const std::uint64_t delay = request.delay_ms;
    auto run = focus::run_x11_focus_guard({static_cast<std::int32_t>(request.pid), request.window}, options,
                                          [&]() -> Result<Done> {
                                            auto typed = keyboard::xtest_type_text(text, delay);
                                            if (!typed) return fail(typed.error());
                                            return Done{};
                                          });
    if (!run) return fail(run.error());
    out.route = TerminalTyping::Route::key_events_fg;
    out.restore_warning = run->restore_warning;
    return out;
  }
  if (!input::background_route_usable()) {
    out.route = TerminalTyping::Route::background_unavailable;
    return out;
  }
  auto typed = keyboard::background_type_text(request.cursor_session_key, request.pid, request.window, request.text,
                                              request.delay_ms);
  if (!typed) return fail(typed.error());
  out.route = TerminalTyping::Route::mpx;
  out.background = std::move(*typed);
  return out;
}

}  // namespace kiv::platform::tools
