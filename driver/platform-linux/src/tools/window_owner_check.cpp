#include "tools/window_owner_check.hpp"

#include <nlohmann/json.hpp>

#include "compositor/hyprland.hpp"
#include "compositor/kwin_window_management.hpp"
#include "compositor/niri.hpp"
#include "compositor/shell_helper.hpp"
#include "compositor/sway_ipc.hpp"
#include "focus/compositor_kwin.hpp"
#include "session/action_scope.hpp"
#include "session/wayland_session.hpp"
#include "tools/tool_frame.hpp"
#include "tools/x11_ops.hpp"

namespace kiv::platform::tools {
namespace {

// The refusal of `window`, which `owner` names another process's (or no
// provable process's) own. `omit_hint`, when given, ends the advice with
// what omitting window_id does.
core::ToolResult window_owner_refusal(std::string_view tool, std::uint32_t pid, std::uint64_t window,
                                      const Expected<std::uint32_t, std::string>& owner, std::string_view omit_hint) {
  const std::string whose = owner ? "belongs to pid " + std::to_string(*owner) + ", not pid " + std::to_string(pid)
                                  : "has no provable owner (" + owner.error() + ")";
  std::string text = std::string(tool) + ": window_id " + std::to_string(window) + " " + whose +
                     "; no input was sent. Pass the pid that owns the window (list_windows gives both)";
  text += omit_hint.empty() ? std::string(".") : ", or omit window_id to " + std::string(omit_hint) + ".";
  Json s = Json::object();
  s["code"] = "window_owner_pid_mismatch";
  s["effect"] = "refused";
  s["pid"] = pid;
  s["window_id"] = window;
  s["owner_pid"] = owner ? Json(*owner) : Json(nullptr);
  return core::with_structured_content(core::error_result_from_string(std::move(text)), std::move(s));
}

using Owner = Expected<std::uint32_t, std::string>;

Owner owner_named(std::optional<std::int64_t> pid, const char* compositor) {
  if (pid && *pid > 0 && *pid <= 0xffffffff) return static_cast<std::uint32_t>(*pid);
  return unexpected(std::string(compositor) + " names no process for it");
}

// On native Wayland the owner is what the compositor's own record of the
// window says: Hyprland's client, niri's window, Sway's container, KWin's
// window or the GNOME Shell helper's. None when no record names the window
// (the route then keeps its own refusal); the driver's own compositor routes
// input by the pid itself, so no window of another process can take it.
std::optional<Owner> wayland_window_owner(std::uint64_t window) {
  const auto session = session::cached_wayland_session();
  if (session.compositor == session::Compositor::kiv_compositor) return std::nullopt;
  if (session.hyprland()) {
    if (auto client = compositor::hyprland_client_by_address(window)) return owner_named(client->pid, "Hyprland");
    return std::nullopt;
  }
  if (compositor::wayland_native_input_active()) {
    auto w = compositor::niri_lookup_window(window);
    if (!w) return std::nullopt;
    return owner_named(w->pid, "niri");
  }
  if (window <= static_cast<std::uint64_t>(INT64_MAX))
    if (auto sway = compositor::sway_window_by_id(static_cast<std::int64_t>(window)))
      return owner_named(sway->pid, "Sway");
  if (focus::kwin_window_id_live(window)) {
    if (auto windows = compositor::kwin_plasma_windows())
      for (const auto& w : *windows)
        if (w.id == window) return owner_named(w.pid, "KWin");
    return std::nullopt;
  }
  auto rects = compositor::call_shell_helper_versioned("GetRects",
                                                       session::action_deadline_after(std::chrono::milliseconds(800)));
  if (!rects) return std::nullopt;
  auto listed = compositor::parse_window_rects(*rects, std::nullopt);
  if (!listed) return std::nullopt;
  for (const auto& r : *listed)
    if (r.id == window) return owner_named(r.pid, "the GNOME Shell helper");
  return std::nullopt;
}

}  // namespace

core::Task<std::optional<core::ToolResult>> check_window_owner(std::string tool, std::uint32_t pid,
                                                               std::optional<std::uint64_t> window,
                                                               std::string omit_hint) {
  if (!window || pid == 0) co_return std::nullopt;
  const std::uint64_t id = *window;
  std::string failure;
  if (session::cached_wayland_session().native()) {
    auto record_job = [id] { return wayland_window_owner(id); };
    auto record = co_await run_blocking<std::optional<Owner>>(record_job, &failure);
    if (!record) co_return core::error_result_from_string("Task error: " + failure);
    if (!*record || (**record && ***record == pid)) co_return std::nullopt;
    co_return window_owner_refusal(tool, pid, id, **record, omit_hint);
  }
  auto owner_job = [id] { return x11_window_client_pid(id); };
  auto owner = co_await run_blocking<Expected<std::uint32_t, std::string>>(owner_job, &failure);
  if (!owner) co_return core::error_result_from_string("Task error: " + failure);
  co_return window_owner_decision(tool, pid, id, *owner, omit_hint);
}

std::optional<core::ToolResult> window_owner_decision(std::string_view tool, std::uint32_t pid, std::uint64_t window,
                                                      const Expected<std::uint32_t, std::string>& owner,
                                                      std::string_view omit_hint) {
  if (owner && *owner == pid) return std::nullopt;
  return window_owner_refusal(tool, pid, window, owner, omit_hint);
}

}  // namespace kiv::platform::tools
