#include <algorithm>
#include <cmath>
#include <numbers>

#include "kiv/core/image/image.hpp"

namespace kiv::core::image {
namespace {

double lanczos3(double x) {
  x = std::fabs(x);
  if (x < 1e-8) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// For each output index: the first input index and its normalised weights.
struct Taps {
  std::vector<std::uint32_t> start;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;  // count[i] weights per output, at offset[i]
  std::vector<std::size_t> offset;
};

Taps make_taps(std::uint32_t in, std::uint32_t out) {
  Taps t;
  t.start.resize(out);
  t.count.resize(out);
  t.offset.resize(out);
  const double scale = static_cast<double>(in) / out;
  const double stretch = std::max(scale, 1.0);  // widen the kernel when shrinking
  const double support = 3.0 * stretch;
  for (std::uint32_t i = 0; i < out; ++i) {
    const double centre = (i + 0.5) * scale;
    auto lo = static_cast<std::int64_t>(std::floor(centre - support));
    auto hi = static_cast<std::int64_t>(std::ceil(centre + support));
    lo = std::max<std::int64_t>(lo, 0);
    hi = std::min<std::int64_t>(hi, in);
    t.offset[i] = t.weights.size();
    double sum = 0;
    for (std::int64_t j = lo; j < hi; ++j) sum += lanczos3((j + 0.5 - centre) / stretch);
    for (std::int64_t j = lo; j < hi; ++j)
      t.weights.push_back(static_cast<float>(lanczos3((j + 0.5 - centre) / stretch) / (sum == 0 ? 1 : sum)));
    t.start[i] = static_cast<std::uint32_t>(lo);
    t.count[i] = static_cast<std::uint32_t>(hi - lo);
  }
  return t;
}

std::uint8_t clamp_byte(float v) {
  v = std::round(v);
  return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

}  // namespace

RgbaImage resize_lanczos3(const RgbaImage& src, std::uint32_t width, std::uint32_t height) {
  RgbaImage out{width, height, {}};
  if (src.empty() || width == 0 || height == 0) return out;
  if (width == src.width && height == src.height) return src;
  const Taps tx = make_taps(src.width, width);
  const Taps ty = make_taps(src.height, height);
  // Horizontal pass into floats (rows of the source height), then vertical.
  std::vector<float> mid(static_cast<std::size_t>(width) * src.height * 4);
  for (std::uint32_t y = 0; y < src.height; ++y) {
    const std::uint8_t* row = src.pixels.data() + static_cast<std::size_t>(y) * src.width * 4;
    float* dst = mid.data() + static_cast<std::size_t>(y) * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      const float* w = tx.weights.data() + tx.offset[x];
      const std::uint8_t* p = row + static_cast<std::size_t>(tx.start[x]) * 4;
      float r = 0, g = 0, b = 0, a = 0;
      for (std::uint32_t k = 0; k < tx.count[x]; ++k, p += 4) {
        r += w[k] * p[0];
        g += w[k] * p[1];
        b += w[k] * p[2];
        a += w[k] * p[3];
      }
      dst[x * 4] = r;
      dst[x * 4 + 1] = g;
      dst[x * 4 + 2] = b;
      dst[x * 4 + 3] = a;
    }
  }
  out.pixels.resize(out.byte_size());
  const std::size_t row_floats = static_cast<std::size_t>(width) * 4;
  std::vector<float> acc(row_floats);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = ty.weights.data() + ty.offset[y];
    for (std::uint32_t k = 0; k < ty.count[y]; ++k) {
      const float* line = mid.data() + (ty.start[y] + k) * row_floats;
      const float wk = w[k];
      for (std::size_t i = 0; i < row_floats; ++i) acc[i] += wk * line[i];
    }
    std::uint8_t* dst = out.pixels.data() + y * row_floats;
    for (std::size_t i = 0; i < row_floats; ++i) dst[i] = clamp_byte(acc[i]);
  }
  return out;
}

RgbaImage crop(const RgbaImage& src, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
  x = std::min(x, src.width);
  y = std::min(y, src.height);
  width = std::min(width, src.width - x);
  height = std::min(height, src.height - y);
  RgbaImage out{width, height, {}};
  out.pixels.resize(out.byte_size());
  for (std::uint32_t r = 0; r < height; ++r)
    std::copy_n(src.pixels.data() + ((static_cast<std::size_t>(y) + r) * src.width + x) * 4,
                static_cast<std::size_t>(width) * 4, out.pixels.data() + static_cast<std::size_t>(r) * width * 4);
  return out;
}

void blit(RgbaImage& base, const RgbaImage& top, std::int64_t x, std::int64_t y) {
  const std::int64_t x0 = std::max<std::int64_t>(x, 0), y0 = std::max<std::int64_t>(y, 0);
  const std::int64_t x1 = std::min<std::int64_t>(x + top.width, base.width);
  const std::int64_t y1 = std::min<std::int64_t>(y + top.height, base.height);
  if (x0 >= x1 || y0 >= y1) return;
  for (std::int64_t r = y0; r < y1; ++r)
    std::copy_n(top.pixels.data() + ((r - y) * top.width + (x0 - x)) * 4, (x1 - x0) * 4,
                base.pixels.data() + (r * base.width + x0) * 4);
}

}  // namespace kiv::core::image
