#include "pointer/web_element_placement.hpp"

#include <algorithm>
#include <climits>
#include <string>
#include <variant>

#include "atspi/native/app_lookup.hpp"
#include "atspi/native/debug.hpp"
#include "atspi/native/deadline.hpp"
#include "atspi/native/element_ops.hpp"
#include "atspi/native/frame_origin.hpp"
#include "atspi/native/session_facts.hpp"
#include "compositor/niri.hpp"
#include "pointer/wayland_element_step.hpp"
#include "walk/element_bounds.hpp"
#include "walk/surface_inset.hpp"
#include "walk/web_content_offset.hpp"

namespace kiv::platform::pointer {

namespace {

constexpr std::int32_t kFarOff = -16384;
// A document nests in a few dozen levels at most; the chain is cut there.
constexpr int kMaxAncestors = 64;

std::int32_t saturated(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

struct Readings {
  atspi::Extents element;
  std::optional<atspi::Extents> document;
  std::pair<std::int32_t, std::int32_t> margin{0, 0};
};

// The page's outermost object in the element's own process (the web
// process's viewport, or its document): everything that process serves is
// web content, and the outermost piece is where the page starts inside the
// window. The chain ends where another process's object (the embedding
// browser's) begins.
std::optional<atspi::AtspiObjectRef> own_document(const atspi::AtspiConnection& c, const atspi::AccessibleProxy& from) {
  std::optional<atspi::AtspiObjectRef> document;
  atspi::AccessibleProxy current = from;
  for (int depth = 0; depth < kMaxAncestors; ++depth) {
    auto parent = atspi::bounded_get_parent(current);
    if (!parent.ok()) break;
    const auto& ref = parent.value();
    if (ref.bus_name.empty() || ref.path == atspi::kNullPath || ref.bus_name != from.ref.bus_name) break;
    auto proxy = atspi::bounded_accessible_proxy(c, ref);
    if (!proxy.ok()) break;
    document = ref;
    current = proxy.value();
  }
  return document;
}

// The element's top-level frame: its outermost window-like ancestor below
// the application, as a walk would list it first in the window's entry.
std::optional<walk::SnapshotNode> top_frame(const atspi::AtspiConnection& c, const atspi::AccessibleProxy& from) {
  std::optional<walk::SnapshotNode> frame;
  atspi::AccessibleProxy current = from;
  for (int depth = 0; depth < kMaxAncestors; ++depth) {
    auto parent = atspi::bounded_get_parent(current);
    if (!parent.ok()) break;
    const auto& ref = parent.value();
    if (ref.bus_name.empty() || ref.path == atspi::kNullPath) break;
    auto proxy = atspi::bounded_accessible_proxy(c, ref);
    if (!proxy.ok()) break;
    auto role = atspi::bounded_get_role_name(proxy.value());
    if (!role.ok() || role.value() == "application") break;
    if (walk::is_window_like_role(role.value())) {
      walk::SnapshotNode node;
      node.role = role.value();
      node.accessible = proxy.value();
      node.has_component = true;
      frame = std::move(node);
    }
    current = proxy.value();
  }
  return frame;
}

Result<atspi::Extents> window_reading(const atspi::AccessibleProxy& accessible) {
  auto proxies = atspi::bounded_get_proxies(accessible);
  if (proxies.timed_out()) return fail("cached element did not answer in time");
  if (proxies.failed()) return fail("interface proxies unavailable: " + proxies.error().text());
  auto component = atspi::bounded_component_proxy(proxies.value());
  if (component.timed_out()) return fail("cached element did not answer in time");
  if (component.failed()) return fail("Component unavailable: " + component.error().text());
  auto e = atspi::bounded_get_extents(component.value(), atspi::CoordType::window);
  if (e.timed_out()) return fail("getExtents did not answer in time");
  if (e.failed()) return fail("getExtents failed: " + e.error().text());
  return e.value();
}

Result<Readings> read_web_element(const atspi::AtspiObjectRef& element, std::uint64_t window, std::uint32_t pid) {
  auto c = atspi::atspi_connection();
  if (!c) return fail(c.error());
  auto el = atspi::revalidate_cached_element(**c, element);
  if (!el) return fail(el.error());
  auto own = window_reading(el->accessible);
  if (!own) return fail(own.error());
  const auto& e = *own;
  if (e.x < kFarOff || e.y < kFarOff || e.width < 2 || e.height < 2)
    return fail("cached element reports no on-screen extents");
  Readings out{e, std::nullopt, {0, 0}};
  // Readings from a self-drawn frame's surface corner, outside its shadow:
  // the same margin the window's snapshot takes off.
  if (auto frame = top_frame(**c, el->accessible)) {
    const std::vector<walk::SnapshotNode> nodes{*frame};
    if (auto m = walk::sway_surface_margin(nodes, std::nullopt, window, static_cast<std::int32_t>(pid))) out.margin = *m;
  }
  // Content from another process than the application's own reads its frame
  // against its document, not against the window.
  auto app = atspi::find_application_for_pid(**c, pid);
  const auto* found = std::get_if<atspi::FoundApplication>(&app);
  if (found == nullptr || found->app.ref.bus_name == element.bus_name) return out;
  auto document = own_document(**c, el->accessible);
  if (!document) return out;
  auto proxy = atspi::bounded_accessible_proxy(**c, *document);
  if (!proxy.ok()) return out;
  if (auto d = window_reading(proxy.value()); d && d->x >= 0 && d->y >= 0) out.document = *d;
  return out;
}

// The window's content size as the compositor shows it: Sway's content
// rectangle, or Hyprland's client size; none for another process's window.
std::optional<std::pair<std::uint32_t, std::uint32_t>> content_size(std::uint32_t pid, std::uint64_t window) {
  if (auto sway = wayland_window_content_size(pid, window)) return sway;
  auto client = atspi::hyprland_client_for_window(window, static_cast<std::int32_t>(pid));
  if (!client || client->pid != static_cast<std::int32_t>(pid) || client->width <= 0 || client->height <= 0)
    return std::nullopt;
  return std::make_pair(static_cast<std::uint32_t>(client->width), static_cast<std::uint32_t>(client->height));
}

}  // namespace

core::ElementRect place_web_element(const WebPlacementFacts& facts) {
  std::int64_t dx = 0, dy = 0;
  if (facts.document) {
    const auto& d = *facts.document;
    // The window's content area in its own pixels: a document as wide as it
    // and shorter sits below the browser's chrome.
    std::optional<walk::RectI> content;
    if (facts.content_size)
      content = walk::RectI{0, 0, saturated(facts.content_size->first), saturated(facts.content_size->second)};
    auto term = walk::corrected_document_term(walk::RectI{d.x, d.y, d.width, d.height}, content, std::nullopt, 0, 0);
    dx = term.first;
    dy = term.second;
  }
  const auto& e = facts.element;
  return core::ElementRect{saturated(std::int64_t{e.x} + dx + facts.origin.first - facts.surface_margin.first),
                           saturated(std::int64_t{e.y} + dy + facts.origin.second - facts.surface_margin.second),
                           static_cast<std::uint32_t>(std::max(e.width, 0)),
                           static_cast<std::uint32_t>(std::max(e.height, 0))};
}

Result<WebElementPlacement> web_element_placement(const atspi::AtspiObjectRef& element, std::uint64_t window,
                                                  std::uint32_t pid) {
  if (compositor::wayland_native_input_active())
    return fail("niri element bounds need the window's frame size check; re-walk");
  WebPlacementFacts facts;
  auto origin = atspi::window_frame_origin(pid, window, std::nullopt);
  if (!origin)
    return fail("the origin of window " + std::to_string(window) + " could not be proven on this Wayland session");
  facts.origin = *origin;
  facts.content_size = content_size(pid, window);
  auto read = atspi::atspi_block_on([&] {
    return atspi::with_operation_deadline(std::chrono::seconds(3), [&] { return read_web_element(element, window, pid); });
  });
  if (!read) return fail("element_bounds (cached element) timed out");
  if (!*read) return fail((*read).error());
  facts.element = (*read)->element;
  facts.document = (*read)->document;
  facts.surface_margin = (*read)->margin;
  atspi::atspi_debug([&] {
    const auto& e = facts.element;
    return "web element placement: window reading (" + std::to_string(e.x) + ", " + std::to_string(e.y) + ", " +
           std::to_string(e.width) + ", " + std::to_string(e.height) + ") origin (" +
           std::to_string(facts.origin.first) + ", " + std::to_string(facts.origin.second) + ") margin (" + std::to_string(facts.surface_margin.first) + ", " +
           std::to_string(facts.surface_margin.second) + ")" +
           (facts.document ? " document (" + std::to_string(facts.document->x) + ", " +
                                 std::to_string(facts.document->y) + ")"
                           : std::string(" no document term"));
  });
  return WebElementPlacement{place_web_element(facts), facts.origin};
}

}  // namespace kiv::platform::pointer
