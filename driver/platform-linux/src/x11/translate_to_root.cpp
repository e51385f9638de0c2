#include "x11/translate_to_root.hpp"

#include "x11/connection.hpp"

namespace kiv::platform::x11 {

Result<std::pair<double, double>> x11_translate_to_root(std::uint32_t window, double x, double y) {
  auto conn = XConnection::open();
  if (!conn) return fail(conn.error());
  // The origin alone goes through the server, so the point's fractions stay.
  auto origin = conn->reply(xcb_translate_coordinates(conn->get(), window, conn->root(), 0, 0),
                            xcb_translate_coordinates_reply, "TranslateCoordinates");
  if (!origin) return fail(origin.error());
  return std::make_pair(static_cast<double>((*origin)->dst_x) + x, static_cast<double>((*origin)->dst_y) + y);
}

}  // namespace kiv::platform::x11
