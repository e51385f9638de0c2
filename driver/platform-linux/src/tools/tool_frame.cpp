#include "tools/tool_frame.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "atspi/native/session_facts.hpp"
#include "atspi/native/window_list.hpp"
#include "capture/ext_toplevel_ids.hpp"
#include "compositor/hyprland.hpp"
#include "compositor/niri.hpp"
#include "compositor/shell_helper.hpp"
#include "compositor/sway_ipc.hpp"
#include "proc/text.hpp"
#include "session/action_deadline.hpp"
#include "session/wayland_identity.hpp"
#include "session/wayland_session.hpp"
#include "tools/type_text_compositor.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::tools {

ToolDescriptor make_descriptor(std::string_view name, std::string_view description, Json schema, Hints hints) {
  ToolDescriptor d;
  d.name = std::string(name);
  d.description = std::string(description);
  d.input_schema = AnyJson(schema);
  d.read_only = hints.read_only;
  d.destructive = hints.destructive;
  d.idempotent = hints.idempotent;
  d.open_world = hints.open_world;
  return d;
}

std::optional<std::uint64_t> non_negative_integer(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::uint64_t> u64_arg(const Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  return non_negative_integer(*it);
}

std::optional<std::uint32_t> pid_arg(const Json& args, std::string_view key) {
  auto v = u64_arg(args, key);
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v & 0xffffffffu);
}

std::optional<std::string> optional_string_arg(const Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool read_proc_status(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("State:", 0) != 0) continue;
    std::string state = proc::trim(line.substr(6));
    return !(state.rfind('X', 0) == 0 || state.rfind('Z', 0) == 0);
  }
  return true;
}

namespace {

std::vector<SessionWindow> sway_session_windows(std::optional<std::uint32_t> pid) {
  std::vector<SessionWindow> out;
  auto windows = compositor::sway_windows(session::action_deadline_after(std::chrono::seconds(2)));
  if (!windows) return out;
  for (const auto& w : *windows) {
    if (w.pid <= 0) continue;
    if (pid && static_cast<std::uint32_t>(w.pid) != *pid) continue;
    SessionWindow rec;
    rec.app_name = w.app_id;
    rec.title = w.name;
    rec.pid = static_cast<std::uint32_t>(w.pid);
    rec.window_id = static_cast<std::uint64_t>(w.id);
    rec.x = w.x;
    rec.y = w.y;
    rec.width = w.width;
    rec.height = w.height;
    rec.is_on_screen = w.visible;
    out.push_back(std::move(rec));
  }
  return out;
}

// Hyprland's clients: the address is the window id; no stacking order.
std::vector<SessionWindow> hyprland_session_windows(std::optional<std::uint32_t> pid) {
  std::vector<SessionWindow> out;
  auto clients = compositor::hyprland_clients();
  if (!clients) return out;
  for (const auto& c : *clients) {
    if (pid && (c.pid <= 0 || static_cast<std::uint32_t>(c.pid) != *pid)) continue;
    SessionWindow rec;
    rec.app_name = c.window_class;
    rec.title = c.title;
    if (c.pid > 0) rec.pid = static_cast<std::uint32_t>(c.pid);
    rec.window_id = c.address;
    rec.x = c.x;
    rec.y = c.y;
    rec.width = c.width;
    rec.height = c.height;
    rec.is_on_screen = c.width > 0 && c.height > 0;
    out.push_back(std::move(rec));
  }
  return out;
}

// niri's windows placed by one layout snapshot; a window is on screen when
// niri shows it on an output now.
std::vector<SessionWindow> niri_session_windows(std::optional<std::uint32_t> pid) {
  std::vector<SessionWindow> out;
  const auto deadline = session::action_deadline_after(std::chrono::seconds(1));
  auto windows = compositor::niri_request("\"Windows\"", "Windows", deadline);
  if (!windows) return out;
  auto workspaces = compositor::niri_request("\"Workspaces\"", "Workspaces", deadline);
  auto outputs = compositor::niri_request("\"Outputs\"", "Outputs", deadline);
  auto listed = compositor::parse_niri_snapshot(
      windows->dump(), workspaces ? std::optional<std::string>(workspaces->dump()) : std::nullopt,
      outputs ? std::optional<std::string>(outputs->dump()) : std::nullopt);
  if (!listed) return out;
  for (const auto& w : *listed) {
    const std::optional<std::uint32_t> owner =
        w.pid && *w.pid > 0 ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*w.pid)) : std::nullopt;
    if (pid && owner != pid) continue;
    SessionWindow rec;
    rec.app_name = w.app_id;
    rec.title = w.title;
    rec.pid = owner;
    rec.window_id = w.id;
    if (w.position) {
      rec.x = w.position->first;
      rec.y = w.position->second;
    }
    if (w.window_size) {
      rec.width = w.window_size->first;
      rec.height = w.window_size->second;
    }
    rec.is_on_screen = w.position.has_value();
    out.push_back(std::move(rec));
  }
  return out;
}

// The GNOME Shell helper's window list, when an attested helper answers.
std::optional<std::vector<SessionWindow>> shell_helper_session_windows(std::optional<std::uint32_t> pid) {
  auto json = compositor::call_shell_helper_versioned("GetRects",
                                                      session::action_deadline_after(std::chrono::milliseconds(800)));
  if (!json) return std::nullopt;
  auto rects = compositor::parse_window_rects(*json, pid);
  if (!rects) return std::nullopt;
  std::vector<SessionWindow> out;
  for (const auto& r : *rects) {
    SessionWindow rec;
    rec.title = r.title;
    rec.pid = r.pid;
    rec.window_id = r.id;
    rec.x = r.x;
    rec.y = r.y;
    rec.width = static_cast<std::int32_t>(std::min<std::uint32_t>(r.width, INT32_MAX));
    rec.height = static_cast<std::int32_t>(std::min<std::uint32_t>(r.height, INT32_MAX));
    rec.is_on_screen = r.width > 0 && r.height > 0;
    out.push_back(std::move(rec));
  }
  return out;
}

// The compositor's ext toplevels, when it can also capture them by their
// identifier: each under the id the registry gave it, so that a capture can
// find it again. The list tells neither process nor place: those come from
// the accessibility bus's window of the same title or application.
std::optional<std::vector<SessionWindow>> ext_session_windows(std::optional<std::uint32_t> pid) {
  // The driver's own compositor names its windows itself.
  if (compositor_text_route_applies()) return std::nullopt;
  auto listed = capture::list_ext_toplevels(true, session::action_deadline_after(std::chrono::seconds(1)));
  if (!listed || !listed->has_value() || (*listed)->empty()) return std::nullopt;
  auto out = capture::join_ext_toplevels_with_accessibility(**listed, atspi::atspi_list_windows(std::nullopt), true);
  if (pid) {
    std::erase_if(out, [&](const SessionWindow& w) { return w.pid != pid; });
    if (out.empty()) return std::nullopt;
  }
  return out;
}

}  // namespace

namespace {

std::vector<SessionWindow> listed_session_windows(std::optional<std::uint32_t> pid) {
  auto session = session::cached_wayland_session();
  if (session.native()) {
    // Hyprland and niri each name their windows only in their own list.
    if (session.hyprland()) return hyprland_session_windows(pid);
    if (compositor::wayland_native_input_active()) return niri_session_windows(pid);
    if (auto listed = shell_helper_session_windows(pid)) return *listed;
    if (std::getenv("SWAYSOCK") != nullptr) {
      auto listed = sway_session_windows(pid);
      if (!listed.empty()) return listed;
    }
    if (auto listed = ext_session_windows(pid)) return *listed;
  }
  return x11::x11_list_windows(pid);
}

}  // namespace

std::vector<SessionWindow> list_session_windows(std::optional<std::uint32_t> pid) {
  // Every listing remembers which process instance owned each window, so a
  // later action can prove the (pid, window) pair it names was seen, and on
  // Wayland the title and application id it was listed with, by which the
  // driver's compositor can address a window whose process is unknown.
  auto windows = atspi::record_observed_windows(listed_session_windows(pid));
  session::register_listed_wayland_identities(windows);
  return windows;
}

Json window_list_entry_json(const SessionWindow& w) {
  Json j = Json::object();
  j["window_id"] = w.window_id;
  j["pid"] = w.pid ? Json(*w.pid) : Json(nullptr);
  j["app_name"] = w.app_name;
  j["title"] = w.title;
  Json bounds = Json::object();
  bounds["x"] = w.x;
  bounds["y"] = w.y;
  bounds["width"] = w.width;
  bounds["height"] = w.height;
  j["bounds"] = std::move(bounds);
  j["is_on_screen"] = w.is_on_screen;
  j["z_index"] = w.z_index ? Json(*w.z_index) : Json(nullptr);
  j["x"] = w.x;
  j["y"] = w.y;
  j["width"] = w.width;
  j["height"] = w.height;
  return j;
}

bool app_name_matches(std::string_view filter, std::string_view app_name) {
  std::string f = proc::ascii_lower(proc::trim(filter));
  if (f.empty()) return true;
  return proc::ascii_lower(app_name).find(f) != std::string::npos;
}

}  // namespace kiv::platform::tools
