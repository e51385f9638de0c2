// The blocking body of get_window_state: the walk first, then the window's
// dialogs and popups, then one screenshot resized once and encoded once,
// written or embedded, and registered with the capture registry.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include <nlohmann/json.hpp>

#include "capture/window_capture.hpp"
#include "capture/x11_image.hpp"
#include "capture/x11_window.hpp"
#include "kiv/core/authz/exact_paths.hpp"
#include "kiv/core/image/image.hpp"
#include "kiv/core/sessions/zoom.hpp"
#include "session/wayland_session.hpp"
#include "tools/get_window_state_preview.hpp"
#include "tools/window_state.hpp"
#include "x11/connection.hpp"

namespace kiv::platform::tools {
namespace {

namespace image = core::image;

std::string stale_message(std::uint32_t pid, std::uint64_t window) {
  return "Window target pid " + std::to_string(pid) + ", window_id " + std::to_string(window) +
         " is stale or no longer running; refresh list_windows.";
}

// The root window's pixels under the target's rectangle, clipped to the
// screen: the dialogs and popups over the window are part of the picture.
Expected<image::RgbaImage, std::string> capture_composited_region(const TargetBounds& b) {
  auto conn = x11::XConnection::open();
  if (!conn) return unexpected(conn.error().message());
  const std::int64_t sw = conn->screen()->width_in_pixels, sh = conn->screen()->height_in_pixels;
  const std::int64_t left = std::clamp<std::int64_t>(b.x, 0, sw);
  const std::int64_t top = std::clamp<std::int64_t>(b.y, 0, sh);
  const std::int64_t right = std::clamp<std::int64_t>(static_cast<std::int64_t>(b.x) + b.width, 0, sw);
  const std::int64_t bottom = std::clamp<std::int64_t>(static_cast<std::int64_t>(b.y) + b.height, 0, sh);
  if (right <= left || bottom <= top) return unexpected(std::string("the window lies outside the screen"));
  const auto facts = capture::read_setup_facts(conn->setup());
  auto pixels = capture::capture_x11_rect(conn->get(), facts, conn->root(), static_cast<std::int32_t>(left),
                                          static_cast<std::int32_t>(top), static_cast<std::uint32_t>(right - left),
                                          static_cast<std::uint32_t>(bottom - top), false);
  if (!pixels) return unexpected(pixels.error().message);
  return std::move(*pixels);
}

std::string errno_text(int e) { return std::strerror(e); }

Expected<ObservedWindowState, std::string> finish_screenshot(const WindowStateRequest& request,
                                                             ObservedWindowState out, std::vector<std::uint8_t> png_bytes,
                                                             std::uint32_t width, std::uint32_t height,
                                                             std::uint32_t source_width, std::uint32_t source_height);

}  // namespace

std::optional<std::string> write_output_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path target = fs::absolute(fs::path(path), ec).lexically_normal();
  if (ec) return ec.message();
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..") return "screenshot_out_file names a directory: " + path;
  const int dir = core::open_checked_path(target.parent_path().string(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno_text(errno) + ": " + target.parent_path().string();
  std::random_device rd;
  const std::string temp = "." + name + ".tmp" + std::to_string(rd());
  const int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int e = errno;
    ::close(dir);
    return errno_text(e);
  }
  std::size_t off = 0;
  std::optional<std::string> failure;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errno_text(errno);
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && !failure) failure = errno_text(errno);
  // rename replaces a link at the name itself, never what it points to.
  if (!failure && ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) failure = errno_text(errno);
  if (failure) ::unlinkat(dir, temp.c_str(), 0);
  ::close(dir);
  return failure;
}

Expected<ObservedWindowState, std::string> observe_window_state(const WindowStateRequest& request) {
  ObservedWindowState out;
  const bool native = session::cached_wayland_session().native();

  if (request.include_accessibility_tree) {
    WindowReadRequest read;
    read.pid = request.pid;
    read.window_id = request.window_id;
    read.query = request.query;
    read.max_elements = request.max_elements;
    read.max_depth = request.max_depth;
    read.timeout = request.timeout;
    read.store = false;
    static core::SnapshotStore unfiled("window-state-unfiled");  // store is off: nothing is filed
    auto walked = read_window_elements(
        read, request.context && request.context->snapshots ? *request.context->snapshots : unfiled, std::nullopt);
    if (walked.walked) {
      // Off native Wayland the X11 window and its accessible frame are tied
      // by the walk itself; on native Wayland only a window-scoped walk is.
      out.tree_window_identity_proven = native ? walked.frame_correlated : true;
    }
    out.walk = std::move(walked);
  }

  if (!native) out.related = scan_related_windows(request.pid, request.window_id);
  if (!request.capture_wanted) return out;

  // The helper's preview comes scaled already; it is decoded only when the
  // limits below still ask for a smaller image.
  if (native && !request.include_accessibility_tree && request.max_image_dimension != 0 &&
      request.window_id < (std::uint64_t{1} << 32)) {
    if (auto preview = capture_via_shell_preview(static_cast<std::uint32_t>(request.window_id), request.pid,
                                                 request.max_image_dimension, shell_helper_preview_transport())) {
      auto size = image::png_dimensions(preview->png);
      if (size) {
        auto [w, h] = window_state_image_size(size->first, size->second, request.max_image_dimension,
                                              request.explicit_max_image_dimension);
        std::vector<std::uint8_t> png = std::move(preview->png);
        if (w != size->first || h != size->second) {
          auto decoded = image::decode_png(png, 536870912);
          if (!decoded) return unexpected(decoded.error());
          auto resized = image::encode_rgba_to_png(image::resize_lanczos3(*decoded, w, h));
          if (!resized) return unexpected(resized.error());
          png = std::move(*resized);
        }
        return finish_screenshot(request, std::move(out), std::move(png), w, h, preview->window_width,
                                 preview->window_height);
      }
    }
  }

  std::optional<image::RgbaImage> pixels;
  if (out.related.overlaps_target && out.related.target_bounds) {
    if (auto composed = capture_composited_region(*out.related.target_bounds)) pixels = std::move(*composed);
  }
  if (!pixels) {
    auto captured = capture::capture_window_rgba(request.window_id, request.pid);
    if (!captured) {
      const std::string& e = captured.error();
      if (e.rfind("surface_identity_unproven", 0) == 0) {
        out.screenshot_error = e;
        return out;
      }
      if (native || capture::x11_window_exists(request.window_id))
        return unexpected("window screenshot failed for window " + std::to_string(request.window_id) + ": " + e);
      return unexpected(stale_message(request.pid, request.window_id));
    }
    pixels = std::move(*captured);
  }

  const std::uint32_t source_width = pixels->width, source_height = pixels->height;
  auto [w, h] = window_state_image_size(source_width, source_height, request.max_image_dimension,
                                        request.explicit_max_image_dimension);
  if (w != source_width || h != source_height) *pixels = image::resize_lanczos3(*pixels, w, h);
  auto png = image::encode_rgba_to_png(*pixels);
  if (!png) return unexpected(png.error());
  return finish_screenshot(request, std::move(out), std::move(*png), pixels->width, pixels->height, source_width,
                           source_height);
}

namespace {

// The final PNG written or embedded, and registered with the capture
// registry unless the read only observes.
Expected<ObservedWindowState, std::string> finish_screenshot(const WindowStateRequest& request,
                                                             ObservedWindowState out, std::vector<std::uint8_t> png_bytes,
                                                             std::uint32_t width, std::uint32_t height,
                                                             std::uint32_t source_width, std::uint32_t source_height) {
  std::optional<std::vector<std::uint8_t>> png = std::move(png_bytes);
  WindowScreenshot shot;
  shot.source_width = source_width;
  shot.source_height = source_height;
  shot.width = width;
  shot.height = height;
  shot.downscaled = shot.width < source_width;
  if (request.screenshot_out_file) {
    if (auto failure = write_output_file(*request.screenshot_out_file, *png)) return unexpected(*failure);
    shot.file_path = request.screenshot_out_file;
  } else {
    shot.png_base64 = core::base64_encode(*png);
  }
  if (!request.observation_only && request.context && request.context->captures) {
    if (shot.width == 0 || shot.height == 0)
      return unexpected("capture has an empty encoded frame: " + std::to_string(shot.width) + "x" +
                        std::to_string(shot.height));
    auto transform = core::capture_scale_transform(shot.width, shot.height, source_width, source_height);
    if (!transform) return unexpected(transform.error());
    core::CaptureTarget target{core::CaptureTarget::Kind::window, request.pid, request.window_id};
    auto id = request.context->captures->register_capture(request.call_arguments.get(), std::move(*png), target, shot.width,
                                                          shot.height, source_width, source_height, *transform);
    if (!id) {
      const auto& err = id.error();
      if (const auto* text = std::get_if<std::string>(&err)) return unexpected(*text);
      return unexpected(std::string(core::capture_registry_error_text(std::get<core::CaptureRegistryError>(err))));
    }
    shot.capture_id = *id;
  }
  out.screenshot = std::move(shot);
  return out;
}

}  // namespace

}  // namespace kiv::platform::tools
