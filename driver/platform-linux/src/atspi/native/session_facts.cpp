#include "atspi/native/session_facts.hpp"

#include <cstdlib>
#include <map>
#include <mutex>

#include "compositor/inject_socket.hpp"
#include "compositor/niri.hpp"
#include "compositor/shell_helper.hpp"
#include "proc/process.hpp"
#include "proc/text.hpp"
#include "session/action_deadline.hpp"
#include "session/wayland_session.hpp"

namespace kiv::platform::atspi {

namespace {

constexpr auto kShellLimit = std::chrono::milliseconds(800);

struct Observed {
  std::mutex mutex;
  std::map<std::pair<std::int32_t, std::uint64_t>, std::uint64_t> start_times;
};

Observed& observed() {
  static Observed* o = new Observed();
  return *o;
}

}  // namespace

std::vector<session::SessionWindow> record_observed_windows(std::vector<session::SessionWindow> records) {
  std::lock_guard lock(observed().mutex);
  for (const auto& r : records) {
    if (!r.pid) continue;
    auto pid = static_cast<std::int32_t>(*r.pid);
    if (auto start = proc::proc_start_time(pid)) observed().start_times[{pid, r.window_id}] = *start;
  }
  return records;
}

bool window_identity_observed(std::int32_t pid, std::uint64_t window_id) {
  auto now = proc::proc_start_time(pid);
  std::lock_guard lock(observed().mutex);
  auto it = observed().start_times.find({pid, window_id});
  return it != observed().start_times.end() && now && *now == it->second;
}

bool is_native_wayland_client(std::int32_t pid, std::uint64_t window_id) {
  if (window_id == 0) return false;
  auto s = session::cached_wayland_session();
  if (!s.native()) return false;
  const char* inject = std::getenv("KIV_INJECT_SOCKET");
  if (inject != nullptr && *inject != '\0' && proc::valid_utf8(inject)) {
    if (!window_identity_observed(pid, window_id)) return false;
    auto g = compositor::compositor_window_geometry(static_cast<std::uint32_t>(pid));
    return g && *g;
  }
  if (s.hyprland()) {
    auto clients = compositor::hyprland_clients();
    if (!clients) return false;
    for (const auto& c : *clients) {
      if (c.address == window_id) return c.pid == pid && c.xwayland.has_value() && !*c.xwayland;
    }
    return false;
  }
  if (compositor::wayland_native_input_active()) {
    auto w = compositor::niri_lookup_window(window_id);
    return w && w->pid && *w->pid == pid && w->position.has_value();
  }
  return false;
}

std::optional<compositor::HyprlandClient> hyprland_client_for_window(std::uint64_t window_id, std::int32_t pid) {
  auto clients = compositor::hyprland_clients();
  if (!clients) return std::nullopt;
  const compositor::HyprlandClient* match = nullptr;
  for (const auto& c : *clients) {
    if (c.address == window_id && c.pid == pid) {
      match = &c;
      break;
    }
  }
  if (match == nullptr || match->title.empty()) return std::nullopt;
  for (const auto& c : *clients) {
    if (&c != match && c.pid == pid && c.title == match->title) return std::nullopt;
  }
  return *match;
}

std::optional<HyprlandWindowSummary> hyprland_client_size(const std::optional<compositor::HyprlandClient>& client) {
  if (!client) return std::nullopt;
  return HyprlandWindowSummary{client->address, client->pid, client->width, client->height};
}

bool gnome_shell_present() {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  if (desktop != nullptr && proc::valid_utf8(desktop)) {
    std::string d = desktop;
    std::size_t pos = 0;
    while (pos <= d.size()) {
      auto colon = d.find(':', pos);
      std::string piece = d.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
      if (proc::ascii_lower(piece) == "gnome") return true;
      if (colon == std::string::npos) break;
      pos = colon + 1;
    }
  }
  return compositor::session_bus_name_owner("org.gnome.Shell", session::action_deadline_after(kShellLimit))
      .has_value();
}

std::optional<std::vector<std::uint64_t>> gnome_shell_window_ids(std::uint32_t pid) {
  auto reply = compositor::call_shell_helper_versioned("GetRects", session::action_deadline_after(kShellLimit));
  if (!reply) return std::nullopt;
  auto rects = compositor::parse_window_rects(*reply, pid);
  if (!rects) return std::nullopt;
  std::vector<std::uint64_t> ids;
  for (const auto& r : *rects) ids.push_back(r.id);
  return ids;
}

bool shell_helper_attested(std::uint64_t window_id) {
  if (window_id == 0) return false;
  auto s = session::cached_wayland_session();
  if (!s.native() || s.hyprland()) return false;
  return compositor::attest_shell_helper(session::action_deadline_after(kShellLimit), false).has_value();
}

bool sole_shell_window_confirmed(std::uint32_t pid, std::uint64_t window_id, bool already_scoped) {
  auto s = session::cached_wayland_session();
  if (!s.native()) return true;
  if (s.hyprland() || already_scoped || window_id == 0) return true;
  if (auto ids = gnome_shell_window_ids(pid)) return ids->size() == 1 && ids->front() == window_id;
  return !gnome_shell_present();
}

}  // namespace kiv::platform::atspi
