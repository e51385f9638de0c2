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
#include <vector>

#include "atspi/native/connection.hpp"
#include "atspi/native/frame_origin.hpp"
#include "kiv/core/sessions/cached_element.hpp"
#include "kiv/platform/error.hpp"
#include "walk/snapshot_node.hpp"

namespace kiv::platform::walk {

// Errors are texts; a gone element is a cached_element_gone error.
Result<core::ElementRect> cached_element_bounds(const atspi::AtspiObjectRef& element, std::uint32_t pid,
                                                std::uint64_t window_id, bool in_web_document);
// The same reading with the window origin proven for it (none on X11 when
// the window has none of its own, the element's screen reading then stands).
struct PlacedElementBounds {
  core::ElementRect screen;
  std::optional<atspi::Origin> origin;
};
Result<PlacedElementBounds> placed_cached_element_bounds(const atspi::AtspiObjectRef& element, std::uint32_t pid,
                                                         std::uint64_t window_id, bool in_web_document);
// Sway and the other plain compositors: only the element's window reading
// placed by the compositor's window origin counts, never its "screen" one.
bool window_readings_only();

// What a snapshot recorded of the element it numbered; a fresh walk that
// finds another element at that number reports it gone.
struct ExpectedElement {
  std::string role;
  std::string name;
};

// The element numbered `index` (actionable shown elements, in the walk of
// the window) in a fresh walk: on Hyprland with native input only a
// rectangle the compositor attests, elsewhere the element's own reading
// placed with the window origin.
Result<core::ElementRect> element_bounds_by_walk(std::uint32_t pid, std::uint64_t window_id, std::uint64_t index,
                                                 const std::optional<ExpectedElement>& expected = std::nullopt);
Result<core::ElementRect> hyprland_walked_element_bounds(std::uint32_t pid, std::uint64_t window_id,
                                                         std::uint64_t index,
                                                         const std::optional<ExpectedElement>& expected = std::nullopt);
Result<core::ElementRect> walked_element_bounds(std::uint32_t pid, std::uint64_t window_id, std::uint64_t index,
                                                const std::optional<ExpectedElement>& expected = std::nullopt);

// The snapshot's bounds pass for one walk: (element index, rectangle) for the
// shown actionable nodes it could place, in the frame published for the
// window (on Hyprland with native input, compositor-attested only).
std::vector<std::pair<std::uint64_t, core::ElementRect>> publish_element_bounds(
    std::optional<std::uint64_t> target_entry, const std::vector<SnapshotNode>& nodes, std::uint64_t window_id,
    std::uint32_t pid);

// The middle of the element, relative to the window; none when it cannot be
// proven or lies outside the window.
std::optional<std::pair<double, double>> element_center_point(std::uint64_t window_id, std::uint64_t pid,
                                                              std::uint32_t index);

// The plausibility test of a screen-coordinate answer (exposed for tests).
bool plausible_screen_extents(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                              std::optional<std::pair<std::int32_t, std::int32_t>> screen);

}  // namespace kiv::platform::walk
