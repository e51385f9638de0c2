// The text form of a snapshot row that the agent reads, and the display name
// an element without a name of its own is shown with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "walk/snapshot_node.hpp"

namespace kiv::platform::walk {

struct RenderedRow {
  std::string line;
  std::string display_name;  // may be blank
  std::optional<std::string> unlabelled_note;
};

// The row of the actionable node `index`: "- [row] role \"name\"... [actions=[...]]".
// `parents` holds the parent index of every node (none for top-level nodes).
// `full_note` picks the long unlabelled note ("... 2nd of 3 entrys in this
// window") over the short one ("... 2nd").
RenderedRow render_element_row(const std::vector<SnapshotNode>& nodes,
                               const std::vector<std::optional<std::size_t>>& parents, std::size_t index,
                               std::uint64_t row, bool full_note);

// "1st", "2nd", "3rd", "4th", "11th", "21st", ...
std::string ordinal(std::uint64_t n);

// The line of a named node that cannot be acted on: "- role = \"name\"".
std::string info_line(const std::string& role, const std::string& name);

}  // namespace kiv::platform::walk
