#include "compositor/niri.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <set>

#include "compositor/peer.hpp"
#include "session/action_deadline.hpp"
#include "session/wayland_session.hpp"

namespace kiv::platform::compositor {

namespace {

std::optional<std::string> socket_path() {
  const char* v = std::getenv("NIRI_SOCKET");
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

Result<Socket> connect_niri(Clock::time_point deadline) {
  auto path = socket_path();
  if (!path) return fail("NIRI_SOCKET not set");
  auto sock = connect_unix(*path, deadline, "niri IPC");
  if (!sock) return fail(sock.error());
  if (!same_user_peer(sock->fd())) return fail("could not verify same-user compositor peer");
  return sock;
}


std::optional<std::pair<double, double>> pair_of(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array() || it->size() != 2) return std::nullopt;
  return std::make_pair((*it)[0].get<double>(), (*it)[1].get<double>());
}

// Rounds halves away from zero, inside the signed 32-bit range.
std::optional<std::int32_t> round_coordinate(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  double r = std::round(v);
  if (r < -2147483648.0 || r > 2147483647.0) return std::nullopt;
  return static_cast<std::int32_t>(r);
}

std::atomic<int> g_connected{0};  // 0 unknown, 1 succeeded once, 2 failed for good

}  // namespace

Result<nlohmann::json> niri_request(const std::string& request, const std::string& key, Clock::time_point deadline) {
  auto sock = connect_niri(deadline);
  if (!sock) return fail(sock.error());
  if (!write_all(sock->fd(), request + "\n", deadline)) return fail("niri IPC write failed");
  auto line = read_line(sock->fd(), deadline);
  if (!line) return fail(Clock::now() >= deadline ? "niri IPC timed out" : "niri IPC reply unavailable");
  try {
    auto reply = nlohmann::json::parse(*line);
    if (auto err = reply.find("Err"); err != reply.end()) return fail("niri refused the request: " + err->dump());
    if (key.empty()) return reply.at("Ok");
    return reply.at("Ok").at(key);
  } catch (const std::exception& e) {
    return fail(std::string("invalid niri IPC reply: ") + e.what());
  }
}

Result<std::vector<NiriWindow>> parse_niri_snapshot(const std::string& windows_reply,
                                                    const std::optional<std::string>& workspaces_reply,
                                                    const std::optional<std::string>& outputs_reply) {
  try {
    auto windows = nlohmann::json::parse(windows_reply);
    nlohmann::json workspaces = workspaces_reply ? nlohmann::json::parse(*workspaces_reply) : nlohmann::json::array();
    nlohmann::json outputs = outputs_reply ? nlohmann::json::parse(*outputs_reply) : nlohmann::json::object();
    std::vector<NiriWindow> out;
    std::set<std::uint64_t> seen;
    for (const auto& w : windows) {
      NiriWindow n;
      n.id = w.at("id").get<std::uint64_t>();
      if (!seen.insert(n.id).second) return fail("duplicate niri window id " + std::to_string(n.id));
      if (auto t = w.find("title"); t != w.end() && t->is_string()) n.title = t->get<std::string>();
      if (auto a = w.find("app_id"); a != w.end() && a->is_string()) n.app_id = a->get<std::string>();
      if (auto p = w.find("pid"); p != w.end() && p->is_number_integer() && p->get<std::int64_t>() > 0) {
        n.pid = p->get<std::int32_t>();
      }
      if (auto ws = w.find("workspace_id"); ws != w.end() && ws->is_number_unsigned()) {
        n.workspace_id = ws->get<std::uint64_t>();
      }
      if (auto t = w.find("focus_timestamp"); t != w.end() && t->is_object() && t->contains("secs")) {
        n.focus_timestamp = std::make_pair(t->at("secs").get<std::int64_t>(), t->value("nanos", std::uint32_t{0}));
      }
      auto layout = w.find("layout");
      if (layout == w.end() || !layout->is_object()) {
        out.push_back(std::move(n));
        continue;
      }
      if (auto size = pair_of(*layout, "window_size"); size && size->first >= 0 && size->second >= 0) {
        n.window_size = std::make_pair(static_cast<std::int32_t>(size->first), static_cast<std::int32_t>(size->second));
      }
      // Where the window is: its workspace must be active on an output.
      auto tile = pair_of(*layout, "tile_pos_in_workspace_view");
      auto offset = pair_of(*layout, "window_offset_in_tile").value_or(std::make_pair(0.0, 0.0));
      if (tile && n.workspace_id && n.window_size && n.window_size->first > 0 && n.window_size->second > 0) {
        for (const auto& ws : workspaces) {
          if (ws.value("id", std::uint64_t{0}) != *n.workspace_id) continue;
          auto output_name = ws.find("output");
          if (!ws.value("is_active", false) || output_name == ws.end() || !output_name->is_string()) break;
          auto output = outputs.find(output_name->get<std::string>());
          if (output == outputs.end()) break;
          auto logical = output->find("logical");
          if (logical == output->end() || !logical->is_object()) break;
          auto x = round_coordinate(logical->at("x").get<double>() + tile->first + offset.first);
          auto y = round_coordinate(logical->at("y").get<double>() + tile->second + offset.second);
          if (x && y) n.position = std::make_pair(*x, *y);
          break;
        }
      }
      out.push_back(std::move(n));
    }
    return out;
  } catch (const std::exception& e) {
    return fail(std::string("invalid niri IPC reply: ") + e.what());
  }
}

Result<std::vector<NiriWindow>> niri_windows() {
  auto deadline = session::action_deadline_after(std::chrono::seconds(1));
  auto windows = niri_request("\"Windows\"", "Windows", deadline);
  if (!windows) return fail(windows.error());
  return parse_niri_snapshot(windows->dump(), std::nullopt, std::nullopt);
}

Result<NiriWindow> niri_lookup_window(std::uint64_t id) {
  auto deadline = session::action_deadline_after(std::chrono::seconds(1));
  auto windows = niri_request("\"Windows\"", "Windows", deadline);
  if (!windows) return fail(windows.error());
  auto workspaces = niri_request("\"Workspaces\"", "Workspaces", deadline);
  if (!workspaces) return fail(workspaces.error());
  auto outputs = niri_request("\"Outputs\"", "Outputs", deadline);
  if (!outputs) return fail(outputs.error());
  auto list = parse_niri_snapshot(windows->dump(), workspaces->dump(), outputs->dump());
  if (!list) return fail(list.error());
  for (auto& w : *list) {
    if (w.id == id) return std::move(w);
  }
  return fail("niri window " + std::to_string(id) + " no longer exists");
}

std::string describe_pointer_space(const NiriPointerSpace& s) {
  return "(" + std::to_string(s.x) + ", " + std::to_string(s.y) + ", " + std::to_string(s.width) + ", " +
         std::to_string(s.height) + ")";
}

Result<NiriPointerSpace> niri_pointer_space_of(const nlohmann::json& outputs) {
  std::optional<std::array<std::int64_t, 4>> box;  // x0, y0, x1, y1
  auto add = [&](const nlohmann::json& output) {
    if (!output.is_object()) return;
    auto logical = output.find("logical");
    if (logical == output.end() || !logical->is_object()) return;
    auto num = [&](const char* key) -> std::optional<std::int64_t> {
      auto it = logical->find(key);
      if (it == logical->end() || !it->is_number()) return std::nullopt;
      return static_cast<std::int64_t>(std::llround(it->get<double>()));
    };
    auto x = num("x"), y = num("y"), w = num("width"), h = num("height");
    if (!x || !y || !w || !h || *w <= 0 || *h <= 0) return;
    if (!box) box = std::array<std::int64_t, 4>{*x, *y, *x + *w, *y + *h};
    else box = std::array<std::int64_t, 4>{std::min((*box)[0], *x), std::min((*box)[1], *y),
                                           std::max((*box)[2], *x + *w), std::max((*box)[3], *y + *h)};
  };
  if (outputs.is_object())
    for (const auto& [name, output] : outputs.items()) add(output);
  else if (outputs.is_array())
    for (const auto& output : outputs) add(output);
  if (!box) return fail("niri has no enabled output");
  const std::int64_t limit = 0x7fffffff;
  const std::int64_t w = (*box)[2] - (*box)[0], h = (*box)[3] - (*box)[1];
  if (std::abs((*box)[0]) > limit || std::abs((*box)[1]) > limit || w > limit || h > limit)
    return fail("invalid niri output geometry");
  return NiriPointerSpace{static_cast<std::int32_t>((*box)[0]), static_cast<std::int32_t>((*box)[1]),
                          static_cast<std::int32_t>(std::max<std::int64_t>(w, 1)),
                          static_cast<std::int32_t>(std::max<std::int64_t>(h, 1))};
}

Result<NiriPointerSpace> read_niri_pointer_space() {
  auto outputs = niri_request("\"Outputs\"", "Outputs", session::action_deadline_after(std::chrono::milliseconds(500)));
  if (!outputs) return fail(outputs.error());
  return niri_pointer_space_of(*outputs);
}

std::vector<const NiriWindow*> niri_windows_of_pid(const std::vector<NiriWindow>& windows, std::uint32_t pid) {
  std::vector<const NiriWindow*> out;
  for (const auto& w : windows) {
    if (w.pid && static_cast<std::uint32_t>(*w.pid) == pid) out.push_back(&w);
  }
  return out;
}

std::optional<NiriWindow> unique_niri_window_of_pid(std::uint32_t pid) {
  auto windows = niri_windows();
  if (!windows) return std::nullopt;
  auto mine = niri_windows_of_pid(*windows, pid);
  if (mine.size() != 1) return std::nullopt;
  return *mine.front();
}

bool wayland_native_input_active() {
  auto s = session::cached_wayland_session();
  if (!s.native() || s.compositor == session::Compositor::kiv_compositor) return false;
  int known = g_connected.load();
  if (known == 1) return true;
  if (known == 2 || !socket_path()) return false;
  auto deadline = session::action_deadline_after(std::chrono::seconds(1));
  auto sock = connect_unix(*socket_path(), deadline, "niri IPC");
  if (sock) {
    g_connected = 1;
    return true;
  }
  // A socket that does not exist or refuses connections will not start
  // answering later; other failures (a busy compositor) are tried again.
  const std::string& why = sock.error().message();
  if (why.find("No such file") != std::string::npos || why.find("refused") != std::string::npos ||
      why.find("SUN_LEN") != std::string::npos) {
    g_connected = 2;
    return false;
  }
  return true;
}

void reset_niri_connection_memory_for_tests() { g_connected = 0; }

}  // namespace kiv::platform::compositor
