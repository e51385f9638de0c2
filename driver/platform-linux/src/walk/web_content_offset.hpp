// The offset that turns window-relative extents of one window's walked
// elements into screen positions on a native Wayland session: where the
// compositor put the window (Sway tells), plus where web content rendered by
// a separate process starts inside it, corrected for browser chrome that the
// document's own reading leaves out. Never fails: an unknown term is left out.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "walk/snapshot_node.hpp"

namespace kiv::platform::walk {

using Offset = std::pair<std::int32_t, std::int32_t>;

struct ContentOffsetInput {
  std::optional<std::uint64_t> target_entry;
  const std::vector<SnapshotNode>* nodes = nullptr;
  std::uint64_t window_id = 0;
  std::int32_t pid = 0;
};

// Under the current operation deadline.
std::optional<Offset> wayland_content_offset(const ContentOffsetInput& input);

// The document term alone: where separate-process web content starts inside
// the window. For callers that add the window's proven content origin
// themselves (or compare window-local points): sway's window position is
// already in that origin, and toolkits on sway read window-relative extents
// even when asked for screen ones, so adding the compositor's position too
// would count the window's place twice. Browser chrome above the document is
// measured against the window's content area in its own pixels, as the
// pointer placement of web elements does. Elsewhere the compositor term is
// empty, so this equals the full offset there.
std::optional<Offset> web_document_offset(const ContentOffsetInput& input);

// --- the rules, apart from the session (exposed for tests) ---------------------
// Whether a node comes from another process than the application's root.
bool from_separate_process(const SnapshotNode& node, const std::vector<SnapshotNode>& nodes);
// The shallowest document-like node of the target window, first in walk order;
// with `separate_only` only nodes from a separate process.
const SnapshotNode* choose_document_node(const std::vector<SnapshotNode>& nodes,
                                         std::optional<std::uint64_t> target_entry, bool separate_only);

struct RectI {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
};
struct HyprlandRecord {
  std::uint64_t address = 0;
  std::int32_t pid = 0;
  std::int32_t width = 0, height = 0;
};
// The document's (x, y) inside the window with its vertical part moved below
// browser chrome where the window's size proves the chrome's height.
Offset corrected_document_term(const RectI& document, const std::optional<RectI>& sway_window,
                               const std::optional<HyprlandRecord>& hyprland, std::uint64_t window_id,
                               std::int32_t pid);
std::optional<Offset> combine_offsets(const std::optional<RectI>& sway_window, const std::optional<Offset>& document);

}  // namespace kiv::platform::walk
