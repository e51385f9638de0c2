#include "capture/wlr_screencopy.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "wayland/roundtrip.hpp"
#include "wayland/shm_file.hpp"
#include "wlr-screencopy-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace kiv::platform::capture {
namespace {

using Clock = std::chrono::steady_clock;

struct OutputEntry {
  wl_output* output = nullptr;
  std::optional<std::string> name;
  std::int32_t gx = 0, gy = 0, transform = 0, scale = 1, mode_w = 0, mode_h = 0;
  zxdg_output_v1* xdg = nullptr;
  bool has_logical = false;
  std::int32_t lx = 0, ly = 0, lw = 0, lh = 0;
};

struct FrameState : ScreencopyFrame {
  bool ready = false, failed = false, buffer_done = false;
};

bool accepted_format(std::uint32_t f) {
  return f == WL_SHM_FORMAT_XRGB8888 || f == WL_SHM_FORMAT_ARGB8888 || f == WL_SHM_FORMAT_XBGR8888 ||
         f == WL_SHM_FORMAT_ABGR8888;
}

// ---- listeners --------------------------------------------------------------

void out_geometry(void* d, wl_output*, std::int32_t x, std::int32_t y, std::int32_t, std::int32_t, std::int32_t,
                  const char*, const char*, std::int32_t transform) {
  auto* o = static_cast<OutputEntry*>(d);
  o->gx = x;
  o->gy = y;
  o->transform = transform;
}
void out_mode(void* d, wl_output*, std::uint32_t flags, std::int32_t w, std::int32_t h, std::int32_t) {
  auto* o = static_cast<OutputEntry*>(d);
  if (flags & WL_OUTPUT_MODE_CURRENT) {
    o->mode_w = w;
    o->mode_h = h;
  }
}
void out_done(void*, wl_output*) {}
void out_scale(void* d, wl_output*, std::int32_t s) { static_cast<OutputEntry*>(d)->scale = s; }
void out_name(void* d, wl_output*, const char* n) { static_cast<OutputEntry*>(d)->name = n; }
void out_description(void*, wl_output*, const char*) {}
const wl_output_listener kOutputListener = {out_geometry, out_mode, out_done, out_scale, out_name, out_description};

void xdg_position(void* d, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
  auto* o = static_cast<OutputEntry*>(d);
  o->lx = x;
  o->ly = y;
  o->has_logical = true;
}
void xdg_size(void* d, zxdg_output_v1*, std::int32_t w, std::int32_t h) {
  auto* o = static_cast<OutputEntry*>(d);
  o->lw = w;
  o->lh = h;
}
void xdg_done(void*, zxdg_output_v1*) {}
void xdg_name(void*, zxdg_output_v1*, const char*) {}
void xdg_description(void*, zxdg_output_v1*, const char*) {}
const zxdg_output_v1_listener kXdgListener = {xdg_position, xdg_size, xdg_done, xdg_name, xdg_description};

void frame_buffer(void* d, zwlr_screencopy_frame_v1*, std::uint32_t format, std::uint32_t w, std::uint32_t h,
                  std::uint32_t stride) {
  auto* f = static_cast<FrameState*>(d);
  if (f->has_buffer || !accepted_format(format)) return;  // only the 32-bit layouts we convert
  f->has_buffer = true;
  f->format = format;
  f->width = w;
  f->height = h;
  f->stride = stride;
}
void frame_flags(void* d, zwlr_screencopy_frame_v1*, std::uint32_t flags) {
  static_cast<FrameState*>(d)->y_invert = flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT;
}
void frame_ready(void* d, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {
  static_cast<FrameState*>(d)->ready = true;
}
void frame_failed(void* d, zwlr_screencopy_frame_v1*) { static_cast<FrameState*>(d)->failed = true; }
void frame_damage(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void frame_dmabuf(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {}
void frame_buffer_done(void* d, zwlr_screencopy_frame_v1*) { static_cast<FrameState*>(d)->buffer_done = true; }
const zwlr_screencopy_frame_v1_listener kFrameListener = {frame_buffer, frame_flags,  frame_ready,      frame_failed,
                                                          frame_damage, frame_dmabuf, frame_buffer_done};

// ---- the connection ----------------------------------------------------------

struct Connection {
  wl_display* display = nullptr;
  wl_event_queue* queue = nullptr;
  wl_registry* registry = nullptr;
  wl_shm* shm = nullptr;
  zwlr_screencopy_manager_v1* manager = nullptr;
  zxdg_output_manager_v1* xdg_manager = nullptr;
  std::vector<std::unique_ptr<OutputEntry>> outputs;
  Clock::time_point deadline;

  ~Connection() {
    for (auto& o : outputs) {
      if (o->xdg) zxdg_output_v1_destroy(o->xdg);
      if (o->output) wl_output_destroy(o->output);
    }
    if (xdg_manager) zxdg_output_manager_v1_destroy(xdg_manager);
    if (manager) zwlr_screencopy_manager_v1_destroy(manager);
    if (shm) wl_shm_destroy(shm);
    if (registry) wl_registry_destroy(registry);
    if (queue) wl_event_queue_destroy(queue);
    if (display) wl_display_disconnect(display);
  }

  Expected<bool, std::string> roundtrip() {
    auto r = wayland::wayland_roundtrip(display, queue, deadline);
    if (!r) return unexpected(r.error().message);
    return true;
  }

  // Reads and dispatches what the compositor sends next, waiting at most
  // until the deadline (then the caller's deadline check ends the capture).
  Expected<bool, std::string> wait_for_events() {
    if (wl_display_dispatch_queue_pending(display, queue) > 0) return true;
    while (wl_display_prepare_read_queue(display, queue) != 0)
      if (wl_display_dispatch_queue_pending(display, queue) < 0) return unexpected(dispatch_error());
    if (wl_display_flush(display) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(display);
      return unexpected(dispatch_error());
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{wl_display_get_fd(display), POLLIN, 0};
    const int n = left > 0 ? ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left + 1, 1000))) : 0;
    if (n <= 0) {
      wl_display_cancel_read(display);
      if (n < 0 && errno != EINTR) return unexpected(std::string("poll on the Wayland socket failed: ") + std::strerror(errno));
      return true;
    }
    if (wl_display_read_events(display) != 0) return unexpected(dispatch_error());
    if (wl_display_dispatch_queue_pending(display, queue) < 0) return unexpected(dispatch_error());
    return true;
  }

  std::string dispatch_error() const {
    return std::string("Wayland dispatch failed: ") + std::strerror(wl_display_get_error(display));
  }
};

void reg_global(void* d, wl_registry* reg, std::uint32_t name, const char* iface, std::uint32_t version) {
  auto* c = static_cast<Connection*>(d);
  if (!std::strcmp(iface, wl_shm_interface.name) && !c->shm) {
    c->shm = static_cast<wl_shm*>(wl_registry_bind(reg, name, &wl_shm_interface, 1));
  } else if (!std::strcmp(iface, wl_output_interface.name)) {
    auto o = std::make_unique<OutputEntry>();
    o->output = static_cast<wl_output*>(wl_registry_bind(reg, name, &wl_output_interface, std::min(version, 4u)));
    wl_output_add_listener(o->output, &kOutputListener, o.get());
    c->outputs.push_back(std::move(o));
  } else if (!std::strcmp(iface, zwlr_screencopy_manager_v1_interface.name) && !c->manager) {
    c->manager = static_cast<zwlr_screencopy_manager_v1*>(
        wl_registry_bind(reg, name, &zwlr_screencopy_manager_v1_interface, std::min(version, 3u)));
  } else if (!std::strcmp(iface, zxdg_output_manager_v1_interface.name) && !c->xdg_manager) {
    c->xdg_manager = static_cast<zxdg_output_manager_v1*>(
        wl_registry_bind(reg, name, &zxdg_output_manager_v1_interface, std::min(version, 3u)));
  }
}
void reg_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener = {reg_global, reg_remove};

Expected<std::unique_ptr<Connection>, std::string> connect_compositor() {
  auto c = std::make_unique<Connection>();
  c->deadline = Clock::now() + std::chrono::seconds(5);
  c->display = wl_display_connect(nullptr);
  if (!c->display) return unexpected(std::string("Wayland connect failed: ") + std::strerror(errno));
  c->queue = wl_display_create_queue(c->display);
  auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(c->display));
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), c->queue);
  c->registry = wl_display_get_registry(wrapper);
  wl_proxy_wrapper_destroy(wrapper);
  wl_registry_add_listener(c->registry, &kRegistryListener, c.get());
  if (auto r = c->roundtrip(); !r) return unexpected(r.error());
  // The outputs' logical placement is asked for with the second round trip,
  // which brings the outputs' own events too.
  if (c->xdg_manager) {
    for (auto& o : c->outputs) {
      o->xdg = zxdg_output_manager_v1_get_xdg_output(c->xdg_manager, o->output);
      zxdg_output_v1_add_listener(o->xdg, &kXdgListener, o.get());
    }
  }
  if (auto r = c->roundtrip(); !r) return unexpected(r.error());
  if (!c->manager) return unexpected(std::string("compositor does not expose zwlr_screencopy_manager_v1"));
  if (!c->shm) return unexpected(std::string("compositor does not expose wl_shm"));
  return c;
}

// The last capture's buffer file, kept for the next capture of the same
// size: its pages already exist, so the compositor maps them instead of
// allocating and clearing fresh ones for every frame (most of a capture's
// cost beyond the copy itself). The connection and pool are still made per
// capture; only this process's memory file is kept.
// A file is only handed again to the compositor process it was shared with
// (which could still write into it), never to another one.
std::mutex g_spare_mutex;
std::optional<std::pair<pid_t, wayland::ShmFile>> g_spare;

pid_t compositor_pid(const Connection& c) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(wl_display_get_fd(c.display), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return 0;
  return cred.pid;
}

Expected<wayland::ShmFile, std::string> take_buffer_file(const Connection& c, std::size_t size) {
  if (const pid_t peer = compositor_pid(c); peer > 0) {
    std::lock_guard lock(g_spare_mutex);
    if (g_spare && g_spare->first == peer && g_spare->second.size() == size) {
      auto file = std::move(g_spare->second);
      g_spare.reset();
      return file;
    }
  }
  auto made = wayland::create_shm_file("kiv-scrcopy", size);
  if (!made) return unexpected(made.error());
#ifdef MADV_POPULATE_WRITE
  // The compositor writes the whole buffer: its pages are made at once
  // rather than one fault at a time.
  (void)::madvise(made->data(), made->size(), MADV_POPULATE_WRITE);
#endif
  return made;
}

void keep_buffer_file(const Connection& c, wayland::ShmFile file) {
  const pid_t peer = compositor_pid(c);
  if (file.fd() < 0 || peer <= 0) return;
  std::lock_guard lock(g_spare_mutex);
  g_spare.emplace(peer, std::move(file));
}

Expected<RgbaImage, std::string> copy_output(Connection& c, OutputEntry& out, bool oriented = true) {
  FrameState frame;
  auto* f = zwlr_screencopy_manager_v1_capture_output(c.manager, 0, out.output);
  zwlr_screencopy_frame_v1_add_listener(f, &kFrameListener, &frame);
  wayland::ShmFile file;
  wl_shm_pool* pool = nullptr;
  wl_buffer* buffer = nullptr;
  auto finish = [&] {
    if (buffer) wl_buffer_destroy(buffer);
    if (pool) wl_shm_pool_destroy(pool);
    zwlr_screencopy_frame_v1_destroy(f);
    // The destroys go out now; waiting for the compositor to confirm them
    // would only delay the caller (the frame is over and the connection
    // closes or moves on to the next output).
    (void)wl_display_flush(c.display);
  };
  for (;;) {
    // Once the copy is asked for, the frame's end is waited for on the
    // connection itself: round trips in a row would only keep the
    // compositor busy answering them until it has drawn the frame.
    auto r = buffer ? c.wait_for_events() : c.roundtrip();
    if (!r) {
      finish();
      return unexpected(r.error());
    }
    if (frame.failed) {
      finish();
      return unexpected(std::string("compositor signalled screencopy failure"));
    }
    if (frame.ready) break;
    if (frame.has_buffer && !buffer && frame.height && frame.stride) {
      if (frame.width == 0 || frame.width > kMaxEdge || frame.height > kMaxEdge ||
          frame.stride < static_cast<std::uint64_t>(frame.width) * 4 ||
          static_cast<std::uint64_t>(frame.stride) * frame.height > kMaxImageBytes) {
        finish();
        return unexpected("screencopy buffer " + std::to_string(frame.width) + "x" + std::to_string(frame.height) +
                          " with stride " + std::to_string(frame.stride) + " does not fit its pixels");
      }
      const std::size_t size = static_cast<std::size_t>(frame.stride) * frame.height;
      auto made = take_buffer_file(c, size);
      if (!made) {
        finish();
        return unexpected(made.error());
      }
      file = std::move(*made);
      pool = wl_shm_create_pool(c.shm, file.fd(), static_cast<std::int32_t>(size));
      buffer = wl_shm_pool_create_buffer(pool, 0, static_cast<std::int32_t>(frame.width),
                                         static_cast<std::int32_t>(frame.height),
                                         static_cast<std::int32_t>(frame.stride), frame.format);
      zwlr_screencopy_frame_v1_copy(f, buffer);
    } else if (!frame.has_buffer && frame.buffer_done) {
      finish();
      return unexpected(std::string("compositor offered no 32-bit shared-memory buffer for screencopy"));
    }
    if (Clock::now() >= c.deadline) {
      finish();
      return unexpected(std::string("screencopy timed out waiting for frame"));
    }
  }
  // Map the whole copied frame in one call: touching a fresh mapping page
  // by page costs more than the conversion itself.
#ifdef MADV_POPULATE_READ
  if (file.data() != nullptr) (void)::madvise(file.data(), file.size(), MADV_POPULATE_READ);
#endif
  auto rgba = screencopy_frame_to_rgba(frame, static_cast<const std::uint8_t*>(file.data()), file.size());
  finish();
  keep_buffer_file(c, std::move(file));
  if (!rgba) return unexpected(rgba.error());
  if (!oriented) return std::move(*rgba);
  return apply_output_transform(std::move(*rgba), out.transform);
}

std::string quoted(const std::string& s) {
  std::string q = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') q += '\\';
    q += ch;
  }
  return q + "\"";
}

CopiedOutput describe(OutputEntry& o, RgbaImage image) {
  CopiedOutput c;
  c.name = o.name;
  c.transform = o.transform;
  c.scale = std::max(1, o.scale);
  if (o.has_logical && o.lw > 0 && o.lh > 0) {
    c.x = o.lx;
    c.y = o.ly;
    c.logical_width = o.lw;
    c.logical_height = o.lh;
  } else {
    c.x = o.gx;
    c.y = o.gy;
    c.logical_width = static_cast<std::int32_t>(image.width) / c.scale;
    c.logical_height = static_cast<std::int32_t>(image.height) / c.scale;
  }
  c.image = std::move(image);
  return c;
}

}  // namespace

Expected<RgbaImage, std::string> screencopy_frame_to_rgba(const ScreencopyFrame& frame, const std::uint8_t* mapping,
                                                          std::size_t length) {
  if (!mapping || length == 0) return unexpected(std::string("screencopy ready without a backing buffer"));
  if (!accepted_format(frame.format))
    return unexpected("unsupported screencopy buffer format 0x" + std::to_string(frame.format));
  if (frame.stride < static_cast<std::uint64_t>(frame.width) * 4 ||
      static_cast<std::uint64_t>(frame.stride) * frame.height > length)
    return unexpected(std::string("screencopy buffer stride or size does not fit the mapping"));
  RgbaImage out{frame.width, frame.height, std::vector<std::uint8_t>(static_cast<std::size_t>(frame.width) * frame.height * 4)};
  const bool bgr_first = frame.format == WL_SHM_FORMAT_XBGR8888 || frame.format == WL_SHM_FORMAT_ABGR8888;
  const bool opaque = frame.format == WL_SHM_FORMAT_XRGB8888 || frame.format == WL_SHM_FORMAT_XBGR8888;
  const int ri = bgr_first ? 0 : 2, bi = bgr_first ? 2 : 0;
  for (std::uint32_t r = 0; r < frame.height; ++r) {
    const std::uint32_t src_row = frame.y_invert ? frame.height - 1 - r : r;
    const std::uint8_t* s = mapping + static_cast<std::size_t>(src_row) * frame.stride;
    std::uint8_t* d = out.pixels.data() + static_cast<std::size_t>(r) * frame.width * 4;
    for (std::uint32_t x = 0; x < frame.width; ++x, s += 4, d += 4) {
      d[0] = s[ri];
      d[1] = s[1];
      d[2] = s[bi];
      d[3] = opaque ? 255 : s[3];
    }
  }
  return out;
}

RgbaImage apply_output_transform(RgbaImage in, std::int32_t transform) {
  const int rot = transform & 3;
  const bool flip = transform & 4;
  if (rot == 0 && !flip) return in;  // moved out: no copy of an upright frame
  const std::uint32_t W = in.width, H = in.height;
  const bool swap = rot == 1 || rot == 3;
  RgbaImage out{swap ? H : W, swap ? W : H, std::vector<std::uint8_t>(in.pixels.size())};
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x0 = 0; x0 < W; ++x0) {
      const std::uint32_t x = flip ? W - 1 - x0 : x0;
      std::uint32_t nx = x, ny = y;
      // The buffer holds the output's unrotated picture; turning it back by
      // the output's counter-clockwise rotation gives the logical picture.
      switch (rot) {
        case 1: nx = H - 1 - y; ny = x; break;
        case 2: nx = W - 1 - x; ny = H - 1 - y; break;
        case 3: nx = y; ny = W - 1 - x; break;
        default: break;
      }
      std::memcpy(&out.pixels[(static_cast<std::size_t>(ny) * out.width + nx) * 4],
                  &in.pixels[(static_cast<std::size_t>(y) * W + x0) * 4], 4);
    }
  return out;
}

Expected<CopiedOutput, std::string> capture_output_wlr_screencopy(const std::optional<std::string>& name,
                                                                  bool oriented) {
  auto conn = connect_compositor();
  if (!conn) return unexpected(conn.error());
  Connection& c = **conn;
  OutputEntry* chosen = nullptr;
  if (name) {
    for (auto& o : c.outputs)
      if (o->name && *o->name == *name) {
        chosen = o.get();
        break;
      }
    if (!chosen) return unexpected("compositor exposed no wl_output named " + quoted(*name));
  } else {
    if (c.outputs.empty()) return unexpected(std::string("compositor exposed no wl_output to capture"));
    chosen = c.outputs.front().get();
  }
  auto image = copy_output(c, *chosen, oriented);
  if (!image) return unexpected(image.error());
  return describe(*chosen, std::move(*image));
}

Expected<std::pair<std::vector<std::uint8_t>, std::optional<std::string>>, std::string> capture_output_wlr_screencopy_png(
    const std::optional<std::string>& name) {
  auto out = capture_output_wlr_screencopy(name);
  if (!out) return unexpected(out.error());
  auto png = core::image::encode_rgba_to_png(out->image);
  if (!png) return unexpected(png.error());
  return std::pair{std::move(*png), out->name};
}

Expected<RgbaImage, std::string> capture_wlr_desktop() {
  auto conn = connect_compositor();
  if (!conn) return unexpected(conn.error());
  Connection& c = **conn;
  if (c.outputs.empty()) return unexpected(std::string("compositor exposed no wl_output to capture"));
  std::vector<CopiedOutput> copied;
  for (auto& o : c.outputs) {
    auto image = copy_output(c, *o);
    if (!image) return unexpected("output " + (o->name ? quoted(*o->name) : std::string("(unnamed)")) + ": " + image.error());
    copied.push_back(describe(*o, std::move(*image)));
  }
  if (copied.size() == 1) return std::move(copied.front().image);
  // One frame in logical coordinates, at the outputs' common scale (1 when
  // they differ), each output placed at its logical position.
  std::int32_t scale = copied.front().scale;
  for (const auto& o : copied)
    if (o.scale != scale) scale = 1;
  std::int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = INT64_MIN, y1 = INT64_MIN;
  for (const auto& o : copied) {
    x0 = std::min<std::int64_t>(x0, o.x);
    y0 = std::min<std::int64_t>(y0, o.y);
    x1 = std::max<std::int64_t>(x1, static_cast<std::int64_t>(o.x) + o.logical_width);
    y1 = std::max<std::int64_t>(y1, static_cast<std::int64_t>(o.y) + o.logical_height);
  }
  const std::int64_t W = (x1 - x0) * scale, H = (y1 - y0) * scale;
  if (W <= 0 || H <= 0 || W > kMaxEdge || H > kMaxEdge)
    return unexpected("the outputs span " + std::to_string(W) + "x" + std::to_string(H) +
                      " pixels, too large for one desktop frame");
  RgbaImage canvas = core::image::filled(static_cast<std::uint32_t>(W), static_cast<std::uint32_t>(H), 0, 0, 0);
  for (auto& o : copied) {
    const auto tw = static_cast<std::uint32_t>(o.logical_width * scale);
    const auto th = static_cast<std::uint32_t>(o.logical_height * scale);
    if (tw == 0 || th == 0) continue;
    if (o.image.width != tw || o.image.height != th) o.image = core::image::resize_lanczos3(o.image, tw, th);
    core::image::blit(canvas, o.image, (o.x - x0) * scale, (o.y - y0) * scale);
  }
  return canvas;
}

}  // namespace kiv::platform::capture
