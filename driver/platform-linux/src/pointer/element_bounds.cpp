#include "pointer/element_bounds.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace kiv::platform::pointer {
namespace {

std::string no_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

std::string plain(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

}  // namespace

std::string ElementBoundsUnusable::text() const {
  return "element [" + std::to_string(idx) + "] resolves to window-local (" + no_decimals(local.first) + ", " +
         no_decimals(local.second) + "), outside its " + std::to_string(window.first) + "x" +
         std::to_string(window.second) +
         " window; the toolkit reported unusable AT-SPI extents, so no pointer input was sent";
}

std::string ElementBoundsUnusable::debug() const {
  return "ElementBoundsUnusable { idx: " + std::to_string(idx) + ", local: (" + plain(local.first) + ", " +
         plain(local.second) + "), window: (" + std::to_string(window.first) + ", " + std::to_string(window.second) +
         ") }";
}

std::optional<ElementBoundsUnusable> check_element_window_point(std::uint64_t idx, std::pair<double, double> local,
                                                                std::uint32_t width, std::uint32_t height) {
  const auto [x, y] = local;
  // Written so that a NaN coordinate is unusable too.
  const bool inside = x >= 0 && y >= 0 && x < static_cast<double>(width) && y < static_cast<double>(height);
  if (inside) return std::nullopt;
  return ElementBoundsUnusable{idx, local, {width, height}};
}

core::ToolResult element_bounds_unusable_result(const ElementBoundsUnusable& record) {
  const std::string hint =
      "Re-snapshot with get_window_state and click by pixel (x/y) from the screenshot, or pick a child element that "
      "reports a frame.";
  core::ToolResult result = core::error_result_from_string(record.text() + ". " + hint);
  // Nothing was sent, so the effect is "none" rather than a refusal.
  Json s = Json::object();
  s["code"] = "element_bounds_unavailable";
  s["effect"] = "none";
  s["element_index"] = record.idx;
  s["hint"] = hint;
  result.set_structured(std::move(s));
  return result;
}

}  // namespace kiv::platform::pointer
