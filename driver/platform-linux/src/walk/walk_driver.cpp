#include "walk/walk_driver.hpp"

#include <algorithm>
#include <unordered_set>

#include "atspi/native/connection.hpp"
#include "atspi/native/debug.hpp"
#include "proc/text.hpp"
#include "walk/element_bounds.hpp"
#include "walk/snapshot_text.hpp"

namespace kiv::platform::walk {

using namespace atspi;

namespace {

constexpr auto kBoundsFloor = std::chrono::milliseconds(1500);

std::uint64_t millis(Clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

WalkOutput empty_output(Clock::time_point start, const char* reason) {
  WalkOutput out;
  out.elapsed = Clock::now() - start;
  out.truncation = Truncation{reason, 0, 0};
  return out;
}

}  // namespace

BuiltRows build_rows(const std::vector<SnapshotNode>& nodes, std::optional<std::uint64_t> frame_index) {
  BuiltRows out;
  std::vector<std::optional<std::size_t>> parents(nodes.size());
  std::vector<std::optional<std::uint64_t>> rows(nodes.size());
  std::vector<std::size_t> stack;
  std::uint64_t stack_top = 0;
  std::uint64_t counter = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto& n = nodes[i];
    if (stack.empty() || n.toplevel_index != stack_top) {
      stack.clear();
      stack_top = n.toplevel_index;
    }
    if (n.depth <= stack.size()) stack.resize(n.depth);
    if (!stack.empty()) parents[i] = stack.back();
    stack.push_back(i);
    if (n.shown && is_actionable(n)) rows[i] = counter++;
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto& n = nodes[i];
    bool in_window = !frame_index || n.toplevel_index == *frame_index;
    if (!in_window) continue;
    std::optional<std::uint64_t> parent_row;
    for (auto p = parents[i]; p; p = parents[*p]) {
      if (rows[*p]) {
        parent_row = rows[*p];
        break;
      }
    }
    std::string indent(static_cast<std::size_t>(n.depth) * 2, ' ');
    if (rows[i]) {
      auto rendered = render_element_row(nodes, parents, i, *rows[i], true);
      out.text += indent + rendered.line + "\n";
      out.rows.push_back({n.depth, rendered.line});
      SnapshotElement e;
      e.row = rows[i];
      e.parent_row = parent_row;
      e.role = n.role;
      e.actions = n.actions;
      if (!proc::is_blank(rendered.display_name)) e.name = rendered.display_name;
      if (n.value && !n.value->empty()) e.value = n.value;
      std::vector<std::string> notes;
      if (!n.description.empty()) notes.push_back(n.description);
      if (n.closed_menu_items) {
        notes.push_back("closed menu with " + std::to_string(*n.closed_menu_items) +
                        " items; not expanded: click it to open");
      }
      if (rendered.unlabelled_note) notes.push_back(*rendered.unlabelled_note);
      if (n.offscreen) notes.push_back("off-screen: scroll it into view before a pixel action; element actions still reach it");
      if (!notes.empty()) {
        std::string joined;
        for (std::size_t k = 0; k < notes.size(); ++k) joined += (k ? "; " : "") + notes[k];
        e.notes = joined;
      }
      e.document_uri = n.document_uri;
      e.resolved_ref = n.resolved_ref;
      e.object_ref = AtspiObjectRef{n.bus_name, n.path};
      e.key = *rows[i];
      e.depth = n.depth;
      e.in_web_content = n.in_web_content;
      e.checked = n.checked;
      e.enabled = n.enabled;
      e.checked_or_selected = n.checked_or_selected;
      e.focused = n.focused ? Tri::yes : Tri::no;
      out.elements.push_back(std::move(e));
    } else if (n.shown && !n.name.empty()) {
      std::string line = info_line(n.role, n.name);
      out.text += indent + line + "\n";
      out.rows.push_back({n.depth, line});
      InfoRow info;
      info.parent_row = parent_row;
      info.role = n.role;
      info.name = n.name;
      if (n.value && !n.value->empty()) info.value = n.value;
      info.depth = static_cast<std::uint32_t>(n.depth);
      info.in_web_content = n.in_web_content ? Tri::yes : Tri::unknown;
      out.info_rows.push_back(std::move(info));
    }
  }
  return out;
}

WalkTreeOutcome walk_tree(const WalkRequest& req) {
  const auto start = Clock::now();
  // Walk phase.
  WalkLimits limits{req.max_elements, req.max_depth, req.query, false, req.read_ahead};
  auto walked = with_operation_deadline(req.limit, [&]() -> WalkOutcome {
    auto c = atspi_connection();
    if (!c) return c.error();
    return collect_visited(**c, req.pid, req.window_id, limits);
  });
  if (!walked) {
    atspi_debug([&] { return "walk_tree timed out for pid " + std::to_string(req.pid); });
    return empty_output(start, "timeout");
  }
  if (auto* e = std::get_if<Error>(&*walked)) {
    if (e->message() == "app_lookup_timeout") {
      atspi_debug([&] { return "walk_tree: application lookup timed out for pid " + std::to_string(req.pid); });
      return empty_output(start, "app_lookup_timeout");
    }
    return *e;
  }
  if (std::holds_alternative<NoApplication>(*walked)) return NoApplication{};
  WalkResult result = std::move(std::get<WalkResult>(*walked));
  const auto walk_time = Clock::now() - start;

  BuiltRows built = build_rows(result.nodes, result.frame_index);

  // Bounds phase: at least min(limit / 2, 1.5 s), even when the walk used the limit.
  const auto bounds_start = Clock::now();
  auto deadline = start + req.limit;
  auto floor = bounds_start + std::min<Clock::duration>(req.limit / 2, kBoundsFloor);
  auto phase_limit = std::max(deadline, floor) - bounds_start;
  auto pass = with_operation_deadline(phase_limit, [&] {
    return element_bounds_pass(result.nodes, result.frame_index, req.window_id, req.pid);
  });
  if (!pass) {
    atspi_debug([&] { return "element bounds timed out for pid " + std::to_string(req.pid); });
    pass.emplace();
    pass->complete = false;
  }
  atspi_debug([&] {
    return "snapshot phases pid " + std::to_string(req.pid) + ": walk_ms=" + std::to_string(millis(walk_time)) +
           " bounds_ms=" + std::to_string(millis(Clock::now() - bounds_start)) +
           " visited=" + std::to_string(result.nodes.size()) + " bounds=" + std::to_string(pass->bounds.size()) +
           " complete=" + (pass->complete ? "true" : "false");
  });
  WalkOutput out;
  if (result.frame_index) {
    std::unordered_set<std::uint64_t> kept;
    for (const auto& e : built.elements) kept.insert(*e.row);
    std::erase_if(pass->bounds, [&](const ElementBounds& b) { return !kept.count(b.index); });
  }
  out.text = std::move(built.text);
  out.rows = std::move(built.rows);
  out.elements = std::move(built.elements);
  out.info_rows = std::move(built.info_rows);
  out.bounds = std::move(pass->bounds);
  out.bounds_note = std::move(pass->note);
  out.elapsed = Clock::now() - start;
  out.truncation = result.truncation;
  out.frame_correlated = result.frame_index.has_value();
  out.bounds_complete = pass->complete;
  return out;
}

}  // namespace kiv::platform::walk
