// The background pointer refusal for applications whose toolkit reads the
// pointer only from real input devices: GTK 3 and 4, Qt 5 and 6 and
// LibreOffice's VCL drop synthetic pointer events, so a background gesture
// that only synthetic events could carry would be lost without a trace.
#pragma once

#include <cstdint>
#include <optional>

#include "actions/background_refusal.hpp"
#include "kiv/core/pipeline/tool_result.hpp"

namespace kiv::platform::actions {

// Whether `toolkit` (as `detect_toolkit_from_maps` names it) is one that
// drops synthetic pointer events.
bool toolkit_drops_synthetic_pointer(const std::optional<std::string>& toolkit);

// Reason 3 for such an application asked for background pointer input,
// unless foreground was asked, the driver compositor's inject socket is
// configured, or the agent's own pointer device can reach the target: on
// native Wayland a writable uinput device, elsewhere the session's own
// master pointer on the X server.
std::optional<core::ToolResult> toolkit_pointer_refusal(std::uint32_t pid, RequestedMode mode);

}  // namespace kiv::platform::actions
