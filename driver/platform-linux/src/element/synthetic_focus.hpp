// A synthetic core focus event (FocusIn or FocusOut) sent to one window: a
// toolkit that keeps its accessibility focus only while its window is
// active (Qt 5) is told it has the focus for the moment of a write.
#pragma once

#include <array>
#include <cstdint>

#include "kiv/platform/error.hpp"
#include "x11/connection.hpp"

namespace kiv::platform::element {

inline constexpr std::uint8_t kFocusInCode = 9;
inline constexpr std::uint8_t kFocusOutCode = 10;
inline constexpr std::uint8_t kNotifyNonlinear = 3;
inline constexpr std::uint8_t kNotifyNormal = 0;

struct FocusEvent {
  std::uint8_t code = kFocusInCode;
  std::uint8_t detail = kNotifyNonlinear;
  std::uint16_t sequence = 0;
  std::uint32_t event_window = 0;
  std::uint8_t mode = kNotifyNormal;
};

// The SendEvent request (44 bytes, propagate off, FocusChange mask) in the
// client's byte order.
std::array<std::uint8_t, 44> synthetic_focus_request(std::uint32_t destination, const FocusEvent& event);

// Sends it on `conn` without waiting for the server; the request's sequence
// number on that connection, or the connection's error.
Result<std::uint32_t> send_synthetic_focus_event(const x11::XConnection& conn, std::uint32_t destination,
                                                 const FocusEvent& event);

}  // namespace kiv::platform::element
