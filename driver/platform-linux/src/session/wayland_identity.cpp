#include "session/wayland_identity.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "session/wayland_session.hpp"

namespace kiv::platform::session {
namespace {

std::mutex g_mutex;
std::map<std::uint64_t, WaylandIdentity>& registry() {
  static std::map<std::uint64_t, WaylandIdentity> identities;
  return identities;
}

}  // namespace

void register_wayland_identity(std::uint64_t window, WaylandIdentity identity) {
  std::lock_guard lock(g_mutex);
  registry()[window] = std::move(identity);
}

void register_listed_wayland_identities(const std::vector<SessionWindow>& windows) {
  if (cached_wayland_session().mode == WaylandMode::not_wayland) return;
  std::lock_guard lock(g_mutex);
  for (const auto& w : windows) registry()[w.window_id] = WaylandIdentity{w.title, w.app_name};
}

std::optional<WaylandIdentity> wayland_identity_lookup(std::uint64_t window) {
  std::lock_guard lock(g_mutex);
  auto it = registry().find(window);
  if (it == registry().end()) return std::nullopt;
  return it->second;
}

}  // namespace kiv::platform::session
