// Where an element of an earlier snapshot lies on the screen now: asked of
// the element itself (`cached_element_bounds`), or found by walking the
// window again (`element_bounds_by_walk`); and the middle of an element in
// window coordinates for the tools that act at a point. Screen coordinates
// that only the client vouches for are used on X11 alone: on a Wayland
// session without a proven window origin no bounds are reported.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "atspi/native/connection.hpp"
#include "kiv/core/sessions/cached_element.hpp"
#include "kiv/platform/error.hpp"

namespace kiv::platform::walk {

// Errors are texts; a gone element is a cached_element_gone error.
Result<core::ElementRect> cached_element_bounds(const atspi::AtspiObjectRef& element, std::uint32_t pid,
                                                std::uint64_t window_id, bool in_web_document);

// The element numbered `index` (actionable shown elements, in the walk of
// the window) in a fresh walk.
Result<core::ElementRect> element_bounds_by_walk(std::uint32_t pid, std::uint64_t window_id, std::uint64_t index);

// The middle of the element, relative to the window; none when it cannot be
// proven or lies outside the window.
std::optional<std::pair<double, double>> element_center_point(std::uint64_t window_id, std::uint64_t pid,
                                                              std::uint32_t index);

// The plausibility test of a screen-coordinate answer (exposed for tests).
bool plausible_screen_extents(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                              std::optional<std::pair<std::int32_t, std::int32_t>> screen);

}  // namespace kiv::platform::walk
