#include <spng.h>

#include <cstdlib>
#include <memory>

#include "kiv/core/image/image.hpp"

namespace kiv::core::image {
namespace {

struct SpngFree {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};
using SpngCtx = std::unique_ptr<spng_ctx, SpngFree>;

std::string spng_text(const char* what, int code) { return std::string(what) + ": " + spng_strerror(code); }

bool all_opaque(std::span<const std::uint8_t> rgba) {
  // Eight pixels at a time: the alpha bytes of an opaque run AND to 0xFF.
  const std::uint8_t* p = rgba.data();
  std::size_t n = rgba.size() / 4, i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint8_t a = p[i * 4 + 3] & p[i * 4 + 7] & p[i * 4 + 11] & p[i * 4 + 15] & p[i * 4 + 19] & p[i * 4 + 23] &
                     p[i * 4 + 27] & p[i * 4 + 31];
    if (a != 0xFF) return false;
  }
  for (; i < n; ++i)
    if (p[i * 4 + 3] != 0xFF) return false;
  return true;
}

}  // namespace

RgbaImage filled(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                 std::uint8_t a) {
  RgbaImage img{width, height, {}};
  img.pixels.resize(img.byte_size());
  for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
    img.pixels[i] = r;
    img.pixels[i + 1] = g;
    img.pixels[i + 2] = b;
    img.pixels[i + 3] = a;
  }
  return img;
}

Expected<std::vector<std::uint8_t>, std::string> encode_rgba_to_png(const RgbaImage& image) {
  return encode_rgba_to_png(image.pixels, image.width, image.height);
}

Expected<std::vector<std::uint8_t>, std::string> encode_rgba_to_png(std::span<const std::uint8_t> rgba,
                                                                     std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return unexpected(std::string("cannot encode an empty image"));
  if (rgba.size() != static_cast<std::size_t>(width) * height * 4)
    return unexpected("RGBA buffer length " + std::to_string(rgba.size()) + " != " + std::to_string(width) + "x" +
                      std::to_string(height) + "x4");
  const bool opaque = all_opaque(rgba);
  std::vector<std::uint8_t> rgb;
  std::span<const std::uint8_t> rows = rgba;
  if (opaque) {
    rgb.resize(static_cast<std::size_t>(width) * height * 3);
    const std::uint8_t* s = rgba.data();
    std::uint8_t* d = rgb.data();
    for (std::size_t i = 0, n = static_cast<std::size_t>(width) * height; i < n; ++i, s += 4, d += 3) {
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
    }
    rows = rgb;
  }
  SpngCtx ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return unexpected(std::string("PNG encoder could not be created"));
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 1);
  spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_ALL);
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = opaque ? SPNG_COLOR_TYPE_TRUECOLOR : SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  if (int e = spng_set_ihdr(ctx.get(), &ihdr)) return unexpected(spng_text("PNG header", e));
  if (int e = spng_encode_image(ctx.get(), rows.data(), rows.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE))
    return unexpected(spng_text("PNG encode", e));
  std::size_t size = 0;
  int err = 0;
  void* buf = spng_get_png_buffer(ctx.get(), &size, &err);
  if (!buf) return unexpected(spng_text("PNG buffer", err));
  std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + size);
  std::free(buf);
  return out;
}

Expected<std::pair<std::uint32_t, std::uint32_t>, std::string> png_dimensions(std::span<const std::uint8_t> png) {
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (png.size() < 24 || !std::equal(kSignature, kSignature + 8, png.begin()) || png[12] != 'I' || png[13] != 'H' ||
      png[14] != 'D' || png[15] != 'R')
    return unexpected(std::string("not a PNG image"));
  auto be32 = [&](std::size_t o) {
    return (std::uint32_t(png[o]) << 24) | (std::uint32_t(png[o + 1]) << 16) | (std::uint32_t(png[o + 2]) << 8) |
           std::uint32_t(png[o + 3]);
  };
  return std::pair{be32(16), be32(20)};
}

Expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> png, std::uint64_t max_decoded_bytes,
                                            std::uint32_t max_edge) {
  SpngCtx ctx(spng_ctx_new(0));
  if (!ctx) return unexpected(std::string("PNG decoder could not be created"));
  spng_set_image_limits(ctx.get(), max_edge, max_edge);
  // Ancillary chunks are never needed; bound what they may cost.
  spng_set_chunk_limits(ctx.get(), 1 << 20, 4 << 20);
  spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR);
  if (int e = spng_set_png_buffer(ctx.get(), png.data(), png.size())) return unexpected(spng_text("PNG decode", e));
  spng_ihdr ihdr{};
  if (int e = spng_get_ihdr(ctx.get(), &ihdr)) return unexpected(spng_text("PNG decode", e));
  std::size_t size = 0;
  if (int e = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size)) return unexpected(spng_text("PNG decode", e));
  if (size > max_decoded_bytes)
    return unexpected("PNG decode: image needs " + std::to_string(size) + " bytes, above the limit of " +
                      std::to_string(max_decoded_bytes));
  RgbaImage out{ihdr.width, ihdr.height, std::vector<std::uint8_t>(size)};
  if (int e = spng_decode_image(ctx.get(), out.pixels.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS))
    return unexpected(spng_text("PNG decode", e));
  return out;
}

}  // namespace kiv::core::image
