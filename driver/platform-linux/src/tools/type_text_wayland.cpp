#include "tools/type_text_wayland.hpp"

#include "compositor/keyboard_backends.hpp"
#include "focus/compositor_guard.hpp"
#include "focus/paced_typing.hpp"
#include "input/wayland_pointer.hpp"
#include "input/xtest.hpp"
#include "pointer/pointer_common.hpp"
#include "session/action_scope.hpp"
#include "tools/set_value_report.hpp"
#include "wayland/virtual_pointer.hpp"

namespace kiv::platform::tools {
namespace {

constexpr std::uint8_t kNoBackend = 255;
constexpr std::string_view kLanded = "the input was sent, but the prior focus could not be restored";

}  // namespace

Result<std::uint8_t> type_text_wayland(const WaylandTypingRequest& request) {
  if (request.element) {
    auto focused = element::focus_element(static_cast<std::int32_t>(request.pid), *request.element);
    if (!focused) return fail(focused.error());
    if (!*focused) {
      const auto index = request.element_index ? request.element_index : request.element->index;
      return fail("AT-SPI Component.GrabFocus returned false for element " +
                  (index ? std::to_string(*index) : std::string("(no index)")));
    }
  }
  auto& mark = compositor::last_keyboard_backend();
  mark = kNoBackend;
  Result<Done> typed = Done{};
  if (request.delay_ms == 0) {
    typed = compositor::type_text_via_backends(request.text);
  } else {
    typed = focus::type_text_paced(request.text, std::chrono::milliseconds(request.delay_ms),
                                   [](const std::string& one) { return compositor::type_text_via_backends(one); });
  }
  if (!typed) {
    mark = kNoBackend;
    return fail(typed.error());
  }
  const std::uint8_t delivered = mark;
  mark = kNoBackend;
  return delivered;
}

Result<WaylandTyping> wayland_typing_task(const WaylandTypingRequest& request) {
  WaylandTyping out;
  std::optional<std::uint8_t> backend;
  auto run = focus::run_compositor_focus_guard({static_cast<std::int32_t>(request.pid), request.window},
                                               [&]() -> Result<Done> {
                                                 auto typed = type_text_wayland(request);
                                                 if (!typed) return fail(typed.error());
                                                 backend = *typed;
                                                 return Done{};
                                               });
  if (!run) {
    // Typed, but the person's focus could not be given back: done, with
    // the complaint as a warning, so the text is not typed twice.
    if (backend && run.error().message().rfind(kLanded, 0) == 0) {
      out.backend = *backend;
      out.restore_warning = run.error().message();
      return out;
    }
    return fail(run.error());
  }
  out.backend = backend.value_or(kNoBackend);
  return out;
}

core::ToolResult wayland_typing_failure(std::optional<std::uint64_t> element_row, const Error& error) {
  if (element_row && error.kind() == ErrorKind::cached_element_gone)
    return stale_element_token_result("type_text", *element_row, error.message());
  // Keys that may have landed keep their outcome (effect unknown), so the
  // text is not taken for unsent and typed twice.
  if (error.kind() == ErrorKind::input_may_have_landed) return pointer::outcome_from_input_error(error);
  return core::error_result_from_string(error.message());
}

bool wayland_element_route_applies(bool foreground, bool native_wayland, const keyboard::AppFamily& family,
                                   bool element) {
  return foreground && native_wayland && element && (family.chromium || family.webkit);
}

}  // namespace kiv::platform::tools
