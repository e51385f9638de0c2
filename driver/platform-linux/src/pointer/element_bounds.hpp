// The stop for pointer actions aimed at an element whose reported extents put
// its point outside its own window: some toolkits report unusable
// accessibility extents, and a press there would land on something else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "kiv/core/pipeline/tool_result.hpp"

namespace kiv::platform::pointer {

struct ElementBoundsUnusable {
  std::uint64_t idx = 0;
  std::pair<double, double> local{0, 0};
  std::pair<std::uint32_t, std::uint32_t> window{0, 0};

  // "element [i] resolves to window-local (x, y), outside its WxH window; ..."
  std::string text() const;
  // ElementBoundsUnusable { idx: .., local: (.., ..), window: (.., ..) }
  std::string debug() const;
};

// The record when the window-local point lies outside the window (x < 0,
// y < 0, x >= width or y >= height); none when the point may be used.
std::optional<ElementBoundsUnusable> check_element_window_point(std::uint64_t idx, std::pair<double, double> local,
                                                                std::uint32_t width, std::uint32_t height);

// The refusal an agent reads: the record's text and the remedy, code
// "element_bounds_unavailable" and the element's index.
core::ToolResult element_bounds_unusable_result(const ElementBoundsUnusable& record);

}  // namespace kiv::platform::pointer
