// The semantic read of a page, in its pure steps: the DOM node index of a
// DOM.getDocument reply, the layout records of a DOMSnapshot capture, the
// visibility and action rules, the join of the accessibility tree with both
// into semantic elements, the ranked and paged outline of a capture, and the
// assembly of one page of it into page refs. Nothing here talks to a
// browser; every function is deterministic except the continuation token.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kiv/contract/json.hpp"
#include "kiv/core/browser/browser_engine.hpp"
#include "kiv/core/browser/semantic_types.hpp"

namespace kiv::core {

struct LayoutRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// The layout of one node from DOMSnapshot.captureSnapshot; CSS px in page
// coordinates. `styles` holds at most the names the capture asks for.
struct LayoutRecord {
  std::optional<LayoutRect> bounds;
  std::optional<LayoutRect> client_rect;
  std::optional<LayoutRect> scroll_rect;
  std::optional<std::int64_t> paint_order;
  std::vector<std::pair<std::string, std::string>> styles;

  const std::string* style(std::string_view name) const;
};

struct LayoutViewport {
  double page_x = 0;
  double page_y = 0;
  double client_width = 0;
  double client_height = 0;
};

using LayoutMap = std::unordered_map<std::int64_t, LayoutRecord>;

// The computed styles the capture asks for, in this order.
inline constexpr std::string_view kSemanticStyleNames[] = {"display",  "visibility", "opacity",
                                                           "pointer-events", "cursor", "position",
                                                           "z-index", "overflow-x", "overflow-y"};

struct DomNodeInfo {
  std::optional<std::int64_t> parent;
  std::string tag;
  std::optional<std::string> frame_id;
  std::unordered_map<std::string, std::string> attributes;
  std::uint64_t order = 0;
  bool hidden = false;
  bool style_hidden = false;

  const std::string* attribute(std::string_view name) const;
};

struct DomNodeIndex {
  std::unordered_map<std::int64_t, DomNodeInfo> nodes;
  std::uint64_t hidden_root_count = 0;

  const DomNodeInfo* find(std::int64_t id) const;
};

using SemanticProperties = std::map<std::string, AnyJson>;

struct SemanticElement {
  std::optional<std::int64_t> backend_node_id;
  std::string node_id;
  std::vector<std::string> child_ids;
  std::string role;
  std::vector<SemanticActionKind> actions;
  std::optional<std::string> parent_id;
  std::optional<std::string> name;
  std::optional<std::string> value;
  std::optional<std::string> oopif_target_id;
  std::optional<FrameIdentity> frame;
  RefFrameKind frame_kind = RefFrameKind::main;
  SemanticProperties properties;
  std::uint64_t order_key = 0;
  VisibilityClass visibility = VisibilityClass::unknown;
};

struct CaptureFrameContext {
  std::optional<std::string> oopif_target_id;
  std::optional<FrameIdentity> frame;
  RefFrameKind frame_kind = RefFrameKind::main;
};

struct SemanticCapture {
  std::vector<SemanticElement> elements;
  std::uint64_t hidden_root_count = 0;
  std::uint64_t unprovable_frame_count = 0;
  std::uint64_t not_rendered_count = 0;
  bool complete = false;
};

// --- visibility and action rules ---
bool style_hides_element(std::string_view name, std::string_view value);
bool is_scrollable_overflow_value(std::string_view value);
VisibilityClass classify_visibility(const DomNodeInfo* dom, const LayoutRecord* layout,
                                    const std::optional<LayoutViewport>& viewport);
std::vector<SemanticActionKind> element_actions(std::string_view role, const DomNodeInfo* dom,
                                                const SemanticProperties* properties, const LayoutRecord* layout);

// --- DOM node index ---
void index_dom_nodes(const nlohmann::json& node, bool inherited_hidden, std::optional<std::int64_t> parent,
                     std::optional<std::string> frame_id, std::uint64_t& order, DomNodeIndex& index);
// The index of a DOM.getDocument reply's root.
DomNodeIndex index_dom_document(const nlohmann::json& root);

// --- layout ---
std::optional<LayoutRect> json_rect(const nlohmann::json& value);
LayoutMap build_layout_map(const nlohmann::json& snapshot_reply);
std::optional<LayoutViewport> read_layout_viewport(const nlohmann::json& metrics_reply);

// --- semantic element tree ---
std::optional<std::string> ax_value_text(const nlohmann::json* value);
std::optional<std::string> normalize_semantic_text(std::string_view text);
bool is_dom_ancestor(const DomNodeIndex& index, std::int64_t candidate, std::int64_t node);
SemanticCapture build_semantic_elements(const nlohmann::json& ax_reply, const DomNodeIndex& index,
                                        const LayoutMap& layout, const std::optional<LayoutViewport>& viewport,
                                        CaptureFrameContext context);
// Appends a frame's capture: order keys raised by the elements already held,
// counters added, `complete` true only when both are.
void merge_frame_capture(SemanticCapture& into, SemanticCapture frame);
// The name of the first web area element, when that one has a name.
std::optional<std::string> root_web_area_name(const SemanticCapture& capture);

// --- outline: rank, filter and page a capture ---
inline constexpr std::uint64_t kSemanticPageBudget = 300;

// The root of a scoped read: the element's cross-process frame target (none
// for the tab's own renderer) and its backend node id.
struct SemanticScope {
  std::optional<std::string> oopif_target_id;
  std::int64_t backend_node_id = 0;
};

struct SemanticOutline {
  bool has_more = false;
  std::uint64_t next_offset = 0;
  std::string outline;
  std::vector<SemanticElement> page_nodes;
  std::uint64_t returned = 0;
  std::uint64_t total = 0;
  std::uint64_t css_hidden = 0;
  std::uint64_t offscreen = 0;
  std::uint64_t page_occluded = 0;
  std::uint64_t no_layout = 0;
  std::uint64_t unknown = 0;
  std::uint64_t remaining = 0;
  std::uint64_t unprovable_frames = 0;
  std::uint64_t not_rendered = 0;
};

std::uint64_t semantic_match_score(const SemanticElement& node, std::string_view query);
SemanticOutline build_semantic_outline(const SemanticCapture& capture, std::uint64_t offset,
                                       const std::optional<std::string>& query,
                                       const std::optional<SemanticScope>& scope);

// --- assembly of one page into refs ---
struct SemanticRefEntry {
  SemanticElement node;
  std::string ref;
};

struct SemanticSnapshot {
  std::optional<std::uint64_t> oopif_frames;
  std::string url;
  std::string title;
  std::string outline;
  std::vector<SemanticRefEntry> action_refs;
  std::vector<SemanticRefEntry> content_refs;
  std::optional<std::string> continuation;
  std::string mode;
  std::uint64_t snapshot = 0;
  std::uint64_t returned = 0;
  std::uint64_t total = 0;
  std::uint64_t css_hidden = 0;
  std::uint64_t offscreen = 0;
  std::uint64_t page_occluded = 0;
  std::uint64_t no_layout = 0;
  std::uint64_t unknown = 0;
  std::uint64_t remaining = 0;
  std::uint64_t unprovable_frames = 0;
  std::uint64_t not_rendered = 0;
  bool complete = false;
};

struct AssembledSnapshot {
  SemanticSnapshot snapshot;
  std::map<std::uint32_t, PageElementRecord> refs;
};

AssembledSnapshot assemble_semantic_snapshot(std::uint64_t snapshot_number, std::string url, std::string title,
                                             SemanticOutline outline, bool frames_complete, std::string mode,
                                             std::optional<std::uint64_t> oopif_frames, std::uint32_t first_index);

// "bc-" and a random version-4 UUID.
std::string mint_continuation_token();

}  // namespace kiv::core
