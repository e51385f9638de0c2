#include "atspi/native/focused_element.hpp"

#include "atspi/native/debug.hpp"
#include "atspi/native/deadline.hpp"
#include "atspi/native/point_rules.hpp"
#include "proc/text.hpp"
#include "walk/tree_walker.hpp"

namespace kiv::platform::atspi {

std::optional<FocusedElement> focused_accessible_from_log(const AtspiConnection& c, std::uint32_t pid) {
  auto app = resolve_point_application(c, pid);
  const auto* root = std::get_if<AtspiObjectRef>(&app);
  if (root == nullptr) return std::nullopt;
  auto path = focused_object_path(root->bus_name);
  if (!path) return std::nullopt;
  auto proxy = bounded_accessible_proxy(c, AtspiObjectRef{root->bus_name, *path});
  if (!proxy.ok()) return std::nullopt;
  auto states = bounded_get_state(proxy.value());
  if (!states.ok()) return std::nullopt;
  if (!states.value().has(state::focused)) {
    atspi_debug([&] { return "focus log for " + root->bus_name + " is stale (" + *path + " no longer focused)"; });
    return std::nullopt;
  }
  return FocusedElement{proxy.value(), root->bus_name, *path};
}

std::optional<std::string> logged_active_descendant(const std::string& app_bus_name) {
  return active_descendant_path(app_bus_name);
}

namespace {

using Description = std::pair<std::string, std::string>;

std::optional<Description> role_and_name(const AccessibleProxy& p) {
  auto role = bounded_get_role_name(p);
  if (!role.ok()) return std::nullopt;
  auto name = bounded_get_name(p);
  if (!name.ok()) return std::nullopt;
  return Description{role.value(), name.value()};
}

std::optional<Description> current_cell(const AtspiConnection& c, const FocusedElement& table) {
  if (auto path = logged_active_descendant(table.bus_name)) {
    if (auto proxy = bounded_accessible_proxy(c, AtspiObjectRef{table.bus_name, *path}); proxy.ok()) {
      if (auto cell = role_and_name(proxy.value())) return cell;
    }
  }
  auto proxies = bounded_get_proxies(table.accessible);
  if (!proxies.ok()) return std::nullopt;
  auto selection = bounded_selection_proxy(proxies.value());
  if (!selection.ok()) return std::nullopt;
  auto count = bounded_selected_child_count(selection.value());
  if (!count.ok() || count.value() < 1) return std::nullopt;
  auto child = bounded_selected_child(selection.value(), 0);
  if (!child.ok()) return std::nullopt;
  auto owned = object_ref_to_owned(child.value().bus_name, child.value().path);
  if (!owned) return std::nullopt;
  auto proxy = bounded_accessible_proxy(c, *owned);
  if (!proxy.ok()) return std::nullopt;
  return role_and_name(proxy.value());
}

}  // namespace

std::optional<std::pair<std::string, std::string>> focus_after_press(std::uint32_t pid) {
  auto answer = atspi_block_on([&] {
    return with_operation_deadline(std::chrono::milliseconds(400), [&]() -> std::optional<Description> {
      auto c = atspi_connection();
      if (!c) return std::nullopt;
      auto focused = focused_accessible_from_log(**c, pid);
      if (!focused) return std::nullopt;
      auto own = role_and_name(focused->accessible);
      if (!own) return std::nullopt;
      if (proc::ascii_lower(own->first) != "table") return own;
      if (auto cell = current_cell(**c, *focused)) return cell;
      return own;
    });
  });
  return answer.value_or(std::nullopt);
}

std::uint8_t focused_element_editable(std::uint32_t pid) {
  auto answer = atspi_block_on([&] {
    return with_operation_deadline(std::chrono::milliseconds(1500), [&]() -> std::uint8_t {
      auto c = atspi_connection();
      if (!c) return 2;
      if (auto focused = focused_accessible_from_log(**c, pid)) {
        auto set = bounded_get_interfaces(focused->accessible);
        if (set.ok()) return set.value().has(Iface::editable_text) ? 1 : 0;
      }
      auto walked = walk::walk_accessible_tree_task(**c, static_cast<std::int32_t>(pid));
      const auto* nodes = std::get_if<std::vector<walk::SnapshotNode>>(&walked);
      if (nodes == nullptr) return 2;
      for (const auto& n : *nodes) {
        if (n.focused) return n.editable_text ? 1 : 0;
      }
      return 2;
    });
  });
  return answer.value_or(2);
}

}  // namespace kiv::platform::atspi
