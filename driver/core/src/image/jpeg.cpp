#include <turbojpeg.h>

#include <memory>

#include "kiv/core/image/image.hpp"

namespace kiv::core::image {

Expected<std::vector<std::uint8_t>, std::string> encode_rgb_jpeg(const RgbaImage& image, int quality) {
  if (image.empty()) return unexpected(std::string("cannot encode an empty image"));
  struct Closer {
    void operator()(void* h) const { tjDestroy(h); }
  };
  std::unique_ptr<void, Closer> handle(tjInitCompress());
  if (!handle) return unexpected(std::string("JPEG encoder could not be created"));
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // TJPF_RGBX ignores the fourth byte: the picture is written without alpha.
  if (tjCompress2(handle.get(), image.pixels.data(), static_cast<int>(image.width), 0, static_cast<int>(image.height),
                  TJPF_RGBX, &buf, &size, TJSAMP_444, quality, 0) != 0) {
    std::string err = std::string("JPEG encode: ") + tjGetErrorStr2(handle.get());
    if (buf) tjFree(buf);
    return unexpected(std::move(err));
  }
  std::vector<std::uint8_t> out(buf, buf + size);
  tjFree(buf);
  return out;
}

}  // namespace kiv::core::image
