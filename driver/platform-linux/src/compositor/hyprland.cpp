#include "compositor/hyprland.hpp"

#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "compositor/peer.hpp"
#include "session/action_deadline.hpp"

namespace kiv::platform::compositor {

std::optional<std::string> hyprland_socket_path() {
  const char* sig = std::getenv("HYPRLAND_INSTANCE_SIGNATURE");
  if (sig == nullptr || *sig == '\0') return std::nullopt;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0') return std::string(runtime) + "/hypr/" + sig + "/.socket.sock";
  return std::string("/tmp/hypr/") + sig + "/.socket.sock";
}

Result<std::vector<HyprlandClient>> parse_hyprland_clients(const std::string& json) {
  try {
    auto list = nlohmann::json::parse(json);
    if (!list.is_array()) return fail("Hyprland client list is not a list");
    std::vector<HyprlandClient> out;
    for (const auto& c : list) {
      HyprlandClient h;
      std::string address = c.at("address").get<std::string>();
      if (address.rfind("0x", 0) != 0) return fail("Hyprland client address without 0x: " + address);
      h.address = std::stoull(address.substr(2), nullptr, 16);
      h.pid = c.value("pid", 0);
      h.title = c.value("title", std::string());
      h.window_class = c.value("class", std::string());
      if (auto x = c.find("xwayland"); x != c.end() && x->is_boolean()) h.xwayland = x->get<bool>();
      if (auto x = c.find("hidden"); x != c.end() && x->is_boolean()) h.hidden = x->get<bool>();
      if (auto x = c.find("mapped"); x != c.end() && x->is_boolean()) h.mapped = x->get<bool>();
      if (auto x = c.find("focusHistoryID"); x != c.end() && x->is_number_integer())
        h.focus_history_id = x->get<std::int32_t>();
      if (auto at = c.find("at"); at != c.end() && at->is_array() && at->size() == 2) {
        h.x = (*at)[0].get<std::int32_t>();
        h.y = (*at)[1].get<std::int32_t>();
      }
      if (auto size = c.find("size"); size != c.end() && size->is_array() && size->size() == 2) {
        h.width = (*size)[0].get<std::int32_t>();
        h.height = (*size)[1].get<std::int32_t>();
      }
      out.push_back(std::move(h));
    }
    return out;
  } catch (const std::exception& e) {
    return fail(std::string("unreadable Hyprland client list: ") + e.what());
  }
}

Result<std::vector<HyprlandClient>> hyprland_clients() {
  auto reply = hyprland_request("j/clients");
  if (!reply) return fail(reply.error());
  return parse_hyprland_clients(*reply);
}

Result<std::string> hyprland_request(const std::string& command) {
  auto path = hyprland_socket_path();
  if (!path) return fail("HYPRLAND_INSTANCE_SIGNATURE not set");
  auto deadline = session::action_deadline_after(std::chrono::seconds(3));
  auto sock = connect_unix(*path, deadline, "Hyprland IPC");
  if (!sock) return fail(sock.error());
  auto display_path = wayland_display_path();
  if (!display_path) return fail("could not verify same-user compositor peer");
  auto display = connect_unix(*display_path, deadline, "Hyprland IPC");
  if (!display) return fail(display.error());
  auto ipc_pid = same_user_peer(sock->fd());
  auto display_pid = same_user_peer(display->fd());
  if (!ipc_pid || !display_pid) return fail("could not verify same-user compositor peer");
  if (*ipc_pid != *display_pid) return fail("the Hyprland socket and WAYLAND_DISPLAY name different compositor processes");
  if (!write_all(sock->fd(), command, deadline)) return fail("Hyprland IPC write failed");
  ::shutdown(sock->fd(), SHUT_WR);
  std::string reply;
  // Hyprland closes the connection after its answer.
  if (!read_to_end(sock->fd(), reply, 16u << 20, deadline)) {
    return fail(Clock::now() >= deadline ? "Hyprland IPC timed out" : "Hyprland IPC reply unavailable");
  }
  return reply;
}

std::optional<HyprlandClient> hyprland_client_by_address(std::uint64_t window_id) {
  auto clients = hyprland_clients();
  if (!clients) return std::nullopt;
  for (const auto& c : *clients) {
    if (c.address == window_id) return c;
  }
  return std::nullopt;
}

}  // namespace kiv::platform::compositor
