#include "focus/exact_foreground.hpp"

#include <memory>
#include <optional>

#include "session/wayland_session.hpp"
#include "x11/window_watch.hpp"

namespace kiv::platform::focus {

Result<GuardedOutcome> run_in_exact_foreground(const ForegroundTarget& target, const ForegroundBody& body,
                                               const ForegroundProbeOptions& probe) {
  GuardOptions options;
  options.probe = probe;
  if (session::cached_wayland_session().mode != session::WaylandMode::not_wayland)
    return run_session_focus_guard(target, options, body);
  const auto pid = target.pid > 0 ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(target.pid)) : std::nullopt;
  auto before = std::make_shared<x11::WindowSnapshot>();
  auto watch = x11::x11_window_watch(before, pid, static_cast<std::uint32_t>(target.window));
  options.watch = std::move(watch.watch);
  options.describe = std::move(watch.describe);
  ForegroundBody watched = body;
  watched.action = [&body, before, pid]() -> Result<Done> {
    // Taken once the target was proved active and before any input.
    *before = x11::snapshot_target_windows(pid);
    return body.action();
  };
  return run_session_focus_guard(target, options, watched);
}

}  // namespace kiv::platform::focus
