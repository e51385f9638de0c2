// Rules shared by the routes that act on the element under a screen point:
// role classes, the pick among candidates under the point, the operation
// limit of a live route, and the application of a process.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "atspi/native/connection.hpp"

namespace kiv::platform::atspi {

// Trimmed, ASCII lower-cased, exact.
bool is_window_frame_role(const std::string& role);
bool is_container_role(const std::string& role);
bool is_web_document_role(const std::string& role);
bool is_selectable_item_role(const std::string& role);

struct PointCandidate {
  std::uint64_t position = 0;
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool decorative = false;
};

// The smallest candidate that holds the point (the earliest among equal
// areas), non-decorative ones before decorative ones.
std::optional<std::uint64_t> pick_point_candidate(const std::vector<PointCandidate>& candidates, std::int32_t x,
                                                  std::int32_t y);

// The operation limit of a live point route.
inline constexpr std::chrono::milliseconds kPointDeadline{1500};

// The application's root of the process; none when it has none on the bus.
using PointApplication = std::variant<AtspiObjectRef, std::monostate, Error>;
PointApplication resolve_point_application(const AtspiConnection& c, std::uint32_t pid);

// The plausibility rule of a screen-coordinate rectangle.
bool plausible_screen_rect(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                           const std::optional<std::pair<std::int32_t, std::int32_t>>& screen);

}  // namespace kiv::platform::atspi
