#include "atspi/native/children.hpp"

namespace kiv::platform::atspi {

Outcome<std::vector<AtspiObjectRef>> read_children(const AtspiConnection& c, const AtspiObjectRef& parent) {
  auto proxy = bounded_accessible_proxy(c, parent);
  if (proxy.timed_out()) return TimedOut{};
  if (proxy.failed()) return DbusError{"", "Accessible proxy unavailable: " + proxy.error().text()};
  auto children = bounded_get_children(proxy.value());
  if (children.failed()) return DbusError{"", "Accessible.GetChildren failed: " + children.error().text()};
  return children;
}

}  // namespace kiv::platform::atspi
