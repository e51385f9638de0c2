#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>

#include "kiv/core/image/image.hpp"

namespace kiv::core::image {
namespace {

RgbaImage gradient(std::uint32_t w, std::uint32_t h, bool with_alpha) {
  RgbaImage img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &img.pixels[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 7);
      p[1] = static_cast<std::uint8_t>(y * 5);
      p[2] = static_cast<std::uint8_t>((x ^ y) * 3);
      p[3] = with_alpha ? static_cast<std::uint8_t>(x + y) : 255;
    }
  return img;
}

TEST(ImagePng, RoundTripsOpaqueAndTranslucentPixelsExactly) {
  for (bool alpha : {false, true}) {
    auto img = gradient(67, 41, alpha);
    auto png = encode_rgba_to_png(img);
    ASSERT_TRUE(png) << png.error();
    auto dims = png_dimensions(*png);
    ASSERT_TRUE(dims);
    EXPECT_EQ(dims->first, 67u);
    EXPECT_EQ(dims->second, 41u);
    auto back = decode_png(*png, 1 << 20);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->width, 67u);
    EXPECT_EQ(back->height, 41u);
    EXPECT_EQ(back->pixels, img.pixels) << "alpha " << alpha;
  }
}

TEST(ImagePng, RefusesBadInputAndDecodesWithinLimits) {
  EXPECT_FALSE(encode_rgba_to_png(RgbaImage{}));
  EXPECT_FALSE(encode_rgba_to_png(std::vector<std::uint8_t>(10), 2, 2));  // length mismatch
  auto png = encode_rgba_to_png(filled(100, 100, 1, 2, 3));
  ASSERT_TRUE(png);
  // 100x100 RGBA needs 40,000 bytes.
  auto refused = decode_png(*png, 39999);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("limit"), std::string::npos) << refused.error();
  EXPECT_FALSE(decode_png(*png, 1 << 20, 99));  // edge limit
  std::vector<std::uint8_t> broken(png->begin(), png->begin() + png->size() / 2);
  EXPECT_FALSE(decode_png(broken, 1 << 20));
  EXPECT_FALSE(png_dimensions(std::vector<std::uint8_t>{'G', 'I', 'F'}));
}

TEST(ImageCrop, ClipsToThePicture) {
  auto img = gradient(10, 8, false);
  struct Case {
    std::uint32_t x, y, w, h, ew, eh;
  } cases[] = {{2, 3, 4, 2, 4, 2}, {8, 6, 10, 10, 2, 2}, {10, 8, 5, 5, 0, 0}, {20, 0, 1, 1, 0, 1}};
  for (auto c : cases) {
    auto out = crop(img, c.x, c.y, c.w, c.h);
    EXPECT_EQ(out.width, c.ew);
    EXPECT_EQ(out.height, c.eh);
    EXPECT_EQ(out.pixels.size(), out.byte_size());
  }
  auto cut = crop(img, 2, 3, 4, 2);
  EXPECT_EQ(cut.pixels[0], img.pixels[(3 * 10 + 2) * 4]);
  EXPECT_EQ(cut.pixels[(1 * 4 + 3) * 4 + 1], img.pixels[(4 * 10 + 5) * 4 + 1]);
}

TEST(ImageResize, KeepsFlatColoursAndSizesAndFiltersEdges) {
  auto flat = filled(1400, 700, 200, 100, 50);
  auto small = resize_lanczos3(flat, 500, 250);
  ASSERT_EQ(small.width, 500u);
  ASSERT_EQ(small.height, 250u);
  for (std::size_t i = 0; i < small.pixels.size(); i += 4) {
    ASSERT_EQ(small.pixels[i], 200);
    ASSERT_EQ(small.pixels[i + 1], 100);
    ASSERT_EQ(small.pixels[i + 2], 50);
    ASSERT_EQ(small.pixels[i + 3], 255);
  }
  // Half black, half white: the downscaled edge is a ramp, the far sides
  // stay pure, and Lanczos' ringing is clamped into range.
  RgbaImage edge = filled(200, 10, 0, 0, 0);
  for (std::uint32_t y = 0; y < 10; ++y)
    for (std::uint32_t x = 100; x < 200; ++x)
      for (int c = 0; c < 3; ++c) edge.pixels[(y * 200 + x) * 4 + c] = 255;
  auto half = resize_lanczos3(edge, 50, 10);
  EXPECT_EQ(half.pixels[(5 * 50 + 2) * 4], 0);
  EXPECT_EQ(half.pixels[(5 * 50 + 47) * 4], 255);
  EXPECT_GT(half.pixels[(5 * 50 + 25) * 4], 60);
  EXPECT_LT(half.pixels[(5 * 50 + 24) * 4], 200);
  // Upscaling works too.
  auto up = resize_lanczos3(filled(3, 3, 9, 9, 9), 7, 5);
  EXPECT_EQ(up.width, 7u);
  EXPECT_EQ(up.pixels[(2 * 7 + 3) * 4], 9);
}

TEST(ImageJpeg, EncodesOpaqueRgbWithoutSubsampling) {
  auto img = filled(64, 32, 220, 20, 60, 10);  // translucent input: alpha is dropped
  auto jpeg = encode_rgb_jpeg(img, 75);
  ASSERT_TRUE(jpeg) << jpeg.error();
  tjhandle h = tjInitDecompress();
  int w = 0, ht = 0, sub = -1, cs = -1;
  ASSERT_EQ(tjDecompressHeader3(h, jpeg->data(), jpeg->size(), &w, &ht, &sub, &cs), 0);
  EXPECT_EQ(w, 64);
  EXPECT_EQ(ht, 32);
  EXPECT_EQ(sub, TJSAMP_444);
  std::vector<std::uint8_t> rgb(64 * 32 * 3);
  ASSERT_EQ(tjDecompress2(h, jpeg->data(), jpeg->size(), rgb.data(), 64, 0, 32, TJPF_RGB, 0), 0);
  tjDestroy(h);
  EXPECT_NEAR(rgb[(16 * 64 + 32) * 3], 220, 4);
  EXPECT_NEAR(rgb[(16 * 64 + 32) * 3 + 1], 20, 4);
  EXPECT_NEAR(rgb[(16 * 64 + 32) * 3 + 2], 60, 4);
  EXPECT_FALSE(encode_rgb_jpeg(RgbaImage{}, 75));
}

TEST(ImageBlit, PlacesAndClips) {
  auto base = filled(10, 10, 0, 0, 0);
  blit(base, filled(4, 4, 255, 0, 0), -2, 8);
  EXPECT_EQ(base.pixels[(8 * 10 + 0) * 4], 255);
  EXPECT_EQ(base.pixels[(9 * 10 + 1) * 4], 255);
  EXPECT_EQ(base.pixels[(9 * 10 + 2) * 4], 0);
  EXPECT_EQ(base.pixels[(7 * 10 + 0) * 4], 0);
}

}  // namespace
}  // namespace kiv::core::image
