// Synthetic core pointer events (SendEvent) to the deepest window under a
// window-local point: the last-resort drag route of a server without a
// master pointer of our own, for targets whose toolkit is not known to drop
// synthetic events. The press passes the action's send gate; the release
// never does. Nothing moves any real pointer.
#pragma once

#include <cstdint>

#include "kiv/platform/error.hpp"

namespace kiv::platform::drag {

// The 32-byte core event as it goes on the wire.
struct CorePointerEvent {
  std::uint8_t code = 0;  // 4 ButtonPress, 5 ButtonRelease, 6 MotionNotify
  std::uint8_t detail = 0;
  std::uint32_t root = 0, event = 0;
  std::int16_t root_x = 0, root_y = 0, event_x = 0, event_y = 0;
  std::uint16_t state = 0;
};
void encode_core_pointer_event(const CorePointerEvent& e, std::uint8_t out[32]);
// The held button's state mask: button 1 0x100 ... 5 0x1000; others 0.
std::uint16_t button_state_mask(std::uint8_t button);

Result<Done> x11_send_button_press(std::uint64_t window, std::int32_t x, std::int32_t y, std::uint8_t button);
Result<Done> x11_send_held_motion(std::uint64_t window, std::int32_t x, std::int32_t y, std::uint8_t button);
Result<Done> x11_send_button_release(std::uint64_t window, std::int32_t x, std::int32_t y, std::uint8_t button);

}  // namespace kiv::platform::drag
