// Capture through the standard ext-image-copy-capture protocol: one image
// capture source (a whole output, or one toplevel window named by its ext
// foreign-toplevel identifier) copied into a shared-memory buffer. Every wait
// on the compositor is a bounded round trip.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/x11_image.hpp"
#include "kiv/contract/expected.hpp"

struct wl_display;

namespace kiv::platform::capture {

using CaptureDeadline = std::optional<std::chrono::steady_clock::time_point>;

// The RGBA of a frame of width x height at `stride` bytes per row in wl_shm
// `format`: every 32-bit format is read as blue, green, red, alpha in
// memory; only XRGB8888 is forced opaque.
RgbaImage ext_frame_to_rgba(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                            std::uint32_t stride, std::uint32_t format);

// One window by its foreign-toplevel identifier (compared byte for byte),
// on an open connection the caller keeps.
Expected<RgbaImage, std::string> capture_foreign_toplevel(wl_display* display, const std::string& identifier,
                                                          CaptureDeadline deadline);

// The first output of the display named by the environment.
Expected<RgbaImage, std::string> capture_ext_first_output(CaptureDeadline deadline);

}  // namespace kiv::platform::capture
