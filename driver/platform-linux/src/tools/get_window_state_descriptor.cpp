// get_window_state's descriptor: the tool's whole manual for the agent.
#include <nlohmann/json.hpp>

#include "tools/get_window_state.hpp"
#include "tools/tool_frame.hpp"

namespace kiv::platform::tools {
namespace {

const char* const kDescription =
    "Walk a running app's AT-SPI tree and return it ONCE, as compact Markdown by default "
    "(`tree_format:\"markdown\"`). Every actionable element is tagged `[N]` (an element_index); its element_token is "
    "`<snapshot_id>:N`, where `snapshot_id` is printed in the response header and returned in structuredContent. Pass "
    "`tree_format:\"elements\"` for the structured `elements` array instead (explicit `element_token`, `role`, "
    "`label`, `value`, `enabled`, `selected`, `actions`, `frame: {x,y,w,h}` when AT-SPI reports usable bounds, "
    "`parent_index`, `depth`), or `\"both\"` for both (about twice the size). Set `query` to project the tree to "
    "matching rows plus their ancestor chain while preserving original indices; `total_element_count` reports the "
    "complete snapshot.\n\n"
    "Size: a read is bounded by default (`max_elements` 250 actionable nodes, or the saved "
    "`get_window_state.max_elements` from `set_config`; `get_config` shows it). When the walk stops at that budget the "
    "response says `Tree truncated at max_elements=\xE2\x80\xA6` and `truncated: true`; pass a larger `max_elements`, "
    "or `query` / `max_depth`, to reach the rest. `_note` is omitted unless `verbose:true`. `full_output:true` "
    "restores the previous full response: both representations, all metadata, and the walker's own limits "
    "(\xE2\x89\xA4" "5 000 nodes).\n\n"
    "DIFF READS: pass `since: <snapshot_id>` from an earlier read of the same window to get only what changed: `+` "
    "added rows, `~` changed rows, `-` removed rows (their ids are the old snapshot's), or `no change since "
    "\xE2\x80\xA6`. Rows not listed keep their previous `[N]` unless a `reindexed:` line says otherwise. The response "
    "carries a NEW snapshot_id: use it in element_tokens. An unknown, expired, other-window or differently-scoped "
    "(query/max_elements/max_depth) `since` falls back to a full read and `since_status` says why. The focused "
    "element is not reported on Linux yet.\n\n"
    "Always returns BOTH the element tree AND a screenshot \xE2\x80\x94 ground on both and cross-check (the tree lies "
    "on some surfaces). Choose the modality at ACTION time: an element ax action (element_token \xE2\x86\x92 "
    "accessibility rung) or an element px action (x,y \xE2\x86\x92 pixel rung off this screenshot). capture_mode is "
    "deprecated and ignored. On Wayland, where output capture cannot prove the requested surface's identity, the "
    "truthful tree is returned without a screenshot and `screenshot_error.code` is `surface_identity_unproven`.\n\n"
    "The mirror image: pass `include_accessibility_tree:false` to SKIP the AT-SPI walk entirely and return just the "
    "screenshot plus window metadata (window_bounds, app_name, window_title) \xE2\x80\x94 the capture-only path for "
    "a live window preview / picture-in-picture. Setting BOTH `include_accessibility_tree:false` and "
    "`include_screenshot:false` is an error. Optional `max_dimension` caps the returned screenshot's long edge in "
    "pixels for a cheap thumbnail.\n\n"
    "Optional `max_elements` / `max_depth` bound the AT-SPI walk (Electron / large web apps produce 10k+ element "
    "trees). Markdown and structured elements are truncated identically. Default: `max_elements` 250, or the saved "
    "`get_window_state.max_elements` / `get_window_state.max_depth`.\n\n"
    "TIME BUDGET: `timeout_ms` (default 1000) bounds the whole AT-SPI walk. When omitted, a window's first snapshot "
    "gets a 2000 ms cold-start budget so Chromium/Electron can finish publishing its initial tree. Explicit values "
    "are always honored. Large apps (LibreOffice, GIMP, file managers) can exceed the budget; the call then returns "
    "the PARTIAL tree with `truncated: true`, `truncation_reason`, `nodes_visited`/`nodes_pending` and "
    "`elements_complete: false`. Every element listed is real and clickable; elements after the cut are simply "
    "missing. Retry with a larger `timeout_ms` (e.g. 5000) or narrow with `query`/`max_depth` when the element you "
    "need is absent.\n\n"
    "SCREENSHOT SCALE: the screenshot is delivered at or below 1.15 megapixels (long edge <= max_image_dimension, "
    "1568 by default), because larger images are downsized before a model reads them and its pixel coordinates "
    "would then be uniformly short. Element `screenshot_frame`s and x/y for the pointer tools are pixels of the "
    "delivered screenshot (`frame` stays in screen coordinates, as on every platform); `frame_scale` < 1 reports the "
    "downsizing. An explicit per-call `max_image_dimension` (0 = native) replaces this cap.\n\n"
    "POPUP MENUS: a context menu / popover / combo list is an override-redirect window that list_windows never "
    "shows. A click or right_click that opened one names it in its result (`popup: {window_id, bounds, title}`); "
    "pass that window_id here to walk the popup's own AT-SPI toplevel so its menu items get element indices (then "
    "click them by element_token). Omitting window_id while a popup of this pid is open walks that popup.";

Json prop(const char* type, const std::string& description) {
  Json p = Json::object();
  p["type"] = type;
  p["description"] = description;
  return p;
}

Json prop_with(const char* type, std::initializer_list<std::pair<const char*, Json>> extra,
               const std::string& description) {
  Json p = Json::object();
  p["type"] = type;
  for (const auto& [k, v] : extra) p[k] = v;
  p["description"] = description;
  return p;
}

}  // namespace

const core::ToolDescriptor& get_window_state_definition() {
  static const core::ToolDescriptor d = [] {
    Json schema = Json::object();
    schema["type"] = "object";
    schema["required"] = Json::array({"pid"});
    Json props = Json::object();
    props["session"] = prop("string",
                            "For multi-call work, prefer a short public session label and repeat it on every call "
                            "that accepts it.");
    props["pid"] = prop("integer", "Process ID that owns the window.");
    props["window_id"] = prop(
        "integer",
        "Native window identifier from list_windows, or the `popup.window_id` a click / right_click result named (an "
        "open context menu / popover; its menu items then get element indices). Omitted: the pid's open popup menu "
        "when one is mapped, else its focused / active / largest window.");
    props["capture_mode"] = prop_with(
        "string", {{"enum", Json::array({"ax", "vision"})}},
        "DEPRECATED and ignored. get_window_state always returns BOTH the element tree and a screenshot \xE2\x80\x94 "
        "ground on both. The modality is chosen at action time by how you address the target: an element ax action "
        "(element_token) or an element px action (x,y). Any value (including the old \"som\"/\"screenshot\" aliases) "
        "is accepted but has no effect.");
    props["include_accessibility_tree"] = prop(
        "boolean",
        "Default true \xE2\x80\x94 walk the AT-SPI tree and return it (per `tree_format`) alongside the screenshot. Set "
        "false to SKIP the AT-SPI walk entirely and return just the screenshot plus window metadata (window_bounds, "
        "app_name, window_title) \xE2\x80\x94 the capture-only path for a live window preview / picture-in-picture. "
        "Mirrors include_screenshot. Setting BOTH include_accessibility_tree:false AND include_screenshot:false is an "
        "error (nothing to return).");
    props["include_screenshot"] = prop(
        "boolean",
        "Default true \xE2\x80\x94 returns a grounding screenshot alongside the tree. Set false to skip the grab and "
        "return tree only (the cheap path for re-indexing before an element ax action).");
    props["screenshot_out_file"] = prop(
        "string",
        "When set, write the PNG to this file path (~ expanded) instead of embedding base64 in the response. The "
        "structured output carries screenshot_file_path instead.");
    props["query"] = prop(
        "string",
        "Optional case-insensitive substring; `a|b` matches either. Projects both tree_markdown and structured "
        "elements to matches plus ancestors while preserving original indices. Compare total_element_count with "
        "returned_element_count. A query that matches nothing says `0 of N elements match`.");
    props["max_elements"] = prop_with(
        "integer", {{"minimum", 1}},
        "Cap on total AT-SPI nodes walked. Default 250, or the saved get_window_state.max_elements (5 000 with "
        "full_output:true); the response states when the tree was cut. Raise it to read further into a large window. "
        "With query it caps the rows that match instead (default 5 000): rows that do not match cost nothing, and "
        "timeout_ms bounds the search.");
    props["max_depth"] = prop_with(
        "integer", {{"minimum", 1}},
        "Cap on the AT-SPI tree walk depth. Anonymous panel/section/filler/grouping/scroll pane wrappers (no name, "
        "description, value or action, such as Electron's nested divs) do not count toward it. Omit for the default "
        "(uncapped, or the saved get_window_state.max_depth on a read without query or full_output). Lower for deeply "
        "nested apps.");
    const std::uint64_t def = 1000, lo = 100, hi = 120000;
    props["timeout_ms"] = prop_with(
        "integer", {{"minimum", lo}, {"maximum", hi}, {"default", def}},
        "Wall-clock budget in milliseconds for the accessibility-tree walk (default " + std::to_string(def) + ", min " +
            std::to_string(lo) + ", max " + std::to_string(hi) +
            "). Bounds the WHOLE walk. When the budget runs out the tool returns the PARTIAL tree it has, flagged with "
            "`truncated: true`, `truncation_reason`, `nodes_visited`, `nodes_pending` and `elements_complete: false`; "
            "retry with a larger value (e.g. 5000) or narrow with `query` / `max_depth`.");
    props["max_dimension"] = prop_with(
        "integer", {{"minimum", 1}},
        "Legacy optional cap on the returned screenshot's long edge. Applied on top of the configured "
        "max_image_dimension ceiling when max_image_dimension is omitted.");
    props["max_image_dimension"] = prop_with(
        "integer", {{"minimum", 0}},
        "Per-call long-edge override. This value wins over configured and legacy limits; 0 returns native-resolution "
        "PNG bytes. Omit to preserve configured behavior.");
    schema["properties"] = std::move(props);
    schema["additionalProperties"] = false;
    Json later = Json::object();
    later["tree_format"] = prop_with(
        "string", {{"enum", Json::array({"markdown", "elements", "both"})}},
        "Which tree representation to return. Default \"markdown\": the compact `tree_markdown` only, where a row "
        "`[N]` is addressed with element_token `<snapshot_id>:N`. \"elements\": the structured `elements` array only "
        "(per-element element_token, frame, parent_index, value), plus `observations`: display-only rows such as "
        "static text, with role, label, value and frame but no element_token, for reading and verify_state only. "
        "\"both\": the two together, as before; roughly doubles the size.");
    later["since"] = prop(
        "string",
        "A `snapshot_id` from an earlier get_window_state of the same window, or \"latest\" for this window's most "
        "recent read with the same query/max_elements/max_depth. Use it on every re-read after acting. Returns only "
        "what changed against that snapshot: `+` added rows, `~` changed rows, `-` removed rows (removed ids are the "
        "old snapshot's), or `no change`. Falls back to a full read when the snapshot is unknown, expired, belongs to "
        "another window, or was read with a different query/max_elements/max_depth; `since_status` says which. The "
        "response still carries a NEW snapshot_id and its element_tokens; rows not listed keep their previous [N] "
        "unless a `reindexed:` line says otherwise. Every tree read also returns the window's `ui_tree_revision`: it "
        "stays the same while reads of the same view see the same rows, and grows when they change. Pass it as "
        "`ui_tree_revision` on an action to have the action refused with `stale_revision`, before any input, when a "
        "later read saw the tree change.");
    later["verbose"] = prop(
        "boolean",
        "Default false. Set true to include the `_note` string and the full `background_input` capability report "
        "(macOS), which are omitted by default to save context.");
    later["full_output"] = prop(
        "boolean",
        "Default false. Set true to restore the previous full response: both `elements` and `tree_markdown`, all "
        "metadata, and the platform's own walk limits unless max_elements / max_depth are passed. Does not combine "
        "with `since`.");
    later["display_only"] = prop(
        "boolean",
        "Default false. With include_accessibility_tree:false, returns pixels for display without registering an "
        "action capture or replacing the agent snapshot. The image cannot ground input actions.");
    for (auto& [k, v] : later.items()) schema["properties"][k] = v;
    return make_descriptor("get_window_state", kDescription, std::move(schema), Hints{true, false, false, false});
  }();
  return d;
}

}  // namespace kiv::platform::tools
