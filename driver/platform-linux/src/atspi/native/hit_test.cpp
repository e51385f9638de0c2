#include "atspi/native/hit_test.hpp"

#include <algorithm>
#include <climits>

#include "atspi/native/children.hpp"
#include "atspi/native/deadline.hpp"
#include "atspi/native/frame_correlation.hpp"
#include "atspi/native/point_rules.hpp"
#include "proc/text.hpp"
#include "session/wayland_session.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::atspi {

namespace {

constexpr std::size_t kMaxItemsExamined = 512;
constexpr int kMaxAncestorSteps = 32;

using Screen = std::optional<std::pair<std::int32_t, std::int32_t>>;

std::int32_t saturate(std::int64_t v) { return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX)); }

std::string text_or_empty(const Outcome<std::string>& o) { return o.ok() ? o.value() : std::string(); }

std::optional<Extents> screen_extents_of(const AccessibleProxy& accessible) {
  auto proxies = bounded_get_proxies(accessible);
  if (!proxies.ok()) return std::nullopt;
  auto component = bounded_component_proxy(proxies.value());
  if (!component.ok()) return std::nullopt;
  auto e = bounded_get_extents(component.value(), CoordType::screen);
  if (!e.ok()) return std::nullopt;
  return e.value();
}

bool plausible(const Extents& e, const Screen& screen) {
  return plausible_screen_rect(e.x, e.y, e.width, e.height, screen);
}

bool same(const ChainNode& n, const AtspiObjectRef& r) { return n.bus_name == r.bus_name && n.path == r.path; }

struct Item {
  HitElement element;
  Extents rect;
};

// The first selectable, plausibly placed child named `name` of a list, tree
// or table on the way up from the deepest element (which is not visited).
std::optional<Item> same_named_item(const AtspiConnection& c, const std::vector<ChainNode>& chain,
                                    const std::string& name, const Screen& screen) {
  for (std::size_t i = chain.size() - 1; i-- > 0;) {
    const ChainNode& ancestor = chain[i];
    auto role = bounded_get_role_name(ancestor.accessible);
    if (!role.ok()) continue;
    const std::string r = proc::ascii_lower(proc::trim(role.value()));
    if (r != "tree table" && r != "table" && r != "tree" && r != "list") continue;
    auto children = read_children(c, AtspiObjectRef{ancestor.bus_name, ancestor.path});
    if (!children.ok()) continue;
    std::size_t examined = 0;
    for (const auto& child : children.value()) {
      if (examined++ >= kMaxItemsExamined) break;
      auto proxy = bounded_accessible_proxy(c, child);
      if (!proxy.ok()) continue;
      auto child_name = bounded_get_name(proxy.value());
      if (!child_name.ok() || child_name.value() != name) continue;
      auto child_role = bounded_get_role_name(proxy.value());
      if (!child_role.ok() || !is_selectable_item_role(child_role.value())) continue;
      auto rect = screen_extents_of(proxy.value());
      if (!rect || !plausible(*rect, screen)) continue;
      return Item{HitElement{child.bus_name, child.path, child_role.value(), child_name.value()}, *rect};
    }
  }
  return std::nullopt;
}

HitVerdict verdict_from_chain(const AtspiConnection& c, const std::vector<ChainNode>& chain,
                              const AtspiObjectRef& target, const Screen& screen) {
  for (const auto& n : chain) {
    if (same(n, target)) return Hit{};
  }
  const ChainNode& deepest = chain.back();
  const AtspiObjectRef deepest_ref{deepest.bus_name, deepest.path};
  // The point fell on a container of the target and the descent stopped there.
  if (is_ancestor_of(c, deepest_ref, target)) return Inconclusive{};
  if (is_ancestor_of(c, target, deepest_ref)) return Hit{};
  HitElement described{deepest.bus_name, deepest.path, text_or_empty(bounded_get_role_name(deepest.accessible)),
                       text_or_empty(bounded_get_name(deepest.accessible))};
  std::string target_name;
  if (auto proxy = bounded_accessible_proxy(c, target); proxy.ok()) {
    target_name = text_or_empty(bounded_get_name(proxy.value()));
  }
  if (target_name.empty()) return Miss{described};
  auto item = same_named_item(c, chain, target_name, screen);
  if (!item) return Miss{described};
  if (item->element.bus_name == target.bus_name && item->element.path == target.path) return Miss{described};
  return Redirect{described, item->element, item->rect.x + item->rect.width / 2, item->rect.y + item->rect.height / 2};
}

}  // namespace

bool is_ancestor_of(const AtspiConnection& c, const AtspiObjectRef& ancestor, const AtspiObjectRef& start) {
  AtspiObjectRef current = start;
  for (int step = 0; step < kMaxAncestorSteps; ++step) {
    auto proxy = bounded_accessible_proxy(c, current);
    if (!proxy.ok()) return false;
    auto parent = bounded_get_parent(proxy.value());
    if (!parent.ok()) return false;
    auto owned = object_ref_to_owned(parent.value().bus_name, parent.value().path);
    if (!owned) return false;
    if (*owned == ancestor) return true;
    if (*owned == current) return false;
    current = *owned;
  }
  return false;
}

Result<HitVerdict> hit_test_chain(const AtspiObjectRef& target, std::uint64_t window, std::uint32_t pid,
                                  std::int32_t x, std::int32_t y, const HitWindowFacts& facts) {
  auto c = atspi_connection();
  if (!c) return fail(c.error());
  const AtspiConnection& conn = **c;
  auto app = resolve_point_application(conn, pid);
  if (auto* e = std::get_if<Error>(&app)) return fail(*e);
  if (std::holds_alternative<std::monostate>(app)) return HitVerdict{Inconclusive{}};
  const AtspiObjectRef& root = std::get<AtspiObjectRef>(app);
  auto root_proxy = bounded_accessible_proxy(conn, root);
  if (!root_proxy.ok()) return HitVerdict{Inconclusive{}};
  auto listed = bounded_get_children(root_proxy.value());
  if (!listed.ok()) return HitVerdict{Inconclusive{}};
  std::vector<AtspiObjectRef> frames;
  for (const auto& r : listed.value()) {
    if (auto owned = object_ref_to_owned(r.bus_name, r.path)) frames.push_back(*owned);
  }
  auto frame_index = correlate_window_frame(conn, pid, window, frames);
  std::int32_t px = saturate(std::int64_t{x} - facts.origin_x);
  std::int32_t py = saturate(std::int64_t{y} - facts.origin_y);
  if (facts.frame_extents) {
    // A target whose screen reading is implausible reports against the
    // client-side frame's shadow-less origin: step inside the extents.
    if (auto proxy = bounded_accessible_proxy(conn, target); proxy.ok()) {
      auto e = screen_extents_of(proxy.value());
      if (e && !plausible(*e, facts.screen)) {
        px = saturate(std::int64_t{px} - facts.frame_extents->first);
        py = saturate(std::int64_t{py} - facts.frame_extents->second);
      }
    }
  }
  if (frame_index && *frame_index < frames.size()) {
    if (auto origin = vcl_frame_origin(conn, root.bus_name, frames[*frame_index])) {
      const std::int32_t dx = static_cast<std::int32_t>(static_cast<std::uint32_t>(facts.origin_x) -
                                                        static_cast<std::uint32_t>(origin->first));
      const std::int32_t dy = static_cast<std::int32_t>(static_cast<std::uint32_t>(facts.origin_y) -
                                                        static_cast<std::uint32_t>(origin->second));
      if (std::abs(std::int64_t{dx}) <= 128 && std::abs(std::int64_t{dy}) <= 128) {
        px = static_cast<std::int32_t>(static_cast<std::uint32_t>(px) + static_cast<std::uint32_t>(dx));
        py = static_cast<std::int32_t>(static_cast<std::uint32_t>(py) + static_cast<std::uint32_t>(dy));
      }
    }
  }
  const bool sibling_check = is_legacy_gtk_toolkit(conn, root.bus_name);
  std::vector<AtspiObjectRef> to_try;
  if (frame_index && *frame_index < frames.size()) to_try.push_back(frames[*frame_index]);
  // Without the window's own frame, another window's element could answer.
  else if (frames.size() == 1) to_try = frames;
  for (const auto& frame : to_try) {
    auto chain = accessible_chain_at_point(conn, frame, px, py, sibling_check);
    if (chain.size() < 2) continue;
    return verdict_from_chain(conn, chain, target, facts.screen);
  }
  return HitVerdict{Inconclusive{}};
}

HitVerdict hit_test_element(const AtspiObjectRef& target, std::uint64_t window, std::uint32_t pid, std::int32_t x,
                            std::int32_t y) {
  if (session::cached_wayland_session().native()) return Inconclusive{};
  auto geometry = x11::x11_window_position(window);
  if (!geometry) return Inconclusive{};
  HitWindowFacts facts;
  facts.origin_x = geometry->x;
  facts.origin_y = geometry->y;
  facts.frame_extents = x11::gtk_frame_extents(window);
  if (auto s = x11::x11_screen_size()) facts.screen = std::make_pair(std::int32_t{s->first}, std::int32_t{s->second});
  auto verdict = atspi_block_on([&] {
    return with_operation_deadline(kPointDeadline, [&] { return hit_test_chain(target, window, pid, x, y, facts); });
  });
  if (!verdict || !*verdict) return Inconclusive{};
  return std::move(**verdict);
}

}  // namespace kiv::platform::atspi
