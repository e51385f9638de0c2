#include "walk/tree_walker.hpp"

#include <algorithm>
#include <memory>
#include <set>

#include "atspi/native/app_lookup.hpp"
#include "atspi/native/children.hpp"
#include "atspi/native/deadline.hpp"
#include "atspi/native/debug.hpp"
#include "atspi/native/element_ops.hpp"
#include "atspi/native/frame_correlation.hpp"
#include "atspi/native/property_readers.hpp"
#include "atspi/native/read_ahead.hpp"
#include "atspi/native/walk_support.hpp"
#include "proc/text.hpp"
#include "walk/element_reads.hpp"
#include "walk/element_query.hpp"
#include "walk/snapshot_text.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::walk {

using namespace atspi;

bool is_actionable_element(const std::string& role, bool has_actions, bool editable_text, bool has_value,
                           bool selectable, bool has_component, Tri enabled) {
  std::string r = proc::ascii_lower(proc::trim(role));
  bool button = has_component && (r == "button" || r == "push button");
  if (is_decorative_role(r)) return false;
  return enabled != Tri::unknown && (has_actions || editable_text || has_value || selectable || button);
}

namespace {

constexpr std::uint64_t kDefaultBudget = 5000;
constexpr auto kWalkLimit = std::chrono::seconds(25);

struct Entry {
  AtspiObjectRef ref;
  std::uint64_t depth = 0;
  std::uint64_t semantic_depth = 0;
  bool in_document = false;
  std::uint64_t toplevel_index = 0;
};

struct WalkState {
  WalkState(const AtspiConnection& connection, std::vector<AtspiObjectRef> tops, std::uint64_t node_budget,
            std::uint64_t expansion_threshold, Clock::time_point walk_deadline)
      : c(connection),
        toplevels(std::move(tops)),
        budget(node_budget),
        threshold(expansion_threshold),
        deadline(walk_deadline) {}
  const AtspiConnection& c;
  std::vector<AtspiObjectRef> toplevels;
  std::vector<Entry> stack;
  std::vector<SnapshotNode> nodes;
  std::uint64_t budget;
  std::uint64_t threshold;
  Clock::time_point deadline;
  std::uint32_t timeouts = 0;
  const char* reason = nullptr;
  std::vector<std::pair<std::int64_t, std::size_t>> huge;
  OwnerCache owners;
  std::optional<std::uint64_t> max_depth;
  bool keep_menus = false;
  std::uint32_t pid = 0;
  std::set<AtspiObjectRef> menu_bar_members;
  std::optional<std::vector<x11::PopupWindow>> popups;
  std::unique_ptr<ReadAhead> ahead;
};

// How many elements next on the stack have their reads in flight.
constexpr std::size_t kReadAheadDepth = 48;

enum class ReadKind { skipped, timeout_proxy, timeout_interfaces, node };

struct Read {
  ReadKind kind = ReadKind::skipped;
  SnapshotNode node;
  bool actionable = false;
  std::vector<AtspiObjectRef> children;
  bool expand = false;
  std::uint64_t child_semantic_depth = 0;
  bool child_in_document = false;
};

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

Read counted_timeout(ReadKind kind) {
  Read r;
  r.kind = kind;
  return r;
}

bool is_menu_role(const std::string& lower) {
  return lower == "menu" || lower == "menu item" || lower == "check menu item" || lower == "radio menu item" ||
         lower == "tear off menu item";
}

bool centre_in_popup(const Extents& e, const std::vector<x11::PopupWindow>& popups) {
  if (e.x < -100000 || e.y < -100000 || e.width < 1 || e.height < 1) return false;
  std::int64_t cx = e.x + e.width / 2, cy = e.y + e.height / 2;
  for (const auto& p : popups) {
    if (p.x <= cx && cx < std::int64_t{p.x} + p.width && p.y <= cy && cy < std::int64_t{p.y} + p.height) return true;
  }
  return false;
}

// A shown menu-bar menu that is neither expanded nor focused is open only
// when one of its first three items shows, or lies inside a popup window of
// the target.
bool menu_items_open(WalkState& w, const std::vector<AtspiObjectRef>& children) {
  std::vector<AccessibleProxy> examined;
  for (std::size_t i = 0; i < children.size() && i < 3; ++i) {
    auto proxy = bounded_accessible_proxy(w.c, children[i]);
    if (!proxy.ok()) continue;
    examined.push_back(proxy.value());
    auto st = bounded_get_state(proxy.value());
    if (st.ok() && st.value().has(state::showing)) return true;
  }
  if (!w.popups) {
    auto deadline = operation_deadline().value_or(Clock::now() + kCallCap);
    deadline = std::min(deadline, Clock::now() + kCallCap);
    auto listed = run_blocking_within_deadline([] { return x11::list_popup_windows(); }, deadline);
    w.popups.emplace();
    if (listed) {
      for (auto& p : *listed) {
        if (!p.pid || *p.pid == w.pid) w.popups->push_back(p);
      }
    }
  }
  if (w.popups->empty()) return false;
  for (const auto& proxy : examined) {
    auto proxies = bounded_get_proxies(proxy);
    if (!proxies.ok()) continue;
    auto component = bounded_component_proxy(proxies.value());
    if (!component.ok()) continue;
    auto extents = bounded_get_extents(component.value(), CoordType::screen);
    if (extents.ok() && centre_in_popup(extents.value(), *w.popups)) return true;
  }
  return false;
}

Read read_element(WalkState& w, const Entry& e) {
  Read out;
  SnapshotNode& n = out.node;
  n.webkit_bus_name = is_web_process_bus_name(e.ref.bus_name);
  n.in_web_content = e.in_document || n.webkit_bus_name;
  auto own = resolve_reference_owner(w.c, e.ref, w.owners);
  auto top = resolve_reference_owner(w.c, w.toplevels[e.toplevel_index], w.owners);
  if (own && top) n.resolved_ref = std::make_pair(*own, *top);
  auto proxy = bounded_accessible_proxy(w.c, own.value_or(e.ref));
  if (proxy.timed_out()) return counted_timeout(ReadKind::timeout_proxy);
  if (proxy.failed()) {
    atspi_debug([&] { return "  accessible_for failed: " + proxy.error().text(); });
    return out;
  }
  const AccessibleProxy& ap = proxy.value();
  auto interfaces = bounded_get_interfaces(ap);
  if (interfaces.timed_out()) return counted_timeout(ReadKind::timeout_interfaces);
  if (interfaces.failed()) {
    atspi_debug([&] { return "  get_interfaces failed: " + interfaces.error().text(); });
    return out;
  }
  w.timeouts = 0;
  const InterfaceSet set = interfaces.value();
  n.editable_text = set.has(Iface::editable_text);
  n.has_value = set.has(Iface::value);
  n.has_component = set.has(Iface::component);
  if (e.depth == 0) {
    auto role = bounded_get_role_name(ap);
    if (role.ok()) {
      std::string lower = proc::ascii_lower(role.value());
      if (lower == "tool tip" || lower == "tooltip") {
        atspi_debug([&] { return "skipping tooltip toplevel " + e.ref.path; });
        return out;
      }
    }
  }
  // The four joined reads: with read ahead they are in flight already.
  auto role = bounded_get_role_name(ap);
  auto name = bounded_get_name(ap);
  auto states = bounded_get_state(ap);
  auto count = bounded_child_count(w.c, e.ref);
  n.role = role.ok() ? role.value() : std::string();
  n.name = name.ok() ? name.value() : std::string();
  const std::string lower = proc::ascii_lower(n.role);

  std::optional<std::vector<AtspiObjectRef>> children;
  bool children_failed = false;
  auto read_list = [&] {
    auto list = read_children(w.c, e.ref);
    if (list.ok()) children = std::move(list.value());
    else children_failed = list.failed();
  };
  if (count.ok()) {
    if (count.value() >= 1 && static_cast<std::uint64_t>(count.value()) <= w.threshold) read_list();
    else if (count.value() > 0) {
      w.huge.emplace_back(count.value(), w.nodes.size());
      children.emplace();
    } else {
      children.emplace();
    }
  } else if (count.failed()) {
    read_list();
  }

  const bool has_states = states.ok();
  const StateSet st = has_states ? states.value() : StateSet{};
  n.focused = has_states && st.has(state::focused);
  const bool web_document = set.has(Iface::document) && (lower == "document frame" || lower == "document web");
  if (!contains(lower, "check")) n.checked = Tri::unknown;
  else n.checked = has_states ? (st.has(state::checked) ? Tri::yes : Tri::no) : Tri::unknown;
  bool expanded = false;
  if (!has_states) {
    n.enabled = Tri::unknown;
    n.selectable = false;
    n.shown = true;
    n.offscreen = false;
  } else {
    n.enabled = st.has(state::enabled) || st.has(state::sensitive) ? Tri::yes : Tri::no;
    n.selectable = st.has(state::selectable);
    if (st.has(state::showing)) {
      n.shown = true;
      n.offscreen = false;
    } else {
      n.shown = st.has(state::visible);
      n.offscreen = st.has(state::visible) && !is_menu_role(lower);
    }
    expanded = st.has(state::expanded);
  }
  bool menu_bar_member = w.menu_bar_members.erase(e.ref) > 0;
  if (contains(lower, "check")) {
    n.checked_or_selected = n.checked;
  } else if (contains(lower, "radio") || contains(lower, "list item") || contains(lower, "menu item") ||
             lower == "page tab" || lower == "tab item" || lower == "tab") {
    n.checked_or_selected =
        has_states ? (st.has(state::checked) || st.has(state::selected) ? Tri::yes : Tri::no) : Tri::unknown;
  } else {
    n.checked_or_selected = Tri::unknown;
  }

  std::string text_content;
  const bool terminal = lower == "terminal";
  if (set.has(Iface::action) || set.has(Iface::value) || set.has(Iface::text) || web_document) {
    // The interface set read above is the one a second GetInterfaces gives.
    InterfaceProxies proxies{ap, set};
    if (auto action = bounded_action_proxy(proxies); action.ok()) n.actions = atspi_action_names(action.value());
    if (auto value = bounded_value_proxy(proxies); value.ok()) {
      if (auto v = bounded_current_value(value.value()); v.ok()) n.value = format_value_number(v.value());
    }
    // The text only stands in for a value or a missing name; a named element
    // that is neither editable nor a terminal would not use it.
    const bool text_used = n.editable_text || terminal || proc::is_blank(n.name);
    if (auto text = bounded_text_proxy(proxies); text_used && text.ok()) {
      auto chars = bounded_character_count(text.value());
      if (chars.ok() && chars.value() >= 1) {
        auto [start, end] = text_window(n.role, chars.value());
        if (auto t = bounded_get_text(text.value(), start, end); t.ok()) text_content = t.value();
      }
    }
    if (web_document) n.document_uri = read_document_uri(ap);
  }
  const bool password = contains(lower, "password");
  if ((n.editable_text || terminal) && !n.value && !text_content.empty() && !n.has_value && !password) {
    n.value = text_content;
  }
  if (proc::is_blank(n.name) && !proc::is_blank(text_content) && !n.has_value && !terminal && !password) {
    n.name = text_content;
  }
  const bool labelled_role = is_form_control_role(lower);
  if (set.has(Iface::action) || n.has_value || n.editable_text || (n.has_component && labelled_role)) {
    n.description = read_description(ap).value_or("");
  }
  if (proc::is_blank(n.name) && (n.has_value || n.editable_text || labelled_role)) {
    if (auto label = read_label_name(w.c, ap)) n.name = *label;
  }
  out.child_in_document = n.in_web_content || is_document_role(n.role);
  out.actionable = n.shown && is_actionable(n);
  if (!out.actionable && n.value && terminal && proc::is_blank(n.name)) n.name = *n.value;

  bool transparent = (lower == "panel" || lower == "filler" || lower == "section" || lower == "grouping" ||
                      lower == "scroll pane") &&
                     proc::is_blank(n.name) && proc::is_blank(n.description) && n.actions.empty() &&
                     !n.editable_text && (!n.value || proc::is_blank(*n.value));
  std::uint64_t increment = transparent ? (out.actionable ? 1 : 0) : 1;
  out.child_semantic_depth = e.semantic_depth + increment;
  out.expand = !w.max_depth || *w.max_depth >= out.child_semantic_depth;

  bool closed_menu = false;
  if (!w.keep_menus && lower == "menu") {
    if (!n.shown) closed_menu = true;
    else if (!menu_bar_member) closed_menu = false;
    else if (expanded || n.focused) closed_menu = false;
    else if (children) closed_menu = !menu_items_open(w, *children);
    else closed_menu = true;
    if (closed_menu && out.expand && children) n.closed_menu_items = children->size();
  }
  if (lower == "menu bar" && children) {
    for (const auto& child : *children) w.menu_bar_members.insert(child);
  }
  if (out.expand && !closed_menu) {
    if (children) out.children = std::move(*children);
    else if (children_failed) atspi_debug([] { return std::string("  get_children failed"); });
    else atspi_debug([] { return std::string("  get_children timed out"); });
  } else {
    out.expand = false;
  }
  n.bus_name = e.ref.bus_name;
  n.path = e.ref.path;
  n.accessible = ap;
  n.depth = e.depth;
  n.toplevel_index = e.toplevel_index;
  out.kind = ReadKind::node;
  return out;
}

std::string truncation_text(const std::optional<Truncation>& t) {
  if (!t) return "None";
  return std::string("Some(Truncation { reason: \"") + t->reason + "\", visited: " + std::to_string(t->visited) +
         ", pending: " + std::to_string(t->pending) + " })";
}

}  // namespace

WalkOutcome collect_visited(const AtspiConnection& c, std::uint32_t pid, std::uint64_t window_id,
                            const WalkLimits& limits) {
  auto ipid = static_cast<std::int32_t>(pid);
  if (is_quarantined(ipid)) return WalkResult{std::nullopt, {}, Truncation{"app_unresponsive", 0, 0}};
  auto lookup = find_application_for_pid(c, pid);
  if (std::holds_alternative<AppNotFound>(lookup)) {
    if (operation_deadline_passed()) return Error("app_lookup_timeout");
    return NoApplication{};
  }
  if (auto* e = std::get_if<Error>(&lookup)) return *e;
  auto& app = std::get<FoundApplication>(lookup);
  std::vector<AtspiObjectRef> toplevels;
  if (app.children) {
    toplevels = owned_child_refs(*app.children);
  } else {
    auto list = bounded_get_children(app.app);
    if (!list.ok()) {
      atspi_debug([&] { return "application for pid " + std::to_string(pid) + " did not answer GetChildren"; });
      quarantine_unresponsive_application(ipid, app.app.ref);
      return WalkResult{std::nullopt, {}, Truncation{"app_unresponsive", 0, 0}};
    }
    toplevels = owned_child_refs(list.value());
  }
  std::optional<std::uint64_t> frame_index;
  if (window_id != 0) {
    if (auto f = correlate_window_frame(c, pid, window_id, toplevels)) frame_index = *f;
  }
  // A process's first walk gives its application a moment to build its tree.
  wait_for_application_warm_up(c, ipid, app.app.ref);

  WalkState w(c, toplevels, limits.max_elements.value_or(kDefaultBudget),
              limits.max_elements && *limits.max_elements >= 2049 ? *limits.max_elements : 2048,
              Clock::now() + kWalkLimit);
  w.max_depth = limits.max_depth;
  w.keep_menus = limits.keep_menus;
  w.pid = pid;
  if (limits.read_ahead) w.ahead = std::make_unique<ReadAhead>(c.bus, w.threshold);
  ReadAheadScope ahead_scope(w.ahead.get());
  if (w.ahead) w.ahead->prefetch_cache(app.app.ref.bus_name);
  // Query mode: the parent of every node, the ancestor stack and the
  // running count of actionable nodes.
  std::vector<std::optional<std::size_t>> parents;
  std::vector<std::size_t> ancestors;
  std::uint64_t ancestors_top = 0;
  std::uint64_t actionable_count = 0;
  if (auto d = operation_deadline(); d && *d < w.deadline) w.deadline = *d;
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < toplevels.size(); ++i) entries.push_back({toplevels[i], 0, 0, false, i});
  if (frame_index && *frame_index < entries.size()) {
    std::rotate(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(*frame_index),
                entries.begin() + static_cast<std::ptrdiff_t>(*frame_index) + 1);
  }
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) w.stack.push_back(*it);

  while (!w.stack.empty() && w.reason == nullptr) {
    Entry e = w.stack.back();
    w.stack.pop_back();
    if (w.ahead) {
      w.ahead->element(e.ref);
      std::size_t from = w.stack.size() > kReadAheadDepth ? w.stack.size() - kReadAheadDepth : 0;
      for (std::size_t i = w.stack.size(); i-- > from;) w.ahead->element(w.stack[i].ref);
    }
    if (w.budget == 0) {
      atspi_debug([] { return std::string("node budget exhausted; truncating walk"); });
      w.reason = "node_budget";
      w.stack.push_back(e);
      break;
    }
    if (Clock::now() >= w.deadline) {
      atspi_debug([] { return std::string("collect_visited time budget exhausted; returning partial walk"); });
      w.reason = "timeout";
      w.stack.push_back(e);
      break;
    }
    Read r = read_element(w, e);
    if (r.kind == ReadKind::skipped) continue;
    if (r.kind == ReadKind::timeout_proxy || r.kind == ReadKind::timeout_interfaces) {
      if (Clock::now() >= w.deadline) {
        w.reason = "timeout";
        w.stack.push_back(e);
        break;
      }
      if (++w.timeouts >= 3) {
        bool proxy_form = r.kind == ReadKind::timeout_proxy;
        atspi_debug([&] {
          return std::to_string(w.timeouts) +
                 (proxy_form ? " consecutive AT-SPI timeouts (accessible_for); app unresponsive, bailing walk"
                             : " consecutive AT-SPI timeouts; app unresponsive, bailing walk");
        });
        w.reason = "app_unresponsive";
        w.stack.push_back(e);
        break;
      }
      continue;
    }
    if (!limits.query) {
      if (r.actionable) --w.budget;
    }
    std::uint64_t row = actionable_count;
    if (r.actionable) ++actionable_count;
    w.nodes.push_back(std::move(r.node));
    if (limits.query) {
      const std::size_t index = w.nodes.size() - 1;
      const SnapshotNode& node = w.nodes.back();
      if (ancestors.empty() || ancestors_top != node.toplevel_index) {
        ancestors.clear();
        ancestors_top = node.toplevel_index;
      }
      if (ancestors.size() > node.depth) ancestors.resize(node.depth);
      parents.push_back(ancestors.empty() ? std::nullopt : std::optional<std::size_t>(ancestors.back()));
      ancestors.push_back(index);
      std::optional<std::string> line;
      if (r.actionable) line = render_element_row(w.nodes, parents, index, row, false).line;
      else if (node.shown && !node.name.empty()) line = info_line(node.role, node.name);
      bool other_frame = frame_index && node.toplevel_index != *frame_index;
      if (!other_frame && line && any_line_contains_any(*limits.query, *line) && w.budget > 0) --w.budget;
    }
    if (r.expand) {
      for (auto it = r.children.rbegin(); it != r.children.rend(); ++it) {
        w.stack.push_back({*it, e.depth + 1, r.child_semantic_depth, r.child_in_document, e.toplevel_index});
      }
    }
  }
  if (w.reason == nullptr && w.stack.empty() && !w.huge.empty()) {
    for (const auto& [count, index] : w.huge) {
      atspi_debug([&] {
        std::string role = index < w.nodes.size() ? w.nodes[index].role : "?";
        return "container " + role + " at node " + std::to_string(index) + " has " + std::to_string(count) +
               " children; not expanded";
      });
    }
    w.reason = "huge_container";
  }
  WalkResult result;
  result.frame_index = frame_index;
  if (w.reason != nullptr) result.truncation = Truncation{w.reason, w.nodes.size(), w.stack.size()};
  result.nodes = std::move(w.nodes);
  if (w.ahead) {
    atspi_debug([&] { return "read ahead answered " + std::to_string(w.ahead->hits()) + " read(s)"; });
  }
  atspi_debug([&] {
    return "walked pid " + std::to_string(pid) + ": " + std::to_string(result.nodes.size()) +
           " node(s), truncation=" + truncation_text(result.truncation);
  });
  return result;
}

WalkOutcome walk_accessible_tree(const AtspiConnection& c, const WalkLimits& limits, std::uint64_t window_id,
                                 std::uint32_t pid) {
  return collect_visited(c, pid, window_id, limits);
}

NodesOutcome walk_accessible_tree_task(const AtspiConnection& c, std::int32_t pid) {
  auto outcome = walk_accessible_tree(c, {}, 0, static_cast<std::uint32_t>(pid));
  if (auto* r = std::get_if<WalkResult>(&outcome)) return std::move(r->nodes);
  if (std::holds_alternative<NoApplication>(outcome)) return NoApplication{};
  return std::get<Error>(outcome);
}

}  // namespace kiv::platform::walk
