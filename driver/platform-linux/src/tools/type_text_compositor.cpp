#include "tools/type_text_compositor.hpp"

#include <nlohmann/json.hpp>

#include "compositor/kiv_compositor_input.hpp"
#include "keyboard/key_outcomes.hpp"
#include "kiv/core/pipeline/execution_record.hpp"
#include "session/wayland_session.hpp"
#include "tools/tool_frame.hpp"

namespace kiv::platform::tools {

bool compositor_text_route_applies() {
  const auto s = session::cached_wayland_session();
  return s.mode != session::WaylandMode::not_wayland && s.compositor == session::Compositor::kiv_compositor;
}

core::Task<core::ToolResult> compositor_type_text(std::uint32_t pid, std::string text, std::size_t characters,
                                                  actions::RequestedMode mode) {
  auto job = [pid, text] { return compositor::kiv_compositor_type(text, pid); };
  std::string failure;
  auto sent = co_await run_blocking<Result<Done>>(job, &failure);
  if (!sent) co_return core::error_result_from_string("Task error: " + failure);
  if (!*sent) co_return core::error_result_from_string((*sent).error().message());
  co_return keyboard::with_execution(
      core::with_structured_content(
          core::text_result("Typed " + std::to_string(characters) + " character(s) (focus-free via kiv-compositor)."),
          keyboard::unverified_typing_evidence("key_events", characters)),
      core::DeliveryPath::linux_kiv_compositor_inject, mode, contract::ActionDeliveryMode::background,
      contract::ActionEffect::unverifiable);
}

}  // namespace kiv::platform::tools
