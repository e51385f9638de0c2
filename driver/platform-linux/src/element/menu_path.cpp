#include "element/menu_path.hpp"

#include <set>
#include <thread>

#include "atspi/native/bounded.hpp"
#include "atspi/native/element_ops.hpp"
#include "element/member_call.hpp"
#include "proc/text.hpp"
#include "walk/tree_walker.hpp"

namespace kiv::platform::element {

using namespace atspi;
using walk::SnapshotNode;

namespace {

constexpr auto kMenuRetryPause = std::chrono::milliseconds(80);
constexpr auto kMenuPublishWait = std::chrono::seconds(2);

std::string segment_error(std::size_t i, const char* what) {
  return "menu path segment " + std::to_string(i) + " " + what;
}

MenuError plain(std::string text) { return MenuError{Error(std::move(text)), std::nullopt}; }
MenuError must_open(std::string detail) {
  return MenuError{Error(menu_must_open_text(detail)), std::move(detail)};
}

// The menu chain of node `i`: the trimmed, non-empty names of it and its
// menu-like ancestors, top first, equal neighbours counted once.
std::vector<std::string> menu_chain(const std::vector<SnapshotNode>& nodes,
                                    const std::vector<std::optional<std::size_t>>& parents, std::size_t i) {
  std::vector<std::string> chain;
  for (std::optional<std::size_t> at = i; at; at = parents[*at]) {
    const auto& n = nodes[*at];
    if (!is_menu_like_role(n.role)) continue;
    std::string name = proc::trim(n.name);
    if (!name.empty()) chain.push_back(std::move(name));
  }
  std::vector<std::string> out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (out.empty() || out.back() != *it) out.push_back(*it);
  }
  return out;
}

std::vector<std::optional<std::size_t>> parents_of(const std::vector<SnapshotNode>& nodes) {
  std::vector<std::optional<std::size_t>> parents(nodes.size());
  std::vector<std::size_t> stack;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    while (!stack.empty() && nodes[stack.back()].depth >= nodes[i].depth) stack.pop_back();
    parents[i] = stack.empty() ? std::nullopt : std::optional<std::size_t>(stack.back());
    stack.push_back(i);
  }
  return parents;
}

struct PreparedAction {
  InterfaceProxy action;
  std::int32_t index = 0;
};

Result<PreparedAction> prepare_menu_item_action(const SnapshotNode& e, std::size_t segment) {
  auto index = find_activate_action(e.role, e.actions);
  if (!index) return fail(segment_error(segment, "has no safe activation action"));
  auto proxies = bounded_get_proxies(e.accessible);
  if (!proxies.ok()) {
    return fail(interface_proxies_unavailable_error(proxies.failed() ? proxies.error()
                                                                     : DbusError{"", "timed out"}));
  }
  auto action = bounded_action_proxy(proxies.value());
  if (!action.ok()) {
    return fail(action_unavailable_error(action.failed() ? action.error() : DbusError{"", "timed out"}));
  }
  return PreparedAction{action.value(), static_cast<std::int32_t>(*index)};
}

using Walked = std::variant<walk::WalkResult, MenuError>;
Walked walk_menus(const AtspiConnection& c, std::uint32_t pid, std::uint64_t window_id) {
  walk::WalkLimits limits;
  limits.keep_menus = true;
  auto outcome = walk::walk_accessible_tree(c, limits, window_id, pid);
  if (auto* r = std::get_if<walk::WalkResult>(&outcome)) return std::move(*r);
  if (std::holds_alternative<walk::NoApplication>(outcome)) {
    return plain("no AT-SPI application for pid " + std::to_string(pid));
  }
  return MenuError{std::get<Error>(outcome), std::nullopt};
}

// The final item's action: acknowledged, not answered, declined, or an error.
enum class Final { accepted, unanswered, declined };
std::variant<Final, MenuError> final_action(const PreparedAction& prepared) {
  auto done = atspi_do_action(prepared.action, prepared.index);
  if (!done) return MenuError{done.error(), std::nullopt};
  switch (*done) {
    case DoActionOutcome::accepted: return Final::accepted;
    case DoActionOutcome::not_acknowledged: return Final::unanswered;
    case DoActionOutcome::declined: return Final::declined;
  }
  return Final::declined;
}

// Closes the menus a failed walk opened: the container of the first label
// (a menu bar) drops its selection, which pops its open menus down, so no
// menu is left holding the person's keyboard and pointer. Best effort,
// within what is left of the walk's deadline.
void close_opened_menus(const std::optional<SnapshotNode>& container) {
  if (!container) return;
  (void)bounded_member_call<bool>(container->accessible.as("org.a11y.atspi.Selection"), "ClearSelection");
}

MenuOutcome menu_by_menu_opening(const AtspiConnection& c, std::uint32_t pid, std::uint64_t window_id,
                                 const std::vector<std::string>& labels, std::optional<SnapshotNode>& opened) {
  const std::size_t last = labels.size() - 1;
  for (std::size_t i = 0; i <= last; ++i) {
    // A menu opened on the way publishes its items a moment later: the tree
    // is read again, 80 ms apart, until the next label shows up (bounded, so
    // a label the menu does not have is still reported as not found).
    const auto give_up = Clock::now() + kMenuPublishWait;
    std::optional<SnapshotNode> node;
    std::optional<SnapshotNode> container;
    while (!node) {
      auto walked = walk_menus(c, pid, window_id);
      if (auto* e = std::get_if<MenuError>(&walked)) return *e;
      const auto& result = std::get<walk::WalkResult>(walked);
      auto found = resolve_menu_segment(result.nodes, result.frame_index, labels, i + 1);
      if (auto* e = std::get_if<Error>(&found)) return MenuError{*e, std::nullopt};
      if (auto* index = std::get_if<std::size_t>(&found)) {
        node = result.nodes[*index];
        // The first label's container is what closes every menu opened below.
        if (i == 0 && i < last) {
          if (auto parent = parents_of(result.nodes)[*index]) container = result.nodes[*parent];
        }
        break;
      }
      if (i == 0 || Clock::now() + kMenuRetryPause >= give_up) return plain(segment_error(i, "was not found"));
      if (!operation_pause(kMenuRetryPause)) return plain("invoke_menu timed out for pid " + std::to_string(pid));
    }
    auto prepared = prepare_menu_item_action(*node, i);
    if (!prepared) return MenuError{prepared.error(), std::nullopt};
    if (i < last) {
      // A menu on the way: only the operation's own limit bounds its answer.
      InterfaceProxy action = prepared->action;
      OperationScope bound(abandon_budget(kCallCap));
      auto answer = bounded_member_call<bool>(action, "DoAction", prepared->index);
      if (answer.timed_out()) return plain("invoke_menu timed out for pid " + std::to_string(pid));
      if (answer.failed()) return plain("doAction failed: " + answer.error().text());
      if (!answer.value()) return plain(segment_error(i, "rejected its native action"));
      if (i == 0) opened = std::move(container);
      operation_pause(kMenuRetryPause);
      continue;
    }
    auto outcome = final_action(*prepared);
    if (auto* e = std::get_if<MenuError>(&outcome)) return *e;
    switch (std::get<Final>(outcome)) {
      case Final::accepted: return true;
      case Final::unanswered: return false;
      case Final::declined: return plain(segment_error(last, "rejected its native action"));
    }
  }
  return plain(segment_error(last, "was not found"));
}

MenuOutcome menu_by_menu(const AtspiConnection& c, std::uint32_t pid, std::uint64_t window_id,
                         const std::vector<std::string>& labels) {
  std::optional<SnapshotNode> opened;
  MenuOutcome outcome = menu_by_menu_opening(c, pid, window_id, labels, opened);
  // A final action that was sent closes the menus itself (or may still be
  // running): only a walk that stopped before it closes what it opened.
  if (auto* e = std::get_if<MenuError>(&outcome); e && e->error.kind() != ErrorKind::input_may_have_landed)
    close_opened_menus(opened);
  return outcome;
}

MenuOutcome invoke_menu_body(std::uint32_t pid, std::uint64_t window_id, const std::vector<std::string>& labels,
                             bool background) {
  auto c = atspi_connection();
  if (!c) return MenuError{c.error(), std::nullopt};
  const std::size_t last = labels.size() - 1;
  {
    auto walked = walk_menus(**c, pid, window_id);
    if (auto* e = std::get_if<MenuError>(&walked)) return *e;
    const auto& result = std::get<walk::WalkResult>(walked);
    auto found = resolve_menu_segment(result.nodes, result.frame_index, labels, labels.size());
    if (auto* e = std::get_if<Error>(&found)) return MenuError{*e, std::nullopt};
    if (std::holds_alternative<SegmentNotFound>(found)) {
      if (last == 0) return plain(segment_error(0, "was not found"));
      if (background) return must_open("the app does not publish the item until its menu opens");
    } else {
      const auto& node = result.nodes[std::get<std::size_t>(found)];
      if (background && is_submenu_role(node.role)) {
        return must_open("segment " + std::to_string(last) + " is a submenu, and invoking it opens that menu");
      }
      auto prepared = prepare_menu_item_action(node, last);
      if (!prepared) return MenuError{prepared.error(), std::nullopt};
      auto outcome = final_action(*prepared);
      if (auto* e = std::get_if<MenuError>(&outcome)) return *e;
      switch (std::get<Final>(outcome)) {
        case Final::accepted: return true;
        case Final::unanswered: return false;
        case Final::declined:
          if (last == 0) return plain(segment_error(0, "rejected its native action"));
          if (background) return must_open("the app declines the item's action while its menu is closed");
          break;
      }
    }
  }
  return menu_by_menu(**c, pid, window_id, labels);
}

}  // namespace

std::string menu_must_open_text(const std::string& detail) {
  return "the menu item is only reachable by opening a menu (" + detail + ")";
}

bool is_menu_like_role(const std::string& role) {
  return proc::ascii_lower(proc::trim(role)).find("menu") != std::string::npos;
}

bool is_submenu_role(const std::string& role) { return proc::ascii_lower(proc::trim(role)) == "menu"; }

SegmentResolution resolve_menu_segment(const std::vector<SnapshotNode>& nodes,
                                       std::optional<std::uint64_t> target_entry,
                                       const std::vector<std::string>& labels, std::size_t n) {
  const std::vector<std::string> prefix(labels.begin(), labels.begin() + static_cast<std::ptrdiff_t>(n));
  const auto parents = parents_of(nodes);
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto& e = nodes[i];
    if (!is_menu_like_role(e.role) || e.enabled == walk::Tri::no) continue;
    if (proc::trim(e.name) != prefix.back()) continue;
    if (menu_chain(nodes, parents, i) == prefix) candidates.push_back(i);
  }
  auto keep_if = [&](auto&& pred) {
    if (candidates.size() < 2) return;
    std::vector<std::size_t> kept;
    for (auto i : candidates) {
      if (pred(nodes[i])) kept.push_back(i);
    }
    if (!kept.empty()) candidates = std::move(kept);
  };
  if (target_entry) keep_if([&](const SnapshotNode& e) { return e.toplevel_index == *target_entry; });
  keep_if([](const SnapshotNode& e) { return e.shown && !e.offscreen; });
  if (candidates.size() >= 2) {
    std::vector<std::size_t> unique;
    std::set<std::pair<std::string, std::string>> seen;
    for (auto i : candidates) {
      if (seen.insert({nodes[i].bus_name, nodes[i].path}).second) unique.push_back(i);
    }
    candidates = std::move(unique);
  }
  if (candidates.size() >= 2) {
    const auto& first = nodes[candidates.front()];
    bool same = true;
    // The same item reached twice in one window counts once; the same item
    // in two top-level windows is ambiguous, never the first by chance.
    for (auto i : candidates) {
      same = same && nodes[i].role == first.role && nodes[i].name == first.name &&
             nodes[i].toplevel_index == first.toplevel_index;
    }
    if (same) candidates.resize(1);
  }
  if (candidates.empty()) return SegmentNotFound{};
  if (candidates.size() == 1) return candidates.front();
  return Error(segment_error(n - 1, "is ambiguous"));
}

MenuOutcome invoke_menu(std::uint32_t pid, std::uint64_t window_id, const std::vector<std::string>& labels,
                        bool background, Clock::duration limit) {
  if (labels.empty()) return plain("menu path is empty");
  auto r = atspi_block_on(
      [&] { return with_operation_deadline(limit, [&] { return invoke_menu_body(pid, window_id, labels, background); }); });
  if (!r) return plain("invoke_menu timed out for pid " + std::to_string(pid));
  return std::move(*r);
}

}  // namespace kiv::platform::element
