#include "browser/window_authority.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "atspi/native/session_facts.hpp"
#include "compositor/hyprland.hpp"
#include "compositor/niri.hpp"
#include "compositor/sway_ipc.hpp"
#include "focus/compositor_gnome.hpp"
#include "session/action_scope.hpp"
#include "session/wayland_session.hpp"
#include "tools/tool_frame.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::browser {

namespace {

using core::BrowserRefusal;
using core::BrowserRefusalCode;
using core::WindowCardinality;
using core::WindowOwnerProof;

constexpr std::uint64_t kMaxPid = 0xffffffffULL;

const char* const kX11Evidence = "X11 _NET_WM_PID corroborated independently by the owned endpoint pid";
const char* const kHyprlandEvidence = "authenticated Hyprland IPC pid, full address, and mapped window rect on its output";
const char* const kNiriEvidence = "authenticated niri IPC pid, window id, and placed rect";
const char* const kSwayEvidence = "Sway IPC pid and rect";
const char* const kGnomeEvidence = "verified GNOME Shell helper owner, stable window id, pid, and frame rect";
const char* const kHeuristicEvidence =
    "Wayland shell/AT-SPI metadata; geometry may be unavailable, so core permits read-only heuristic binding only";

BrowserRefusal pid_out_of_range(std::uint64_t pid) {
  return BrowserRefusal(BrowserRefusalCode::browser_wrong_target_refused,
                        "pid " + std::to_string(pid) + " is outside the Linux process-id range");
}

WindowOwnerProof proof_of(std::uint64_t pid, std::uint64_t window_id, const std::string& title, const char* evidence,
                          std::uint8_t proof_class, double x, double y, double width, double height, bool authenticated) {
  WindowOwnerProof p;
  p.title = title;
  p.evidence = evidence;
  p.owner_pid = pid;
  p.proof_class = proof_class;
  p.pid = pid;
  p.window_id = window_id;
  p.x = x;
  p.y = y;
  p.width = width;
  p.height = height;
  p.authenticated = authenticated;
  return p;
}

// The clients' output ids by address, from a raw "j/clients" reply (the
// parsed client record does not keep them).
std::optional<std::int64_t> hyprland_client_monitor(const std::string& clients_json, std::uint64_t address) {
  auto j = nlohmann::json::parse(clients_json, nullptr, false);
  if (!j.is_array()) return std::nullopt;
  for (const auto& c : j) {
    if (!c.is_object() || !c.contains("address") || !c["address"].is_string()) continue;
    const auto text = c["address"].get<std::string>();
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 16);
    if (end == text.c_str() || *end != '\0' || v != address) continue;
    if (c.contains("monitor") && c["monitor"].is_number_integer()) return c["monitor"].get<std::int64_t>();
    return std::nullopt;
  }
  return std::nullopt;
}

// Exactly one window of `pid` among `ids`, and it is `window_id`.
WindowCardinality exactly_one(const std::vector<std::uint64_t>& ids, std::uint64_t window_id) {
  return ids.size() == 1 && ids.front() == window_id ? WindowCardinality::sole : WindowCardinality::not_sole;
}

}  // namespace

X11WindowLookup x11_browser_window_lookup(std::uint32_t pid, std::uint64_t window_id) {
  X11WindowLookup out;
  // The pid filter keeps only windows whose owner the X server's record of
  // the client connection proves; a client's own _NET_WM_PID is not enough.
  const auto windows = x11::x11_list_windows(pid);
  out.sole_window = windows.size() == 1;
  for (const auto& w : windows) {
    if (w.window_id != window_id || !w.pid || *w.pid != pid) continue;
    out.window = AuthorityWindow{w.window_id, w.pid, w.title, static_cast<double>(w.x), static_cast<double>(w.y),
                                 static_cast<double>(w.width), static_cast<double>(w.height)};
    break;
  }
  return out;
}

std::optional<HyprlandMapped> hyprland_output_rect(const std::string& monitors_json, std::int64_t monitor_id,
                                                   double x, double y, double width, double height) {
  auto j = nlohmann::json::parse(monitors_json, nullptr, false);
  if (!j.is_array()) return std::nullopt;
  for (const auto& m : j) {
    if (!m.is_object() || !m.contains("id") || !m["id"].is_number_integer()) continue;
    if (m["id"].get<std::int64_t>() != monitor_id) continue;
    if (m.value("disabled", false)) continue;
    if (m.contains("mirrorOf") && m["mirrorOf"].is_string()) {
      const auto mirror = m["mirrorOf"].get<std::string>();
      if (!mirror.empty() && mirror != "none") continue;
    }
    if (!m.contains("scale") || !m["scale"].is_number()) continue;
    const double scale = m["scale"].get<double>();
    if (!std::isfinite(scale) || scale <= 0) continue;
    const double mx = m.value("x", 0.0);
    const double my = m.value("y", 0.0);
    return HyprlandMapped{(x - mx) * scale, (y - my) * scale, width * scale, height * scale};
  }
  return std::nullopt;
}

core::BrowserResult<WindowOwnerProof> prove_browser_window(std::uint64_t pid, std::uint64_t window_id) {
  // 1. The X server, in every session kind: an XWayland browser is proven
  //    here before any compositor is asked.
  if (pid <= kMaxPid) {
    auto found = x11_browser_window_lookup(static_cast<std::uint32_t>(pid), window_id);
    if (found.window) {
      const auto& w = *found.window;
      return proof_of(pid, window_id, w.title, kX11Evidence, 2, w.x, w.y, w.width, w.height, true);
    }
  }
  if (pid > kMaxPid) return pid_out_of_range(pid);
  const auto pid32 = static_cast<std::uint32_t>(pid);
  const auto session = session::cached_wayland_session();
  if (session.mode == session::WaylandMode::not_wayland)
    return BrowserRefusal(BrowserRefusalCode::browser_binding_stale, "X11 window " + std::to_string(window_id) +
                                                                         " is not owned by pid " + std::to_string(pid));

  if (session.hyprland()) {
    auto clients_raw = compositor::hyprland_request("j/clients");
    std::optional<compositor::HyprlandClient> client;
    if (clients_raw) {
      auto clients = compositor::parse_hyprland_clients(*clients_raw);
      if (clients)
        for (const auto& c : *clients)
          if (c.address == window_id) client = c;
    }
    if (!client)
      return BrowserRefusal(BrowserRefusalCode::browser_route_unavailable,
                            "Hyprland could not attest the exact mapped browser window");
    if (client->address != window_id || client->address == 0 || client->pid <= 0 ||
        static_cast<std::uint64_t>(client->pid) != pid)
      return BrowserRefusal(BrowserRefusalCode::browser_wrong_target_refused,
                            "Hyprland browser window does not match the requested pid and full address");
    std::optional<HyprlandMapped> mapped;
    if (auto monitor = hyprland_client_monitor(*clients_raw, window_id)) {
      // A failed monitor read leaves the frame unmapped; it is not an error.
      if (auto monitors = compositor::hyprland_request("j/monitors"))
        mapped = hyprland_output_rect(*monitors, *monitor, client->x, client->y, client->width, client->height);
    }
    if (mapped)
      return proof_of(pid, window_id, client->title, kHyprlandEvidence, 0, mapped->x, mapped->y, mapped->width,
                      mapped->height, true);
    return proof_of(pid, window_id, client->title, kHyprlandEvidence, 0, client->x, client->y, client->width,
                    client->height, false);
  } else if (compositor::wayland_native_input_active()) {
    auto window = compositor::niri_lookup_window(window_id);
    if (!window)
      return BrowserRefusal(BrowserRefusalCode::browser_route_unavailable, "niri could not attest the exact browser window");
    if (!window->pid || *window->pid < 0 || static_cast<std::uint32_t>(*window->pid) != pid32)
      return BrowserRefusal(BrowserRefusalCode::browser_wrong_target_refused,
                            "niri window " + std::to_string(window_id) + " is not owned by pid " + std::to_string(pid));
    if (window->position) {
      double w = window->window_size ? window->window_size->first : 0;
      double h = window->window_size ? window->window_size->second : 0;
      return proof_of(pid, window_id, window->title, kNiriEvidence, 0, window->position->first,
                      window->position->second, w, h, true);
    }
    // Not on an output now: the next authorities are asked.
  }

  // 6. Sway (SWAYSOCK, at most 1 s).
  if (window_id <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    if (auto sway = compositor::sway_window_by_id(static_cast<std::int64_t>(window_id))) {
      if (sway->pid < 0 || static_cast<std::uint32_t>(sway->pid) != pid32)
        return BrowserRefusal(BrowserRefusalCode::browser_wrong_target_refused,
                              "Sway window " + std::to_string(window_id) + " is not owned by pid " + std::to_string(pid));
      return proof_of(pid, window_id, sway->name, kSwayEvidence, 0, sway->x, sway->y, sway->width, sway->height, true);
    }
  }

  // 7. The GNOME Shell helper's single matching record.
  if (pid32 <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    if (auto rect = focus::gnome_helper_window_rects(static_cast<std::int32_t>(pid32), window_id))
      return proof_of(pid, window_id, rect->title, kGnomeEvidence, 2, rect->x, rect->y, rect->width, rect->height, true);
  }

  // 8. The session's listing: a heuristic, never authenticated.
  for (const auto& w : tools::list_session_windows(pid32)) {
    if (w.window_id != window_id) continue;
    return proof_of(pid, window_id, w.title, kHeuristicEvidence, 2, w.x, w.y, w.width, w.height, false);
  }
  return BrowserRefusal(BrowserRefusalCode::browser_route_unavailable,
                        "the active Wayland compositor cannot prove this window's pid and geometry");
}

core::BrowserResult<WindowCardinality> browser_window_count(std::uint64_t pid, std::uint64_t window_id) {
  if (pid <= kMaxPid) {
    auto found = x11_browser_window_lookup(static_cast<std::uint32_t>(pid), window_id);
    if (found.window) return found.sole_window ? WindowCardinality::sole : WindowCardinality::not_sole;
  }
  if (pid > kMaxPid) return pid_out_of_range(pid);
  const auto pid32 = static_cast<std::uint32_t>(pid);
  const auto session = session::cached_wayland_session();
  if (session.mode == session::WaylandMode::not_wayland) return WindowCardinality::not_sole;

  if (session.hyprland()) {
    auto clients = compositor::hyprland_clients();
    if (!clients)
      return BrowserRefusal(BrowserRefusalCode::browser_route_unavailable,
                            "Hyprland could not attest browser window cardinality");
    const compositor::HyprlandClient* first = nullptr;
    std::size_t of_pid = 0;
    for (const auto& c : *clients) {
      if (c.pid < 0 || static_cast<std::uint64_t>(c.pid) != pid) continue;
      if (first == nullptr) first = &c;
      ++of_pid;
    }
    const bool sole = first != nullptr && pid != 0 && window_id != 0 && first->address == window_id && of_pid == 1;
    return sole ? WindowCardinality::sole : WindowCardinality::not_sole;
  }
  if (compositor::wayland_native_input_active()) {
    auto windows = compositor::niri_windows();
    if (!windows)
      return BrowserRefusal(BrowserRefusalCode::browser_route_unavailable, "niri could not attest browser window cardinality");
    std::vector<std::uint64_t> ids;
    for (const auto* w : compositor::niri_windows_of_pid(*windows, pid32)) ids.push_back(w->id);
    return exactly_one(ids, window_id);
  }
  if (const char* sock = std::getenv("SWAYSOCK"); sock != nullptr) {
    const auto deadline = std::min(session::Clock::now() + std::chrono::seconds(1),
                                   session::action_deadline_after(std::chrono::seconds(1)));
    // A failed read counts as no Sway.
    if (auto windows = compositor::sway_windows(deadline)) {
      std::vector<std::uint64_t> ids;
      for (const auto& w : *windows)
        if (w.pid > 0 && static_cast<std::uint32_t>(w.pid) == pid32) ids.push_back(static_cast<std::uint64_t>(w.id));
      return exactly_one(ids, window_id);
    }
  }
  if (auto ids = atspi::gnome_shell_window_ids(pid32)) return exactly_one(*ids, window_id);
  if (session.compositor == session::Compositor::kiv_compositor) {
    std::vector<std::uint64_t> ids;
    for (const auto& w : tools::list_session_windows(pid32))
      if (w.pid && *w.pid == pid32) ids.push_back(w.window_id);
    return exactly_one(ids, window_id);
  }
  return WindowCardinality::unknown;
}

// ---- the agent cursor ------------------------------------------------------

BrowserCursorSync::BrowserCursorSync(std::function<bool(const std::string&)> session_registered,
                                     std::optional<CursorOverlaySink> sink)
    : session_registered_(std::move(session_registered)), sink_(std::move(sink)) {}

void BrowserCursorSync::sync(const core::BrowserOverlaySync& r) {
  if (r.cursor_name.empty() || r.binding_key.empty()) return;
  if (session_registered_ && session_registered_(r.cursor_name)) return;
  std::vector<std::pair<std::string, bool>> visibility;  // cursor, marked self
  {
    std::lock_guard lock(bindings_mutex_);
    bindings_[r.cursor_name] = {r.binding_key, r.window_id};
    if (r.page_visible) {
      for (const auto& [name, bound] : bindings_)
        if (bound.second == r.window_id)
          visibility.emplace_back(name, name == r.cursor_name && bound.first == r.binding_key);
    } else {
      visibility.emplace_back(r.cursor_name, false);
    }
  }
  bool enabled = true;
  {
    std::lock_guard lock(registry_mutex_);
    auto [it, added] = registry_.try_emplace(r.cursor_name);
    if (added) it->second.name = r.cursor_name;
    enabled = it->second.enabled;
  }
  // Without an overlay on this desktop there is nothing to show or move.
  if (!sink_) return;
  for (const auto& [name, self] : visibility)
    if (sink_->visibility) sink_->visibility(name, self && enabled);
  if (!enabled || !r.page_visible || !r.x || !r.y || !std::isfinite(*r.x) || !std::isfinite(*r.y)) return;
  if (sink_->window) sink_->window(r.cursor_name, r.window_id);
  if (sink_->glide) sink_->glide(r.cursor_name, *r.x, *r.y);
  {
    std::lock_guard lock(registry_mutex_);
    registry_[r.cursor_name].position = std::make_pair(*r.x, *r.y);
  }
  if (r.action_class != 2 && r.action_class != 5 && sink_->arrival) sink_->arrival(r.cursor_name, *r.x, *r.y);
}

std::optional<CursorEntry> BrowserCursorSync::cursor(const std::string& name) {
  std::lock_guard lock(registry_mutex_);
  auto it = registry_.find(name);
  if (it == registry_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::pair<std::string, std::uint64_t>> BrowserCursorSync::binding(const std::string& cursor) {
  std::lock_guard lock(bindings_mutex_);
  auto it = bindings_.find(cursor);
  if (it == bindings_.end()) return std::nullopt;
  return it->second;
}

void BrowserCursorSync::set_enabled(const std::string& cursor, bool enabled) {
  std::lock_guard lock(registry_mutex_);
  auto [it, added] = registry_.try_emplace(cursor);
  if (added) it->second.name = cursor;
  it->second.enabled = enabled;
}

}  // namespace kiv::platform::browser
