#include "walk/web_content_offset.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "atspi/native/debug.hpp"
#include "atspi/native/session_facts.hpp"
#include "atspi/native/walk_support.hpp"
#include "compositor/sway_ipc.hpp"
#include "session/wayland_session.hpp"

namespace kiv::platform::walk {

namespace {

bool in_target(const SnapshotNode& n, std::optional<std::uint64_t> target_entry) {
  return !target_entry || n.toplevel_index == *target_entry;
}

bool document_like(const SnapshotNode& n) { return atspi::is_document_role(n.role) || n.in_web_content; }

std::string option_text(const std::optional<Offset>& o) {
  if (!o) return "None";
  return "Some((" + std::to_string(o->first) + ", " + std::to_string(o->second) + "))";
}

}  // namespace

bool from_separate_process(const SnapshotNode& node, const std::vector<SnapshotNode>& nodes) {
  if (node.webkit_bus_name) return true;
  return !nodes.empty() && node.bus_name != nodes.front().bus_name;
}

const SnapshotNode* choose_document_node(const std::vector<SnapshotNode>& nodes,
                                         std::optional<std::uint64_t> target_entry, bool separate_only) {
  const SnapshotNode* chosen = nullptr;
  for (const auto& n : nodes) {
    if (!in_target(n, target_entry) || !document_like(n)) continue;
    if (separate_only && !from_separate_process(n, nodes)) continue;
    if (chosen == nullptr) {
      chosen = &n;
      continue;
    }
    // Later candidates must be able to answer GetExtents; ties keep the earlier.
    if (n.has_component && n.depth < chosen->depth) chosen = &n;
  }
  return chosen;
}

Offset corrected_document_term(const RectI& document, const std::optional<RectI>& sway_window,
                               const std::optional<HyprlandRecord>& hyprland, std::uint64_t window_id,
                               std::int32_t pid) {
  std::int32_t y = document.y;
  const std::int32_t w = document.width, h = document.height;
  if (sway_window && w >= 1 && h >= 1 && sway_window->y == 0 && std::abs(sway_window->width - w) <= 4 &&
      sway_window->height > h) {
    y = std::max(document.y, std::min<std::int32_t>(sway_window->height - h, INT32_MAX));
  }
  if (hyprland && window_id != 0 && hyprland->address == window_id && w >= 1 && h >= 1 && document.x == 0 &&
      hyprland->pid == pid && std::abs(hyprland->width - w) <= 4) {
    // Starts again from the reported y: Hyprland's word replaces Sway's.
    y = document.y;
    const std::int64_t d = std::int64_t{hyprland->height} - h;
    if (d >= 1 && d <= 128) y = std::max<std::int32_t>(document.y, static_cast<std::int32_t>(d));
  }
  return {document.x, y};
}

std::optional<Offset> combine_offsets(const std::optional<RectI>& sway_window, const std::optional<Offset>& document) {
  if (sway_window) {
    Offset o{sway_window->x, sway_window->y};
    if (document) {
      o.first += document->first;
      o.second += document->second;
    }
    return o;
  }
  return document;
}

namespace {

struct OffsetTerms {
  std::optional<RectI> sway;
  std::optional<Offset> document;
  bool separate = false;
};

// `window_relative`: the chrome correction measures the document against the
// window's content area in the window's own pixels (where its readings start)
// rather than against sway's screen rectangle, whose top sits below the
// title bar and so never matches a document read from the window's top.
OffsetTerms offset_terms(const ContentOffsetInput& input, bool window_relative) {
  OffsetTerms terms;
  const auto session = session::cached_wayland_session();
  if (!session.native() || input.nodes == nullptr) return terms;
  const auto& nodes = *input.nodes;
  std::optional<RectI>& sway = terms.sway;
  std::optional<RectI> chrome_frame;
  if (auto s = compositor::sway_main_window_for_pid(input.pid)) {
    sway = RectI{s->x, s->y, s->width, s->height};
    chrome_frame = *sway;
    if (window_relative) chrome_frame = RectI{0, 0, s->content_width, s->content_height};
  }
  terms.separate = std::any_of(nodes.begin(), nodes.end(), [&](const SnapshotNode& n) {
    return in_target(n, input.target_entry) && from_separate_process(n, nodes);
  });
  if (!terms.separate) return terms;

  std::optional<HyprlandRecord> hyprland;
  bool separate_only = false;
  if (input.target_entry && input.window_id != 0 && session.compositor == session::Compositor::hyprland) {
    separate_only = true;
    if (auto c = atspi::hyprland_client_for_window(input.window_id, input.pid)) {
      hyprland = HyprlandRecord{c->address, c->pid, c->width, c->height};
    }
  }
  std::optional<Offset>& document = terms.document;
  if (const SnapshotNode* doc = choose_document_node(nodes, input.target_entry, separate_only)) {
    auto proxies = atspi::bounded_get_proxies(doc->accessible);
    if (proxies.ok()) {
      auto component = atspi::bounded_component_proxy(proxies.value());
      if (component.ok()) {
        auto e = atspi::bounded_get_extents(component.value(), atspi::CoordType::window);
        if (e.ok() && e.value().x >= 0 && e.value().y >= 0) {
          const auto& d = e.value();
          atspi::atspi_debug([&] {
            return "Wayland web document extents: target=" + std::to_string(input.window_id) +
                   " pid=" + std::to_string(input.pid) + " x=" + std::to_string(d.x) + " y=" + std::to_string(d.y) +
                   " width=" + std::to_string(d.width) + " height=" + std::to_string(d.height) + " hyprland=" +
                   (hyprland ? "Some(" + std::to_string(hyprland->address) + ")" : std::string("None"));
          });
          document = corrected_document_term(RectI{d.x, d.y, d.width, d.height}, chrome_frame, hyprland,
                                             input.window_id, input.pid);
        }
      }
    }
  }
  return terms;
}

void log_terms(const OffsetTerms& terms, const std::optional<Offset>& result) {
  atspi::atspi_debug([&] {
    const auto& sway = terms.sway;
    return "Wayland web content offset: compositor=" +
           option_text(sway ? std::optional<Offset>(Offset{sway->x, sway->y}) : std::nullopt) +
           " document=" + option_text(terms.document) +
           " separate_process=" + (terms.separate ? "true" : "false") + " combined=" + option_text(result);
  });
}

}  // namespace

std::optional<Offset> wayland_content_offset(const ContentOffsetInput& input) {
  const auto terms = offset_terms(input, false);
  auto combined = combine_offsets(terms.sway, terms.document);
  if (terms.separate) log_terms(terms, combined);
  return combined;
}

std::optional<Offset> web_document_offset(const ContentOffsetInput& input) {
  const auto terms = offset_terms(input, true);
  if (terms.separate) log_terms(terms, terms.document);
  return terms.document;
}

}  // namespace kiv::platform::walk
