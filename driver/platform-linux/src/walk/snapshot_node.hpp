// The records of a walked accessibility tree: one SnapshotNode per kept
// element, in walk order (depth first, each element before its descendants),
// the walk's result, and why a walk stopped early.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "atspi/native/bounded.hpp"

namespace kiv::platform::walk {

using atspi::AccessibleProxy;
using atspi::AtspiObjectRef;

// 0 false, 1 true, 2 unknown or not applicable.
enum class Tri : std::uint8_t { no = 0, yes = 1, unknown = 2 };

struct SnapshotNode {
  std::optional<std::uint64_t> closed_menu_items;
  std::string role;
  std::string name;
  std::string description;
  std::vector<std::string> actions;
  std::string bus_name;
  std::string path;
  std::optional<std::string> value;
  std::optional<std::string> document_uri;
  // (own reference, top-level element's reference), both under unique names.
  std::optional<std::pair<AtspiObjectRef, AtspiObjectRef>> resolved_ref;
  AccessibleProxy accessible;
  std::uint64_t depth = 0;
  std::uint64_t toplevel_index = 0;
  bool selectable = false;
  bool shown = true;
  bool offscreen = false;
  bool editable_text = false;
  bool has_value = false;
  bool has_component = false;
  bool focused = false;
  bool in_web_content = false;
  bool webkit_bus_name = false;
  Tri checked = Tri::unknown;
  Tri enabled = Tri::unknown;
  Tri checked_or_selected = Tri::unknown;
};

struct Truncation {
  const char* reason = "";  // node_budget, timeout, app_unresponsive, huge_container, app_lookup_timeout
  std::uint64_t visited = 0;
  std::uint64_t pending = 0;
};

struct WalkResult {
  std::optional<std::uint64_t> frame_index;
  std::vector<SnapshotNode> nodes;
  std::optional<Truncation> truncation;
};

// Whether an element is one the agent can act on (shown elements only).
bool is_actionable_element(const std::string& role, bool has_actions, bool editable_text, bool has_value,
                           bool selectable, bool has_component, Tri enabled);

inline bool is_actionable(const SnapshotNode& n) {
  return is_actionable_element(n.role, !n.actions.empty(), n.editable_text, n.has_value, n.selectable,
                               n.has_component, n.enabled);
}

}  // namespace kiv::platform::walk
