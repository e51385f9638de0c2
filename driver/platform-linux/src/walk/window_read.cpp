#include <unordered_map>

#include "kiv/platform/window_snapshot.hpp"
#include "walk/snapshot_cache.hpp"
#include "walk/snapshot_entry.hpp"

namespace kiv::platform {

WindowRead read_window_elements(const WindowReadRequest& request, core::SnapshotStore& store,
                                const core::OwnerLabel& owner, const core::ScreenshotInput& screenshot) {
  walk::SnapshotRequest r;
  r.pid = request.pid;
  r.window_id = request.window_id;
  r.query = request.query;
  r.max_elements = request.max_elements;
  r.max_depth = request.max_depth;
  r.timeout = request.timeout;
  walk::WindowSnapshot snap = walk::walk_tree_with_retry(r);

  WindowRead out;
  out.text = std::move(snap.tree_markdown);
  out.error = std::move(snap.error);
  out.truncation_reason = std::move(snap.truncation_reason);
  out.bounds_note = std::move(snap.bounds_note);
  out.nodes_visited = snap.nodes_visited;
  out.nodes_pending = snap.nodes_pending;
  out.walk_elapsed_ms = snap.walk_elapsed_ms;
  out.walked = snap.walked;
  out.truncated = snap.truncated;
  out.frame_correlated = snap.frame_correlated;
  out.bounds_complete = snap.bounds_complete;

  std::unordered_map<std::uint64_t, core::ElementRect> frames;
  for (const auto& b : snap.bounds) {
    if (b.width < 1 || b.height < 1) continue;
    frames[b.index] = core::ElementRect{b.x, b.y, static_cast<std::uint32_t>(b.width),
                                        static_cast<std::uint32_t>(b.height)};
  }
  auto table = std::make_shared<core::ElementTable>();
  for (const auto& e : snap.elements) {
    if (!e.row) continue;
    core::CachedElement cached;
    if (e.object_ref) cached.accessible = core::AccessibleRef{e.object_ref->bus_name, e.object_ref->path};
    if (auto f = frames.find(*e.row); f != frames.end()) cached.bounds = f->second;
    cached.in_web_document = e.in_web_content;
    cached.role = e.role;
    cached.name = e.name.value_or("");
    (*table)[*e.row] = std::move(cached);
    WindowElement w;
    w.row = *e.row;
    w.role = e.role;
    w.name = e.name;
    w.value = e.value;
    w.notes = e.notes;
    if (auto f = frames.find(*e.row); f != frames.end()) w.bounds = f->second;
    w.depth = e.depth;
    w.parent_row = e.parent_row;
    w.actions = e.actions;
    if (e.enabled != walk::Tri::unknown) w.enabled = e.enabled == walk::Tri::yes;
    if (e.checked_or_selected != walk::Tri::unknown) w.selected = e.checked_or_selected == walk::Tri::yes;
    w.in_web_content = e.in_web_content;
    out.elements.push_back(std::move(w));
  }
  for (const auto& i : snap.info_rows)
    out.info_rows.push_back(
        WindowInfoRow{i.parent_row, i.role, i.name, i.value, i.depth, i.in_web_content == walk::Tri::yes});
  out.table = std::move(table);
  if (request.store) store_window_read(out, request.pid, request.window_id, store, owner, screenshot);
  return out;
}

void store_window_read(WindowRead& read, std::uint32_t pid, std::uint64_t window_id, core::SnapshotStore& store,
                       const core::OwnerLabel& owner, const core::ScreenshotInput& screenshot) {
  auto table = read.table ? read.table : std::make_shared<const core::ElementTable>();
  walk::snapshot_cache_store(pid, window_id, table->empty() ? nullptr : table);
  if (table->empty()) return;
  auto stored = store.store_snapshot(static_cast<std::int32_t>(pid), window_id, table, owner, screenshot, read.walked);
  if (!stored) return;
  read.snapshot_key = stored->key;
  read.invalidated = stored->invalidated;
  for (auto& w : read.elements) w.token = core::element_token_text(stored->key, w.row);
}

}  // namespace kiv::platform
