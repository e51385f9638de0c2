// Which window of a process get_window_state reads, whether a window is the
// process's, and the dialogs and popups that belong to it.
#include <algorithm>
#include <cstdlib>
#include <set>

#include <nlohmann/json.hpp>

#include "compositor/hyprland.hpp"
#include "compositor/niri.hpp"
#include "session/action_deadline.hpp"
#include "session/wayland_session.hpp"
#include "walk/hyprland_layout.hpp"
#include "tools/linux_tools.hpp"
#include "tools/tool_frame.hpp"
#include "tools/window_state.hpp"
#include "x11/connection.hpp"

namespace kiv::platform::tools {
namespace {

bool is_one_of(const std::vector<SessionWindow>& windows, std::uint64_t id) {
  return std::any_of(windows.begin(), windows.end(), [&](const SessionWindow& w) { return w.window_id == id; });
}

std::vector<SessionWindow> windows_of(std::uint64_t pid) {
  auto listed = list_session_windows(static_cast<std::uint32_t>(pid));
  std::erase_if(listed, [&](const SessionWindow& w) { return !w.pid || *w.pid != pid; });
  return listed;
}

// The window the keyboard focus is in, when it is one of `windows`.
std::optional<std::uint64_t> focused_window_among(const std::vector<SessionWindow>& windows) {
  auto conn = x11::XConnection::open();
  if (!conn) return std::nullopt;
  auto focus = x11::input_focus_window(*conn);
  if (!focus || *focus < 2) return std::nullopt;
  for (xcb_window_t w : x11::window_ancestors(*conn, *focus, 32))
    if (is_one_of(windows, w)) return w;
  return std::nullopt;
}

// niri: among the process's shown windows (each the active window of an
// active workspace), the one niri focused last; the later one on ties.
std::optional<std::uint64_t> niri_recent_window(std::uint64_t pid) {
  const auto deadline = session::action_deadline_after(std::chrono::seconds(1));
  auto windows = compositor::niri_request("\"Windows\"", "Windows", deadline);
  if (!windows) return std::nullopt;
  auto workspaces = compositor::niri_request("\"Workspaces\"", "Workspaces", deadline);
  if (!workspaces || !workspaces->is_array()) return std::nullopt;
  auto list = compositor::parse_niri_snapshot(windows->dump(), std::nullopt, std::nullopt);
  if (!list) return std::nullopt;
  std::set<std::uint64_t> shown;
  for (const auto& ws : *workspaces) {
    if (!ws.is_object() || !ws.value("is_active", false)) continue;
    if (auto a = ws.find("active_window_id"); a != ws.end() && a->is_number_unsigned())
      shown.insert(a->get<std::uint64_t>());
  }
  // A window's rank is the number of listed windows focused before it; a
  // window niri gives no time for counts as focused before all others.
  auto earlier = [](const compositor::NiriWindow& a, const compositor::NiriWindow& b) {
    if (!b.focus_timestamp) return false;
    return !a.focus_timestamp || *a.focus_timestamp < *b.focus_timestamp;
  };
  const compositor::NiriWindow* best = nullptr;
  std::size_t best_rank = 0;
  for (const auto& w : *list) {
    if (!w.pid || static_cast<std::uint64_t>(*w.pid) != pid || !shown.count(w.id)) continue;
    std::size_t rank = 0;
    for (const auto& other : *list)
      if (earlier(other, w)) ++rank;
    if (!best || rank >= best_rank) {
      best = &w;
      best_rank = rank;
    }
  }
  if (!best) return std::nullopt;
  return best->id;
}

// Hyprland: the process's mapped client focused most recently (the smallest
// focus history number); clients never focused do not count.
std::optional<std::uint64_t> hyprland_recent_window(std::uint64_t pid) {
  auto clients = compositor::hyprland_clients();
  if (!clients) return std::nullopt;
  const compositor::HyprlandClient* best = nullptr;
  for (const auto& c : *clients) {
    if (c.pid <= 0 || static_cast<std::uint64_t>(c.pid) != pid || !c.mapped) continue;
    if (!c.focus_history_id || *c.focus_history_id < 0) continue;
    if (!best || *c.focus_history_id < *best->focus_history_id) best = &c;
  }
  if (!best) return std::nullopt;
  return best->address;
}

Json bounds_json(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) {
  Json b = Json::object();
  b["x"] = x;
  b["y"] = y;
  b["width"] = w;
  b["height"] = h;
  return b;
}

}  // namespace

std::optional<std::uint64_t> x11_transient_for(std::uint64_t window) {
  if (window > 0xffffffffu) return std::nullopt;
  auto conn = x11::XConnection::open();
  if (!conn) return std::nullopt;
  auto prop = conn->property(static_cast<xcb_window_t>(window), XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 0, 1);
  if (!prop || prop->format != 32 || prop->bytes.size() < 4) return std::nullopt;
  auto items = prop->items32();
  if (items.empty() || items[0] == 0 || items[0] == conn->root()) return std::nullopt;
  return items[0];
}

std::optional<std::uint64_t> preferred_window_for_pid(std::uint64_t pid) {
  if (pid > 0xffffffffu) return std::nullopt;
  // The compositors that keep a focus history answer from it: the window
  // the person used last is the one the agent means.
  if (compositor::wayland_native_input_active()) return niri_recent_window(pid);
  const auto session = session::cached_wayland_session();
  if (session.native() && session.compositor == session::Compositor::hyprland) return hyprland_recent_window(pid);
  const auto windows = windows_of(pid);
  if (session.native()) {
    const SessionWindow* best = nullptr;
    for (const auto& w : windows) {
      if (!w.is_on_screen) continue;
      if (!best || (w.z_index && (!best->z_index || *w.z_index > *best->z_index))) best = &w;
    }
    if (!best) return std::nullopt;
    return best->window_id;
  }
  const auto focused = focused_window_among(windows);
  const auto active = x11::x11_active_window();
  if (focused) return focused;
  std::vector<const SessionWindow*> on_screen;
  for (const auto& w : windows)
    if (w.is_on_screen) on_screen.push_back(&w);
  const SessionWindow* dialog = nullptr;
  for (const auto* w : on_screen) {
    if (w->width <= 0 || w->height <= 0 || !x11_transient_for(w->window_id)) continue;
    if (!dialog || w->z_index.value_or(0) >= dialog->z_index.value_or(0)) dialog = w;
  }
  if (dialog) return dialog->window_id;
  if (active && is_one_of(windows, *active)) return *active;
  const SessionWindow* largest = nullptr;
  std::int64_t largest_area = -1;
  for (const auto* w : on_screen) {
    const std::int64_t area = static_cast<std::int64_t>(std::max(w->width, 0)) * std::max(w->height, 0);
    if (area > largest_area || (area == largest_area && w->z_index.value_or(0) >= largest->z_index.value_or(0))) {
      largest = w;
      largest_area = area;
    }
  }
  if (!largest) return std::nullopt;
  return largest->window_id;
}

std::vector<WindowCandidate> window_candidates_for_pid(std::uint64_t pid) {
  std::vector<WindowCandidate> out;
  if (pid > 0xffffffffu) return out;
  const bool native = session::cached_wayland_session().native();
  for (const auto& w : windows_of(pid)) {
    WindowCandidate c;
    if (!native) c.transient_for = x11_transient_for(w.window_id);
    c.title = w.title;
    if (!w.app_name.empty()) c.app_name = w.app_name;
    c.window_id = w.window_id;
    c.is_on_screen = w.is_on_screen;
    out.push_back(std::move(c));
  }
  return out;
}

std::optional<std::uint64_t> window_of_pid_at_point(std::uint64_t pid, double x, double y) {
  if (pid > 0xffffffffu) return std::nullopt;
  // On Hyprland and niri a window's position means something only while the
  // compositor's desktop layout can be read.
  const auto session = session::cached_wayland_session();
  if (session.native() && session.compositor == session::Compositor::hyprland) {
    if (!walk::hyprland_desktop_size()) return std::nullopt;
  } else if (session.native() && compositor::wayland_native_input_active()) {
    const auto deadline = session::action_deadline_after(std::chrono::seconds(1));
    auto outputs = compositor::niri_request("\"Outputs\"", "Outputs", deadline);
    if (!outputs || !(outputs->is_object() || outputs->is_array()) || outputs->empty()) return std::nullopt;
  }
  const SessionWindow* best = nullptr;
  const auto windows = windows_of(pid);
  for (const auto& w : windows) {
    if (w.width <= 0 || w.height <= 0 || !w.is_on_screen) continue;
    if (x < w.x || x >= static_cast<double>(w.x) + w.width || y < w.y || y >= static_cast<double>(w.y) + w.height)
      continue;
    if (!best || (w.z_index && (!best->z_index || *w.z_index >= *best->z_index))) best = &w;
  }
  if (!best) return std::nullopt;
  return best->window_id;
}

WindowChoice choose_window_for_pid(std::uint32_t pid) {
  WindowChoice choice;
  if (!session::cached_wayland_session().native()) {
    // An open menu of the process is what the agent just opened: it wins.
    auto popups = x11::list_popup_windows();
    for (auto it = popups.rbegin(); it != popups.rend(); ++it) {
      if (it->pid && *it->pid == pid) {
        choice.kind = WindowChoice::Kind::found;
        choice.window_id = it->window;
        return choice;
      }
    }
  }
  if (auto preferred = preferred_window_for_pid(pid)) {
    choice.kind = WindowChoice::Kind::found;
    choice.window_id = *preferred;
    return choice;
  }
  std::set<std::uint64_t> seen;
  for (auto& c : window_candidates_for_pid(pid))
    if (seen.insert(c.window_id).second) choice.candidates.push_back(std::move(c));
  if (choice.candidates.empty()) return choice;
  if (choice.candidates.size() == 1) {
    choice.kind = WindowChoice::Kind::found;
    choice.window_id = choice.candidates.front().window_id;
    choice.candidates.clear();
    return choice;
  }
  choice.kind = WindowChoice::Kind::ambiguous;
  return choice;
}

std::optional<x11::PopupWindow> read_x11_window_facts(std::uint64_t window) {
  if (!x11::fits_x11(window)) return std::nullopt;
  auto conn = x11::XConnection::open();
  if (!conn) return std::nullopt;
  x11::WindowOwnerContext owners(*conn);
  return x11::window_summary(owners, static_cast<xcb_window_t>(window));
}

std::optional<SessionWindow> resolve_window_record(std::optional<SessionWindow> listed,
                                                   const std::optional<x11::PopupWindow>& facts) {
  if (listed) return listed;
  if (!facts) return std::nullopt;
  SessionWindow w;
  w.title = facts->title;
  w.pid = facts->pid;
  w.window_id = facts->window;
  w.x = facts->x;
  w.y = facts->y;
  w.width = facts->width;
  w.height = facts->height;
  w.is_on_screen = true;
  return w;
}

std::vector<SessionWindow> foreign_transient_windows(std::uint32_t pid) {
  auto all = x11::x11_list_windows(std::nullopt);
  std::set<std::uint64_t> own;
  for (const auto& w : all)
    if (w.pid && *w.pid == pid) own.insert(w.window_id);
  std::vector<SessionWindow> out;
  if (own.empty()) return out;
  for (const auto& w : all) {
    if (w.pid && *w.pid == pid) continue;
    std::uint64_t at = w.window_id;
    for (int step = 0; step < 8; ++step) {
      auto next = x11_transient_for(at);
      if (!next) break;
      if (own.count(*next)) {
        out.push_back(w);
        break;
      }
      if (*next == at) break;
      at = *next;
    }
  }
  return out;
}

Expected<std::optional<std::string>, std::string> expand_home_path(const std::optional<std::string>& path) {
  if (!path || path->rfind("~/", 0) != 0) return path;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0')
    return unexpected(std::string("screenshot_out_file starts with ~/ but HOME is not set; pass an absolute path."));
  return std::optional<std::string>(std::string(home) + "/" + path->substr(2));
}

std::string fallback_degraded_reason(const std::optional<std::string>& note) {
  if (note) return *note;
  return "x11_property_fallback_partial: AT-SPI was unavailable and Kiv Driver only recovered window metadata. "
         "Treat it as discovery evidence; it cannot prove checked state.";
}

// ---- dialogs and popups ---------------------------------------------------------

bool rects_overlap(const TargetBounds& t, std::int32_t x, std::int32_t y, std::int64_t w, std::int64_t h) {
  const std::int64_t tx = t.x, ty = t.y, tw = t.width, th = t.height;
  return x < tx + tw && x + w > tx && y < ty + th && y + h > ty;
}

bool x11_window_is_modal(std::uint64_t window) {
  if (window > 0xffffffffu) return false;
  auto conn = x11::XConnection::open();
  if (!conn) return false;
  auto state = conn->atom("_NET_WM_STATE");
  auto modal = conn->atom("_NET_WM_STATE_MODAL");
  if (!state || !modal) return false;
  auto prop = conn->property(static_cast<xcb_window_t>(window), *state, XCB_ATOM_ATOM, 0, 64);
  if (!prop || prop->format != 32) return false;
  for (auto a : prop->items32())
    if (a == *modal) return true;
  return false;
}

RelatedWindows scan_related_windows(std::uint32_t pid, std::uint64_t window) {
  RelatedWindows out;
  out.dialogs.get() = Json::array();
  out.popups.get() = Json::array();
  if (auto info = x11::x11_window_info(window))
    out.target_bounds = TargetBounds{info->x, info->y, static_cast<std::uint32_t>(std::max(info->width, 0)),
                                     static_cast<std::uint32_t>(std::max(info->height, 0))};
  auto overlaps = [&](std::int32_t x, std::int32_t y, std::int64_t w, std::int64_t h) {
    if (out.target_bounds && rects_overlap(*out.target_bounds, x, y, w, h)) out.overlaps_target = true;
  };
  auto add_dialogs = [&](const std::vector<SessionWindow>& windows, bool foreign) {
    for (const auto& w : windows) {
      if (w.window_id == window || !w.is_on_screen || w.width <= 0 || w.height <= 0) continue;
      auto parent = x11_transient_for(w.window_id);
      if (!parent) continue;
      overlaps(w.x, w.y, w.width, w.height);
      Json d = Json::object();
      d["window_id"] = w.window_id;
      d["title"] = w.title;
      d["transient_for"] = *parent;
      d["modal"] = x11_window_is_modal(w.window_id);
      d["bounds"] = bounds_json(w.x, w.y, w.width, w.height);
      if (foreign) d["owning_pid"] = w.pid ? Json(*w.pid) : Json(nullptr);
      out.dialogs.get().push_back(std::move(d));
    }
  };
  add_dialogs(x11::x11_list_windows(pid), false);
  add_dialogs(foreign_transient_windows(pid), true);
  for (const auto& p : x11::list_popup_windows()) {
    if (p.window == window) continue;
    if (p.pid) {
      if (*p.pid != pid) continue;
    } else if (p.title.find("guard window") != std::string::npos || p.title.rfind("Kiv.", 0) == 0) {
      continue;  // the driver's own overlay windows
    }
    overlaps(p.x, p.y, p.width, p.height);
    Json e = Json::object();
    e["window_id"] = p.window;
    e["bounds"] = bounds_json(p.x, p.y, p.width, p.height);
    e["title"] = p.title;
    e["pid"] = p.pid ? Json(*p.pid) : Json(nullptr);
    out.popups.get().push_back(std::move(e));
  }
  return out;
}

}  // namespace kiv::platform::tools
