// Pixels as they pass between capture, crop, resize and encode: 8-bit RGBA
// rows, top to bottom, tightly packed. Captures hand these around and encode
// once at the boundary (PNG for screenshots, JPEG for zoom pictures), so no
// stage decodes what another stage has just encoded.
//
// All operations are pure and thread-safe; failures are values.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kiv/contract/expected.hpp"

namespace kiv::core::image {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes

  bool empty() const { return width == 0 || height == 0; }
  std::size_t byte_size() const { return static_cast<std::size_t>(width) * height * 4; }
};

// A blank image of the given size with every pixel (r, g, b, a).
RgbaImage filled(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                 std::uint8_t a = 255);

// PNG at the fastest zlib level with adaptive row filters (libpng; chosen by
// measurement over spng, see bench/capture_bench): encoding is most
// of every capture, and screen content compresses well even so. An image
// whose alpha is 255 everywhere is written as RGB (a quarter less to
// compress; it decodes to the same pixels).
Expected<std::vector<std::uint8_t>, std::string> encode_rgba_to_png(const RgbaImage& image);
Expected<std::vector<std::uint8_t>, std::string> encode_rgba_to_png(std::span<const std::uint8_t> rgba,
                                                                     std::uint32_t width, std::uint32_t height);

// Decodes a PNG into RGBA; a picture whose decoded pixels would exceed
// `max_decoded_bytes` (or whose edge exceeds `max_edge`) is refused before
// anything is allocated.
Expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> png, std::uint64_t max_decoded_bytes,
                                            std::uint32_t max_edge = 16384);

// The width and height a PNG's header states, without decoding it.
Expected<std::pair<std::uint32_t, std::uint32_t>, std::string> png_dimensions(std::span<const std::uint8_t> png);

// The rectangle clipped to the image (possibly empty).
RgbaImage crop(const RgbaImage& source, std::uint32_t x, std::uint32_t y, std::uint32_t width,
               std::uint32_t height);

// Three-lobe Lanczos resampling to exactly width x height (both non-zero).
// Separable, weights computed once per axis; channels are filtered
// independently (screen content is opaque).
RgbaImage resize_lanczos3(const RgbaImage& source, std::uint32_t width, std::uint32_t height);

// Baseline JPEG at `quality` with no chroma subsampling; alpha is dropped.
Expected<std::vector<std::uint8_t>, std::string> encode_rgb_jpeg(const RgbaImage& image, int quality);

// Paints `top` over `base` at (x, y) (clipped), replacing pixels.
void blit(RgbaImage& base, const RgbaImage& top, std::int64_t x, std::int64_t y);

}  // namespace kiv::core::image
