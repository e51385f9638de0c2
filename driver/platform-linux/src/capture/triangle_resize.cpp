#include "capture/triangle_resize.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kiv::platform::capture {
namespace {

// The weights of each destination sample along one axis.
struct Tap {
  std::uint32_t first = 0;
  std::vector<float> weights;
};

std::vector<Tap> taps(std::uint32_t from, std::uint32_t to) {
  const double ratio = static_cast<double>(from) / to;
  const double scale = std::max(1.0, ratio);
  const double support = scale;  // the triangle's radius is one source pixel, widened when shrinking
  std::vector<Tap> out(to);
  for (std::uint32_t i = 0; i < to; ++i) {
    const double centre = (i + 0.5) * ratio;
    const auto lo = static_cast<std::int64_t>(std::floor(centre - support));
    const auto hi = static_cast<std::int64_t>(std::ceil(centre + support));
    const std::int64_t first = std::clamp<std::int64_t>(lo, 0, from - 1);
    const std::int64_t last = std::clamp<std::int64_t>(hi, 0, from - 1);
    double sum = 0;
    std::vector<float> w;
    for (std::int64_t s = first; s <= last; ++s) {
      const double d = std::abs((s + 0.5 - centre) / scale);
      const double v = d < 1.0 ? 1.0 - d : 0.0;
      w.push_back(static_cast<float>(v));
      sum += v;
    }
    if (sum <= 0) {  // a centre between samples: take the nearest
      std::fill(w.begin(), w.end(), 0.0f);
      const auto nearest = std::clamp<std::int64_t>(static_cast<std::int64_t>(centre), first, last);
      w[static_cast<std::size_t>(nearest - first)] = 1.0f;
      sum = 1;
    }
    for (auto& v : w) v = static_cast<float>(v / sum);
    out[i] = Tap{static_cast<std::uint32_t>(first), std::move(w)};
  }
  return out;
}

std::uint8_t clamp_byte(float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

RgbaImage resize_triangle(const RgbaImage& source, std::uint32_t width, std::uint32_t height) {
  if (source.width == width && source.height == height) return source;
  const auto across = taps(source.width, width);
  const auto down = taps(source.height, height);
  // Rows first into a float buffer of width x source height, then columns.
  std::vector<float> mid(static_cast<std::size_t>(width) * source.height * 4);
  for (std::uint32_t y = 0; y < source.height; ++y) {
    const std::uint8_t* row = source.pixels.data() + static_cast<std::size_t>(y) * source.width * 4;
    float* out = mid.data() + static_cast<std::size_t>(y) * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      float acc[4] = {0, 0, 0, 0};
      const auto& t = across[x];
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const std::uint8_t* p = row + (static_cast<std::size_t>(t.first) + k) * 4;
        for (int c = 0; c < 4; ++c) acc[c] += t.weights[k] * p[c];
      }
      std::copy(acc, acc + 4, out + static_cast<std::size_t>(x) * 4);
    }
  }
  RgbaImage result{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y) {
    const auto& t = down[y];
    std::uint8_t* out = result.pixels.data() + static_cast<std::size_t>(y) * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      float acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const float* p = mid.data() + ((static_cast<std::size_t>(t.first) + k) * width + x) * 4;
        for (int c = 0; c < 4; ++c) acc[c] += t.weights[k] * p[c];
      }
      for (int c = 0; c < 4; ++c) out[static_cast<std::size_t>(x) * 4 + c] = clamp_byte(acc[c]);
    }
  }
  return result;
}

}  // namespace kiv::platform::capture
