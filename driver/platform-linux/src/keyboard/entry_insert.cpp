#include "keyboard/entry_insert.hpp"

#include <algorithm>
#include <variant>

#include "atspi/native/bounded.hpp"
#include "atspi/native/connection.hpp"
#include "atspi/native/debug.hpp"
#include "atspi/native/deadline.hpp"
#include "keyboard/text_insert.hpp"
#include "walk/tree_walker.hpp"
#include "x11/connection.hpp"

namespace kiv::platform::keyboard {
namespace {

using Clock = std::chrono::steady_clock;
using atspi::atspi_debug;

// What a walk of the target window offers for a write.
struct WindowWalk {
  bool nothing = false;   // no application or no frame of the window
  bool complete = false;  // the walk saw the whole window
  std::vector<walk::SnapshotNode> nodes;
};

bool lowered_contains(std::string role, std::string_view what) {
  for (char& ch : role)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return role.find(what) != std::string::npos;
}

// The element the text goes to: the focused editable one; with guessing,
// the first editable one in web content, else the only editable one.
const walk::SnapshotNode* walked_target(const std::vector<walk::SnapshotNode>& nodes, bool guessing) {
  for (const auto& n : nodes)
    if (n.editable_text && n.focused && n.resolved_ref) return &n;
  if (!guessing) return nullptr;
  for (const auto& n : nodes)
    if (n.editable_text && n.in_web_content && n.resolved_ref) return &n;
  const walk::SnapshotNode* only = nullptr;
  for (const auto& n : nodes) {
    if (!n.editable_text) continue;
    if (only != nullptr) return nullptr;
    only = &n;
  }
  return only != nullptr && only->resolved_ref ? only : nullptr;
}

std::optional<std::pair<std::int32_t, std::int32_t>> window_origin(std::uint64_t window) {
  if (!x11::fits_x11(window)) return std::nullopt;
  auto conn = x11::XConnection::open_within_action();
  if (!conn) return std::nullopt;
  const auto w = static_cast<xcb_window_t>(window);
  auto geo = conn->reply(xcb_get_geometry(conn->get(), w), xcb_get_geometry_reply, "GetGeometry");
  if (!geo) return std::nullopt;
  auto tr = conn->reply(xcb_translate_coordinates(conn->get(), w, (*geo)->root, 0, 0), xcb_translate_coordinates_reply,
                        "TranslateCoordinates");
  if (!tr) return std::nullopt;
  return std::make_pair<std::int32_t, std::int32_t>((*tr)->dst_x, (*tr)->dst_y);
}

}  // namespace

std::size_t count_entry_text_roles(const std::vector<std::string>& roles) {
  return static_cast<std::size_t>(std::count_if(roles.begin(), roles.end(), [](const std::string& r) {
    return r.find("entry") != std::string::npos || r.find("text") != std::string::npos;
  }));
}

bool is_entry_or_text_role(const std::string& role) {
  return lowered_contains(role, "entry") || lowered_contains(role, "text");
}

std::pair<std::int32_t, std::int32_t> extents_centre(std::int32_t x, std::int32_t y, std::int32_t width,
                                                     std::int32_t height) {
  return {x + std::max(width, 0) / 2, y + std::max(height, 0) / 2};
}

Result<TextInsertion> insert_text_fallback(std::uint32_t pid, std::uint64_t window, const std::string& text,
                                           std::chrono::milliseconds budget) {
  const auto deadline = Clock::now() + budget;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::max(deadline - Clock::now(), Clock::duration{}));
  };
  auto timed_out = [&] {
    atspi_debug([&] { return "insert_text timed out for pid " + std::to_string(pid) + "; falling back to synthetic typing"; });
    return TextInsertion{};
  };

  // One walk of the window, leaving half a second for what comes after it:
  // its focused field first (only a field the walk proves to lie in the
  // target window is written), then the guesses.
  auto walk_limit = std::max<Clock::duration>(left() - std::chrono::milliseconds(500), std::chrono::milliseconds(100));
  auto walked = atspi::atspi_block_on([&] {
    return atspi::with_operation_deadline(walk_limit, [&]() -> Result<WindowWalk> {
      auto c = atspi::atspi_connection();
      if (!c) return fail(c.error());
      auto outcome = walk::walk_accessible_tree(**c, {}, window, pid);
      if (auto* e = std::get_if<Error>(&outcome)) return fail(*e);
      WindowWalk w;
      if (std::holds_alternative<walk::NoApplication>(outcome)) {
        w.nothing = true;
        return w;
      }
      auto& result = std::get<walk::WalkResult>(outcome);
      // Without the window's own frame, nothing is proven to lie in it.
      if (!result.frame_index) {
        w.nothing = true;
        return w;
      }
      w.complete = !result.truncation;
      for (auto& n : result.nodes)
        if (n.toplevel_index == *result.frame_index) w.nodes.push_back(std::move(n));
      return w;
    });
  });
  if (!walked) return timed_out();
  if (!*walked) return fail(walked->error());
  const WindowWalk& walk = **walked;
  if (walk.nothing) return TextInsertion{};
  if (left().count() == 0) return timed_out();

  atspi_debug([&] {
    std::vector<std::string> roles;
    std::size_t editable = 0;
    for (const auto& n : walk.nodes) {
      roles.push_back(n.role);
      if (n.editable_text) ++editable;
    }
    return "insert_text: " + std::to_string(walk.nodes.size()) + " node(s), " + std::to_string(editable) +
           " editable, " + std::to_string(count_entry_text_roles(roles)) + " entry/text-role";
  });
  if (const auto* target = walked_target(walk.nodes, walk.complete)) {
    auto written = insert_element_text(target->resolved_ref->first, text);
    if (written) return TextInsertion{true, std::nullopt};
    if (written.error().kind() == ErrorKind::input_may_have_landed) return fail(written.error());
    atspi_debug([&] { return "walked editable write failed: " + written.error().message(); });
  }
  if (!walk.complete) {
    atspi_debug([] { return std::string("insert_text: walk incomplete; skipping the entry-guess fallback"); });
    return TextInsertion{};
  }
  atspi_debug([] {
    return std::string("AT-SPI EditableText unavailable; checking for entry/text with Component for X11 fallback");
  });
  const walk::SnapshotNode* entry = nullptr;
  for (const auto& n : walk.nodes) {
    if (n.has_component && is_entry_or_text_role(n.role) && n.enabled != walk::Tri::no && n.shown && !n.offscreen) {
      entry = &n;
      break;
    }
  }
  if (entry == nullptr) return TextInsertion{};
  atspi_debug([&] { return "GTK3 fallback: found entry role=" + entry->role + " with Component"; });
  if (left().count() == 0) return timed_out();
  auto extents = atspi::atspi_block_on([&] {
    return atspi::with_operation_deadline(left(), [&]() -> std::optional<atspi::Extents> {
      auto proxies = atspi::bounded_get_proxies(entry->accessible);
      if (!proxies.ok()) return std::nullopt;
      auto component = atspi::bounded_component_proxy(proxies.value());
      if (!component.ok()) return std::nullopt;
      auto e = atspi::bounded_get_extents(component.value(), atspi::CoordType::screen);
      if (!e.ok()) return std::nullopt;
      return e.value();
    });
  });
  if (!extents || !*extents) return TextInsertion{};
  const auto& e = **extents;
  auto [cx, cy] = extents_centre(e.x, e.y, e.width, e.height);
  atspi_debug([&] {
    return "GTK3 fallback: entry bounds (" + std::to_string(e.x) + "," + std::to_string(e.y) + " " +
           std::to_string(e.width) + "x" + std::to_string(e.height) + "), center (" + std::to_string(cx) + "," +
           std::to_string(cy) + ")";
  });
  auto origin = window_origin(window);
  if (!origin) {
    atspi_debug([] { return std::string("GTK3 fallback: screen-to-window coord translation failed"); });
    return TextInsertion{};
  }
  EntryGuess guess{window, cx - origin->first, cy - origin->second, entry->role, std::nullopt};
  if (entry->resolved_ref) guess.element = entry->resolved_ref->first;
  atspi_debug([&] {
    return "GTK3 fallback: window XID " + std::to_string(window) + ", local coords (" + std::to_string(guess.x) + "," +
           std::to_string(guess.y) + ")";
  });
  return TextInsertion{false, std::move(guess)};
}

}  // namespace kiv::platform::keyboard
