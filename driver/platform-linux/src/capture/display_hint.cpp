#include "capture/display_hint.hpp"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "compositor/hyprland.hpp"
#include "session/wayland_session.hpp"
#include "walk/hyprland_layout.hpp"

namespace kiv::platform::capture {
namespace {

constexpr const char* kGenericHint =
    " \xE2\x80\x94 no usable display detected: neither $DISPLAY (X11) nor $WAYLAND_DISPLAY is set. Start an X server / "
    "Wayland compositor (or Xvfb for headless) before running kiv-driver.";
constexpr const char* kWslHint =
    " \xE2\x80\x94 no usable display detected (WSL). WSLg provides $DISPLAY/$WAYLAND_DISPLAY under a recent Windows 11 "
    "+ 'wsl --update'; on older setups install an X server (e.g. VcXsrv) and export DISPLAY. kiv-driver needs a real "
    "display to capture and report screen size.";

}  // namespace

bool wsl_from(bool distro_name_set, bool interop_set, std::string_view osrelease) {
  if (distro_name_set || interop_set) return true;
  std::string lower(osrelease);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("microsoft") != std::string::npos || lower.find("wsl") != std::string::npos;
}

bool running_under_wsl() {
  static const bool under = [] {
    const bool distro = std::getenv("WSL_DISTRO_NAME") != nullptr;
    const bool interop = std::getenv("WSL_INTEROP") != nullptr;
    std::ifstream in("/proc/sys/kernel/osrelease", std::ios::binary);
    if (!in) return distro || interop;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return wsl_from(distro, interop, text);
  }();
  return under;
}

std::string no_display_hint() {
  if (std::getenv("DISPLAY") != nullptr) return running_under_wsl() ? kWslHint : "";
  if (running_under_wsl()) return kWslHint;
  return std::getenv("WAYLAND_DISPLAY") == nullptr ? kGenericHint : "";
}

Expected<RgbaImage, std::string> rotate_by_output_transform(RgbaImage in, std::int32_t transform) {
  if (transform == 0) return in;
  if (transform < 0 || transform > 3)
    return unexpected("flipped output transform " + std::to_string(transform) + " is not supported");
  const std::uint32_t W = in.width, H = in.height;
  const bool swap = transform != 2;
  RgbaImage out{swap ? H : W, swap ? W : H, std::vector<std::uint8_t>(in.pixels.size())};
  for (std::uint32_t y = 0; y < H; ++y) {
    for (std::uint32_t x = 0; x < W; ++x) {
      std::uint32_t nx = 0, ny = 0;
      switch (transform) {
        case 1: nx = H - 1 - y; ny = x; break;          // 90° clockwise
        case 2: nx = W - 1 - x; ny = H - 1 - y; break;  // 180°
        default: nx = y; ny = W - 1 - x; break;         // 270° clockwise
      }
      std::memcpy(&out.pixels[(static_cast<std::size_t>(ny) * out.width + nx) * 4],
                  &in.pixels[(static_cast<std::size_t>(y) * W + x) * 4], 4);
    }
  }
  return out;
}

Expected<std::int32_t, std::string> single_monitor_transform(const std::string& monitors_json) {
  auto monitors = walk::parse_hyprland_monitors(monitors_json);
  if (!monitors) return unexpected(monitors.error().message());
  if (monitors->size() != 1)
    return unexpected(std::string("Hyprland display identity requires exactly one active output"));
  return monitors->front().transform;
}

Expected<RgbaImage, std::string> orient_hyprland_display_capture(RgbaImage image) {
  const auto s = session::cached_wayland_session();
  if (!s.hyprland()) return image;
  auto reply = compositor::hyprland_request("j/monitors");
  if (!reply) return unexpected(reply.error().message());
  auto transform = single_monitor_transform(*reply);
  if (!transform) return unexpected(transform.error());
  return rotate_by_output_transform(std::move(image), *transform);
}

}  // namespace kiv::platform::capture
