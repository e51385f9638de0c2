// Deadline-bounded AT-SPI exchanges.
//
// Every exchange with an application takes what is left of the current
// operation deadline, at most 3 seconds (3 seconds outside any operation),
// and times out at once, without sending anything, when nothing is left.
// Outcomes keep a time-out apart from the D-Bus client's error, which is
// passed on unchanged.
//
// Proxies here are plain handles (the connection, a reference and an
// interface name); making one sends nothing, but it is checked (valid names,
// the interface in the object's interface set) under the same budget.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "atspi/native/connection.hpp"
#include "atspi/native/outcome.hpp"

namespace kiv::platform::atspi {

using dbus::DbusError;
using dbus::Outcome;
using dbus::TimedOut;

// Interfaces in AT-SPI's order: the bit of each in an InterfaceSet.
enum class Iface : unsigned {
  accessible = 0,
  action = 1,
  application = 2,
  cache = 3,
  collection = 4,
  component = 5,
  document = 6,
  device_event_controller = 7,
  device_event_listener = 8,
  editable_text = 9,
  hyperlink = 10,
  hypertext = 11,
  image = 12,
  registry = 13,
  selection = 14,
  socket = 15,
  table = 16,
  table_cell = 17,
  text = 18,
  value = 19,
};

struct InterfaceSet {
  std::uint32_t bits = 0;
  bool has(Iface i) const { return (bits >> static_cast<unsigned>(i)) & 1u; }
  void add(Iface i) { bits |= 1u << static_cast<unsigned>(i); }
  // From GetInterfaces' names ("org.a11y.atspi.Action", ...); unknown names are ignored.
  static InterfaceSet from_names(const std::vector<std::string>& names);
};

// AT-SPI state numbers used by the layer.
namespace state {
inline constexpr unsigned checked = 4;
inline constexpr unsigned enabled = 8;
inline constexpr unsigned expanded = 10;
inline constexpr unsigned focused = 12;
inline constexpr unsigned selectable = 22;
inline constexpr unsigned selected = 23;
inline constexpr unsigned sensitive = 24;
inline constexpr unsigned showing = 25;
inline constexpr unsigned visible = 30;
}  // namespace state

struct StateSet {
  std::uint64_t bits = 0;
  bool has(unsigned s) const { return (bits >> s) & 1u; }
};

// An object's proxy for one interface.
struct InterfaceProxy {
  std::shared_ptr<dbus::Bus> bus;
  AtspiObjectRef ref;
  std::string interface;  // full D-Bus interface name
};

// The Accessible proxy of an object.
struct AccessibleProxy {
  std::shared_ptr<dbus::Bus> bus;
  AtspiObjectRef ref;
  InterfaceProxy as(const std::string& interface) const { return {bus, ref, interface}; }
};

// The accessible proxy with the interfaces the object reported.
struct InterfaceProxies {
  AccessibleProxy accessible;
  InterfaceSet interfaces;
};

struct Extents {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Extents&) const = default;
};

enum class CoordType : std::uint32_t { screen = 0, window = 1 };

// --- rows of the bounded-call table ---------------------------------------
Outcome<AccessibleProxy> bounded_registry_root(const AtspiConnection& c);
Outcome<std::vector<AtspiObjectRef>> bounded_get_children(const AccessibleProxy& p);
// none: no bus name, an invalid one (nothing sent), or an error answer.
Outcome<std::optional<std::uint32_t>> pid_of(const AtspiConnection& c, const std::string& bus_name);
Outcome<AccessibleProxy> bounded_accessible_proxy(const AtspiConnection& c, const AtspiObjectRef& ref);
Outcome<std::string> bounded_get_name(const AccessibleProxy& p);
Outcome<std::string> bounded_get_role_name(const AccessibleProxy& p);
Outcome<InterfaceSet> bounded_get_interfaces(const AccessibleProxy& p);
Outcome<InterfaceProxies> bounded_get_proxies(const AccessibleProxy& p);
Outcome<InterfaceProxy> bounded_component_proxy(const InterfaceProxies& p);
Outcome<Extents> bounded_get_extents(const InterfaceProxy& component, CoordType type);
Outcome<StateSet> bounded_get_state(const AccessibleProxy& p);
Outcome<std::int32_t> bounded_child_count(const AtspiConnection& c, const AtspiObjectRef& ref);
Outcome<std::map<std::string, std::string>> bounded_get_attributes(const AccessibleProxy& p);
Outcome<std::string> bounded_get_description(const AccessibleProxy& p);
// The unique owner of a bus name (GetNameOwner).
Outcome<std::string> bounded_get_name_owner(const AtspiConnection& c, const std::string& name);

// --- element interface reads -----------------------------------------------
Outcome<InterfaceProxy> bounded_action_proxy(const InterfaceProxies& p);
Outcome<std::int32_t> bounded_action_count(const InterfaceProxy& action);
Outcome<std::string> bounded_action_name(const InterfaceProxy& action, std::int32_t index);
// The bounded DoAction exchange.
Outcome<bool> atspi_call_with_timeout(const InterfaceProxy& action, std::int32_t index);
Outcome<InterfaceProxy> bounded_value_proxy(const InterfaceProxies& p);
Outcome<double> bounded_current_value(const InterfaceProxy& value);
// MinimumValue, MaximumValue, MinimumIncrement or CurrentValue.
Outcome<double> bounded_value_property(const InterfaceProxy& value, const std::string& property);
Outcome<bool> bounded_set_current_value(const InterfaceProxy& value, double v);
Outcome<InterfaceProxy> bounded_text_proxy(const InterfaceProxies& p);
Outcome<std::int32_t> bounded_character_count(const InterfaceProxy& text);
Outcome<std::string> bounded_get_text(const InterfaceProxy& text, std::int32_t start, std::int32_t end);
Outcome<InterfaceProxy> bounded_selection_proxy(const InterfaceProxies& p);
Outcome<std::int32_t> bounded_selected_child_count(const InterfaceProxy& selection);
// The reply's reference as given: the bus name may be empty (the null reference).
Outcome<AtspiObjectRef> bounded_selected_child(const InterfaceProxy& selection, std::int32_t index);
Outcome<std::string> bounded_get_toolkit_name(const InterfaceProxy& application);

// --- reads of the point routes ----------------------------------------------
// Replies that are references come as given (the bus name may be empty).
Outcome<AtspiObjectRef> bounded_accessible_at_point(const InterfaceProxy& component, std::int32_t x, std::int32_t y,
                                                    CoordType type);
Outcome<bool> bounded_contains(const InterfaceProxy& component, std::int32_t x, std::int32_t y, CoordType type);
Outcome<AtspiObjectRef> bounded_child_at_index(const AccessibleProxy& p, std::int32_t index);
Outcome<std::int32_t> bounded_get_index_in_parent(const AccessibleProxy& p);
Outcome<AtspiObjectRef> bounded_get_parent(const AccessibleProxy& p);
// SelectChild, DeselectChild or IsChildSelected of a Selection proxy.
Outcome<bool> bounded_selection_index_call(const InterfaceProxy& selection, const char* member, std::int32_t index);
// A text property of the Application interface ("Version", "ToolkitName").
Outcome<std::string> bounded_application_text(const InterfaceProxy& application, const std::string& property);

// GetInterfaces bounded only by the current operation's abandon point.
Outcome<InterfaceSet> get_interfaces_unbounded(const AccessibleProxy& p);

// True for the roles whose elements carry a label worth reading.
bool is_form_control_role(const std::string& role);

// "DBus proxy unavailable: {}".
std::string dbus_proxy_unavailable_error(const DbusError& e);

}  // namespace kiv::platform::atspi
