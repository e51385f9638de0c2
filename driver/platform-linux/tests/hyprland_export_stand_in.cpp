#include "hyprland_export_stand_in.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-server.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "hyprland-toplevel-export-v1-server-protocol.h"
#include "wayland_stand_in_loop.hpp"

namespace kiv::platform::test {

struct HyprlandExportStandIn::Impl {
  HyprlandExportConfig config;
  wl_display* display = nullptr;
  std::thread thread;
  std::atomic<bool> stop{false};
  mutable std::mutex mutex;
  std::vector<std::string> log;
  std::string path;

  void note(std::string line) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(line));
  }
};

namespace {

using Impl = HyprlandExportStandIn::Impl;

struct Frame {
  Impl* impl;
  std::uint32_t handle;
};

void destroy_resource(wl_client*, wl_resource* r) { wl_resource_destroy(r); }
void free_frame(wl_resource* r) { delete static_cast<Frame*>(wl_resource_get_user_data(r)); }

void frame_copy(wl_client*, wl_resource* r, wl_resource* buffer, int32_t ignore_damage) {
  auto* f = static_cast<Frame*>(wl_resource_get_user_data(r));
  const auto& c = f->impl->config;
  f->impl->note("copy ignore_damage=" + std::to_string(ignore_damage));
  if (c.never_finish) return;
  wl_shm_buffer* shm = buffer ? wl_shm_buffer_get(buffer) : nullptr;
  if (c.fail_copy || !shm) {
    hyprland_toplevel_export_frame_v1_send_failed(r);
    return;
  }
  const int w = wl_shm_buffer_get_width(shm), h = wl_shm_buffer_get_height(shm),
            stride = wl_shm_buffer_get_stride(shm);
  wl_shm_buffer_begin_access(shm);
  auto* data = static_cast<std::uint8_t*>(wl_shm_buffer_get_data(shm));
  for (int y = 0; y < h; ++y) {
    std::memset(data + static_cast<std::size_t>(y) * stride, 0xEE, static_cast<std::size_t>(stride));
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = data + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4;
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = static_cast<std::uint8_t>(100 + f->handle % 100);
      p[3] = 77;
    }
  }
  wl_shm_buffer_end_access(shm);
  hyprland_toplevel_export_frame_v1_send_flags(r, c.y_invert ? 1 : 0);
  hyprland_toplevel_export_frame_v1_send_ready(r, 0, 1, 0);
}
const struct hyprland_toplevel_export_frame_v1_interface kFrameImpl = {frame_copy, destroy_resource};

void manager_capture(wl_client* client, wl_resource* r, uint32_t id, int32_t overlay, uint32_t handle) {
  auto* impl = static_cast<Impl*>(wl_resource_get_user_data(r));
  impl->note("capture overlay=" + std::to_string(overlay) + " handle=" + std::to_string(handle));
  auto* frame = wl_resource_create(client, &hyprland_toplevel_export_frame_v1_interface,
                                   wl_resource_get_version(r), id);
  wl_resource_set_implementation(frame, &kFrameImpl, new Frame{impl, handle}, free_frame);
  const auto& c = impl->config;
  if (c.fail_params) {
    hyprland_toplevel_export_frame_v1_send_failed(frame);
    return;
  }
  if (c.format) hyprland_toplevel_export_frame_v1_send_buffer(frame, *c.format, c.width, c.height, c.stride);
  hyprland_toplevel_export_frame_v1_send_buffer_done(frame);
}
const struct hyprland_toplevel_export_manager_v1_interface kManagerImpl = {manager_capture, destroy_resource};

void bind_manager(wl_client* client, void* data, uint32_t version, uint32_t id) {
  auto* r = wl_resource_create(client, &hyprland_toplevel_export_manager_v1_interface, static_cast<int>(version), id);
  wl_resource_set_implementation(r, &kManagerImpl, data, nullptr);
}

}  // namespace

HyprlandExportStandIn::HyprlandExportStandIn(const std::string& socket_path, HyprlandExportConfig config)
    : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
  impl_->path = socket_path;
  impl_->display = wl_display_create();
  wl_display_init_shm(impl_->display);
  wl_display_add_shm_format(impl_->display, 0x34324241);  // ABGR8888
  wl_display_add_shm_format(impl_->display, 0x34324258);  // XBGR8888
  Impl* impl = impl_.get();
  if (impl->config.manager)
    wl_global_create(impl->display, &hyprland_toplevel_export_manager_v1_interface, 2, impl, bind_manager);
  listen_wayland_stand_in(impl->display, socket_path);
  impl->thread = serve_wayland_stand_in(impl->display, impl->stop);
}

HyprlandExportStandIn::~HyprlandExportStandIn() {
  impl_->stop = true;
  impl_->thread.join();
  wl_display_destroy_clients(impl_->display);
  wl_display_destroy(impl_->display);
  ::unlink(impl_->path.c_str());
}

std::vector<std::string> HyprlandExportStandIn::log() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

}  // namespace kiv::platform::test
