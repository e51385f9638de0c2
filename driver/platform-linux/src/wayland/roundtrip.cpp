#include "wayland/roundtrip.hpp"

#include <poll.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace kiv::platform::wayland {
namespace {

void on_done(void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }
const wl_callback_listener kDoneListener = {on_done};

}  // namespace

Expected<bool, RoundTripError> wayland_roundtrip(wl_display* display, wl_event_queue* queue,
                                                 std::optional<std::chrono::steady_clock::time_point> deadline,
                                                 std::string_view peer) {
  const std::string who(peer);
  using Clock = std::chrono::steady_clock;
  if (!deadline) {
    if (wl_display_roundtrip_queue(display, queue) < 0)
      return unexpected(RoundTripError{false, std::string("Wayland round trip failed: ") +
                                                  std::strerror(wl_display_get_error(display))});
    return true;
  }
  const auto step_deadline = std::min(*deadline, Clock::now() + std::chrono::seconds(1));
  bool done = false;
  // The sync request goes through a wrapper so its callback lands on `queue`.
  auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), queue);
  wl_callback* cb = wl_display_sync(wrapper);
  wl_proxy_wrapper_destroy(wrapper);
  wl_callback_add_listener(cb, &kDoneListener, &done);
  struct CallbackGuard {
    wl_callback* cb;
    ~CallbackGuard() { wl_callback_destroy(cb); }
  } guard{cb};
  for (;;) {
    if (wl_display_dispatch_queue_pending(display, queue) < 0)
      return unexpected(RoundTripError{false, who + " Wayland dispatch failed: " +
                                                  std::strerror(wl_display_get_error(display))});
    if (done) return true;
    const auto left = step_deadline - Clock::now();
    if (left <= Clock::duration::zero())
      return unexpected(RoundTripError{true, who + " did not answer a Wayland round trip in time"});
    if (wl_display_flush(display) < 0 && errno != EAGAIN)
      return unexpected(RoundTripError{false, who + " Wayland flush failed: " + std::strerror(errno)});
    if (wl_display_prepare_read_queue(display, queue) != 0) continue;  // events queued meanwhile
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    ms = std::clamp<long long>(ms, 1, INT_MAX);
    pollfd p{wl_display_get_fd(display), POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(ms));
    if (r <= 0) {
      const int err = errno;
      wl_display_cancel_read(display);
      if (r == 0 || err == EINTR) continue;
      return unexpected(
          RoundTripError{false, "poll on " + who + "'s Wayland socket failed: " + std::strerror(err)});
    }
    if (wl_display_read_events(display) < 0 && errno != EAGAIN)
      return unexpected(RoundTripError{false, who + " Wayland read failed: " + std::strerror(errno)});
  }
}

}  // namespace kiv::platform::wayland
