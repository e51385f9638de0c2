// The floor of a screen read: the bare MIT-SHM image read on a connection and
// shared segment of its own, BGRX to RGBA by the plain swizzle (the swizzle is
// the copy every capture makes).
#pragma once

#include <sys/mman.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kiv/core/image/image.hpp"

namespace kiv::bench {

struct ShmReader {
  xcb_connection_t* c;
  std::uint32_t seg;
  void* map;
  std::size_t size;
  explicit ShmReader(std::size_t bytes) : size(bytes) {
    c = xcb_connect(nullptr, nullptr);
    seg = xcb_generate_id(c);
    auto* r = xcb_shm_create_segment_reply(c, xcb_shm_create_segment(c, seg, static_cast<std::uint32_t>(bytes), 0),
                                           nullptr);
    int fd = xcb_shm_create_segment_reply_fds(c, r)[0];
    map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    std::free(r);
  }
  ShmReader(const ShmReader&) = delete;
  ShmReader& operator=(const ShmReader&) = delete;
  ~ShmReader() {
    if (map != MAP_FAILED) munmap(map, size);
    xcb_shm_detach(c, seg);
    xcb_disconnect(c);
  }
  kiv::core::image::RgbaImage read(xcb_drawable_t d, std::uint16_t w, std::uint16_t h) {
    std::free(xcb_shm_get_image_reply(
        c, xcb_shm_get_image(c, d, 0, 0, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0), nullptr));
    kiv::core::image::RgbaImage out{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
    const auto* s = static_cast<const std::uint8_t*>(map);
    std::uint8_t* o = out.pixels.data();
    for (std::size_t i = 0, n = static_cast<std::size_t>(w) * h; i < n; ++i, s += 4, o += 4) {
      o[0] = s[2];
      o[1] = s[1];
      o[2] = s[0];
      o[3] = 255;
    }
    return out;
  }
};

}  // namespace kiv::bench
