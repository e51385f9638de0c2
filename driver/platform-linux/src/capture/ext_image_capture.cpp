#include "capture/ext_image_capture.hpp"

#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstring>

#include "ext-foreign-toplevel-list-v1-client-protocol.h"
#include "ext-image-capture-source-v1-client-protocol.h"
#include "ext-image-copy-capture-v1-client-protocol.h"
#include "wayland/roundtrip.hpp"
#include "wayland/shm_file.hpp"

namespace kiv::platform::capture {
namespace {

using Clock = std::chrono::steady_clock;

struct ToplevelEntry {
  ext_foreign_toplevel_handle_v1* handle = nullptr;
  std::string identifier;
};

// The state of one capture connection; the event handlers below write into
// it during this thread's dispatch only.
struct ExtCaptureState {
  std::vector<ToplevelEntry> toplevels;
  std::vector<ext_foreign_toplevel_handle_v1*> handles;  // every handle made, destroyed once
  std::optional<std::uint32_t> shm_format;
  std::optional<std::uint32_t> failure_reason;
  wl_output* output = nullptr;
  ext_output_image_capture_source_manager_v1* output_source_manager = nullptr;
  ext_foreign_toplevel_list_v1* toplevel_list = nullptr;
  ext_foreign_toplevel_image_capture_source_manager_v1* toplevel_source_manager = nullptr;
  ext_image_copy_capture_manager_v1* capture_manager = nullptr;
  wl_shm* shm = nullptr;
  std::uint32_t buffer_width = 0, buffer_height = 0;
  bool toplevel_mode = false;
  bool session_done = false, session_stopped = false, frame_ready = false, frame_failed = false;

  ~ExtCaptureState() {
    for (auto* h : handles) ext_foreign_toplevel_handle_v1_destroy(h);
    if (toplevel_list) ext_foreign_toplevel_list_v1_destroy(toplevel_list);
    if (toplevel_source_manager) ext_foreign_toplevel_image_capture_source_manager_v1_destroy(toplevel_source_manager);
    if (output_source_manager) ext_output_image_capture_source_manager_v1_destroy(output_source_manager);
    if (capture_manager) ext_image_copy_capture_manager_v1_destroy(capture_manager);
    if (output) wl_output_destroy(output);
    if (shm) wl_shm_destroy(shm);
  }
};

// ---- the wl_shm format codes the protocol knows --------------------------

bool known_shm_format(std::uint32_t code) {
  // The two codes below 0x20000000 are ARGB8888 and XRGB8888; every other
  // wl_shm format is a fourcc of printable ASCII characters.
  if (code == WL_SHM_FORMAT_ARGB8888 || code == WL_SHM_FORMAT_XRGB8888) return true;
  for (int i = 0; i < 4; ++i) {
    const unsigned c = (code >> (8 * i)) & 0xff;
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// ---- listeners -------------------------------------------------------------

void handle_closed(void* data, ext_foreign_toplevel_handle_v1* handle) {
  auto* s = static_cast<ExtCaptureState*>(data);
  std::erase_if(s->toplevels, [handle](const ToplevelEntry& e) { return e.handle == handle; });
  std::erase(s->handles, handle);
  ext_foreign_toplevel_handle_v1_destroy(handle);
}
void handle_done(void*, ext_foreign_toplevel_handle_v1*) {}
void handle_text(void*, ext_foreign_toplevel_handle_v1*, const char*) {}
void handle_identifier(void* data, ext_foreign_toplevel_handle_v1* handle, const char* identifier) {
  static_cast<ExtCaptureState*>(data)->toplevels.push_back({handle, identifier ? identifier : ""});
}
const ext_foreign_toplevel_handle_v1_listener kHandleListener = {handle_closed, handle_done, handle_text, handle_text,
                                                                  handle_identifier};

void list_toplevel(void* data, ext_foreign_toplevel_list_v1*, ext_foreign_toplevel_handle_v1* handle) {
  auto* s = static_cast<ExtCaptureState*>(data);
  s->handles.push_back(handle);
  ext_foreign_toplevel_handle_v1_add_listener(handle, &kHandleListener, s);
}
void list_finished(void*, ext_foreign_toplevel_list_v1*) {}
const ext_foreign_toplevel_list_v1_listener kListListener = {list_toplevel, list_finished};

void registry_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                     std::uint32_t version) {
  auto* s = static_cast<ExtCaptureState*>(data);
  const std::string_view i = interface;
  if (i == "wl_shm" && !s->shm) {
    s->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  } else if (i == "wl_output" && !s->toplevel_mode && !s->output) {
    s->output = static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, std::min(version, 4u)));
  } else if (i == "ext_foreign_toplevel_list_v1" && s->toplevel_mode && !s->toplevel_list) {
    s->toplevel_list = static_cast<ext_foreign_toplevel_list_v1*>(
        wl_registry_bind(registry, name, &ext_foreign_toplevel_list_v1_interface, 1));
    ext_foreign_toplevel_list_v1_add_listener(s->toplevel_list, &kListListener, s);
  } else if (i == "ext_image_copy_capture_manager_v1" && !s->capture_manager) {
    s->capture_manager = static_cast<ext_image_copy_capture_manager_v1*>(
        wl_registry_bind(registry, name, &ext_image_copy_capture_manager_v1_interface, 1));
  } else if (i == "ext_output_image_capture_source_manager_v1" && !s->toplevel_mode && !s->output_source_manager) {
    s->output_source_manager = static_cast<ext_output_image_capture_source_manager_v1*>(
        wl_registry_bind(registry, name, &ext_output_image_capture_source_manager_v1_interface, 1));
  } else if (i == "ext_foreign_toplevel_image_capture_source_manager_v1" && s->toplevel_mode &&
             !s->toplevel_source_manager) {
    s->toplevel_source_manager = static_cast<ext_foreign_toplevel_image_capture_source_manager_v1*>(
        wl_registry_bind(registry, name, &ext_foreign_toplevel_image_capture_source_manager_v1_interface, 1));
  }
}
void registry_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener = {registry_global, registry_remove};

void session_buffer_size(void* data, ext_image_copy_capture_session_v1*, std::uint32_t w, std::uint32_t h) {
  auto* s = static_cast<ExtCaptureState*>(data);
  s->buffer_width = w;
  s->buffer_height = h;
}
void session_shm_format(void* data, ext_image_copy_capture_session_v1*, std::uint32_t format) {
  auto* s = static_cast<ExtCaptureState*>(data);
  if (!s->shm_format && known_shm_format(format)) s->shm_format = format;
}
void session_dmabuf_device(void*, ext_image_copy_capture_session_v1*, wl_array*) {}
void session_dmabuf_format(void*, ext_image_copy_capture_session_v1*, std::uint32_t, wl_array*) {}
void session_done(void* data, ext_image_copy_capture_session_v1*) {
  static_cast<ExtCaptureState*>(data)->session_done = true;
}
void session_stopped(void* data, ext_image_copy_capture_session_v1*) {
  static_cast<ExtCaptureState*>(data)->session_stopped = true;
}
const ext_image_copy_capture_session_v1_listener kSessionListener = {
    session_buffer_size, session_shm_format, session_dmabuf_device, session_dmabuf_format, session_done,
    session_stopped};

void frame_transform(void*, ext_image_copy_capture_frame_v1*, std::uint32_t) {}
void frame_damage(void*, ext_image_copy_capture_frame_v1*, std::int32_t, std::int32_t, std::int32_t, std::int32_t) {}
void frame_presentation(void*, ext_image_copy_capture_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {}
void frame_ready(void* data, ext_image_copy_capture_frame_v1*) { static_cast<ExtCaptureState*>(data)->frame_ready = true; }
void frame_failed(void* data, ext_image_copy_capture_frame_v1*, std::uint32_t reason) {
  auto* s = static_cast<ExtCaptureState*>(data);
  s->frame_failed = true;
  if (reason <= 2) s->failure_reason = reason;
  else s->failure_reason.reset();
}
const ext_image_copy_capture_frame_v1_listener kFrameListener = {frame_transform, frame_damage, frame_presentation,
                                                                 frame_ready, frame_failed};

std::string some(const std::optional<std::uint32_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}

// Owns the objects of one event queue's registry.
struct QueueScope {
  wl_event_queue* queue = nullptr;
  wl_registry* registry = nullptr;
  ~QueueScope() {
    if (registry) wl_registry_destroy(registry);
    if (queue) wl_event_queue_destroy(queue);
  }
};

wl_registry* registry_on(wl_display* display, wl_event_queue* queue) {
  auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), queue);
  wl_registry* registry = wl_display_get_registry(wrapper);
  wl_proxy_wrapper_destroy(wrapper);
  return registry;
}

Expected<bool, std::string> roundtrip(wl_display* display, wl_event_queue* queue, CaptureDeadline deadline) {
  auto r = wayland::wayland_roundtrip(display, queue, deadline);
  if (!r) return unexpected(r.error().timed_out ? "RoundTripTimedOut: " + r.error().message : r.error().message);
  return true;
}

// A round trip inside a wait window: one cut short by the caller's deadline
// just as the window closes is the window's end, not a silent compositor.
Expected<bool, std::string> window_roundtrip(wl_display* display, wl_event_queue* queue, CaptureDeadline deadline,
                                             Clock::time_point window_end, bool& window_over) {
  auto r = wayland::wayland_roundtrip(display, queue, deadline);
  if (r) return true;
  if (r.error().timed_out && Clock::now() >= window_end) {
    window_over = true;
    return true;
  }
  return unexpected(r.error().timed_out ? "RoundTripTimedOut: " + r.error().message : r.error().message);
}

// Drives one session and one frame on `source`; the caller has bound the
// state's globals.
Expected<RgbaImage, std::string> capture_ext_image_source(wl_display* display, wl_event_queue* queue,
                                                          ExtCaptureState& state,
                                                          ext_image_capture_source_v1* source,
                                                          CaptureDeadline deadline) {
  if (!state.capture_manager)
    return unexpected(std::string("compositor does not expose ext_image_copy_capture_manager_v1"));
  if (!state.shm) return unexpected(std::string("compositor does not expose wl_shm"));
  // Options 0: the pointer is not painted into the image.
  auto* session = ext_image_copy_capture_manager_v1_create_session(state.capture_manager, source, 0);
  ext_image_copy_capture_session_v1_add_listener(session, &kSessionListener, &state);
  struct SessionGuard {
    ext_image_copy_capture_session_v1* s;
    ~SessionGuard() { ext_image_copy_capture_session_v1_destroy(s); }
  } session_guard{session};

  auto window_end = [&](std::chrono::seconds span) {
    auto end = Clock::now() + span;
    return deadline ? std::min(end, *deadline) : end;
  };
  // The buffer constraints: size and a format are enough even without done.
  const auto constraints_end = window_end(std::chrono::seconds(3));
  bool over = false;
  while (!state.session_done && !state.session_stopped) {
    if (Clock::now() >= constraints_end) break;
    if (auto r = window_roundtrip(display, queue, deadline, constraints_end, over); !r) return unexpected(r.error());
    if (over) break;
    if (state.buffer_width != 0 && state.buffer_height != 0 && state.shm_format) state.session_done = true;
  }
  if (state.session_stopped)
    return unexpected(std::string("ext-image-copy-capture session stopped before reporting buffer specs"));
  if (!state.session_done || state.buffer_width == 0 || state.buffer_height == 0 || !state.shm_format)
    return unexpected("ext-image-copy-capture session never reported buffer specs (w=" +
                      std::to_string(state.buffer_width) + ", h=" + std::to_string(state.buffer_height) +
                      ", fmt=" + some(state.shm_format) + ")");
  if (state.buffer_width > 1073741823u)
    return unexpected("compositor advertised width that overflows stride: " + std::to_string(state.buffer_width));
  const std::uint32_t stride = state.buffer_width * 4;
  const std::uint64_t size = static_cast<std::uint64_t>(stride) * state.buffer_height;
  if (size > static_cast<std::uint64_t>(INT32_MAX))
    return unexpected("compositor advertised a buffer of " + std::to_string(size) + " bytes, beyond a wl_shm pool");

  auto file = wayland::create_shm_file("kiv-scrcopy", static_cast<std::size_t>(size));
  if (!file) return unexpected(file.error());
  wl_shm_pool* pool = wl_shm_create_pool(state.shm, file->fd(), static_cast<std::int32_t>(size));
  wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, static_cast<std::int32_t>(state.buffer_width),
                                                static_cast<std::int32_t>(state.buffer_height),
                                                static_cast<std::int32_t>(stride), *state.shm_format);
  struct BufferGuard {
    wl_shm_pool* pool;
    wl_buffer* buffer;
    ~BufferGuard() {
      wl_buffer_destroy(buffer);
      wl_shm_pool_destroy(pool);
    }
  } buffer_guard{pool, buffer};
  auto* frame = ext_image_copy_capture_session_v1_create_frame(session);
  ext_image_copy_capture_frame_v1_add_listener(frame, &kFrameListener, &state);
  struct FrameGuard {
    ext_image_copy_capture_frame_v1* f;
    ~FrameGuard() { ext_image_copy_capture_frame_v1_destroy(f); }
  } frame_guard{frame};
  ext_image_copy_capture_frame_v1_attach_buffer(frame, buffer);
  ext_image_copy_capture_frame_v1_capture(frame);

  const auto frame_end = window_end(std::chrono::seconds(5));
  over = false;
  while (!state.frame_ready && !state.frame_failed && !state.session_stopped) {
    if (Clock::now() >= frame_end) break;
    if (auto r = window_roundtrip(display, queue, deadline, frame_end, over); !r) return unexpected(r.error());
    if (over) break;
  }
  if (state.frame_failed)
    return unexpected("ext-image-copy-capture frame failed (reason=" + some(state.failure_reason) + ")");
  if (!state.frame_ready)
    return unexpected(std::string(state.session_stopped
                                      ? "ext-image-copy-capture session stopped before the frame was ready"
                                      : "ext-image-copy-capture frame timed out without ready event"));
  return ext_frame_to_rgba(static_cast<const std::uint8_t*>(file->data()), state.buffer_width, state.buffer_height,
                           stride, *state.shm_format);
}

}  // namespace

RgbaImage ext_frame_to_rgba(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                            std::uint32_t stride, std::uint32_t format) {
  RgbaImage out{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  const bool opaque = format == WL_SHM_FORMAT_XRGB8888;
  std::uint8_t* dst = out.pixels.data();
  for (std::uint32_t r = 0; r < height; ++r) {
    const std::uint8_t* row = pixels + static_cast<std::size_t>(r) * stride;
    for (std::uint32_t c = 0; c < width; ++c, dst += 4) {
      const std::uint8_t* p = row + static_cast<std::size_t>(c) * 4;
      dst[0] = p[2];
      dst[1] = p[1];
      dst[2] = p[0];
      dst[3] = opaque ? 255 : p[3];
    }
  }
  return out;
}

Expected<RgbaImage, std::string> capture_foreign_toplevel(wl_display* display, const std::string& identifier,
                                                          CaptureDeadline deadline) {
  QueueScope scope;
  scope.queue = wl_display_create_queue(display);
  ExtCaptureState state;  // after the queue: its proxies go first
  state.toplevel_mode = true;
  scope.registry = registry_on(display, scope.queue);
  wl_registry_add_listener(scope.registry, &kRegistryListener, &state);
  if (auto r = roundtrip(display, scope.queue, deadline); !r) return unexpected(r.error());
  if (!state.toplevel_list) return unexpected(std::string("compositor does not expose ext_foreign_toplevel_list_v1"));
  if (!state.toplevel_source_manager)
    return unexpected(std::string("compositor does not expose ext_foreign_toplevel_image_capture_source_manager_v1"));
  for (int i = 0; i < 3; ++i)
    if (auto r = roundtrip(display, scope.queue, deadline); !r) return unexpected(r.error());
  auto it = std::find_if(state.toplevels.begin(), state.toplevels.end(),
                         [&](const ToplevelEntry& e) { return e.identifier == identifier; });
  if (it == state.toplevels.end()) return unexpected("the compositor no longer lists toplevel " + identifier);
  auto* source =
      ext_foreign_toplevel_image_capture_source_manager_v1_create_source(state.toplevel_source_manager, it->handle);
  auto image = capture_ext_image_source(display, scope.queue, state, source, deadline);
  ext_image_capture_source_v1_destroy(source);
  // The destroy requests reach the compositor before the queue goes.
  wl_display_flush(display);
  return image;
}

Expected<RgbaImage, std::string> capture_ext_first_output(CaptureDeadline deadline) {
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) return unexpected(std::string("could not connect to the Wayland display"));
  struct DisplayGuard {
    wl_display* d;
    ~DisplayGuard() { wl_display_disconnect(d); }
  } display_guard{display};
  Expected<RgbaImage, std::string> result = unexpected(std::string());
  {
    QueueScope scope;
    scope.queue = wl_display_create_queue(display);
    ExtCaptureState state;
    scope.registry = registry_on(display, scope.queue);
    wl_registry_add_listener(scope.registry, &kRegistryListener, &state);
    for (int i = 0; i < 4; ++i)
      if (auto r = roundtrip(display, scope.queue, deadline); !r) return unexpected(r.error());
    if (!state.output) return unexpected(std::string("compositor announced no wl_output"));
    if (!state.output_source_manager)
      return unexpected(std::string("compositor does not expose ext_output_image_capture_source_manager_v1"));
    auto* source = ext_output_image_capture_source_manager_v1_create_source(state.output_source_manager, state.output);
    result = capture_ext_image_source(display, scope.queue, state, source, deadline);
    ext_image_capture_source_v1_destroy(source);
    wl_display_flush(display);
  }
  return result;
}

}  // namespace kiv::platform::capture
