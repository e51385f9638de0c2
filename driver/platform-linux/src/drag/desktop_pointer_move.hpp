// The real desktop pointer moved to a desktop point: XTest on X11, the
// driver's virtual pointer on native Wayland (on wlroots compositors that
// device drives the seat's one cursor, so this is foreground input).
#pragma once

#include <cstdint>

#include "kiv/core/pipeline/execution_record.hpp"
#include "kiv/platform/error.hpp"

namespace kiv::platform::drag {

// Runs inside the caller's action scope; takes the interaction lock and
// refuses on a locked screen. Returns the transport that moved the pointer,
// or an error ("foreground_timeout: ..." once the scope's time is up).
Result<core::DeliveryPath> desktop_pointer_move(std::int32_t x, std::int32_t y, bool native);

}  // namespace kiv::platform::drag
