#include "capture/hyprland_export.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "capture/triangle_resize.hpp"
#include "compositor/peer.hpp"
#include "hyprland-toplevel-export-v1-client-protocol.h"
#include "session/action_scope.hpp"

namespace kiv::platform::capture {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kLargestBuffer = 268435456;  // 256 MiB
constexpr std::uint32_t kWidthLimit = 1u << 30;
constexpr std::uint32_t kAB24 = 0x34324241, kXB24 = 0x34324258;

bool accepted(std::uint32_t format) {
  return format == WL_SHM_FORMAT_ARGB8888 || format == WL_SHM_FORMAT_XRGB8888 || format == kAB24 ||
         format == kXB24;
}

std::string format_name(std::uint32_t f) {
  if (f == WL_SHM_FORMAT_ARGB8888) return "Argb8888";
  if (f == WL_SHM_FORMAT_XRGB8888) return "Xrgb8888";
  std::string fourcc;
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>((f >> (8 * i)) & 0xff);
    if (c < 0x20 || c > 0x7e) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "0x%x", f);
      return buf;
    }
    fourcc += c;
  }
  return fourcc;
}

// Whether a code is a wl_shm format at all (the two low codes, or a fourcc
// of printable characters).
bool known_format(std::uint32_t code) {
  if (code == WL_SHM_FORMAT_ARGB8888 || code == WL_SHM_FORMAT_XRGB8888) return true;
  for (int i = 0; i < 4; ++i) {
    const unsigned c = (code >> (8 * i)) & 0xff;
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// ---- the state the protocol's events fill ------------------------------------

struct ExportState {
  wl_shm* shm = nullptr;
  hyprland_toplevel_export_manager_v1* manager = nullptr;
  std::optional<BufferParams> params;
  bool registry_done = false, buffer_done = false, y_invert = false, ready = false, failed = false;
};

void on_global(void* data, wl_registry* reg, std::uint32_t name, const char* interface, std::uint32_t version) {
  auto* s = static_cast<ExportState*>(data);
  const std::string_view i = interface;
  if (i == "wl_shm") {
    if (s->shm) wl_shm_destroy(s->shm);
    s->shm = static_cast<wl_shm*>(wl_registry_bind(reg, name, &wl_shm_interface, 1));
  } else if (i == "hyprland_toplevel_export_manager_v1") {
    if (s->manager) hyprland_toplevel_export_manager_v1_destroy(s->manager);
    s->manager = static_cast<hyprland_toplevel_export_manager_v1*>(
        wl_registry_bind(reg, name, &hyprland_toplevel_export_manager_v1_interface, std::min(version, 2u)));
  }
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener = {on_global, on_global_remove};

void on_sync_done(void* data, wl_callback*, std::uint32_t) { static_cast<ExportState*>(data)->registry_done = true; }
const wl_callback_listener kSyncListener = {on_sync_done};

void on_buffer(void* data, hyprland_toplevel_export_frame_v1*, std::uint32_t format, std::uint32_t w,
               std::uint32_t h, std::uint32_t stride) {
  if (known_format(format)) static_cast<ExportState*>(data)->params = BufferParams{format, w, h, stride};
}
void on_damage(void*, hyprland_toplevel_export_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t,
               std::uint32_t) {}
void on_flags(void* data, hyprland_toplevel_export_frame_v1*, std::uint32_t flags) {
  if (flags <= 1) static_cast<ExportState*>(data)->y_invert = flags == 1;
}
void on_ready(void* data, hyprland_toplevel_export_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {
  static_cast<ExportState*>(data)->ready = true;
}
void on_failed(void* data, hyprland_toplevel_export_frame_v1*) { static_cast<ExportState*>(data)->failed = true; }
void on_dmabuf(void*, hyprland_toplevel_export_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {}
void on_buffer_done(void* data, hyprland_toplevel_export_frame_v1*) {
  static_cast<ExportState*>(data)->buffer_done = true;
}
const hyprland_toplevel_export_frame_v1_listener kFrameListener = {on_buffer, on_damage, on_flags,      on_ready,
                                                                   on_failed, on_dmabuf, on_buffer_done};

// Dispatches until the phase's condition holds, every wait ending at the one
// deadline of the capture.
Expected<bool, std::string> wait_for_phase(wl_display* display, wl_event_queue* queue, const ExportState& state,
                                           Clock::time_point deadline, const char* phase) {
  const std::string_view p = phase;
  auto holds = [&] {
    if (p == "registry enumeration") return state.registry_done;
    if (p == "toplevel buffer params") return state.buffer_done || state.failed;
    return state.ready || state.failed;
  };
  for (;;) {
    if (wl_display_dispatch_queue_pending(display, queue) < 0)
      return unexpected(std::string("wayland dispatch failed: ") + std::strerror(wl_display_get_error(display)));
    if (holds()) return true;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return unexpected(std::string("wayland capture timed out waiting for ") + phase);
    if (wl_display_flush(display) < 0 && errno != EAGAIN)
      return unexpected(std::string("wayland flush failed: ") + std::strerror(errno));
    if (wl_display_prepare_read_queue(display, queue) != 0) continue;  // events queued meanwhile
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    pollfd pfd{wl_display_get_fd(display), POLLIN, 0};
    const int r = ::poll(&pfd, 1, static_cast<int>(std::clamp<std::int64_t>(ms, 0, INT_MAX)));
    if (r < 0) {
      const int e = errno;
      wl_display_cancel_read(display);
      if (e == EINTR) continue;
      return unexpected(std::string("poll on wayland fd failed: ") + std::strerror(e));
    }
    if (r == 0) {
      wl_display_cancel_read(display);
      return unexpected(std::string("wayland capture timed out waiting for ") + phase);
    }
    if (wl_display_read_events(display) != 0 && errno != EAGAIN)
      return unexpected(std::string("wayland read failed: ") + std::strerror(errno));
  }
}

// The connection's objects, released in reverse order on every path.
struct Session {
  wl_display* display = nullptr;
  wl_event_queue* queue = nullptr;
  wl_registry* registry = nullptr;
  ExportState state;
  hyprland_toplevel_export_frame_v1* frame = nullptr;
  wl_shm_pool* pool = nullptr;
  wl_buffer* buffer = nullptr;
  int memory = -1;

  ~Session() {
    if (buffer) wl_buffer_destroy(buffer);
    if (pool) wl_shm_pool_destroy(pool);
    if (memory >= 0) ::close(memory);
    if (frame) hyprland_toplevel_export_frame_v1_destroy(frame);
    if (state.manager) hyprland_toplevel_export_manager_v1_destroy(state.manager);
    if (state.shm) wl_shm_destroy(state.shm);
    if (registry) wl_registry_destroy(registry);
    if (display) wl_display_flush(display);
    if (queue) wl_event_queue_destroy(queue);
    if (display) wl_display_disconnect(display);
  }
};

// The session's display on a socket connected within a second (capped by
// the action), proven to be served by the Hyprland IPC's process.
Expected<wl_display*, std::string> connect_proven_display() {
  const auto budget = session::action_deadline_after(std::chrono::seconds(1));
  if (Clock::now() >= budget) return unexpected(std::string("Hyprland IPC query timed out"));
  const auto display_path = compositor::wayland_display_path();
  if (!display_path) return unexpected(std::string("could not verify same-user compositor peer"));
  auto socket = compositor::connect_unix(*display_path, budget, "Hyprland IPC query");
  if (!socket) return unexpected(socket.error().message());
  const auto ipc_path = compositor::hyprland_socket_path();
  if (!ipc_path) return unexpected(std::string("HYPRLAND_INSTANCE_SIGNATURE not set"));
  auto ipc = compositor::connect_unix(*ipc_path, budget, "Hyprland IPC query");
  if (!ipc) return unexpected(ipc.error().message());
  const auto ipc_pid = compositor::same_user_peer(ipc->fd());
  const auto display_pid = compositor::same_user_peer(socket->fd());
  if (!ipc_pid || !display_pid) return unexpected(std::string("could not verify same-user compositor peer"));
  if (*ipc_pid != *display_pid)
    return unexpected(std::string("Hyprland IPC and WAYLAND_DISPLAY name different compositor processes"));
  const int fd = ::fcntl(socket->fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return unexpected(std::string("could not verify same-user compositor peer"));
  wl_display* display = wl_display_connect_to_fd(fd);  // owns fd from here
  if (display == nullptr) return unexpected(std::string("Wayland connect failed: ") + std::strerror(errno));
  return display;
}

bool read_all_at(int fd, std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

Expected<HyprlandTarget, std::string> select_export_target(const std::vector<compositor::HyprlandClient>& clients,
                                                           std::uint64_t window,
                                                           std::optional<std::uint32_t> owner_pid) {
  auto it = std::find_if(clients.begin(), clients.end(), [&](const auto& c) { return c.address == window; });
  if (it == clients.end()) return unexpected(std::string("requested Hyprland window no longer exists; refresh list_windows"));
  if ((owner_pid && static_cast<std::uint32_t>(it->pid) != *owner_pid) || it->hidden)
    return unexpected(std::string("requested Hyprland target ownership/visibility is unproven"));
  const auto same_handle = std::count_if(clients.begin(), clients.end(), [&](const auto& c) {
    return static_cast<std::uint32_t>(c.address) == static_cast<std::uint32_t>(window);
  });
  if (same_handle != 1) return unexpected(std::string("Hyprland toplevel export handle is ambiguous"));
  return *it;
}

std::optional<std::string> check_export_buffer(const BufferParams& p) {
  if (!accepted(p.format)) return "unsupported wl_shm capture format " + format_name(p.format);
  if (p.width >= kWidthLimit) return std::string("capture row overflow");
  const std::uint64_t size = static_cast<std::uint64_t>(p.stride) * p.height;
  if (size > kLargestBuffer || p.width == 0 || p.height == 0 || p.stride < static_cast<std::uint64_t>(p.width) * 4 ||
      p.width >= (1u << 31) || p.height >= (1u << 31) || p.stride >= (1u << 31))
    return std::string("invalid or oversized toplevel buffer parameters");
  return std::nullopt;
}

Expected<PackedFrame, std::string> pack_export_rows(const std::vector<std::uint8_t>& bytes, const BufferParams& p,
                                                    bool y_invert) {
  if (p.width >= kWidthLimit) return unexpected(std::string("capture row overflow"));
  if (auto bad = check_export_buffer(BufferParams{WL_SHM_FORMAT_ARGB8888, p.width, p.height, p.stride}))
    return unexpected(*bad);
  if (bytes.size() < static_cast<std::uint64_t>(p.stride) * p.height)
    return unexpected(std::string("invalid or oversized toplevel buffer parameters"));
  PackedFrame frame{std::vector<std::uint8_t>(static_cast<std::size_t>(p.width) * 4 * p.height), p.format, p.width,
                    p.height};
  const std::size_t row = static_cast<std::size_t>(p.width) * 4;
  for (std::uint32_t r = 0; r < p.height; ++r) {
    const std::uint32_t from = y_invert ? p.height - 1 - r : r;
    std::memcpy(frame.pixels.data() + r * row, bytes.data() + static_cast<std::size_t>(from) * p.stride, row);
  }
  return frame;
}

Expected<RgbaImage, std::string> packed_frame_to_rgba(PackedFrame f) {
  const std::uint64_t expected = static_cast<std::uint64_t>(f.width) * f.height * 4;
  if (expected > kLargestBuffer || expected != f.pixels.size())
    return unexpected(std::string("packed frame size does not match its pixels"));
  const bool swap = f.format == WL_SHM_FORMAT_ARGB8888 || f.format == WL_SHM_FORMAT_XRGB8888;
  const bool opaque = f.format == WL_SHM_FORMAT_XRGB8888 || f.format == kXB24;
  if (!accepted(f.format)) return unexpected("unsupported wl_shm capture format " + format_name(f.format));
  std::uint8_t* p = f.pixels.data();
  for (std::size_t i = 0; i < f.pixels.size(); i += 4) {
    if (swap) std::swap(p[i], p[i + 2]);
    if (opaque) p[i + 3] = 255;
  }
  return RgbaImage{f.width, f.height, std::move(f.pixels)};
}

Expected<PackedFrame, std::string> export_hyprland_toplevel(const HyprlandTarget& target, Clock::time_point deadline) {
  auto display = connect_proven_display();
  if (!display) return unexpected(display.error());
  Session s;
  s.display = *display;
  s.queue = wl_display_create_queue(s.display);
  auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(s.display));
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), s.queue);
  s.registry = wl_display_get_registry(wrapper);
  wl_callback* sync = wl_display_sync(wrapper);
  wl_proxy_wrapper_destroy(wrapper);
  wl_registry_add_listener(s.registry, &kRegistryListener, &s.state);
  wl_callback_add_listener(sync, &kSyncListener, &s.state);
  auto enumerated = wait_for_phase(s.display, s.queue, s.state, deadline, "registry enumeration");
  wl_callback_destroy(sync);
  if (!enumerated) return unexpected(enumerated.error());
  if (!s.state.shm || !s.state.manager)
    return unexpected(std::string("compositor does not expose wl_shm and hyprland_toplevel_export_manager_v1"));

  s.frame = hyprland_toplevel_export_manager_v1_capture_toplevel(s.state.manager, 0,
                                                                  static_cast<std::uint32_t>(target.address));
  hyprland_toplevel_export_frame_v1_add_listener(s.frame, &kFrameListener, &s.state);
  if (auto r = wait_for_phase(s.display, s.queue, s.state, deadline, "toplevel buffer params"); !r)
    return unexpected(r.error());
  if (s.state.failed) return unexpected("toplevel export copy failed for window 0x" + hex(target.address));
  if (!s.state.params) return unexpected(std::string("compositor offered no wl_shm buffer for the toplevel"));
  const BufferParams params = *s.state.params;
  if (auto bad = check_export_buffer(params)) return unexpected(*bad);
  const std::size_t size = static_cast<std::size_t>(params.stride) * params.height;
  s.memory = ::memfd_create("kiv-driver-capture", MFD_CLOEXEC);
  if (s.memory < 0) return unexpected(std::string("memfd_create failed: ") + std::strerror(errno));
  if (::ftruncate(s.memory, static_cast<off_t>(size)) != 0)
    return unexpected(std::string("ftruncate on memfd failed: ") + std::strerror(errno));
  s.pool = wl_shm_create_pool(s.state.shm, s.memory, static_cast<std::int32_t>(size));
  s.buffer = wl_shm_pool_create_buffer(s.pool, 0, static_cast<std::int32_t>(params.width),
                                       static_cast<std::int32_t>(params.height),
                                       static_cast<std::int32_t>(params.stride), params.format);
  hyprland_toplevel_export_frame_v1_copy(s.frame, s.buffer, 1);
  auto copied = wait_for_phase(s.display, s.queue, s.state, deadline, "toplevel frame copy");
  hyprland_toplevel_export_frame_v1_destroy(s.frame);
  s.frame = nullptr;
  if (!copied) return unexpected(copied.error());
  if (s.state.failed) return unexpected("toplevel export copy failed for window 0x" + hex(target.address));
  std::vector<std::uint8_t> bytes(size);
  if (!read_all_at(s.memory, bytes.data(), size))
    return unexpected(std::string("read from shm file failed: ") + std::strerror(errno));
  return pack_export_rows(bytes, params, s.state.y_invert);
}

Expected<RgbaImage, std::string> capture_hyprland_export(std::uint64_t window, std::optional<std::uint32_t> owner_pid,
                                                         std::string* detail) {
  auto attempt = [&]() -> Expected<RgbaImage, std::string> {
    auto clients = compositor::hyprland_clients();
    if (!clients) return unexpected(clients.error().message());
    auto target = select_export_target(*clients, window, owner_pid);
    if (!target) return unexpected(target.error());
    const auto deadline = Clock::now() + std::chrono::seconds(4);
    auto frame = export_hyprland_toplevel(*target, deadline);
    if (!frame) return unexpected(frame.error());
    auto rgba = packed_frame_to_rgba(std::move(*frame));
    if (!rgba) return unexpected(rgba.error());
    // The window must not have changed while it was copied.
    auto again = compositor::hyprland_clients();
    if (!again) return unexpected(again.error().message());
    auto after = select_export_target(*again, window, owner_pid);
    if (!after) return unexpected(after.error());
    if (!(*after == *target)) return unexpected(std::string("the Hyprland window changed during the capture"));
    if (target->width <= 0 || target->height <= 0) return unexpected(std::string("Hyprland lists an empty window"));
    const auto w = static_cast<std::uint32_t>(target->width), h = static_cast<std::uint32_t>(target->height);
    if (rgba->width == w && rgba->height == h) return std::move(*rgba);
    return resize_triangle(*rgba, w, h);
  };
  auto image = attempt();
  if (image) return image;
  if (detail) *detail = image.error();
  return unexpected(std::string("Hyprland target identity or toplevel export could not be verified"));
}

}  // namespace kiv::platform::capture
