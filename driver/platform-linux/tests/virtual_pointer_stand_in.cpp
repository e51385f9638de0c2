#include "virtual_pointer_stand_in.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-server.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "wlr-virtual-pointer-unstable-v1-server-protocol.h"
#include "wayland_stand_in_loop.hpp"

namespace kiv::platform::test {

struct VirtualPointerStandIn::Impl {
  wl_display* display = nullptr;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<bool> silent{false};
  std::atomic<bool> drop_clients{false};
  std::int32_t width = 0, height = 0;
  std::string path;
  mutable std::mutex mutex;
  std::vector<std::string> log;
  // Per live pointer: the codes it holds.
  std::map<wl_resource*, std::set<std::uint32_t>> held;
  std::map<wl_resource*, bool> destroyed_by_request;
  std::function<void(std::uint32_t)> press_hook;

  void note(std::string line) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(line));
  }
};

namespace {

using Impl = VirtualPointerStandIn::Impl;

Impl* impl_of(wl_resource* r) { return static_cast<Impl*>(wl_resource_get_user_data(r)); }

void vp_motion(wl_client*, wl_resource*, uint32_t, wl_fixed_t, wl_fixed_t) {}
void vp_motion_absolute(wl_client*, wl_resource* r, uint32_t, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  impl_of(r)->note("motion " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(w) + " " +
                   std::to_string(h));
}
void vp_button(wl_client*, wl_resource* r, uint32_t, uint32_t code, uint32_t state) {
  auto* impl = impl_of(r);
  std::function<void(std::uint32_t)> hook;
  {
    std::lock_guard lock(impl->mutex);
    impl->log.push_back("button " + std::to_string(code) + " " + std::to_string(state));
    if (state) impl->held[r].insert(code);
    else impl->held[r].erase(code);
    if (state) hook = impl->press_hook;
  }
  if (hook) hook(code);
}
void vp_axis(wl_client*, wl_resource*, uint32_t, uint32_t, wl_fixed_t) {}
void vp_frame(wl_client*, wl_resource*) {}
void vp_axis_source(wl_client*, wl_resource*, uint32_t) {}
void vp_axis_stop(wl_client*, wl_resource*, uint32_t, uint32_t) {}
void vp_axis_discrete(wl_client*, wl_resource*, uint32_t, uint32_t, wl_fixed_t, int32_t) {}
void vp_destroy(wl_client*, wl_resource* r) {
  auto* impl = impl_of(r);
  {
    std::lock_guard lock(impl->mutex);
    impl->destroyed_by_request[r] = true;
  }
  wl_resource_destroy(r);
}
const struct zwlr_virtual_pointer_v1_interface kPointerImpl = {
    vp_motion, vp_motion_absolute, vp_button, vp_axis, vp_frame, vp_axis_source, vp_axis_stop, vp_axis_discrete,
    vp_destroy};

// The device is gone: the compositor drops whatever it held.
void pointer_gone(wl_resource* r) {
  auto* impl = impl_of(r);
  std::lock_guard lock(impl->mutex);
  const bool requested = impl->destroyed_by_request[r];
  impl->log.push_back(requested ? "destroy" : "gone");
  impl->held.erase(r);
  impl->destroyed_by_request.erase(r);
}

void make_pointer(wl_client* client, wl_resource* manager, uint32_t id) {
  auto* impl = impl_of(manager);
  auto* r = wl_resource_create(client, &zwlr_virtual_pointer_v1_interface, wl_resource_get_version(manager), id);
  wl_resource_set_implementation(r, &kPointerImpl, impl, pointer_gone);
  {
    std::lock_guard lock(impl->mutex);
    impl->held[r];
  }
  impl->note("create");
}
void mgr_create(wl_client* client, wl_resource* manager, wl_resource*, uint32_t id) {
  make_pointer(client, manager, id);
}
void mgr_destroy(wl_client*, wl_resource* r) { wl_resource_destroy(r); }
void mgr_create_with_output(wl_client* client, wl_resource* manager, wl_resource*, wl_resource*, uint32_t id) {
  make_pointer(client, manager, id);
}
const struct zwlr_virtual_pointer_manager_v1_interface kManagerImpl = {mgr_create, mgr_destroy,
                                                                       mgr_create_with_output};

void bind_manager(wl_client* client, void* data, uint32_t version, uint32_t id) {
  auto* r = wl_resource_create(client, &zwlr_virtual_pointer_manager_v1_interface, static_cast<int>(version), id);
  wl_resource_set_implementation(r, &kManagerImpl, data, nullptr);
}

void seat_get_pointer(wl_client* client, wl_resource*, uint32_t id) {
  wl_resource_create(client, &wl_pointer_interface, 1, id);
}
void seat_get_keyboard(wl_client* client, wl_resource*, uint32_t id) {
  wl_resource_create(client, &wl_keyboard_interface, 1, id);
}
void seat_get_touch(wl_client* client, wl_resource*, uint32_t id) {
  wl_resource_create(client, &wl_touch_interface, 1, id);
}
void seat_release(wl_client*, wl_resource* r) { wl_resource_destroy(r); }
const struct wl_seat_interface kSeatImpl = {seat_get_pointer, seat_get_keyboard, seat_get_touch, seat_release};

void bind_seat(wl_client* client, void*, uint32_t version, uint32_t id) {
  auto* r = wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
  wl_resource_set_implementation(r, &kSeatImpl, nullptr, nullptr);
  wl_seat_send_capabilities(r, WL_SEAT_CAPABILITY_POINTER);
  if (version >= 2) wl_seat_send_name(r, "seat0");
}

void output_release(wl_client*, wl_resource* r) { wl_resource_destroy(r); }
const struct wl_output_interface kOutputImpl = {output_release};

void bind_output(wl_client* client, void* data, uint32_t version, uint32_t id) {
  auto* impl = static_cast<Impl*>(data);
  auto* r = wl_resource_create(client, &wl_output_interface, static_cast<int>(version), id);
  wl_resource_set_implementation(r, &kOutputImpl, nullptr, nullptr);
  wl_output_send_geometry(r, 0, 0, 300, 200, WL_OUTPUT_SUBPIXEL_UNKNOWN, "stand-in", "stand-in",
                          WL_OUTPUT_TRANSFORM_NORMAL);
  wl_output_send_mode(r, WL_OUTPUT_MODE_CURRENT, impl->width, impl->height, 60000);
  if (version >= 2) wl_output_send_done(r);
}

}  // namespace

VirtualPointerStandIn::VirtualPointerStandIn(const std::string& socket_path, std::int32_t width, std::int32_t height)
    : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  impl->width = width;
  impl->height = height;
  impl->path = socket_path;
  impl->display = wl_display_create();
  wl_global_create(impl->display, &wl_seat_interface, 5, impl, bind_seat);
  wl_global_create(impl->display, &wl_output_interface, 3, impl, bind_output);
  wl_global_create(impl->display, &zwlr_virtual_pointer_manager_v1_interface, 2, impl, bind_manager);

  listen_wayland_stand_in(impl->display, socket_path);
  impl->thread = std::thread([impl] {
    wl_event_loop* loop = wl_display_get_event_loop(impl->display);
    while (!impl->stop) {
      if (impl->drop_clients.exchange(false)) wl_display_destroy_clients(impl->display);
      if (impl->silent) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      wl_display_flush_clients(impl->display);
      wl_event_loop_dispatch(loop, 20);
    }
  });
}

VirtualPointerStandIn::~VirtualPointerStandIn() {
  impl_->stop = true;
  impl_->thread.join();
  wl_display_destroy_clients(impl_->display);
  wl_display_destroy(impl_->display);
  ::unlink(impl_->path.c_str());
}

std::vector<std::string> VirtualPointerStandIn::log() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::set<std::uint32_t> VirtualPointerStandIn::pressed() const {
  std::lock_guard lock(impl_->mutex);
  std::set<std::uint32_t> all;
  for (const auto& [r, codes] : impl_->held) all.insert(codes.begin(), codes.end());
  return all;
}

int VirtualPointerStandIn::pointers() const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<int>(impl_->held.size());
}

void VirtualPointerStandIn::set_silent(bool silent) { impl_->silent = silent; }

void VirtualPointerStandIn::on_press(std::function<void(std::uint32_t)> hook) {
  std::lock_guard lock(impl_->mutex);
  impl_->press_hook = std::move(hook);
}

void VirtualPointerStandIn::disconnect_clients() {
  impl_->drop_clients = true;
  for (int i = 0; i < 100 && impl_->drop_clients; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace kiv::platform::test
