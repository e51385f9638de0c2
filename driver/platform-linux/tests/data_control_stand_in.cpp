#include "data_control_stand_in.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-server.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "ext-data-control-v1-server-protocol.h"
#include "wlr-data-control-unstable-v1-server-protocol.h"
#include "wayland_stand_in_loop.hpp"

namespace kiv::platform::test {

struct DataControlStandIn::Impl {
  DataControlStandInConfig config;
  wl_display* display = nullptr;
  std::thread thread;
  std::atomic<bool> stop{false};
  mutable std::mutex mutex;
  std::vector<std::string> log;
  std::string path;
  // Touched only by the serving thread.
  std::vector<wl_resource*> devices;
  wl_resource* selection = nullptr;  // the current selection's source
  unsigned generation = 0;           // bumped on every selection change
  bool closing = false;              // clients are being torn down

  void note(std::string line) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(line));
  }
};

namespace {

using Impl = DataControlStandIn::Impl;

struct SourceRec {
  Impl* impl;
  std::vector<std::string> types;
  bool used = false;
};
struct OfferRec {
  Impl* impl;
  unsigned generation;
};

void destroy_resource(wl_client*, wl_resource* r) { wl_resource_destroy(r); }

void offer_receive(wl_client*, wl_resource* r, const char* mime, int32_t fd) {
  auto* o = static_cast<OfferRec*>(wl_resource_get_user_data(r));
  o->impl->note(std::string("receive ") + mime);
  // An offer of a replaced selection is inert.
  if (o->generation == o->impl->generation && o->impl->selection)
    ext_data_control_source_v1_send_send(o->impl->selection, mime, fd);
  ::close(fd);
}
const struct ext_data_control_offer_v1_interface kOfferImpl = {offer_receive, destroy_resource};
void free_offer(wl_resource* r) { delete static_cast<OfferRec*>(wl_resource_get_user_data(r)); }

void announce(Impl* impl, wl_resource* device) {
  if (impl->closing) return;
  if (!impl->selection) {
    ext_data_control_device_v1_send_selection(device, nullptr);
    return;
  }
  auto* offer = wl_resource_create(wl_resource_get_client(device), &ext_data_control_offer_v1_interface,
                                   wl_resource_get_version(device), 0);
  wl_resource_set_implementation(offer, &kOfferImpl, new OfferRec{impl, impl->generation}, free_offer);
  ext_data_control_device_v1_send_data_offer(device, offer);
  for (const auto& t : static_cast<SourceRec*>(wl_resource_get_user_data(impl->selection))->types)
    ext_data_control_offer_v1_send_offer(offer, t.c_str());
  ext_data_control_device_v1_send_selection(device, offer);
}

void set_selection_to(Impl* impl, wl_resource* source) {
  if (impl->selection && impl->selection != source) {
    impl->note("cancelled");
    ext_data_control_source_v1_send_cancelled(impl->selection);
  }
  impl->selection = source;
  ++impl->generation;
  for (auto* d : impl->devices) announce(impl, d);
}

void source_offer(wl_client*, wl_resource* r, const char* mime) {
  auto* s = static_cast<SourceRec*>(wl_resource_get_user_data(r));
  if (s->used) {
    wl_resource_post_error(r, EXT_DATA_CONTROL_SOURCE_V1_ERROR_INVALID_OFFER, "offer after set_selection");
    return;
  }
  s->types.emplace_back(mime);
}
const struct ext_data_control_source_v1_interface kSourceImpl = {source_offer, destroy_resource};
void free_source(wl_resource* r) {
  auto* s = static_cast<SourceRec*>(wl_resource_get_user_data(r));
  Impl* impl = s->impl;
  delete s;
  // A destroyed source takes the selection with it.
  if (impl->selection == r) {
    impl->selection = nullptr;
    ++impl->generation;
    for (auto* d : impl->devices) announce(impl, d);
  }
}

bool use_source(wl_resource* device, wl_resource* source) {
  if (!source) return true;
  auto* s = static_cast<SourceRec*>(wl_resource_get_user_data(source));
  if (s->used) {
    wl_resource_post_error(device, EXT_DATA_CONTROL_DEVICE_V1_ERROR_USED_SOURCE, "source already used");
    return false;
  }
  s->used = true;
  return true;
}

void device_set_selection(wl_client*, wl_resource* r, wl_resource* source) {
  auto* impl = static_cast<Impl*>(wl_resource_get_user_data(r));
  impl->note("set_selection");
  if (!use_source(r, source) || impl->config.ignore_selections) return;
  set_selection_to(impl, source);
}
void device_set_primary(wl_client*, wl_resource* r, wl_resource* source) {
  auto* impl = static_cast<Impl*>(wl_resource_get_user_data(r));
  impl->note("set_primary_selection");
  use_source(r, source);
}
const struct ext_data_control_device_v1_interface kDeviceImpl = {device_set_selection, destroy_resource,
                                                                 device_set_primary};
void free_device(wl_resource* r) {
  auto* impl = static_cast<Impl*>(wl_resource_get_user_data(r));
  std::erase(impl->devices, r);
}

void manager_create_source(wl_client* client, wl_resource* r, uint32_t id) {
  auto* impl = static_cast<Impl*>(wl_resource_get_user_data(r));
  auto* s = wl_resource_create(client, &ext_data_control_source_v1_interface, wl_resource_get_version(r), id);
  wl_resource_set_implementation(s, &kSourceImpl, new SourceRec{impl, {}}, free_source);
}
void manager_get_device(wl_client* client, wl_resource* r, uint32_t id, wl_resource*) {
  auto* impl = static_cast<Impl*>(wl_resource_get_user_data(r));
  auto* d = wl_resource_create(client, &ext_data_control_device_v1_interface, wl_resource_get_version(r), id);
  wl_resource_set_implementation(d, &kDeviceImpl, impl, free_device);
  impl->devices.push_back(d);
  // The current selection is announced as soon as the device exists.
  announce(impl, d);
}
const struct ext_data_control_manager_v1_interface kManagerImpl = {manager_create_source, manager_get_device,
                                                                   destroy_resource};

void bind_ext(wl_client* client, void* data, uint32_t version, uint32_t id) {
  static_cast<Impl*>(data)->note("bind ext_data_control_manager_v1");
  auto* r = wl_resource_create(client, &ext_data_control_manager_v1_interface, static_cast<int>(version), id);
  wl_resource_set_implementation(r, &kManagerImpl, data, nullptr);
}
void bind_wlr(wl_client* client, void* data, uint32_t version, uint32_t id) {
  static_cast<Impl*>(data)->note("bind zwlr_data_control_manager_v1");
  auto* r = wl_resource_create(client, &zwlr_data_control_manager_v1_interface, static_cast<int>(version), id);
  wl_resource_post_error(r, WL_DISPLAY_ERROR_INVALID_OBJECT, "this stand-in serves only the ext protocol");
}

void seat_get(wl_client*, wl_resource*, uint32_t) {}
const struct wl_seat_interface kSeatImpl = {seat_get, seat_get, seat_get, destroy_resource};
void bind_seat(wl_client* client, void*, uint32_t version, uint32_t id) {
  auto* r = wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
  wl_resource_set_implementation(r, &kSeatImpl, nullptr, nullptr);
  wl_seat_send_capabilities(r, 0);
  if (version >= WL_SEAT_NAME_SINCE_VERSION) wl_seat_send_name(r, "seat0");
}

}  // namespace

DataControlStandIn::DataControlStandIn(const std::string& socket_path, DataControlStandInConfig config)
    : impl_(std::make_unique<Impl>()) {
  impl_->config = config;
  impl_->path = socket_path;
  impl_->display = wl_display_create();
  Impl* impl = impl_.get();
  if (config.seat) wl_global_create(impl->display, &wl_seat_interface, 2, nullptr, bind_seat);
  if (config.ext_manager) wl_global_create(impl->display, &ext_data_control_manager_v1_interface, 1, impl, bind_ext);
  if (config.wlr_manager)
    wl_global_create(impl->display, &zwlr_data_control_manager_v1_interface, 2, impl, bind_wlr);
  listen_wayland_stand_in(impl->display, socket_path);
  impl->thread = serve_wayland_stand_in(impl->display, impl->stop);
}

DataControlStandIn::~DataControlStandIn() {
  impl_->stop = true;
  impl_->thread.join();
  impl_->closing = true;
  wl_display_destroy_clients(impl_->display);
  wl_display_destroy(impl_->display);
  ::unlink(impl_->path.c_str());
}

std::vector<std::string> DataControlStandIn::log() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

}  // namespace kiv::platform::test
