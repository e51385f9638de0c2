#include "kwin_window_management_stand_in.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-server.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "plasma-window-management-server-protocol.h"
#include "wayland_stand_in_loop.hpp"

namespace kiv::platform::test {

struct KwinWindowManagementStandIn::Impl {
  KwinWmConfig config;
  wl_display* display = nullptr;
  std::thread thread;
  std::atomic<bool> stop{false};
  mutable std::mutex mutex;
  std::vector<std::string> log;
  std::string path;
  std::vector<std::uint32_t> flags;  // per window

  void note(std::string line) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(line));
  }
};

namespace {

using Impl = KwinWindowManagementStandIn::Impl;
constexpr std::uint32_t kActive = ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_ACTIVE;

struct WindowRef {
  Impl* impl;
  std::optional<std::size_t> index;
};

void free_window(wl_resource* r) { delete static_cast<WindowRef*>(wl_resource_get_user_data(r)); }

void window_set_state(wl_client*, wl_resource* r, uint32_t flags, uint32_t state) {
  auto* w = static_cast<WindowRef*>(wl_resource_get_user_data(r));
  if (!w->index) return;
  auto& c = w->impl->config;
  w->impl->note("set_state " + c.windows[*w->index].uuid + " " + std::to_string(flags) + " " + std::to_string(state));
  if (!c.obey_activation) return;
  auto& mine = w->impl->flags[*w->index];
  mine = (mine & ~flags) | (state & flags);
  if (mine & kActive)
    for (std::size_t i = 0; i < w->impl->flags.size(); ++i)
      if (i != *w->index) w->impl->flags[i] &= ~kActive;
  org_kde_plasma_window_send_state_changed(r, mine);
}
void window_destroy(wl_client*, wl_resource* r) { wl_resource_destroy(r); }

const struct org_kde_plasma_window_interface kWindowImpl = [] {
  struct org_kde_plasma_window_interface i {};
  i.set_state = window_set_state;
  i.destroy = window_destroy;
  return i;
}();

void wm_get_window_by_uuid(wl_client* client, wl_resource* r, uint32_t id, const char* uuid) {
  auto* impl = static_cast<Impl*>(wl_resource_get_user_data(r));
  auto* window = wl_resource_create(client, &org_kde_plasma_window_interface, wl_resource_get_version(r), id);
  auto* ref = new WindowRef{impl, std::nullopt};
  for (std::size_t i = 0; i < impl->config.windows.size(); ++i)
    if (impl->config.windows[i].uuid == uuid) ref->index = i;
  wl_resource_set_implementation(window, &kWindowImpl, ref, free_window);
  if (!ref->index) {
    org_kde_plasma_window_send_unmapped(window);
    return;
  }
  if (auto pid = impl->config.windows[*ref->index].pid) org_kde_plasma_window_send_pid_changed(window, *pid);
  org_kde_plasma_window_send_state_changed(window, impl->flags[*ref->index]);
  org_kde_plasma_window_send_initial_state(window);
}

const struct org_kde_plasma_window_management_interface kManagementImpl = [] {
  struct org_kde_plasma_window_management_interface i {};
  i.get_window_by_uuid = wm_get_window_by_uuid;
  return i;
}();

void bind_management(wl_client* client, void* data, uint32_t version, uint32_t id) {
  auto* impl = static_cast<Impl*>(data);
  auto* r = wl_resource_create(client, &org_kde_plasma_window_management_interface, static_cast<int>(version), id);
  wl_resource_set_implementation(r, &kManagementImpl, impl, nullptr);
  for (std::size_t i = 0; i < impl->config.windows.size(); ++i)
    org_kde_plasma_window_management_send_window_with_uuid(r, static_cast<uint32_t>(i + 1),
                                                           impl->config.windows[i].uuid.c_str());
}

}  // namespace

KwinWindowManagementStandIn::KwinWindowManagementStandIn(const std::string& socket_path, KwinWmConfig config)
    : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  impl->config = std::move(config);
  impl->path = socket_path;
  for (const auto& w : impl->config.windows) impl->flags.push_back(w.active ? kActive : 0);
  impl->display = wl_display_create();
  if (impl->config.global)
    wl_global_create(impl->display, &org_kde_plasma_window_management_interface, 16, impl, bind_management);
  listen_wayland_stand_in(impl->display, socket_path);
  impl->thread = serve_wayland_stand_in(impl->display, impl->stop);
}

KwinWindowManagementStandIn::~KwinWindowManagementStandIn() {
  impl_->stop = true;
  impl_->thread.join();
  wl_display_destroy_clients(impl_->display);
  wl_display_destroy(impl_->display);
  ::unlink(impl_->path.c_str());
}

std::vector<std::string> KwinWindowManagementStandIn::log() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

}  // namespace kiv::platform::test
