// KWin's whole workspace through its ScreenShot2 service on the session
// bus. The request goes to the unique bus name of the org.kde.KWin owner,
// and only when that owner is this user's kwin_wayland (a root-owned,
// write-protected executable of that name), so a name taken over later
// cannot answer it. KWin writes raw pixels into a socket handed over with
// the call; their size is checked against fixed limits before any buffer is
// made.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "capture/x11_image.hpp"
#include "kiv/contract/expected.hpp"

namespace sdbus {
class IConnection;
}

namespace kiv::platform::capture {

// What KWin says of the pixels it writes (Qt image format codes).
struct KwinScreenshotMeta {
  std::uint32_t width = 0, height = 0, stride = 0, format = 0;
};

// The limits (sizes 1..16384, formats 4, 5, 6, 16, 17, 18, a stride of at
// least four bytes a pixel, at most 128 MiB in all), in that order.
Expected<bool, std::string> check_kwin_screenshot_meta(const KwinScreenshotMeta& meta);
// stride x height bytes of KWin's pixels as packed RGBA (padding dropped,
// premultiplied formats un-premultiplied).
RgbaImage kwin_pixels_to_rgba(const KwinScreenshotMeta& meta, const std::uint8_t* pixels);

// Whether the process is the session's KWin: its name is kwin_wayland (or
// the wrapped form), and its executable, pinned against pid reuse, carries
// that name and is owned by root without group or other write access.
bool kwin_process_trusted(std::int32_t pid);

// The session's KWin on the bus: the unique name that owns org.kde.KWin,
// when it is this user's trusted KWin process.
Expected<std::string, std::string> resolve_trusted_kwin_owner(sdbus::IConnection& connection,
                                                              std::chrono::steady_clock::time_point deadline);

// The whole workspace, within `limit` (5 s) for the bus set-up, the call
// and the pixel transfer together: "KWin capture timed out" past it.
Expected<RgbaImage, std::string> capture_kwin_workspace(std::chrono::milliseconds limit = std::chrono::seconds(5));

// KWin uuids compared without the braces around them, case-sensitively.
bool kwin_uuid_eq(std::string_view a, std::string_view b);

// The logical size of a window capture: the image divided by the scale,
// unless that is within a pixel of the window's own size, which then wins.
// "KWin returned invalid scale" unless the scale is above 0.
Expected<std::pair<std::uint32_t, std::uint32_t>, std::string> kwin_logical_capture_size(
    std::uint32_t image_width, std::uint32_t image_height, std::uint32_t window_width, std::uint32_t window_height,
    double scale);

// One KWin window by its uuid, at its logical size. KWin's answers are
// checked before and after: the window exists, its uuid is the one asked
// for, ScreenShot2 is served by the trusted KWin connection itself, the
// capture names the same window, and its pid (KWin's, else `fallback_pid`)
// equals `expected_pid` when given and does not change across the capture.
// All within `limit` (5 s): "KWin capture timed out" past it.
Expected<RgbaImage, std::string> capture_kwin_window(const std::string& window_uuid,
                                                     std::optional<std::uint32_t> fallback_pid,
                                                     std::optional<std::uint32_t> expected_pid,
                                                     std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace kiv::platform::capture
