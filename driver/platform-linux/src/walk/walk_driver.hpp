// One window snapshot: the tree walk, the rows and text built from its
// nodes, and the element bounds pass, each phase under its own deadline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "atspi/native/deadline.hpp"
#include "walk/snapshot_types.hpp"
#include "walk/tree_walker.hpp"

namespace kiv::platform::walk {

struct WalkRequest {
  std::uint32_t pid = 0;
  std::uint64_t window_id = 0;
  std::optional<std::uint64_t> max_elements;
  std::optional<std::uint64_t> max_depth;
  std::optional<std::vector<std::string>> query;  // alternatives
  atspi::Clock::duration limit{};
  bool read_ahead = true;
};

using WalkTreeOutcome = std::variant<WalkOutput, NoApplication, Error>;

// Must run where blocking on bus replies is allowed (inside atspi_block_on).
WalkTreeOutcome walk_tree(const WalkRequest& request);

// The rows, text, elements and info rows of a walked node list.
struct BuiltRows {
  std::string text;
  std::vector<SnapshotRow> rows;
  std::vector<SnapshotElement> elements;
  std::vector<InfoRow> info_rows;
};
BuiltRows build_rows(const std::vector<SnapshotNode>& nodes, std::optional<std::uint64_t> frame_index);

}  // namespace kiv::platform::walk
