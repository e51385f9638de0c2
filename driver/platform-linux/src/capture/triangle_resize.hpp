// Resampling with the triangle (bilinear) filter, for the compositor window
// routes that fit a capture to the size the compositor lists for the window.
// Downscaling widens the filter by the scale so every source pixel counts.
#pragma once

#include <cstdint>

#include "capture/x11_image.hpp"

namespace kiv::platform::capture {

// The image resized to exactly width x height (both non-zero).
RgbaImage resize_triangle(const RgbaImage& source, std::uint32_t width, std::uint32_t height);

}  // namespace kiv::platform::capture
