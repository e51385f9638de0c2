#include "keyboard/typing_routes.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "input/mpx_actions.hpp"
#include "input/popup_grab.hpp"
#include "input/xtest_typing.hpp"
#include "keyboard/key_outcomes.hpp"
#include "session/action_scope.hpp"
#include "session/wayland_session.hpp"
#include "x11/window_watch.hpp"

namespace kiv::platform::keyboard {

namespace {

constexpr std::uint64_t kDelayCap = 200;

// One UTF-8 character at a time.
std::vector<std::string_view> characters_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i + 1;
    while (j < text.size() && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80) ++j;
    out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// Core-keyboard typing: Caps Lock off meanwhile, and keys on borrowed
// keycodes confirmed by the focused client before the keycodes change.
Result<std::size_t> type_on(const x11::XConnection& conn, input::XTestInput& in, std::string_view text,
                            std::uint64_t delay_ms) {
  auto keysyms = input::keysyms_of_text(text);
  if (!keysyms) return fail(keysyms.error());
  auto lock = input::CapsLockOff::engage(conn, in);
  if (!lock) return fail(lock.error());
  auto confirm = input::core_focus_confirmation(conn);
  if (delay_ms == 0) {
    auto typed = input::type_keysyms(conn, in, *keysyms, nullptr, &confirm);
    if (!typed) return fail(typed.error());
    return typed->characters;
  }
  std::size_t sent = 0;
  confirm.text_total = keysyms->size();
  for (auto ks : *keysyms) {
    if (sent > 0) session::sleep_within_action(std::chrono::milliseconds(delay_ms));
    confirm.typed_before = sent;
    confirm.text_continues = sent + 1 < keysyms->size();
    auto typed = input::type_keysyms(conn, in, {ks}, nullptr, &confirm);
    if (!typed) {
      if (sent == 0 || typed.error().message().starts_with("typed ")) return fail(typed.error());
      return fail(Error("typing stopped after " + std::to_string(sent) + " of " + std::to_string(keysyms->size()) +
                            " characters: " + typed.error().message(),
                        typed.error().kind() == ErrorKind::foreground_timeout ? ErrorKind::foreground_timeout
                                                                              : ErrorKind::input_may_have_landed));
    }
    ++sent;
  }
  return sent;
}

}  // namespace

std::chrono::milliseconds type_text_step_duration(std::size_t characters, std::uint64_t delay_ms,
                                                  bool native_wayland) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const auto n = static_cast<std::uint64_t>(characters);
  auto saturating = [](std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; };
  auto times = [](std::uint64_t a, std::uint64_t b) { return a != 0 && b > kMax / a ? kMax : a * b; };
  std::uint64_t base = saturating(12000, times(40, n));
  // Wayland key events go through the compositor's seat, a slower road.
  if (native_wayland) base = std::max(base, saturating(15000, times(100, std::min<std::uint64_t>(n, 4294967295u))));
  // Milliseconds past what a duration can hold are clamped: no step is
  // meant to outlive them anyway.
  const std::uint64_t total = std::min<std::uint64_t>(
      saturating(base, times(n, delay_ms)),
      static_cast<std::uint64_t>(std::chrono::milliseconds::max().count()));
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(total));
}

std::chrono::milliseconds type_text_step_duration(std::size_t characters, std::uint64_t delay_ms) {
  // Native Wayland input on a compositor other than the driver's own.
  const auto s = session::cached_wayland_session();
  return type_text_step_duration(characters, delay_ms,
                                 s.native() && s.compositor != session::Compositor::kiv_compositor);
}

std::uint64_t delay_ms_arg(const Json& args) {
  if (!args.is_object()) return 0;
  auto it = args.find("delay_ms");
  if (it == args.end()) return 0;
  if (it->is_number_unsigned()) return std::min<std::uint64_t>(it->get<std::uint64_t>(), kDelayCap);
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(it->get<std::int64_t>()), kDelayCap);
  return 0;
}

Result<std::size_t> xtest_type_text(std::string_view text, std::uint64_t delay_ms) {
  auto conn = x11::open_x11_input_connection();
  if (!conn) return fail(conn.error());
  input::XTestInput in(*conn);
  return type_on(*conn, in, text, delay_ms);
}

Result<focus::GuardedOutcome> foreground_type_text(std::uint32_t pid, std::uint64_t window, std::string_view text,
                                                   std::uint64_t delay_ms,
                                                   const std::optional<element::FocusTarget>& element,
                                                   std::optional<std::uint64_t> element_index) {
  // Nothing is activated for a text that cannot be typed.
  if (auto keysyms = input::keysyms_of_text(text); !keysyms) return fail(keysyms.error());
  focus::GuardOptions options;
  options.probe = focus::key_probe_options();
  options.probe.expected_pid = pid;
  auto before = std::make_shared<x11::WindowSnapshot>();
  auto watch = x11::x11_window_watch(before, pid, static_cast<std::uint32_t>(window));
  options.watch = std::move(watch.watch);
  options.describe = std::move(watch.describe);
  return focus::run_x11_focus_guard({static_cast<std::int32_t>(pid), window}, options, [&]() -> Result<Done> {
    if (element) {
      auto focused = element::focus_element(static_cast<std::int32_t>(pid), *element);
      if (!focused) return fail(focused.error());
      if (!element_index) element_index = element->index;
      if (!*focused)
        return fail("AT-SPI Component.GrabFocus returned false for element " +
                    (element_index ? std::to_string(*element_index) : std::string("(no index)")));
    }
    *before = x11::snapshot_target_windows(pid);
    auto typed = xtest_type_text(text, delay_ms);
    if (!typed) return fail(typed.error());
    return Done{};
  });
}

Result<BackgroundTyping> background_type_text(const std::string& caller_key, std::uint32_t pid,
                                              std::uint64_t target, std::string_view text, std::uint64_t delay_ms) {
  if (auto keysyms = input::keysyms_of_text(text); !keysyms) return fail(keysyms.error());
  auto route = input::choose_popup_aware_route(pid, target, caller_key);
  if (!route) return fail(route.error());
  const std::string& session_key = route->session_key;
  const std::uint64_t window = route->window;
  BackgroundTyping out;
  auto add = [&out](const input::MpxTypeReport& r) {
    out.characters += r.characters;
    out.delivery_confirmed = out.delivery_confirmed && r.keys.delivery_confirmed;
    out.focus_held = out.focus_held && r.keys.virtual_focus_held;
    for (const auto& s : r.keys.released_stuck_input) out.released_stuck_input.push_back(s);
  };
  if (delay_ms == 0) {
    auto typed = input::mpx_type_text(session_key, window, text);
    if (!typed) return fail(typed.error());
    add(*typed);
    return out;
  }
  std::size_t sent = 0;
  for (auto one : characters_of(text)) {
    if (sent > 0) session::sleep_within_action(std::chrono::milliseconds(delay_ms));
    auto typed = input::mpx_type_text(session_key, window, one);
    if (!typed) {
      if (sent == 0) return fail(typed.error());
      return fail(Error("typing stopped after " + std::to_string(sent) + " characters: " + typed.error().message(),
                        typed.error().kind() == ErrorKind::foreground_timeout ? ErrorKind::foreground_timeout
                                                                              : ErrorKind::input_may_have_landed));
    }
    add(*typed);
    ++sent;
  }
  return out;
}

}  // namespace kiv::platform::keyboard
