#include "atspi/native/bounded.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <iterator>

#include "atspi/native/deadline.hpp"
#include "atspi/native/read_ahead.hpp"

namespace kiv::platform::atspi {

namespace {

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

// Runs `exchange(deadline)` under the current call budget; timed out at once
// when no budget is left.
template <class F>
auto within_deadline(F&& exchange) -> decltype(exchange(Clock::time_point{})) {
  auto budget = current_call_budget();
  if (budget <= Clock::duration::zero()) return TimedOut{};
  return exchange(Clock::now() + budget);
}

template <class T, class... Args>
Outcome<T> call_method(dbus::Bus& bus, const AtspiObjectRef& ref, const std::string& iface, const char* member,
                       Clock::time_point deadline, const Args&... args) {
  auto reply = [&]() -> Outcome<sdbus::MethodReply> {
    // A walk's read sent ahead answers the same call without a new exchange.
    if (ReadAhead* ahead = current_read_ahead()) {
      std::string arguments;
      ((arguments += key_argument(args)), ...);
      if (auto kept = ahead->take(call_key(ref.bus_name, ref.path, iface, member, arguments), deadline)) {
        return std::move(*kept);
      }
    }
    auto call = bus.new_call(ref.bus_name, ref.path, iface, member);
    if (!call) return call.error();
    try {
      ((*call << args), ...);
    } catch (const sdbus::Error& e) {
      return dbus::from_sdbus(e);
    }
    return bus.call(*call, deadline - Clock::now());
  }();
  return dbus::reply_value<T>(std::move(reply));
}

template <class T>
Outcome<T> get_property(dbus::Bus& bus, const AtspiObjectRef& ref, const std::string& iface,
                        const std::string& property, Clock::time_point deadline) {
  return dbus::variant_value<T>(call_method<sdbus::Variant>(bus, ref, kProperties, "Get", deadline, iface, property));
}

std::vector<AtspiObjectRef> to_refs(const std::vector<sdbus::Struct<std::string, sdbus::ObjectPath>>& list) {
  std::vector<AtspiObjectRef> out;
  out.reserve(list.size());
  for (const auto& s : list) out.push_back({std::get<0>(s), std::get<1>(s)});
  return out;
}

Outcome<AccessibleProxy> make_proxy(const std::shared_ptr<dbus::Bus>& bus, const AtspiObjectRef& ref) {
  if (!dbus::valid_bus_name(ref.bus_name)) {
    return DbusError{"org.freedesktop.DBus.Error.InvalidArgs", "invalid bus name '" + ref.bus_name + "'"};
  }
  if (!dbus::valid_object_path(ref.path)) {
    return DbusError{"org.freedesktop.DBus.Error.InvalidArgs", "invalid object path '" + ref.path + "'"};
  }
  return AccessibleProxy{bus, ref};
}

Outcome<InterfaceProxy> interface_proxy(const InterfaceProxies& p, Iface which, const char* short_name) {
  return within_deadline([&](Clock::time_point) -> Outcome<InterfaceProxy> {
    if (!p.interfaces.has(which)) return dbus::missing_interface_error(short_name);
    return p.accessible.as(std::string("org.a11y.atspi.") + short_name);
  });
}

// The application's cached item of an object, while a walk's read-ahead holds one.
const ReadAhead::CachedItem* cached_item(const AtspiObjectRef& ref) {
  ReadAhead* ahead = current_read_ahead();
  return ahead ? ahead->item(ref) : nullptr;
}

}  // namespace

InterfaceSet InterfaceSet::from_names(const std::vector<std::string>& names) {
  static const std::pair<const char*, Iface> kNames[] = {
      {"org.a11y.atspi.Accessible", Iface::accessible},
      {"org.a11y.atspi.Action", Iface::action},
      {"org.a11y.atspi.Application", Iface::application},
      {"org.a11y.atspi.Cache", Iface::cache},
      {"org.a11y.atspi.Collection", Iface::collection},
      {"org.a11y.atspi.Component", Iface::component},
      {"org.a11y.atspi.Document", Iface::document},
      {"org.a11y.atspi.DeviceEventController", Iface::device_event_controller},
      {"org.a11y.atspi.DeviceEventListener", Iface::device_event_listener},
      {"org.a11y.atspi.EditableText", Iface::editable_text},
      {"org.a11y.atspi.Hyperlink", Iface::hyperlink},
      {"org.a11y.atspi.Hypertext", Iface::hypertext},
      {"org.a11y.atspi.Image", Iface::image},
      {"org.a11y.atspi.Registry", Iface::registry},
      {"org.a11y.atspi.Selection", Iface::selection},
      {"org.a11y.atspi.Socket", Iface::socket},
      {"org.a11y.atspi.Table", Iface::table},
      {"org.a11y.atspi.TableCell", Iface::table_cell},
      {"org.a11y.atspi.Text", Iface::text},
      {"org.a11y.atspi.Value", Iface::value},
  };
  InterfaceSet set;
  for (const auto& n : names) {
    for (const auto& [name, iface] : kNames) {
      if (n == name) set.add(iface);
    }
  }
  return set;
}

Outcome<AccessibleProxy> bounded_registry_root(const AtspiConnection& c) {
  return within_deadline([&](Clock::time_point) {
    return make_proxy(c.bus, {"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"});
  });
}

Outcome<std::vector<AtspiObjectRef>> bounded_get_children(const AccessibleProxy& p) {
  return within_deadline([&](Clock::time_point deadline) -> Outcome<std::vector<AtspiObjectRef>> {
    if (auto* c = cached_item(p.ref); c && c->children) return *c->children;
    auto r = call_method<std::vector<sdbus::Struct<std::string, sdbus::ObjectPath>>>(*p.bus, p.ref, kAccessible,
                                                                                      "GetChildren", deadline);
    if (!r.ok()) return r.forward<std::vector<AtspiObjectRef>>();
    return to_refs(r.value());
  });
}

Outcome<std::optional<std::uint32_t>> pid_of(const AtspiConnection& c, const std::string& bus_name) {
  return within_deadline([&](Clock::time_point deadline) -> Outcome<std::optional<std::uint32_t>> {
    if (bus_name.empty() || !dbus::valid_bus_name(bus_name)) return std::optional<std::uint32_t>{};
    auto r = call_method<std::uint32_t>(*c.bus, {"org.freedesktop.DBus", "/org/freedesktop/DBus"},
                                        "org.freedesktop.DBus", "GetConnectionUnixProcessID", deadline, bus_name);
    if (r.timed_out()) return TimedOut{};
    if (r.failed()) return std::optional<std::uint32_t>{};
    return std::optional<std::uint32_t>{r.value()};
  });
}

Outcome<AccessibleProxy> bounded_accessible_proxy(const AtspiConnection& c, const AtspiObjectRef& ref) {
  return within_deadline([&](Clock::time_point) { return make_proxy(c.bus, ref); });
}

Outcome<std::string> bounded_get_name(const AccessibleProxy& p) {
  return within_deadline(
      [&](Clock::time_point deadline) { if (auto* c = cached_item(p.ref)) return Outcome<std::string>(c->name); return get_property<std::string>(*p.bus, p.ref, kAccessible, "Name", deadline); });
}

Outcome<std::string> bounded_get_description(const AccessibleProxy& p) {
  return within_deadline([&](Clock::time_point deadline) {
    if (auto* c = cached_item(p.ref)) return Outcome<std::string>(c->description);
    return get_property<std::string>(*p.bus, p.ref, kAccessible, "Description", deadline);
  });
}

namespace {

// The accessibility protocol's role names, indexed by role number.
constexpr const char* kRoleNames[] = {
    "invalid", "accelerator label", "alert", "animation", "arrow", "calendar", "canvas", "check box",
    "check menu item", "color chooser", "column header", "combo box", "date editor", "desktop icon", "desktop frame",
    "dial", "dialog", "directory pane", "drawing area", "file chooser", "filler", "focus traversable",
    "font chooser", "frame", "glass pane", "html container", "icon", "image", "internal frame", "label",
    "layered pane", "list", "list item", "menu", "menu bar", "menu item", "option pane", "page tab", "page tab list",
    "panel", "password text", "popup menu", "progress bar", "push button", "radio button", "radio menu item",
    "root pane", "row header", "scroll bar", "scroll pane", "separator", "slider", "spin button", "split pane",
    "status bar", "table", "table cell", "table column header", "table row header", "tearoff menu item", "terminal",
    "text", "toggle button", "tool bar", "tool tip", "tree", "tree table", "unknown", "viewport", "window",
    "extended", "header", "footer", "paragraph", "ruler", "application", "autocomplete", "editbar", "embedded",
    "entry", "chart", "caption", "document frame", "heading", "page", "section", "redundant object", "form", "link",
    "input method window", "table row", "tree item", "document spreadsheet", "document presentation",
    "document text", "document web", "document email", "comment", "list box", "grouping", "image map",
    "notification", "info bar", "level bar", "title bar", "block quote", "audio", "video", "definition", "article",
    "landmark", "log", "marquee", "math", "rating", "timer", "static", "math fraction", "math root", "subscript",
    "superscript", "description list", "description term", "description value", "footnote", "content deletion",
    "content insertion", "mark", "suggestion", "push button menu"};

}  // namespace

Outcome<std::string> bounded_get_role_name(const AccessibleProxy& p) {
  ReadAhead* ahead = current_read_ahead();
  if (ahead) {
    if (auto known = ahead->known_role_name(p.ref); known && !known->empty()) return *known;
  }
  auto r = within_deadline(
      [&](Clock::time_point deadline) { return call_method<std::string>(*p.bus, p.ref, kAccessible, "GetRoleName", deadline); });
  // WebKitGTK's web process names no role, only numbers it: the number's name.
  if (r.ok() && r.value().empty()) {
    auto number = within_deadline(
        [&](Clock::time_point deadline) { return call_method<std::uint32_t>(*p.bus, p.ref, kAccessible, "GetRole", deadline); });
    if (number.ok() && number.value() > 0 && number.value() < std::size(kRoleNames))
      r = Outcome<std::string>(std::string(kRoleNames[number.value()]));
  }
  if (ahead && r.ok()) ahead->learn_role_name(p.ref, r.value());
  return r;
}

Outcome<InterfaceSet> bounded_get_interfaces(const AccessibleProxy& p) {
  return within_deadline([&](Clock::time_point deadline) -> Outcome<InterfaceSet> {
    if (auto* c = cached_item(p.ref)) return InterfaceSet::from_names(c->interfaces);
    auto r = call_method<std::vector<std::string>>(*p.bus, p.ref, kAccessible, "GetInterfaces", deadline);
    if (!r.ok()) return r.forward<InterfaceSet>();
    return InterfaceSet::from_names(r.value());
  });
}

Outcome<InterfaceSet> get_interfaces_unbounded(const AccessibleProxy& p) {
  auto budget = abandon_budget(std::chrono::seconds(25));
  if (budget <= Clock::duration::zero()) {
    mark_operation_abandoned();
    return TimedOut{};
  }
  auto r = call_method<std::vector<std::string>>(*p.bus, p.ref, kAccessible, "GetInterfaces", Clock::now() + budget);
  if (r.timed_out()) mark_operation_abandoned();
  if (!r.ok()) return r.forward<InterfaceSet>();
  return InterfaceSet::from_names(r.value());
}

Outcome<InterfaceProxies> bounded_get_proxies(const AccessibleProxy& p) {
  auto set = bounded_get_interfaces(p);
  if (!set.ok()) return set.forward<InterfaceProxies>();
  return InterfaceProxies{p, set.value()};
}

Outcome<InterfaceProxy> bounded_component_proxy(const InterfaceProxies& p) {
  return interface_proxy(p, Iface::component, "Component");
}

Outcome<Extents> bounded_get_extents(const InterfaceProxy& component, CoordType type) {
  return within_deadline([&](Clock::time_point deadline) -> Outcome<Extents> {
    auto r = call_method<sdbus::Struct<std::int32_t, std::int32_t, std::int32_t, std::int32_t>>(
        *component.bus, component.ref, component.interface, "GetExtents", deadline, static_cast<std::uint32_t>(type));
    if (!r.ok()) return r.forward<Extents>();
    const auto& s = r.value();
    return Extents{std::get<0>(s), std::get<1>(s), std::get<2>(s), std::get<3>(s)};
  });
}

Outcome<StateSet> bounded_get_state(const AccessibleProxy& p) {
  return within_deadline([&](Clock::time_point deadline) -> Outcome<StateSet> {
    if (auto* c = cached_item(p.ref)) return StateSet{c->states};
    auto r = call_method<std::vector<std::uint32_t>>(*p.bus, p.ref, kAccessible, "GetState", deadline);
    if (!r.ok()) return r.forward<StateSet>();
    StateSet s;
    if (!r.value().empty()) s.bits = r.value()[0];
    if (r.value().size() > 1) s.bits |= static_cast<std::uint64_t>(r.value()[1]) << 32;
    return s;
  });
}

Outcome<std::int32_t> bounded_child_count(const AtspiConnection& c, const AtspiObjectRef& ref) {
  // One budget covers making the proxy and reading the property.
  return within_deadline([&](Clock::time_point deadline) -> Outcome<std::int32_t> {
    auto proxy = make_proxy(c.bus, ref);
    if (!proxy.ok()) return proxy.forward<std::int32_t>();
    if (auto* cached = cached_item(ref); cached && cached->children) {
      return static_cast<std::int32_t>(cached->children->size());
    }
    return get_property<std::int32_t>(*c.bus, ref, kAccessible, "ChildCount", deadline);
  });
}

Outcome<std::map<std::string, std::string>> bounded_get_attributes(const AccessibleProxy& p) {
  return within_deadline([&](Clock::time_point deadline) {
    return call_method<std::map<std::string, std::string>>(*p.bus, p.ref, kAccessible, "GetAttributes", deadline);
  });
}

Outcome<std::string> bounded_get_name_owner(const AtspiConnection& c, const std::string& name) {
  return within_deadline([&](Clock::time_point deadline) {
    return call_method<std::string>(*c.bus, {"org.freedesktop.DBus", "/org/freedesktop/DBus"}, "org.freedesktop.DBus",
                                    "GetNameOwner", deadline, name);
  });
}

Outcome<InterfaceProxy> bounded_action_proxy(const InterfaceProxies& p) {
  return interface_proxy(p, Iface::action, "Action");
}

Outcome<std::int32_t> bounded_action_count(const InterfaceProxy& action) {
  return within_deadline([&](Clock::time_point deadline) {
    return get_property<std::int32_t>(*action.bus, action.ref, action.interface, "NActions", deadline);
  });
}

Outcome<std::string> bounded_action_name(const InterfaceProxy& action, std::int32_t index) {
  return within_deadline([&](Clock::time_point deadline) {
    return call_method<std::string>(*action.bus, action.ref, action.interface, "GetName", deadline, index);
  });
}

Outcome<bool> atspi_call_with_timeout(const InterfaceProxy& action, std::int32_t index) {
  return within_deadline([&](Clock::time_point deadline) {
    return call_method<bool>(*action.bus, action.ref, action.interface, "DoAction", deadline, index);
  });
}

Outcome<InterfaceProxy> bounded_value_proxy(const InterfaceProxies& p) {
  return interface_proxy(p, Iface::value, "Value");
}

Outcome<double> bounded_current_value(const InterfaceProxy& value) {
  return bounded_value_property(value, "CurrentValue");
}

Outcome<double> bounded_value_property(const InterfaceProxy& value, const std::string& property) {
  return within_deadline([&](Clock::time_point deadline) {
    return get_property<double>(*value.bus, value.ref, value.interface, property, deadline);
  });
}

Outcome<bool> bounded_set_current_value(const InterfaceProxy& value, double v) {
  return within_deadline([&](Clock::time_point deadline) -> Outcome<bool> {
    auto call = value.bus->new_call(value.ref.bus_name, value.ref.path, kProperties, "Set");
    if (!call) return call.error();
    try {
      *call << value.interface << std::string("CurrentValue") << sdbus::Variant(v);
    } catch (const sdbus::Error& e) {
      return dbus::from_sdbus(e);
    }
    auto reply = value.bus->call(*call, deadline - Clock::now());
    if (!reply.ok()) return reply.forward<bool>();
    return true;
  });
}

Outcome<InterfaceProxy> bounded_text_proxy(const InterfaceProxies& p) { return interface_proxy(p, Iface::text, "Text"); }

Outcome<std::int32_t> bounded_character_count(const InterfaceProxy& text) {
  return within_deadline([&](Clock::time_point deadline) {
    return get_property<std::int32_t>(*text.bus, text.ref, text.interface, "CharacterCount", deadline);
  });
}

Outcome<std::string> bounded_get_text(const InterfaceProxy& text, std::int32_t start, std::int32_t end) {
  return within_deadline([&](Clock::time_point deadline) {
    return call_method<std::string>(*text.bus, text.ref, text.interface, "GetText", deadline, start, end);
  });
}

Outcome<InterfaceProxy> bounded_selection_proxy(const InterfaceProxies& p) {
  return interface_proxy(p, Iface::selection, "Selection");
}

Outcome<std::int32_t> bounded_selected_child_count(const InterfaceProxy& selection) {
  return within_deadline([&](Clock::time_point deadline) {
    return get_property<std::int32_t>(*selection.bus, selection.ref, selection.interface, "NSelectedChildren", deadline);
  });
}

Outcome<AtspiObjectRef> bounded_selected_child(const InterfaceProxy& selection, std::int32_t index) {
  return within_deadline([&](Clock::time_point deadline) -> Outcome<AtspiObjectRef> {
    auto r = call_method<sdbus::Struct<std::string, sdbus::ObjectPath>>(*selection.bus, selection.ref,
                                                                        selection.interface, "GetSelectedChild",
                                                                        deadline, index);
    if (!r.ok()) return r.forward<AtspiObjectRef>();
    return AtspiObjectRef{std::get<0>(r.value()), std::get<1>(r.value())};
  });
}

Outcome<std::string> bounded_get_toolkit_name(const InterfaceProxy& application) {
  return within_deadline([&](Clock::time_point deadline) {
    return get_property<std::string>(*application.bus, application.ref, application.interface, "ToolkitName",
                                     deadline);
  });
}

Outcome<AtspiObjectRef> bounded_accessible_at_point(const InterfaceProxy& component, std::int32_t x, std::int32_t y,
                                                    CoordType type) {
  return within_deadline([&](Clock::time_point deadline) -> Outcome<AtspiObjectRef> {
    auto r = call_method<sdbus::Struct<std::string, sdbus::ObjectPath>>(
        *component.bus, component.ref, component.interface, "GetAccessibleAtPoint", deadline, x, y,
        static_cast<std::uint32_t>(type));
    if (!r.ok()) return r.forward<AtspiObjectRef>();
    return AtspiObjectRef{std::get<0>(r.value()), std::get<1>(r.value())};
  });
}

Outcome<bool> bounded_contains(const InterfaceProxy& component, std::int32_t x, std::int32_t y, CoordType type) {
  return within_deadline([&](Clock::time_point deadline) {
    return call_method<bool>(*component.bus, component.ref, component.interface, "Contains", deadline, x, y,
                             static_cast<std::uint32_t>(type));
  });
}

Outcome<AtspiObjectRef> bounded_child_at_index(const AccessibleProxy& p, std::int32_t index) {
  return within_deadline([&](Clock::time_point deadline) -> Outcome<AtspiObjectRef> {
    auto r = call_method<sdbus::Struct<std::string, sdbus::ObjectPath>>(*p.bus, p.ref, kAccessible, "GetChildAtIndex",
                                                                        deadline, index);
    if (!r.ok()) return r.forward<AtspiObjectRef>();
    return AtspiObjectRef{std::get<0>(r.value()), std::get<1>(r.value())};
  });
}

Outcome<std::int32_t> bounded_get_index_in_parent(const AccessibleProxy& p) {
  return within_deadline([&](Clock::time_point deadline) {
    return call_method<std::int32_t>(*p.bus, p.ref, kAccessible, "GetIndexInParent", deadline);
  });
}

Outcome<AtspiObjectRef> bounded_get_parent(const AccessibleProxy& p) {
  return within_deadline([&](Clock::time_point deadline) -> Outcome<AtspiObjectRef> {
    auto r = get_property<sdbus::Struct<std::string, sdbus::ObjectPath>>(*p.bus, p.ref, kAccessible, "Parent",
                                                                         deadline);
    if (!r.ok()) return r.forward<AtspiObjectRef>();
    return AtspiObjectRef{std::get<0>(r.value()), std::get<1>(r.value())};
  });
}

Outcome<bool> bounded_selection_index_call(const InterfaceProxy& selection, const char* member, std::int32_t index) {
  return within_deadline([&](Clock::time_point deadline) {
    return call_method<bool>(*selection.bus, selection.ref, selection.interface, member, deadline, index);
  });
}

Outcome<std::string> bounded_application_text(const InterfaceProxy& application, const std::string& property) {
  return within_deadline([&](Clock::time_point deadline) {
    return get_property<std::string>(*application.bus, application.ref, application.interface, property, deadline);
  });
}

bool is_form_control_role(const std::string& role) {
  static const char* const kRoles[] = {"text",        "entry",       "button",       "slider",
                                       "combo box",   "check box",   "push button",  "spin button",
                                       "radio button", "toggle button", "password text"};
  for (const char* r : kRoles) {
    if (role == r) return true;
  }
  return false;
}

std::string dbus_proxy_unavailable_error(const DbusError& e) { return "DBus proxy unavailable: " + e.text(); }

}  // namespace kiv::platform::atspi
