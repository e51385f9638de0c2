#include "atspi/native/at_point.hpp"

#include <charconv>

#include "atspi/native/point_rules.hpp"
#include "atspi/native/property_readers.hpp"
#include "proc/text.hpp"
#include "session/wayland_session.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::atspi {

namespace {

std::optional<InterfaceProxy> component_of(const AccessibleProxy& accessible) {
  auto proxies = bounded_get_proxies(accessible);
  if (!proxies.ok()) return std::nullopt;
  auto component = bounded_component_proxy(proxies.value());
  if (!component.ok()) return std::nullopt;
  return component.value();
}

bool ends_with_null(const std::string& path) {
  return path.size() >= 5 && path.compare(path.size() - 5, 5, "/null") == 0;
}

// The latest later sibling of `hit` under `parent` that holds the point and
// is showing; `hit` itself when none does or the check cannot be made.
AtspiObjectRef later_sibling_on_top(const AtspiConnection& c, const AtspiObjectRef& parent, const AtspiObjectRef& hit,
                                    std::int32_t x, std::int32_t y) {
  auto count = read_child_count(c, parent.bus_name, parent.path);
  if (!count || *count < 2 || *count > 32) return hit;
  auto hit_proxy = bounded_accessible_proxy(c, hit);
  if (!hit_proxy.ok()) return hit;
  auto index = bounded_get_index_in_parent(hit_proxy.value());
  if (!index.ok() || index.value() < 0) return hit;
  auto parent_proxy = bounded_accessible_proxy(c, parent);
  if (!parent_proxy.ok()) return hit;
  for (std::int32_t k = *count - 1; k > index.value(); --k) {
    auto child = bounded_child_at_index(parent_proxy.value(), k);
    if (!child.ok()) continue;
    auto owned = object_ref_to_owned(child.value().bus_name, child.value().path);
    if (!owned) continue;
    auto proxy = bounded_accessible_proxy(c, *owned);
    if (!proxy.ok()) continue;
    auto component = component_of(proxy.value());
    if (!component) continue;
    auto inside = bounded_contains(*component, x, y, CoordType::window);
    if (!inside.ok() || !inside.value()) continue;
    auto states = bounded_get_state(proxy.value());
    if (!states.ok() || !states.value().has(state::showing)) continue;
    return *owned;
  }
  return hit;
}

std::optional<std::string> trimmed_ok(const Outcome<std::string>& o) {
  if (!o.ok()) return std::nullopt;
  return proc::trim(o.value());
}

}  // namespace

std::vector<ChainNode> accessible_chain_at_point(const AtspiConnection& c, const AtspiObjectRef& frame, std::int32_t x,
                                                 std::int32_t y, bool sibling_check) {
  std::vector<ChainNode> chain;
  AtspiObjectRef current = frame;
  for (std::size_t level = 0; level < kMaxChainLevels; ++level) {
    auto accessible = bounded_accessible_proxy(c, current);
    if (!accessible.ok()) break;
    auto component = component_of(accessible.value());
    if (!component) {
      chain.push_back({current.bus_name, current.path, accessible.value()});
      break;
    }
    auto answer = bounded_accessible_at_point(*component, x, y, CoordType::window);
    chain.push_back({current.bus_name, current.path, accessible.value()});
    if (!answer.ok()) break;
    auto owned = object_ref_to_owned(answer.value().bus_name, answer.value().path);
    if (!owned || ends_with_null(owned->path) || *owned == current) break;
    current = sibling_check ? later_sibling_on_top(c, current, *owned, x, y) : *owned;
  }
  return chain;
}

bool legacy_gtk_answer(const std::string& toolkit, const std::string& version) {
  const std::string name = proc::ascii_lower(proc::trim(toolkit));
  if (name == "gail") return true;
  if (name != "gtk") return false;
  std::string v = proc::trim(version);
  std::string major = v.substr(0, v.find('.'));
  if (!major.empty() && major[0] == '+') major.erase(0, 1);
  if (major.empty()) return false;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(major.data(), major.data() + major.size(), n);
  if (ec != std::errc() || end != major.data() + major.size()) return false;
  return n < 4;
}

bool is_legacy_gtk_toolkit(const AtspiConnection& c, const std::string& app_bus_name) {
  InterfaceProxy app{c.bus, AtspiObjectRef{app_bus_name, "/org/a11y/atspi/accessible/root"},
                     "org.a11y.atspi.Application"};
  auto name = trimmed_ok(bounded_get_toolkit_name(app));
  auto version = trimmed_ok(bounded_application_text(app, "Version"));
  if (!name || !version) return false;
  return legacy_gtk_answer(*name, *version);
}

std::optional<std::pair<std::int32_t, std::int32_t>> vcl_frame_origin(const AtspiConnection& c,
                                                                      const std::string& app_bus_name,
                                                                      const AtspiObjectRef& frame) {
  InterfaceProxy app{c.bus, AtspiObjectRef{app_bus_name, "/org/a11y/atspi/accessible/root"},
                     "org.a11y.atspi.Application"};
  auto name = trimmed_ok(bounded_get_toolkit_name(app));
  if (!name || proc::ascii_lower(*name) != "vcl") return std::nullopt;
  auto accessible = bounded_accessible_proxy(c, frame);
  if (!accessible.ok()) return std::nullopt;
  auto component = component_of(accessible.value());
  if (!component) return std::nullopt;
  auto e = bounded_get_extents(*component, CoordType::screen);
  if (!e.ok()) return std::nullopt;
  std::optional<std::pair<std::int32_t, std::int32_t>> screen;
  if (!session::cached_wayland_session().native()) {
    if (auto s = x11::x11_screen_size()) screen = std::make_pair(std::int32_t{s->first}, std::int32_t{s->second});
  }
  const auto& r = e.value();
  if (!plausible_screen_rect(r.x, r.y, r.width, r.height, screen)) return std::nullopt;
  return std::make_pair(r.x, r.y);
}

}  // namespace kiv::platform::atspi
