#include "atspi/native/hit_activation.hpp"

#include <thread>

#include "atspi/native/debug.hpp"
#include "atspi/native/deadline.hpp"
#include "atspi/native/element_ops.hpp"
#include "atspi/native/frame_correlation.hpp"
#include "atspi/native/point_rules.hpp"
#include "pointer/pointer_common.hpp"
#include "proc/text.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::atspi {

namespace {

constexpr auto kSettle = std::chrono::milliseconds(50);

std::string lower_trim(const std::string& s) { return proc::ascii_lower(proc::trim(s)); }

std::string name_or_empty(const AccessibleProxy& p) {
  auto n = bounded_get_name(p);
  return n.ok() ? n.value() : std::string();
}

std::string action_debug(const std::vector<std::string>& names, std::size_t i) {
  return i < names.size() ? "Some(\"" + names[i] + "\")" : std::string("None");
}

std::optional<InterfaceProxy> action_proxy_of(const AccessibleProxy& p) {
  auto proxies = bounded_get_proxies(p);
  if (!proxies.ok()) return std::nullopt;
  auto action = bounded_action_proxy(proxies.value());
  if (!action.ok()) return std::nullopt;
  return action.value();
}

struct Fallback {
  std::size_t depth = 0;
  std::string role, name;
  std::vector<std::string> actions;
};

HitOutcome fire(const InterfaceProxy& action, std::size_t index, HitActivation record, bool settle) {
  auto done = atspi_do_action(action, static_cast<std::int32_t>(index));
  if (!done) return done.error();
  if (*done == DoActionOutcome::declined) return Declined{};
  if (*done == DoActionOutcome::accepted && settle) operation_pause(kSettle);
  return record;
}

// Deselects the parent's other selected children, once the item is selected.
void clear_others(const AtspiConnection& c, const InterfaceProxy& selection, std::int32_t keep) {
  auto count = bounded_selected_child_count(selection);
  if (!count.ok()) return;
  std::vector<std::int32_t> others;
  for (std::int32_t k = 0; k < count.value() && k < 64; ++k) {
    auto child = bounded_selected_child(selection, k);
    if (!child.ok()) continue;
    auto owned = object_ref_to_owned(child.value().bus_name, child.value().path);
    if (!owned) continue;
    auto proxy = bounded_accessible_proxy(c, *owned);
    if (!proxy.ok()) continue;
    auto index = bounded_get_index_in_parent(proxy.value());
    if (index.ok() && index.value() >= 0 && index.value() != keep) others.push_back(index.value());
  }
  for (auto i : others) (void)bounded_selection_index_call(selection, "DeselectChild", i);
}

}  // namespace

std::optional<HitActivation> select_child_under_point(const std::vector<ChainNode>& chain, std::size_t start,
                                                      bool leave_grid_cells) {
  if (chain.size() < 2) return std::nullopt;
  auto c = atspi_connection();
  if (!c) return std::nullopt;
  for (std::size_t k = std::min(start, chain.size() - 1); k >= 1; --k) {
    const ChainNode& item = chain[k];
    const ChainNode& parent = chain[k - 1];
    auto role = bounded_get_role_name(item.accessible);
    if (!role.ok() || !is_selectable_item_role(role.value())) continue;
    const std::string lowered = lower_trim(role.value());
    if (leave_grid_cells && (lowered == "cell" || lowered == "table cell")) {
      atspi_debug([&] {
        return role.value() +
               " under the point is a grid cell; leaving it to the real pointer press instead of Selection.SelectChild";
      });
      return std::nullopt;
    }
    auto set = bounded_get_interfaces(parent.accessible);
    if (!set.ok() || !set.value().has(Iface::selection)) continue;
    const std::string name = name_or_empty(item.accessible);
    auto index = bounded_get_index_in_parent(item.accessible);
    if (!index.ok() || index.value() < 0) return std::nullopt;
    auto proxies = bounded_get_proxies(parent.accessible);
    if (!proxies.ok()) return std::nullopt;
    auto selection = bounded_selection_proxy(proxies.value());
    if (!selection.ok()) return std::nullopt;
    // Select first: a refused selection must not lose the person's selection.
    auto selected = bounded_selection_index_call(selection.value(), "SelectChild", index.value());
    if (!selected.ok()) return std::nullopt;
    if (!selected.value()) {
      atspi_debug([&] {
        return "Selection.SelectChild(" + std::to_string(index.value()) + ") refused by " + parent.path;
      });
      return std::nullopt;
    }
    clear_others(**c, selection.value(), index.value());
    operation_pause(kSettle);
    auto confirmed = bounded_selection_index_call(selection.value(), "IsChildSelected", index.value());
    const bool verified = confirmed.ok() && confirmed.value();
    atspi_debug([&] {
      return "selected child " + std::to_string(index.value()) + " (" + role.value() + " " + name + ") of " +
             parent.path + " verified=" + (verified ? "true" : "false");
    });
    return HitActivation{"select_child", role.value(), name, item.path, name, verified};
  }
  return std::nullopt;
}

HitOutcome activate_hit_chain(const std::vector<ChainNode>& chain, std::int32_t x, std::int32_t y,
                              bool leave_inputs_to_pointer) {
  if (chain.empty()) return Declined{};
  const std::string at = "hit-test (" + std::to_string(x) + "," + std::to_string(y) + ")";
  const std::size_t deepest = chain.size() - 1;
  std::string hit_role;
  bool deepest_has_action = false;
  std::optional<Fallback> fallback;
  auto select = [&](std::size_t from) -> HitOutcome {
    if (auto s = select_child_under_point(chain, from, leave_inputs_to_pointer)) return *s;
    return Declined{};
  };
  for (std::size_t step = 0; step < chain.size(); ++step) {
    const std::size_t d = deepest - step;
    const ChainNode& node = chain[d];
    auto role_read = bounded_get_role_name(node.accessible);
    if (!role_read.ok()) continue;
    const std::string role = role_read.value();
    auto set = bounded_get_interfaces(node.accessible);
    if (!set.ok()) continue;
    const bool has_action = set.value().has(Iface::action);
    if (d == deepest) {
      hit_role = role;
      deepest_has_action = has_action;
      if (!has_action) continue;
    } else if (deepest_has_action) {
      if (!has_action) continue;
    } else if (is_selectable_item_role(role)) {
      auto s = select_child_under_point(chain, d, leave_inputs_to_pointer);
      if (s) return *s;
      atspi_debug([&] {
        return at + " -> depth " + std::to_string(d) + " " + role +
               " is a selectable item that cannot be selected through Selection; leaving it to a real click";
      });
      return Declined{};
    } else if (!has_action) {
      continue;
    }
    auto action = action_proxy_of(node.accessible);
    if (!action) continue;
    const auto names = atspi_action_names(*action);
    if (d == deepest && is_selectable_item_role(role)) {
      if (auto s = select_child_under_point(chain, deepest, leave_inputs_to_pointer)) return *s;
      for (const auto& n : names) {
        if (normalize_action_name(n) == "open") {
          atspi_debug([&] {
            return at + " -> " + role + " " + name_or_empty(node.accessible) +
                   " only offers `open`; leaving the selection to a real click";
          });
          return Declined{};
        }
      }
    }
    const std::string lowered = lower_trim(role);
    std::optional<std::size_t> index;
    if (!is_container_role(role) && !is_window_frame_role(role) && !is_web_document_role(role) &&
        !(d != deepest && lowered == "canvas")) {
      index = find_activate_action(role, names);
    }
    if (!index) {
      if (d != deepest && !deepest_has_action) {
        if (auto over = find_activate_action(role, names)) {
          atspi_debug([&] {
            return at + " -> depth " + std::to_string(d) + " role=" + role + " is a container over " + hit_role +
                   ": not firing " + action_debug(names, *over);
          });
          return select(deepest);
        }
      }
      continue;
    }
    const std::string name = name_or_empty(node.accessible);
    if (is_decorative_role(lowered)) {
      if (!fallback) fallback = Fallback{d, role, name, names};
      continue;
    }
    if (leave_inputs_to_pointer && pointer::is_value_input_role(role)) {
      atspi_debug([&] {
        return at + " -> depth " + std::to_string(d) + " role=" + role + ": focus-taking, leaving it to a real click";
      });
      return Declined{};
    }
    atspi_debug([&] {
      return at + " -> depth " + std::to_string(d) + " role=" + role + " name=" + name + " path=" + node.path +
             " action=" + action_debug(names, *index);
    });
    HitActivation record{*index < names.size() ? names[*index] : std::string(), role, name, node.path, std::nullopt,
                         false};
    auto out = fire(*action, *index, record, true);
    if (std::holds_alternative<Declined>(out)) {
      atspi_debug([] { return std::string("hit-test doAction declined; falling through to the pointer route"); });
    }
    return out;
  }
  if (!deepest_has_action && is_selectable_item_role(hit_role)) {
    if (auto s = select_child_under_point(chain, deepest, leave_inputs_to_pointer)) return *s;
  }
  if (!fallback) return Declined{};
  auto index = find_activate_action(fallback->role, fallback->actions);
  if (!index) return Declined{};
  auto action = action_proxy_of(chain[fallback->depth].accessible);
  if (!action) return Declined{};
  HitActivation record{*index < fallback->actions.size() ? fallback->actions[*index] : std::string(), fallback->role,
                       fallback->name, chain[fallback->depth].path, std::nullopt, false};
  return fire(*action, *index, record, false);
}

HitOutcome at_point_activation(std::uint32_t pid, std::uint64_t window, std::int32_t x, std::int32_t y,
                               bool leave_inputs_to_pointer) {
  std::optional<std::pair<std::int32_t, std::int32_t>> window_origin;
  if (window != 0) {
    if (auto g = x11::x11_window_position(window)) window_origin = std::make_pair(g->x, g->y);
  }
  auto outcome = atspi_block_on([&] {
    return with_operation_deadline(kPointDeadline, [&]() -> HitOutcome {
      auto c = atspi_connection();
      if (!c) return c.error();
      const AtspiConnection& conn = **c;
      auto app = resolve_point_application(conn, pid);
      if (auto* e = std::get_if<Error>(&app)) return *e;
      if (std::holds_alternative<std::monostate>(app)) return Declined{};
      const AtspiObjectRef root = std::get<AtspiObjectRef>(app);
      std::vector<AtspiObjectRef> frames;
      if (auto proxy = bounded_accessible_proxy(conn, root); proxy.ok()) {
        if (auto listed = bounded_get_children(proxy.value()); listed.ok()) {
          for (const auto& r : listed.value()) {
            if (auto owned = object_ref_to_owned(r.bus_name, r.path)) frames.push_back(*owned);
          }
        }
      }
      std::optional<std::size_t> frame_index;
      if (window != 0) frame_index = correlate_window_frame(conn, pid, window, frames);
      std::int32_t px = x, py = y;
      std::vector<AtspiObjectRef> to_try;
      if (frame_index && *frame_index < frames.size()) {
        if (auto origin = vcl_frame_origin(conn, root.bus_name, frames[*frame_index]); origin && window_origin) {
          const std::int64_t dx = std::int64_t{window_origin->first} - origin->first;
          const std::int64_t dy = std::int64_t{window_origin->second} - origin->second;
          if (std::abs(dx) <= 128 && std::abs(dy) <= 128) {
            px = static_cast<std::int32_t>(x + dx);
            py = static_cast<std::int32_t>(y + dy);
            if (px != x || py != y) {
              atspi_debug([&] {
                return "at-point (" + std::to_string(x) + "," + std::to_string(y) +
                       ") re-based to toolkit window coords (" + std::to_string(px) + "," + std::to_string(py) + ")";
              });
            }
          }
        }
        to_try.push_back(frames[*frame_index]);
      } else if (window == 0 || frames.size() == 1) {
        // Without the window's own frame, only a lone frame cannot be another window's.
        to_try = frames;
      }
      const bool legacy = is_legacy_gtk_toolkit(conn, root.bus_name);
      for (const auto& frame : to_try) {
        auto chain = accessible_chain_at_point(conn, frame, px, py, legacy);
        if (chain.size() < 2) continue;
        return activate_hit_chain(chain, px, py, leave_inputs_to_pointer);
      }
      return Declined{};
    });
  });
  if (!outcome) return Declined{};
  return std::move(*outcome);
}

}  // namespace kiv::platform::atspi
