#include "compositor/hyprland_lock.hpp"

#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "compositor/peer.hpp"
#include "session/action_deadline.hpp"
#include "walk/hyprland_layout.hpp"

namespace kiv::platform::compositor {

namespace {

using namespace std::chrono_literals;

constexpr const char* kTimedOut = "Hyprland IPC query timed out";
constexpr const char* kUnverifiedPeer = "could not verify same-user compositor peer";
// The whole reply is read; a larger one is refused.
constexpr std::size_t kReplyLimit = 16u << 20;

std::optional<std::string> ipc_socket_path() {
  const char* sig = std::getenv("HYPRLAND_INSTANCE_SIGNATURE");
  if (sig == nullptr || *sig == '\0') return std::nullopt;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return std::nullopt;
  return std::string(runtime) + "/hypr/" + sig + "/.socket.sock";
}

Error invalid_json(const std::string& cause) { return Error("invalid Hyprland IPC JSON: " + cause); }

}  // namespace

Result<std::string> hyprland_observe(const std::string& request) {
  const auto overall = session::action_deadline_after(3s);
  auto path = ipc_socket_path();
  if (!path) return fail("Hyprland IPC is unavailable: HYPRLAND_INSTANCE_SIGNATURE or XDG_RUNTIME_DIR is not set");
  auto display_path = wayland_display_path();
  if (!display_path) return fail(kUnverifiedPeer);
  std::optional<pid_t> first_pid;
  for (int attempt = 1;; ++attempt) {
    const auto now = Clock::now();
    if (now >= overall) return fail(kTimedOut);
    const auto deadline = std::min<Clock::time_point>(now + 1s, overall);
    auto ipc = connect_unix(*path, deadline, "Hyprland IPC query");
    if (!ipc) return fail(ipc.error());
    auto display = connect_unix(*display_path, deadline, "Hyprland IPC query");
    if (!display) return fail(display.error());
    auto ipc_pid = same_user_peer(ipc->fd());
    if (!ipc_pid) return fail(kUnverifiedPeer);
    auto display_pid = same_user_peer(display->fd());
    if (!display_pid) return fail(kUnverifiedPeer);
    if (*ipc_pid != *display_pid) return fail("Hyprland IPC and WAYLAND_DISPLAY name different compositor processes");
    if (first_pid && *first_pid != *ipc_pid) return fail("Hyprland compositor changed during observation retry");
    first_pid = *ipc_pid;

    // The socket waits count whole milliseconds, so a wait that ran out ends
    // up to a millisecond before the deadline.
    auto ran_out = [&] { return Clock::now() + 2ms >= deadline; };
    std::string reply;
    std::string cause;
    if (!write_all(ipc->fd(), request, deadline)) {
      cause = ran_out() ? kTimedOut : "Hyprland IPC write failed";
    } else {
      ::shutdown(ipc->fd(), SHUT_WR);
      // Hyprland closes the connection after its answer.
      if (read_to_end(ipc->fd(), reply, kReplyLimit, deadline)) return reply;
      cause = ran_out() ? kTimedOut : "Hyprland IPC reply unavailable";
    }
    // Only a request that ran out of time is tried again, once, and only
    // when the retry still has time to answer.
    if (cause == kTimedOut && attempt == 1 && overall - Clock::now() > 50ms) {
      std::this_thread::sleep_until(session::action_deadline_after(50ms));
      continue;
    }
    return fail("Hyprland IPC observation failed after " + std::to_string(attempt) + " attempt(s): " + cause);
  }
}

Result<bool> parse_hyprland_locked(const std::string& json) {
  try {
    int seen = 0;
    // Counts the record's own fields (depth 1) as they are read: a repeated
    // field is refused instead of the last one winning.
    auto count = [&seen](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
      if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed == "locked") ++seen;
      return true;
    };
    auto value = nlohmann::json::parse(json, count);
    const nlohmann::json* locked = nullptr;
    if (value.is_object()) {
      if (seen > 1) return fail(invalid_json("duplicate field `locked`"));
      auto it = value.find("locked");
      if (it == value.end()) return fail(invalid_json("missing field `locked`"));
      locked = &*it;
    } else if (value.is_array()) {
      if (value.empty()) return fail(invalid_json("invalid length 0, expected struct Locked with 1 element"));
      locked = &value[0];
    } else {
      return fail(invalid_json(std::string("invalid type: ") + value.type_name() + ", expected struct Locked"));
    }
    if (!locked->is_boolean())
      return fail(invalid_json(std::string("invalid type: ") + locked->type_name() + ", expected a boolean"));
    return locked->get<bool>();
  } catch (const std::exception& e) {
    return fail(invalid_json(e.what()));
  }
}

Result<std::vector<HyprlandMonitorPower>> hyprland_monitor_dpms_states() {
  auto reply = hyprland_observe("j/monitors");
  if (!reply) return fail(reply.error());
  auto monitors = walk::parse_hyprland_monitors(*reply);
  if (!monitors) return fail(monitors.error());
  std::vector<HyprlandMonitorPower> out;
  for (const auto& m : *monitors) out.push_back({m.name, m.dpms_status});
  return out;
}

std::optional<std::string> hyprland_lock_reason() {
  auto reply = hyprland_observe("j/locked");
  if (!reply) return std::nullopt;
  auto locked = parse_hyprland_locked(*reply);
  if (!locked) return std::nullopt;
  if (*locked) return std::string("session_locked");
  auto monitors = hyprland_monitor_dpms_states();
  if (!monitors || monitors->empty()) return std::nullopt;
  if (std::any_of(monitors->begin(), monitors->end(), [](const HyprlandMonitorPower& m) { return !m.powered; }))
    return std::string("compositor_dpms_off");
  return std::nullopt;
}

}  // namespace kiv::platform::compositor
