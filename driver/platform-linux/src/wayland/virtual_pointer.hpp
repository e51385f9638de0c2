// The driver's Wayland virtual pointer (zwlr_virtual_pointer_v1): a pointer
// device of its own on the compositor's seat, used where the compositor
// offers no other way to send pointer input to a window.
//
// One session is one private connection to the compositor. Every press,
// motion and wheel step passes the action's send gate; releases never do, so
// they always go out, and a session that ends with buttons still down
// releases them before it disconnects. The connection's socket is registered
// with the action, so a cancel shuts it down and nothing more is sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kiv/platform/error.hpp"
#include "wayland/roundtrip.hpp"

namespace kiv::platform::wayland {

using Clock = std::chrono::steady_clock;

// Linux input-event button codes.
inline constexpr std::uint32_t kButtonLeft = 272;
inline constexpr std::uint32_t kButtonRight = 273;
inline constexpr std::uint32_t kButtonMiddle = 274;
// X11 button number to Linux code: 2 middle, 3 right, anything else left.
std::uint32_t linux_button_for_x11(std::uint32_t x11_button);

// The compositor's output layout in logical pixels: the box that covers
// every output.
struct LayoutBox {
  std::int32_t x = 0, y = 0;
  std::int32_t width = 0, height = 0;
  bool contains(std::int32_t px, std::int32_t py) const {
    return px >= x && py >= y && px < x + width && py < y + height;
  }
};

// Milliseconds since an instant fixed once per process, as protocol time
// stamps carry them (0 is sent as 1, values past 32 bits saturate).
std::uint32_t input_timestamp_ms();

// Sent when the compositor lacks the protocol; callers classify on it.
inline constexpr const char* kNoVirtualPointer = "no-zwlr-virtual-pointer";

class VirtualPointerSession {
 public:
  // Connects to $WAYLAND_DISPLAY, binds the seat, the virtual-pointer
  // manager and the outputs, and creates the pointer, before `deadline`.
  static Result<VirtualPointerSession> open(Clock::time_point deadline);

  VirtualPointerSession(VirtualPointerSession&&) noexcept;
  VirtualPointerSession& operator=(VirtualPointerSession&&) noexcept;
  ~VirtualPointerSession();

  const LayoutBox& layout() const;
  // The point moved into the layout (the nearest pixel on an output).
  std::pair<std::int32_t, std::int32_t> clamp(std::int32_t x, std::int32_t y) const;

  // Absolute motion to a layout point (clamped), with a frame. Gated.
  Result<Done> move_to(std::int32_t x, std::int32_t y);
  // Gated press; the code is counted as held until released.
  Result<Done> press(std::uint32_t code);
  // Ungated release, with a frame.
  Result<Done> release(std::uint32_t code);
  // `steps` wheel notches (negative: up or left), one frame each. Gated.
  Result<Done> wheel(bool vertical, std::int32_t steps);
  // Waits until the compositor has read everything sent so far.
  Result<Done> sync(Clock::time_point deadline);
  // The same wait, telling a compositor that did not answer in time apart
  // from a connection that broke.
  Expected<Done, RoundTripError> confirm(Clock::time_point deadline);
  // Releases held buttons, a final frame and round trip, then disconnects.
  Result<Done> finish();

  std::vector<std::uint32_t> held() const;
  std::optional<std::pair<std::int32_t, std::int32_t>> position() const;

  struct Impl;

 private:
  explicit VirtualPointerSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The last point the driver's virtual pointer was moved to, process-wide.
void record_virtual_pointer_position(std::int32_t x, std::int32_t y);
std::optional<std::pair<std::int32_t, std::int32_t>> last_virtual_pointer_position();

// A click (or `count` clicks) at a layout point: the pointer arrives from
// the neighbouring pixel, then press and release with short pauses; every
// pause is clipped to the action scope, and a deadline or cancel ends it with
// the foreground_timeout refusal (held buttons are released first).
Result<Done> wayland_pointer_click(std::int32_t x, std::int32_t y, std::uint32_t x11_button, std::uint32_t count);

// Moves the seat's pointer to a layout point (clamped) and waits until the
// compositor has taken the motion; no button changes.
Result<Done> wayland_pointer_move(std::int32_t x, std::int32_t y);

// `amount` wheel notches in direction "up", "down", "left" or "right" at a
// layout point.
Result<Done> wayland_pointer_scroll(std::int32_t x, std::int32_t y, const std::string& direction, std::uint32_t amount);

// Press at `from`, `steps` motions to `to` spread over `duration`, release.
Result<Done> wayland_pointer_drag(std::pair<std::int32_t, std::int32_t> from, std::pair<std::int32_t, std::int32_t> to,
                                  std::uint32_t x11_button, std::uint32_t steps, std::chrono::milliseconds duration);

// With `native_input` set, a failure naming the missing protocol becomes the
// missing-virtual-pointer error; anything else passes unchanged.
Error classify_virtual_pointer_error(bool native_input, Error error);

}  // namespace kiv::platform::wayland
