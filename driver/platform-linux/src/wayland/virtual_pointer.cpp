#include "wayland/virtual_pointer.hpp"

#include <wayland-client.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "focus/compositor_guard.hpp"
#include "session/action_scope.hpp"
#include "wayland/wayland_client.hpp"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace kiv::platform::wayland {

using namespace std::chrono_literals;

std::uint32_t linux_button_for_x11(std::uint32_t x11_button) {
  if (x11_button == 2) return kButtonMiddle;
  if (x11_button == 3) return kButtonRight;
  return kButtonLeft;
}

std::uint32_t input_timestamp_ms() {
  static const Clock::time_point origin = Clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - origin).count();
  if (ms <= 0) return 1;
  if (ms > 0xFFFFFFFFLL) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(ms);
}

struct VirtualPointerSession::Impl {
  std::unique_ptr<WaylandClient> client;
  zwlr_virtual_pointer_manager_v1* manager = nullptr;
  zwlr_virtual_pointer_v1* pointer = nullptr;
  LayoutBox box;
  std::vector<std::uint32_t> held;
  // Releases written to a connection that could not take them (a cancel of
  // the action shuts it down).
  std::vector<std::uint32_t> unsent;
  std::optional<std::pair<std::int32_t, std::int32_t>> position;

  ~Impl() {
    if (pointer != nullptr) {
      // Nothing stays pressed on the person's seat: releases go out before
      // the device is destroyed.
      for (auto code : held) zwlr_virtual_pointer_v1_button(pointer, input_timestamp_ms(), code, 0);
      if (!held.empty()) zwlr_virtual_pointer_v1_frame(pointer);
      zwlr_virtual_pointer_v1_destroy(pointer);
    }
    if (manager != nullptr) zwlr_virtual_pointer_manager_v1_destroy(manager);
    if (client) (void)client->flush();
  }
};

namespace {

std::mutex g_position_mutex;
std::optional<std::pair<std::int32_t, std::int32_t>> g_position;

constexpr auto kDeviceSettle = std::chrono::milliseconds(150);

}  // namespace

void record_virtual_pointer_position(std::int32_t x, std::int32_t y) {
  std::lock_guard lock(g_position_mutex);
  g_position = {x, y};
}

std::optional<std::pair<std::int32_t, std::int32_t>> last_virtual_pointer_position() {
  std::lock_guard lock(g_position_mutex);
  return g_position;
}

VirtualPointerSession::VirtualPointerSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VirtualPointerSession::VirtualPointerSession(VirtualPointerSession&&) noexcept = default;
VirtualPointerSession& VirtualPointerSession::operator=(VirtualPointerSession&&) noexcept = default;
VirtualPointerSession::~VirtualPointerSession() = default;

Result<VirtualPointerSession> VirtualPointerSession::open(Clock::time_point deadline) {
  auto client = WaylandClient::connect(deadline, true);
  if (!client) return fail(client.error());
  auto impl = std::make_unique<Impl>();
  impl->client = std::move(*client);
  wl_seat* seat = impl->client->user_seat();
  if (seat == nullptr) return fail("compositor exposed no wl_seat for virtual-pointer input");
  impl->manager = static_cast<zwlr_virtual_pointer_manager_v1*>(
      impl->client->bind(&zwlr_virtual_pointer_manager_v1_interface, 1));
  if (impl->manager == nullptr)
    return fail(std::string("no input backend for this compositor (") + kNoVirtualPointer +
                "): it exposes no zwlr_virtual_pointer_manager_v1");
  impl->pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(impl->manager, seat);
  // The pointer space is the box around every output.
  bool first = true;
  std::int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  for (const auto& o : impl->client->outputs()) {
    if (o.width <= 0 || o.height <= 0) continue;
    if (first) {
      x0 = o.x, y0 = o.y, x1 = o.x + o.width, y1 = o.y + o.height;
      first = false;
    } else {
      x0 = std::min(x0, o.x), y0 = std::min(y0, o.y);
      x1 = std::max(x1, o.x + o.width), y1 = std::max(y1, o.y + o.height);
    }
  }
  if (first) return fail("the compositor reports no output, so there is no place to move the pointer to");
  impl->box = {x0, y0, std::max(1, x1 - x0), std::max(1, y1 - y0)};
  if (auto r = impl->client->roundtrip(deadline); !r) return fail(r.error());
  return VirtualPointerSession(std::move(impl));
}

const LayoutBox& VirtualPointerSession::layout() const { return impl_->box; }

std::pair<std::int32_t, std::int32_t> VirtualPointerSession::clamp(std::int32_t x, std::int32_t y) const {
  const auto& b = impl_->box;
  return {std::clamp(x, b.x, b.x + b.width - 1), std::clamp(y, b.y, b.y + b.height - 1)};
}

Result<Done> VirtualPointerSession::move_to(std::int32_t x, std::int32_t y) {
  auto [cx, cy] = clamp(x, y);
  const auto& b = impl_->box;
  auto sent = session::input_send_gate([&]() -> Result<Done> {
    zwlr_virtual_pointer_v1_motion_absolute(impl_->pointer, input_timestamp_ms(), static_cast<std::uint32_t>(cx - b.x),
                                            static_cast<std::uint32_t>(cy - b.y), static_cast<std::uint32_t>(b.width),
                                            static_cast<std::uint32_t>(b.height));
    zwlr_virtual_pointer_v1_frame(impl_->pointer);
    return impl_->client->flush();
  });
  if (!sent) return sent;
  impl_->position = {cx, cy};
  record_virtual_pointer_position(cx, cy);
  return Done{};
}

Result<Done> VirtualPointerSession::press(std::uint32_t code) {
  return session::input_send_gate([&]() -> Result<Done> {
    zwlr_virtual_pointer_v1_button(impl_->pointer, input_timestamp_ms(), code, 1);
    zwlr_virtual_pointer_v1_frame(impl_->pointer);
    impl_->held.push_back(code);
    return impl_->client->flush();
  });
}

Result<Done> VirtualPointerSession::release(std::uint32_t code) {
  zwlr_virtual_pointer_v1_button(impl_->pointer, input_timestamp_ms(), code, 0);
  zwlr_virtual_pointer_v1_frame(impl_->pointer);
  auto& held = impl_->held;
  if (auto it = std::find(held.begin(), held.end(), code); it != held.end()) held.erase(it);
  auto flushed = impl_->client->flush();
  if (!flushed) impl_->unsent.push_back(code);
  return flushed;
}

Result<Done> VirtualPointerSession::wheel(bool vertical, std::int32_t steps) {
  const std::uint32_t axis = vertical ? 0 : 1;  // wl_pointer.axis
  const std::int32_t sign = steps < 0 ? -1 : 1;
  for (std::int32_t i = 0; i < std::abs(steps); ++i) {
    auto sent = session::input_send_gate([&]() -> Result<Done> {
      zwlr_virtual_pointer_v1_axis_source(impl_->pointer, 0);  // wheel
      zwlr_virtual_pointer_v1_axis_discrete(impl_->pointer, input_timestamp_ms(), axis, wl_fixed_from_int(15 * sign),
                                            sign);
      zwlr_virtual_pointer_v1_frame(impl_->pointer);
      return impl_->client->flush();
    });
    if (!sent) return sent;
    if (i + 1 < std::abs(steps)) session::sleep_within_action(10ms);
  }
  return Done{};
}

Result<Done> VirtualPointerSession::sync(Clock::time_point deadline) { return impl_->client->roundtrip(deadline); }

Expected<Done, RoundTripError> VirtualPointerSession::confirm(Clock::time_point deadline) {
  auto r = wayland_roundtrip(impl_->client->display(), impl_->client->queue(), deadline, "the compositor");
  if (!r) return unexpected(r.error());
  return Done{};
}

Result<Done> VirtualPointerSession::finish() {
  std::optional<Error> first;
  // Each release forgets its code whether or not the write went out.
  while (!impl_->held.empty())
    if (auto r = release(impl_->held.back()); !r && !first) first = r.error();
  zwlr_virtual_pointer_v1_frame(impl_->pointer);
  // The releases and the final frame get their own short budget, even when
  // the action's time is up.
  auto synced = impl_->client->roundtrip(Clock::now() + 1s);
  const std::vector<std::uint32_t> unsent = std::move(impl_->unsent);
  impl_.reset();
  // Releases the connection could not take go out through a new pointer of
  // the seat, outside the action; a compositor that let the buttons go with
  // the gone device ignores them.
  static thread_local bool releasing_on_new_pointer = false;
  if (!unsent.empty() && !releasing_on_new_pointer) {
    releasing_on_new_pointer = true;
    auto outside = session::enter_action_scope(nullptr);
    if (auto fresh = open(Clock::now() + 1s)) {
      for (auto code : unsent) (void)fresh->release(code);
      (void)fresh->finish();
    }
    session::exit_action_scope(std::move(outside));
    releasing_on_new_pointer = false;
  }
  if (first) return fail(*first);
  if (!synced) return synced;
  return Done{};
}

std::vector<std::uint32_t> VirtualPointerSession::held() const { return impl_->held; }
std::optional<std::pair<std::int32_t, std::int32_t>> VirtualPointerSession::position() const {
  return impl_->position;
}

namespace {

// Clipped pause; the refusal when the action's time is up or it was cancelled.
Result<Done> pause(Clock::duration d) {
  session::sleep_within_action(d);
  auto ctx = session::current_action_context();
  if (ctx && (ctx->cancelled() || ctx->expired())) return fail(session::foreground_timeout_error());
  return Done{};
}

// Runs `body` on an open session and always ends the session (held buttons
// released); the body's error comes first.
template <class Body>
Result<Done> with_session(Body&& body) {
  auto opened = VirtualPointerSession::open(session::action_deadline_after(3s));
  if (!opened) return fail(opened.error());
  // Inside a guarded run that just moved the focus, the pointer must not
  // hit the layout the compositor still shows.
  focus::wait_until_focus_change_shown();
  auto done = body(*opened);
  auto finished = opened->finish();
  if (!done) return done;
  return finished;
}

}  // namespace

Result<Done> wayland_pointer_click(std::int32_t x, std::int32_t y, std::uint32_t x11_button, std::uint32_t count) {
  const std::uint32_t code = linux_button_for_x11(x11_button);
  count = std::max<std::uint32_t>(count, 1);
  return with_session([&](VirtualPointerSession& s) -> Result<Done> {
    // A new pointer device gives the seat its pointer capability; clients
    // bind their pointer only then, and one bound after the first motion
    // never gets its enter. So the clients get time before the first motion,
    // and again before the point itself.
    if (auto r = pause(kDeviceSettle); !r) return r;
    auto [px, py] = s.clamp(x, y);
    // Arriving from the neighbouring pixel gives the client a real motion
    // onto the point, which some toolkits need before they take a press.
    const std::int32_t nx = px > s.layout().x ? px - 1 : px + 1;
    if (auto r = s.move_to(nx, py); !r) return r;
    if (auto r = pause(40ms); !r) return r;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (i > 0)
        if (auto r = pause(80ms); !r) return r;
      if (auto r = s.move_to(px, py); !r) return r;
      if (auto r = pause(15ms); !r) return r;
      if (auto r = s.press(code); !r) return r;
      session::sleep_within_action(20ms);
      if (auto r = s.release(code); !r) return r;
    }
    return s.sync(session::action_deadline_after(1s));
  });
}

Result<Done> wayland_pointer_move(std::int32_t x, std::int32_t y) {
  return with_session([&](VirtualPointerSession& s) -> Result<Done> {
    // Clients bind the new device's pointer only after it appears; a second
    // motion after the settle gives the window under the point its enter.
    if (auto r = pause(kDeviceSettle); !r) return r;
    if (auto r = s.move_to(x, y); !r) return r;
    if (auto r = pause(40ms); !r) return r;
    if (auto r = s.move_to(x, y); !r) return r;
    return s.sync(session::action_deadline_after(1s));
  });
}

Result<Done> wayland_pointer_scroll(std::int32_t x, std::int32_t y, const std::string& direction,
                                    std::uint32_t amount) {
  bool vertical = true;
  std::int32_t sign = 1;
  if (direction == "up") sign = -1;
  else if (direction == "down") sign = 1;
  else if (direction == "left") vertical = false, sign = -1;
  else if (direction == "right") vertical = false, sign = 1;
  else return fail("unknown scroll direction '" + direction + "' (use up, down, left or right)");
  const auto steps = static_cast<std::int32_t>(std::min<std::uint32_t>(amount, 1000)) * sign;
  return with_session([&](VirtualPointerSession& s) -> Result<Done> {
    if (auto r = pause(kDeviceSettle); !r) return r;
    if (auto r = s.move_to(x, y); !r) return r;
    if (auto r = pause(40ms); !r) return r;
    if (auto r = s.move_to(x, y); !r) return r;
    if (auto r = pause(15ms); !r) return r;
    if (auto r = s.wheel(vertical, steps); !r) return r;
    return s.sync(session::action_deadline_after(1s));
  });
}

Result<Done> wayland_pointer_drag(std::pair<std::int32_t, std::int32_t> from, std::pair<std::int32_t, std::int32_t> to,
                                  std::uint32_t x11_button, std::uint32_t steps, std::chrono::milliseconds duration) {
  const std::uint32_t code = linux_button_for_x11(x11_button);
  steps = std::clamp<std::uint32_t>(steps, 1, 1000);
  return with_session([&](VirtualPointerSession& s) -> Result<Done> {
    if (auto r = pause(kDeviceSettle); !r) return r;
    if (auto r = s.move_to(from.first, from.second); !r) return r;
    if (auto r = pause(40ms); !r) return r;
    if (auto r = s.move_to(from.first, from.second); !r) return r;
    if (auto r = pause(30ms); !r) return r;
    if (auto r = s.press(code); !r) return r;
    const auto step_pause = duration / steps;
    for (std::uint32_t i = 1; i <= steps; ++i) {
      if (auto r = pause(std::max<std::chrono::milliseconds>(step_pause, 5ms)); !r) return r;
      const double t = double(i) / steps;
      const auto px = static_cast<std::int32_t>(std::lround(from.first + (to.first - from.first) * t));
      const auto py = static_cast<std::int32_t>(std::lround(from.second + (to.second - from.second) * t));
      if (auto r = s.move_to(px, py); !r) return r;
    }
    session::sleep_within_action(30ms);
    if (auto r = s.release(code); !r) return r;
    return s.sync(session::action_deadline_after(1s));
  });
}

Error classify_virtual_pointer_error(bool native_input, Error error) {
  if (native_input && error.message().find(kNoVirtualPointer) != std::string::npos)
    return Error("foreground_unavailable: the compositor offers no virtual pointer for native Wayland input (" +
                 error.message() + ")");
  return error;
}

}  // namespace kiv::platform::wayland
