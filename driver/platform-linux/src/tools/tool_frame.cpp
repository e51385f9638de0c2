#include "tools/tool_frame.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "compositor/sway_ipc.hpp"
#include "proc/text.hpp"
#include "session/action_deadline.hpp"
#include "session/wayland_session.hpp"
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

}  // namespace

std::vector<SessionWindow> list_session_windows(std::optional<std::uint32_t> pid) {
  auto session = session::cached_wayland_session();
  if (session.native() && std::getenv("SWAYSOCK") != nullptr) {
    auto listed = sway_session_windows(pid);
    if (!listed.empty()) return listed;
  }
  return x11::x11_list_windows(pid);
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
