// Acting on the chain of elements under a point the way a click would: fire
// an element's activation action, select an item through its parent's
// Selection, or decline so that the caller presses with a real pointer.
// Actions that would do something other than the click are kept away from: a
// container's action over an element that has none, a selectable item's
// `open`, a focus-taking input's action, a grid cell's selection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "atspi/native/at_point.hpp"

namespace kiv::platform::atspi {

struct HitActivation {
  std::string action;  // as published, or "select_child"
  std::string role;
  std::string name;
  std::string path;
  std::optional<std::string> selected;  // after a selection: the item's name
  bool verified = false;                // after a selection: the parent reports it selected
};

struct Declined {};
// Errors are those of DoAction (input_may_have_landed once it was sent).
using HitOutcome = std::variant<HitActivation, Declined, Error>;

// Under the caller's operation deadline.
HitOutcome activate_hit_chain(const std::vector<ChainNode>& chain, std::int32_t x, std::int32_t y,
                              bool leave_inputs_to_pointer);

// Selects the first selectable item from depth `start` up whose parent
// offers Selection. The item is selected before any other selection is
// cleared, so a refused selection leaves the person's selection as it was.
std::optional<HitActivation> select_child_under_point(const std::vector<ChainNode>& chain, std::size_t start,
                                                      bool leave_grid_cells);

// The at-point route: the application's own answer for the element under
// (x, y) of the window (window-relative), acted on as above. Blocking, 1.5 s.
// With no frame of the window proven and several top-level frames, it
// declines rather than act in another window.
HitOutcome at_point_activation(std::uint32_t pid, std::uint64_t window, std::int32_t x, std::int32_t y,
                               bool leave_inputs_to_pointer);

}  // namespace kiv::platform::atspi
