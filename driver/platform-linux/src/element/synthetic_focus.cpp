#include "element/synthetic_focus.hpp"

#include <cstring>

namespace kiv::platform::element {

std::array<std::uint8_t, 44> synthetic_focus_request(std::uint32_t destination, const FocusEvent& event) {
  std::array<std::uint8_t, 44> r{};
  const std::uint16_t length = 11;
  const std::uint32_t mask = XCB_EVENT_MASK_FOCUS_CHANGE;
  r[0] = 25;  // SendEvent
  r[1] = 0;   // no propagation
  std::memcpy(r.data() + 2, &length, 2);
  std::memcpy(r.data() + 4, &destination, 4);
  std::memcpy(r.data() + 8, &mask, 4);
  r[12] = event.code;
  r[13] = event.detail;
  std::memcpy(r.data() + 14, &event.sequence, 2);
  std::memcpy(r.data() + 16, &event.event_window, 4);
  r[20] = event.mode;
  return r;
}

Result<std::uint32_t> send_synthetic_focus_event(const x11::XConnection& conn, std::uint32_t destination,
                                                 const FocusEvent& event) {
  if (auto ok = conn.ok(); !ok) return fail(ok.error());
  const auto request = synthetic_focus_request(destination, event);
  // The event part of the request is its 32 bytes after the header.
  char body[32];
  std::memcpy(body, request.data() + 12, sizeof body);
  auto cookie = xcb_send_event(conn.get(), 0, destination, XCB_EVENT_MASK_FOCUS_CHANGE, body);
  xcb_flush(conn.get());
  if (auto ok = conn.ok(); !ok) return fail(ok.error());
  return static_cast<std::uint32_t>(cookie.sequence);
}

}  // namespace kiv::platform::element
