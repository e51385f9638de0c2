// Output capture on wlroots-style compositors through zwlr_screencopy_v1:
// one output copied into a shared-memory buffer, or every output copied and
// stitched by its logical position (a multi-output desktop is captured
// whole). Buffers are accepted only in the 32-bit layouts the conversion
// knows, with a stride and size that fit the mapping.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/x11_image.hpp"
#include "kiv/contract/expected.hpp"

namespace kiv::platform::capture {

// One frame's buffer facts from the compositor.
struct ScreencopyFrame {
  bool has_buffer = false;
  std::uint32_t format = 0, width = 0, height = 0, stride = 0;
  bool y_invert = false;
};

// The RGBA rows of a frame (checks the format, stride and mapping length).
Expected<RgbaImage, std::string> screencopy_frame_to_rgba(const ScreencopyFrame& frame, const std::uint8_t* mapping,
                                                          std::size_t length);

// Rotates/flips a frame by a wl_output transform code into the output's
// logical orientation.
RgbaImage apply_output_transform(RgbaImage image, std::int32_t transform);

struct CopiedOutput {
  RgbaImage image;                   // logical orientation
  std::optional<std::string> name;
  std::int32_t x = 0, y = 0;         // logical position
  std::int32_t logical_width = 0, logical_height = 0;
  std::int32_t transform = 0;
  std::int32_t scale = 1;
};

// One output (by name, or the first announced), within 5 s; turned upright
// by the output's own transform unless `oriented` is false (the image is then
// the frame as the compositor drew it, `transform` still reported).
Expected<CopiedOutput, std::string> capture_output_wlr_screencopy(const std::optional<std::string>& name,
                                                                  bool oriented = true);
// Same, encoded as PNG.
Expected<std::pair<std::vector<std::uint8_t>, std::optional<std::string>>, std::string> capture_output_wlr_screencopy_png(
    const std::optional<std::string>& name);

// Every output, stitched by logical position into one desktop frame.
Expected<RgbaImage, std::string> capture_wlr_desktop();

}  // namespace kiv::platform::capture
