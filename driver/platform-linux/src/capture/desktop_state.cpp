#include "capture/desktop_state.hpp"

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "actions/action_frame.hpp"
#include "capture/window_capture.hpp"
#include "kiv/core/image/image.hpp"
#include "kiv/core/sessions/zoom.hpp"
#include "session/wayland_session.hpp"
#include "tools/linux_tools.hpp"
#include "tools/tool_frame.hpp"
#include "tools/window_state.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::capture {
namespace {

double round_half_away(double v) { return v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5); }

}  // namespace

std::pair<std::uint32_t, std::uint32_t> desktop_delivery_size(std::uint32_t fw, std::uint32_t fh,
                                                              std::optional<std::uint32_t> max_dimension) {
  if (!max_dimension || *max_dimension == 0) return {fw, fh};
  const std::uint32_t l = std::max(fw, fh);
  if (l <= *max_dimension) return {fw, fh};
  const double f = static_cast<double>(*max_dimension) / l;
  if (fw >= fh)
    return {*max_dimension, static_cast<std::uint32_t>(std::max(1.0, round_half_away(fh * f)))};
  return {static_cast<std::uint32_t>(std::max(1.0, round_half_away(fw * f))), *max_dimension};
}

Expected<DesktopStateCapture, std::string> capture_desktop_state(const DesktopStateRequest& request) {
  const bool native = session::cached_wayland_session().native();
  auto exclusion = exclude_agent_overlay();
  auto captured = capture_desktop_excluding_overlay(exclusion.status == OverlayExclusion::Status::excluded
                                                        ? exclusion.patches
                                                        : std::vector<SaveUnderPatch>{});
  exclusion.guard.release();
  if (!captured) return unexpected(captured.error());
  DesktopStateCapture out;
  out.overlay = merge_overlay_report(exclusion, *captured);
  out.x11_fallback = captured->x11_fallback;
  auto& pixels = captured->image;
  if (pixels.empty()) return unexpected(std::string("PNG data too small"));

  // The action frame: the X root screen, or on native Wayland the
  // compositor's logical layout (the capture's size where none is announced),
  // the same frame desktop actions place their points in.
  std::uint32_t fw = pixels.width, fh = pixels.height;
  if (native) {
    auto frame = actions::desktop_action_frame(pixels.width, pixels.height);
    if (!frame) return unexpected(frame.error().message());
    fw = frame->width;
    fh = frame->height;
  } else {
    auto root = x11::x11_screen_size();
    if (!root) return unexpected(std::string("X11 connected but reports a 0x0 root screen \xE2\x80\x94 no usable display geometry."));
    fw = root->first;
    fh = root->second;
  }
  if (fw == 0 || fh == 0)
    return unexpected("desktop action frame is empty: " + std::to_string(fw) + "x" + std::to_string(fh));
  const double sx = static_cast<double>(pixels.width) / fw, sy = static_cast<double>(pixels.height) / fh;
  if (std::fabs(sx - sy) > 0.01) {
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "desktop capture %ux%u cannot be mapped uniformly to action frame %ux%u (scale %.4fx%.4f)",
                  pixels.width, pixels.height, fw, fh, sx, sy);
    return unexpected(std::string(buf));
  }
  out.scale_factor = sx;
  out.frame_width = fw;
  out.frame_height = fh;
  // The frame normalisation and the caller's cap are one resize.
  auto [w, h] = desktop_delivery_size(fw, fh, request.max_image_dimension);
  if (w != pixels.width || h != pixels.height) pixels = core::image::resize_lanczos3(pixels, w, h);
  auto png = core::image::encode_rgba_to_png(pixels);
  if (!png) return unexpected(png.error());
  out.screenshot_width = w;
  out.screenshot_height = h;
  if (request.screenshot_out_file) {
    if (auto failure = tools::write_output_file(*request.screenshot_out_file, *png)) return unexpected(*failure);
    out.file_path = request.screenshot_out_file;
  } else {
    out.image_base64 = core::base64_encode(*png);
  }

  out.windows = tools::list_session_windows(std::nullopt);
  std::erase_if(out.windows, [](const session::SessionWindow& win) {
    return !win.is_on_screen || !win.pid || !tools::read_proc_status(*win.pid);
  });

  if (!request.registry) return unexpected(std::string("capture registry is unavailable"));
  auto transform = core::capture_scale_transform(w, h, fw, fh);
  if (!transform) return unexpected(transform.error());
  core::CaptureTarget target;
  target.kind = core::CaptureTarget::Kind::desktop;
  auto id = request.registry->register_capture(request.call_arguments.get(), std::move(*png), target, w, h, fw, fh,
                                               *transform);
  if (!id) {
    const auto& err = id.error();
    if (const auto* text = std::get_if<std::string>(&err)) return unexpected(*text);
    return unexpected(std::string(core::capture_registry_error_text(std::get<core::CaptureRegistryError>(err))));
  }
  out.capture_id = *id;
  return out;
}

}  // namespace kiv::platform::capture
