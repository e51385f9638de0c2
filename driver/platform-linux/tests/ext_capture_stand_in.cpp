#include "ext_capture_stand_in.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-server.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "ext-foreign-toplevel-list-v1-server-protocol.h"
#include "ext-image-capture-source-v1-server-protocol.h"
#include "ext-image-copy-capture-v1-server-protocol.h"
#include "wayland_stand_in_loop.hpp"

namespace kiv::platform::test {

struct ExtStandIn::Impl {
  ExtStandInConfig config;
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

using Impl = ExtStandIn::Impl;

// What a capture source shows: an output (-1) or toplevel i.
struct Source {
  Impl* impl;
  int toplevel;
};
struct Frame {
  Source source;
  wl_resource* buffer = nullptr;
};

void destroy_resource(wl_client*, wl_resource* r) { wl_resource_destroy(r); }
template <class T>
void free_data(wl_resource* r) {
  delete static_cast<T*>(wl_resource_get_user_data(r));
}

// ---- frames and sessions ----

void frame_attach(wl_client*, wl_resource* r, wl_resource* buffer) {
  static_cast<Frame*>(wl_resource_get_user_data(r))->buffer = buffer;
}
void frame_damage(wl_client*, wl_resource*, int32_t, int32_t, int32_t, int32_t) {}
void frame_capture(wl_client*, wl_resource* r) {
  auto* f = static_cast<Frame*>(wl_resource_get_user_data(r));
  Impl* impl = f->source.impl;
  impl->note("capture");
  const auto& c = impl->config;
  if (c.never_finish) return;
  if (c.fail_reason) {
    ext_image_copy_capture_frame_v1_send_failed(r, *c.fail_reason);
    return;
  }
  wl_shm_buffer* shm = f->buffer ? wl_shm_buffer_get(f->buffer) : nullptr;
  if (!shm) {
    ext_image_copy_capture_frame_v1_send_failed(r, EXT_IMAGE_COPY_CAPTURE_FRAME_V1_FAILURE_REASON_BUFFER_CONSTRAINTS);
    return;
  }
  const int w = wl_shm_buffer_get_width(shm), h = wl_shm_buffer_get_height(shm),
            stride = wl_shm_buffer_get_stride(shm);
  wl_shm_buffer_begin_access(shm);
  auto* data = static_cast<std::uint8_t*>(wl_shm_buffer_get_data(shm));
  const int t = f->source.toplevel;
  // Blue, green, red, alpha in memory.
  const std::uint8_t red = t < 0 ? 200 : static_cast<std::uint8_t>(10 + t),
                     green = t < 0 ? 200 : static_cast<std::uint8_t>(20 + t),
                     blue = t < 0 ? 200 : static_cast<std::uint8_t>(30 + t);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = data + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4;
      p[0] = blue;
      p[1] = green;
      p[2] = red;
      p[3] = 77;
    }
  // A marker in the top-left pixel shows the row order.
  data[0] = 1;
  wl_shm_buffer_end_access(shm);
  ext_image_copy_capture_frame_v1_send_transform(r, WL_OUTPUT_TRANSFORM_NORMAL);
  ext_image_copy_capture_frame_v1_send_ready(r);
}
const struct ext_image_copy_capture_frame_v1_interface kFrameImpl = {destroy_resource, frame_attach, frame_damage,
                                                                     frame_capture};

void session_create_frame(wl_client* client, wl_resource* r, uint32_t id) {
  auto* source = static_cast<Source*>(wl_resource_get_user_data(r));
  auto* frame = wl_resource_create(client, &ext_image_copy_capture_frame_v1_interface, 1, id);
  wl_resource_set_implementation(frame, &kFrameImpl, new Frame{*source}, free_data<Frame>);
}
const struct ext_image_copy_capture_session_v1_interface kSessionImpl = {session_create_frame, destroy_resource};

void manager_create_session(wl_client* client, wl_resource* r, uint32_t id, wl_resource* source_res,
                            uint32_t options) {
  auto* impl = static_cast<Impl*>(wl_resource_get_user_data(r));
  auto* source = static_cast<Source*>(wl_resource_get_user_data(source_res));
  impl->note("create_session options=" + std::to_string(options) + " source=" + std::to_string(source->toplevel));
  auto* session = wl_resource_create(client, &ext_image_copy_capture_session_v1_interface, 1, id);
  wl_resource_set_implementation(session, &kSessionImpl, new Source{*source}, free_data<Source>);
  const auto& c = impl->config;
  if (c.stop_session) {
    ext_image_copy_capture_session_v1_send_stopped(session);
    return;
  }
  ext_image_copy_capture_session_v1_send_buffer_size(session, c.width, c.height);
  for (auto f : c.formats) ext_image_copy_capture_session_v1_send_shm_format(session, f);
  if (c.send_done) ext_image_copy_capture_session_v1_send_done(session);
}
void manager_cursor_session(wl_client*, wl_resource*, uint32_t, wl_resource*, wl_resource*) {}
const struct ext_image_copy_capture_manager_v1_interface kManagerImpl = {manager_create_session,
                                                                         manager_cursor_session, destroy_resource};

// ---- sources ----

const struct ext_image_capture_source_v1_interface kSourceImpl = {destroy_resource};

void output_create_source(wl_client* client, wl_resource* r, uint32_t id, wl_resource*) {
  auto* impl = static_cast<Impl*>(wl_resource_get_user_data(r));
  auto* s = wl_resource_create(client, &ext_image_capture_source_v1_interface, 1, id);
  wl_resource_set_implementation(s, &kSourceImpl, new Source{impl, -1}, free_data<Source>);
}
const struct ext_output_image_capture_source_manager_v1_interface kOutputSourcesImpl = {output_create_source,
                                                                                        destroy_resource};

const struct ext_foreign_toplevel_handle_v1_interface kHandleImpl = {destroy_resource};

void toplevel_create_source(wl_client* client, wl_resource* r, uint32_t id, wl_resource* handle) {
  auto* impl = static_cast<Impl*>(wl_resource_get_user_data(r));
  const int index = static_cast<int>(reinterpret_cast<std::intptr_t>(wl_resource_get_user_data(handle)));
  auto* s = wl_resource_create(client, &ext_image_capture_source_v1_interface, 1, id);
  wl_resource_set_implementation(s, &kSourceImpl, new Source{impl, index}, free_data<Source>);
}
const struct ext_foreign_toplevel_image_capture_source_manager_v1_interface kToplevelSourcesImpl = {
    toplevel_create_source, destroy_resource};

void list_stop(wl_client*, wl_resource* r) { ext_foreign_toplevel_list_v1_send_finished(r); }
const struct ext_foreign_toplevel_list_v1_interface kListImpl = {list_stop, destroy_resource};

void output_release(wl_client*, wl_resource* r) { wl_resource_destroy(r); }
const struct wl_output_interface kOutputImpl = {output_release};

// ---- globals ----

void bind_with(wl_client* client, void* data, uint32_t version, uint32_t id, const wl_interface* interface,
               const void* implementation) {
  auto* r = wl_resource_create(client, interface, static_cast<int>(version), id);
  wl_resource_set_implementation(r, implementation, data, nullptr);
}
void bind_manager(wl_client* c, void* d, uint32_t v, uint32_t id) {
  bind_with(c, d, v, id, &ext_image_copy_capture_manager_v1_interface, &kManagerImpl);
}
void bind_output_sources(wl_client* c, void* d, uint32_t v, uint32_t id) {
  bind_with(c, d, v, id, &ext_output_image_capture_source_manager_v1_interface, &kOutputSourcesImpl);
}
void bind_toplevel_sources(wl_client* c, void* d, uint32_t v, uint32_t id) {
  bind_with(c, d, v, id, &ext_foreign_toplevel_image_capture_source_manager_v1_interface, &kToplevelSourcesImpl);
}

void bind_list(wl_client* client, void* data, uint32_t, uint32_t id) {
  auto* impl = static_cast<Impl*>(data);
  auto* list = wl_resource_create(client, &ext_foreign_toplevel_list_v1_interface, 1, id);
  wl_resource_set_implementation(list, &kListImpl, impl, nullptr);
  for (std::size_t i = 0; i < impl->config.toplevels.size(); ++i) {
    auto* handle = wl_resource_create(client, &ext_foreign_toplevel_handle_v1_interface, 1, 0);
    wl_resource_set_implementation(handle, &kHandleImpl, reinterpret_cast<void*>(static_cast<std::intptr_t>(i)),
                                   nullptr);
    ext_foreign_toplevel_list_v1_send_toplevel(list, handle);
    ext_foreign_toplevel_handle_v1_send_identifier(handle, impl->config.toplevels[i].c_str());
    ext_foreign_toplevel_handle_v1_send_title(handle, "stand-in");
    ext_foreign_toplevel_handle_v1_send_done(handle);
  }
}

void bind_output(wl_client* client, void*, uint32_t version, uint32_t id) {
  auto* r = wl_resource_create(client, &wl_output_interface, static_cast<int>(version), id);
  wl_resource_set_implementation(r, &kOutputImpl, nullptr, nullptr);
  wl_output_send_geometry(r, 0, 0, 300, 200, WL_OUTPUT_SUBPIXEL_UNKNOWN, "stand-in", "stand-in",
                          WL_OUTPUT_TRANSFORM_NORMAL);
  wl_output_send_mode(r, WL_OUTPUT_MODE_CURRENT, 4, 3, 60000);
  if (version >= 2) wl_output_send_done(r);
}

}  // namespace

ExtStandIn::ExtStandIn(const std::string& socket_path, ExtStandInConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
  impl_->path = socket_path;
  impl_->display = wl_display_create();
  wl_display_init_shm(impl_->display);
  const auto& c = impl_->config;
  Impl* impl = impl_.get();
  wl_global_create(impl->display, &wl_output_interface, 4, impl, bind_output);
  if (c.capture_manager)
    wl_global_create(impl->display, &ext_image_copy_capture_manager_v1_interface, 1, impl,
                     bind_manager);
  if (c.output_sources)
    wl_global_create(impl->display, &ext_output_image_capture_source_manager_v1_interface, 1, impl,
                     bind_output_sources);
  if (c.toplevel_sources)
    wl_global_create(impl->display, &ext_foreign_toplevel_image_capture_source_manager_v1_interface, 1, impl,
                     bind_toplevel_sources);
  if (c.toplevel_list) wl_global_create(impl->display, &ext_foreign_toplevel_list_v1_interface, 1, impl, bind_list);

  listen_wayland_stand_in(impl->display, socket_path);
  impl->thread = serve_wayland_stand_in(impl->display, impl->stop);
}

ExtStandIn::~ExtStandIn() {
  impl_->stop = true;
  impl_->thread.join();
  wl_display_destroy_clients(impl_->display);
  wl_display_destroy(impl_->display);
  ::unlink(impl_->path.c_str());
}

std::vector<std::string> ExtStandIn::log() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

}  // namespace kiv::platform::test
