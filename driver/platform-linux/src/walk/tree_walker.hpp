// The walk of one application's accessibility tree into SnapshotNode
// records, under the caller's operation deadline and the walk's own budgets
// (nodes, 25 s, three consecutive time-outs, container size, depth).
//
// Each element is read completely before the next is taken, so the node
// list, budgets and truncation are those of a one-at-a-time walk; with read
// ahead on, the reads of the elements next on the stack are already in
// flight when they are taken.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "walk/snapshot_node.hpp"

namespace kiv::platform::walk {

struct NoApplication {};
using WalkOutcome = std::variant<WalkResult, NoApplication, Error>;

struct WalkLimits {
  std::optional<std::uint64_t> max_elements;
  std::optional<std::uint64_t> max_depth;
  // Lower-cased query alternatives: the budget then counts matching rows.
  std::optional<std::vector<std::string>> query;
  // Never treat a menu as closed (element operations that look for items).
  bool keep_menus = false;
  // Send the reads of the next elements ahead (off: every read waits for the one before).
  bool read_ahead = true;
};

WalkOutcome collect_visited(const atspi::AtspiConnection& c, std::uint32_t pid, std::uint64_t window_id,
                            const WalkLimits& limits);

// The walk with no query and no limits beyond the walker's own.
WalkOutcome walk_accessible_tree(const atspi::AtspiConnection& c, const WalkLimits& limits, std::uint64_t window_id,
                                 std::uint32_t pid);

// The whole tree of the process (no window): the nodes, no application, or the error.
using NodesOutcome = std::variant<std::vector<SnapshotNode>, NoApplication, Error>;
NodesOutcome walk_accessible_tree_task(const atspi::AtspiConnection& c, std::int32_t pid);

}  // namespace kiv::platform::walk
