// Invoking one item of an application's own menus by its path of labels,
// through the items' accessibility actions: no pointer, no keys. In the
// background form no menu is opened, and an item that can only be reached
// by opening its menu is a menu_must_open error (the caller asks for the
// foreground). With several matching elements the path is refused as
// ambiguous rather than taking the first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "atspi/native/deadline.hpp"
#include "kiv/platform/error.hpp"
#include "walk/snapshot_node.hpp"

namespace kiv::platform::element {

inline constexpr auto kMenuLimit = std::chrono::seconds(25);

// The error kinds callers test: menu_must_open is an Error whose message is
// the display text; its detail is kept apart.
struct MenuError {
  Error error;
  std::optional<std::string> must_open_detail;  // set for menu_must_open
};

// acknowledged: the application accepted the final action in time.
using MenuOutcome = std::variant<bool, MenuError>;

// `labels` are already trimmed and non-empty.
MenuOutcome invoke_menu(std::uint32_t pid, std::uint64_t window_id, const std::vector<std::string>& labels,
                        bool background, atspi::Clock::duration limit = kMenuLimit);

bool is_menu_like_role(const std::string& role);
bool is_submenu_role(const std::string& role);

// Found (the node's index), not found, or "menu path segment {} is ambiguous".
struct SegmentNotFound {};
using SegmentResolution = std::variant<std::size_t, SegmentNotFound, Error>;
SegmentResolution resolve_menu_segment(const std::vector<walk::SnapshotNode>& nodes,
                                       std::optional<std::uint64_t> target_entry,
                                       const std::vector<std::string>& labels, std::size_t n);

// "the menu item is only reachable by opening a menu ({})".
std::string menu_must_open_text(const std::string& detail);

}  // namespace kiv::platform::element
