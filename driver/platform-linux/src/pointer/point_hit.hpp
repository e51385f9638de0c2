// Activation at a screen point without pointer input: a fresh read of the
// window's accessible elements, the smallest actionable element whose frame
// holds the point, and its activation action. An element that cannot be
// activated this way is no hit; the caller then takes a pointer route.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "actions/pointer_evidence.hpp"
#include "atspi/native/connection.hpp"
#include "atspi/native/hit_activation.hpp"
#include "atspi/native/point_rules.hpp"
#include "kiv/core/sessions/cached_element.hpp"
#include "kiv/platform/error.hpp"
#include "pointer/web_element_placement.hpp"

namespace kiv::platform::pointer {

struct PointCandidate {
  std::uint64_t row = 0;
  core::CachedElement element;
};

// The rows whose frames hold (x, y), smallest area first; rows without a
// frame, without a bus address or marked excluded are never candidates.
std::vector<PointCandidate> elements_at_point(const core::ElementTable& table, std::int32_t x, std::int32_t y);

// The element table of a fresh read of the window (none when nothing was read).
std::optional<core::SharedElementTable> read_window_table(std::uint32_t pid, std::uint64_t window);

// A click through accessibility at (x, y) relative to the X11 window
// (0: none known). Routes in order, the first that decides wins: another
// top-level window over the point declines at once; the element under the
// point in the window's last snapshot, when its live frame still holds the
// point; the application's own answer for the point; a walk of the window's
// elements and their extents. Declined: nothing was fired, the caller may
// press with a pointer. An error of kind input_may_have_landed: an action
// was sent and its answer failed, so the caller must not press again.
// Blocking; never call it from the accessibility run-time.
atspi::HitOutcome activate_at_point_in_window(std::uint32_t pid, std::uint64_t window, std::int32_t x,
                                              std::int32_t y, bool leave_inputs_to_pointer);

// The point candidates of a snapshot's element table, in row order: rows
// with a non-empty frame, not excluded and not a window frame. `rows` gets
// the row of each candidate.
std::vector<atspi::PointCandidate> snapshot_point_candidates(const core::ElementTable& table,
                                                             std::vector<std::uint64_t>& rows);

// The top-level window (the child of the root) that holds the screen point
// and is viewable and larger than 1 x 1; none when there is none or X11
// cannot be asked.
std::optional<std::uint64_t> point_top_level_window(std::int32_t x, std::int32_t y);
// The child of the root that holds `window` (the window itself when the
// window manager does not wrap it); none when the window is unknown.
std::optional<std::uint64_t> top_level_ancestor(std::uint64_t window);

// The blocking entry of the background click: (x, y) on the screen. Inputs
// are left to the pointer for a Chromium-family target and wherever a
// uinput pointer can reach the server.
// None: nothing under the point takes an activation action (nothing sent).
// An error of kind input_may_have_landed: the action was sent, its answer failed.
Result<std::optional<actions::AtspiHit>> activate_at_point(std::uint32_t pid, std::uint64_t window, std::int32_t x,
                                                           std::int32_t y);

// The live frame of a cached element: its screen extents and its centre in
// the pixels of `window`. On X11 the screen centre less the window's root
// position (toolkits report window-relative extents against whichever of
// their own surfaces holds the element, so those are not used). On native
// Wayland the element bounds the session proves for the window of `pid`
// (on Sway and the other plain compositors its window reading, placed by
// the origin the compositor gives the window), less that origin; an element
// of a web document by its own window reading, the document's offset where
// a separate process renders the page, and that origin. Without a proven
// origin there is no placement. Errors of kind cached_element_gone
// when the element is gone.
struct ElementPlacement {
  core::ElementRect screen;
  std::pair<double, double> window_center{0, 0};
};
Result<ElementPlacement> element_placement(const core::AccessibleRef& element, std::uint64_t window,
                                           std::uint32_t pid = 0, bool in_web_document = false);

// The identity the accessibility operations prove an element by: its own
// reference and that of its top-level element, from a fresh walk of the
// process. None when the element is not in the tree any more.
Result<std::optional<std::pair<atspi::AtspiObjectRef, atspi::AtspiObjectRef>>> element_identity(
    std::uint32_t pid, const core::AccessibleRef& element);

}  // namespace kiv::platform::pointer
