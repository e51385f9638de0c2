// What one window snapshot holds: the rows of its text, its actionable
// elements and named information rows, the screen frames of its elements,
// and how the walk ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "walk/snapshot_node.hpp"

namespace kiv::platform::walk {

struct SnapshotRow {
  std::uint64_t depth = 0;
  std::string line;
};

struct SnapshotElement {
  std::optional<std::uint64_t> row;
  std::optional<std::uint64_t> parent_row;
  std::string role;
  std::vector<std::string> actions;
  std::optional<std::string> name;
  std::optional<std::string> value;
  std::optional<std::string> notes;
  std::optional<std::string> document_uri;
  std::optional<std::pair<AtspiObjectRef, AtspiObjectRef>> resolved_ref;
  std::optional<AtspiObjectRef> object_ref;
  std::uint64_t key = 0;
  std::uint64_t depth = 0;
  bool in_web_content = false;
  Tri checked = Tri::unknown;
  Tri enabled = Tri::unknown;
  Tri checked_or_selected = Tri::unknown;
  Tri focused = Tri::unknown;
};

struct InfoRow {
  std::optional<std::uint64_t> row;
  std::optional<std::uint64_t> parent_row;
  std::string role;
  std::string name;
  std::optional<std::string> value;
  std::uint32_t depth = 0;
  Tri in_web_content = Tri::unknown;
};

// One element's screen frame; `index` is its row number.
struct ElementBounds {
  std::uint64_t index = 0;
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ElementBounds&) const = default;
};

struct BoundsPassOutcome {
  std::vector<ElementBounds> bounds;
  bool complete = true;
  std::optional<std::string> note;
};

struct WalkOutput {
  std::string text;
  std::vector<SnapshotRow> rows;
  std::vector<SnapshotElement> elements;
  std::vector<InfoRow> info_rows;
  std::vector<ElementBounds> bounds;
  std::optional<std::string> bounds_note;
  std::chrono::steady_clock::duration elapsed{};
  std::optional<Truncation> truncation;
  bool frame_correlated = false;
  bool bounds_complete = false;
};

// What callers of a window snapshot receive.
struct WindowSnapshot {
  std::uint64_t walk_elapsed_ms = 0;
  std::string tree_markdown;
  std::vector<SnapshotElement> elements;
  std::vector<InfoRow> info_rows;
  std::vector<ElementBounds> bounds;
  std::optional<std::string> error;
  std::optional<std::string> truncation_reason;
  std::optional<std::string> bounds_note;
  std::uint64_t nodes_visited = 0;
  std::uint64_t nodes_pending = 0;
  bool walked = false;
  bool frame_correlated = false;
  bool truncated = false;
  bool bounds_complete = true;
};

}  // namespace kiv::platform::walk
