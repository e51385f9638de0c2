#include "atspi/native/children.hpp"

namespace kiv::platform::atspi {

namespace {

// An embedding container (WebKitGTK's web view, whose page lives in the web
// process) answers GetChildren with nothing while it counts the embedded
// root as its child: such children are read one index at a time.
constexpr std::int32_t kMaxEmbeddedChildren = 8;

}  // namespace

Outcome<std::vector<AtspiObjectRef>> read_children(const AtspiConnection& c, const AtspiObjectRef& parent) {
  auto proxy = bounded_accessible_proxy(c, parent);
  if (proxy.timed_out()) return TimedOut{};
  if (proxy.failed()) return DbusError{"", "Accessible proxy unavailable: " + proxy.error().text()};
  auto children = bounded_get_children(proxy.value());
  if (children.failed()) return DbusError{"", "Accessible.GetChildren failed: " + children.error().text()};
  if (!children.ok() || !children.value().empty()) return children;
  auto count = bounded_child_count(c, parent);
  if (!count.ok() || count.value() < 1 || count.value() > kMaxEmbeddedChildren) return children;
  std::vector<AtspiObjectRef> embedded;
  for (std::int32_t i = 0; i < count.value(); ++i) {
    auto child = bounded_child_at_index(proxy.value(), i);
    if (!child.ok()) return children;
    if (child.value().bus_name.empty() || child.value().path == kNullPath) continue;
    embedded.push_back(child.value());
  }
  return embedded;
}

}  // namespace kiv::platform::atspi
