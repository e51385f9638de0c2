#include "x11/window_center.hpp"

#include <cstdlib>
#include <memory>

#include "x11/connection.hpp"

namespace kiv::platform::x11 {

Result<std::pair<std::int32_t, std::int32_t>> x11_window_center(std::uint32_t window) {
  auto conn = XConnection::open();
  if (!conn) return fail(conn.error());
  xcb_generic_error_t* error = nullptr;
  std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> geometry(
      xcb_get_geometry_reply(conn->get(), xcb_get_geometry(conn->get(), window), &error), &std::free);
  if (!geometry) {
    std::string text = "GetGeometry of window " + std::to_string(window) + " failed" +
                       (error ? " (X error " + std::to_string(error->error_code) + ")" : std::string());
    std::free(error);
    return fail(text);
  }
  error = nullptr;
  std::unique_ptr<xcb_translate_coordinates_reply_t, decltype(&std::free)> moved(
      xcb_translate_coordinates_reply(conn->get(), xcb_translate_coordinates(conn->get(), window, conn->root(), 0, 0),
                                      &error),
      &std::free);
  if (!moved) {
    std::string text = "TranslateCoordinates of window " + std::to_string(window) + " failed" +
                       (error ? " (X error " + std::to_string(error->error_code) + ")" : std::string());
    std::free(error);
    return fail(text);
  }
  return std::make_pair(std::int32_t{moved->dst_x} + std::int32_t{geometry->width} / 2,
                        std::int32_t{moved->dst_y} + std::int32_t{geometry->height} / 2);
}

}  // namespace kiv::platform::x11
