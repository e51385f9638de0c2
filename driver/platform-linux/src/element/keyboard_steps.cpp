#include "element/keyboard_steps.hpp"

#include "compositor/keyboard_backends.hpp"
#include "compositor/niri.hpp"
#include "focus/compositor_guard.hpp"
#include "focus/paced_typing.hpp"
#include "session/action_scope.hpp"

namespace kiv::platform::element {

namespace {

constexpr std::uint8_t kNoBackend = 255;

std::string index_text(const StepTarget& target) {
  if (target.element && target.element->index) return std::to_string(*target.element->index);
  if (target.row) return std::to_string(*target.row);
  return "(no index)";
}

template <class Send>
Result<std::uint8_t> focused_then(const StepTarget& target, Send&& send) {
  if (auto focused = focus_step(target); !focused) return fail(focused.error());
  auto& mark = compositor::last_keyboard_backend();
  mark = kNoBackend;
  if (auto sent = std::forward<Send>(send)(); !sent) return fail(sent.error());
  const std::uint8_t delivered = mark;
  mark = kNoBackend;
  return delivered;
}

template <class Step>
Result<std::uint8_t> guarded(const StepTarget& target, Step&& step) {
  std::optional<Result<std::uint8_t>> inner;
  auto ran = focus::run_compositor_action(target.window, [&]() -> Result<Done> {
    inner = std::forward<Step>(step)();
    if (!*inner) return fail(inner->error());
    return Done{};
  });
  if (!inner) return fail(ran.error());  // refused before the step
  return std::move(*inner);
}

}  // namespace

Result<Done> focus_step(const StepTarget& target) {
  if (!target.element) return Done{};
  auto focused = focus_element(static_cast<std::int32_t>(target.pid), *target.element);
  if (!focused) return fail(focused.error());
  if (!*focused) return fail("AT-SPI Component.GrabFocus returned false for element " + index_text(target));
  return Done{};
}

Result<std::uint8_t> focus_element_then_send_input(const InputPayload& payload, const StepTarget& target) {
  return focused_then(target, [&]() -> Result<Done> {
    // The compositor window goes with the keys, so the back ends that can
    // tell confirm it holds the keyboard before anything is pressed.
    std::optional<std::uint64_t> window;
    if (target.window != 0) window = target.window;
    if (const auto* keys = std::get_if<std::vector<std::string>>(&payload))
      return compositor::send_keys_via_backends(window, *keys);
    return compositor::type_text_via_backends(std::get<std::string>(payload));
  });
}

Result<std::uint8_t> guarded_focus_then_send_input(const InputPayload& payload, const StepTarget& target) {
  return guarded(target, [&] { return focus_element_then_send_input(payload, target); });
}

Result<std::uint8_t> focus_element_then_niri_type(const std::string& text, std::uint64_t delay_ms,
                                                  const StepTarget& target) {
  return focused_then(target, [&]() -> Result<Done> {
    if (delay_ms == 0) return niri_type_text(text, target.window);
    return niri_type_text_paced(text, target.window, delay_ms);
  });
}

Result<std::uint8_t> guarded_focus_then_niri_type(const std::string& text, std::uint64_t delay_ms,
                                                  const StepTarget& target) {
  return guarded(target, [&] { return focus_element_then_niri_type(text, delay_ms, target); });
}

std::vector<std::string> split_characters(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    n = std::min(n, text.size() - i);
    out.push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

Result<Done> niri_type_text(const std::string& text, std::uint64_t window) {
  // Only niri can say where its keyboard focus is; elsewhere the compositor
  // run in progress has confirmed the target.
  if (!compositor::wayland_native_input_active()) return compositor::type_text_via_backends(text);
  auto focused = focus::niri_focused_window_id();
  if (!focused) return fail(focus::foreground_unavailable_error(focused.error().message()));
  if (!*focused || **focused != window)
    return fail(focus::foreground_unavailable_error("niri keyboard focus is not on window " + std::to_string(window) +
                                                    "; nothing was typed"));
  return compositor::type_text_via_backends(text);
}

Result<Done> niri_type_text_paced(const std::string& text, std::uint64_t window, std::uint64_t delay_ms) {
  return focus::type_text_paced(text, std::chrono::milliseconds(delay_ms),
                                [window](const std::string& one) { return niri_type_text(one, window); });
}

}  // namespace kiv::platform::element
