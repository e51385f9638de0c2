#include "drag/desktop_pointer_move.hpp"

#include <string>

#include "drag/gestures.hpp"
#include "focus/interaction_lock.hpp"
#include "focus/screen_lock.hpp"
#include "pointer/desktop_wayland.hpp"
#include "session/action_scope.hpp"
#include "wayland/virtual_pointer.hpp"

namespace kiv::platform::drag {

Result<core::DeliveryPath> desktop_pointer_move(std::int32_t x, std::int32_t y, bool native) {
  if (auto ctx = session::current_action_context(); ctx && (ctx->cancelled() || ctx->expired()))
    return fail(session::foreground_timeout_error());
  if (!native) {
    auto moved = xtest_pointer_move(x, y);
    if (!moved) return fail(moved.error());
    return core::DeliveryPath::linux_x_test;
  }
  // The same guards as the XTest move: never inside another session's
  // guarded run, never onto a locked screen.
  auto guard = focus::acquire_interaction_lock();
  if (!guard) return fail(guard.error());
  if (auto locked = focus::check_screen_lock(2, std::string("a desktop pointer move addresses no window")))
    return fail(*locked);
  auto at = pointer::resolve_desktop_point(x, y);
  if (!at) return fail(at.error());
  auto moved = wayland::wayland_pointer_move(at->first, at->second);
  if (!moved) return fail(wayland::classify_virtual_pointer_error(true, moved.error()));
  return core::DeliveryPath::linux_wayland_virtual_pointer;
}

}  // namespace kiv::platform::drag
