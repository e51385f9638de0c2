// X11 pixel formats and the conversion of server images into RGBA.
//
// Every X11 capture reads ZPixmap images (MIT-SHM, GetImage, the root window,
// the composite desktop). The rules they share live here: the connection's
// pixel formats and visuals, the byte layout of an image and its size limits,
// the visual checks (TrueColor and DirectColor only), the DirectColor colour
// map and the conversion to 8-bit RGBA. The usual 32-bit BGRX layout is
// converted by a plain byte swizzle, which gives the same bytes as the
// general mask formula.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kiv/contract/expected.hpp"
#include "kiv/core/image/image.hpp"

namespace kiv::platform::capture {

using core::image::RgbaImage;

inline constexpr std::uint32_t kMaxEdge = 16384;
inline constexpr std::uint64_t kMaxImageBytes = 1073741824;

struct X11PixmapFormat {
  std::uint8_t depth = 0, bits_per_pixel = 0, scanline_pad = 0;
};
struct X11Visual {
  std::uint32_t id = 0;
  std::uint8_t visual_class = 0;
  std::uint8_t bits_per_rgb = 0;
  std::uint16_t colormap_entries = 0;
  std::uint32_t red_mask = 0, green_mask = 0, blue_mask = 0;
};
struct X11SetupFacts {
  std::uint8_t image_byte_order = 0;  // 0 LSBFirst, 1 MSBFirst
  std::vector<X11PixmapFormat> pixmap_formats;
  std::vector<X11Visual> visuals;
  const X11Visual* visual(std::uint32_t id) const;
};
X11SetupFacts read_setup_facts(const xcb_setup_t* setup);

struct X11PixelLayout {
  std::uint32_t bytes_per_pixel = 0;
  std::uint32_t stride = 0;
  std::uint64_t image_length = 0;
  std::uint8_t byte_order = 0;
};
Expected<X11PixelLayout, std::string> x11_pixel_layout(const X11SetupFacts& facts, std::uint32_t width,
                                                       std::uint32_t height, std::uint8_t depth);

struct X11Masks {
  std::uint32_t red = 0, green = 0, blue = 0;
};
// Entry i is the (r, g, b) of index i.
using DirectColorMap = std::vector<std::array<std::uint8_t, 3>>;

struct X11CapturedImage {
  std::vector<std::uint8_t> bytes;
  std::uint32_t width = 0, height = 0;
  X11PixelLayout layout;
  X11Masks masks;
  std::optional<DirectColorMap> map;
};

// The visual checks every capture makes: a known TrueColor or DirectColor
// visual with contiguous, disjoint masks. DirectColor also reads the colour
// map of `drawable` (which must have that visual) over `conn`.
struct CheckedVisual {
  X11Masks masks;
  std::optional<DirectColorMap> map;
};
Expected<CheckedVisual, std::string> check_visual(xcb_connection_t* conn, const X11SetupFacts& facts,
                                                  xcb_drawable_t drawable, std::uint32_t visual_id,
                                                  std::uint8_t depth);
Expected<DirectColorMap, std::string> fetch_directcolor_map(xcb_connection_t* conn, xcb_window_t window,
                                                            const X11Visual& visual);

Expected<RgbaImage, std::string> x11_image_to_rgba(const std::uint8_t* bytes, std::size_t length,
                                                   std::uint32_t width, std::uint32_t height,
                                                   const X11PixelLayout& layout, const X11Masks& masks,
                                                   const DirectColorMap* map, bool derive_alpha);
inline Expected<RgbaImage, std::string> x11_image_to_rgba(const X11CapturedImage& img) {
  return x11_image_to_rgba(img.bytes.data(), img.bytes.size(), img.width, img.height, img.layout, img.masks,
                           img.map ? &*img.map : nullptr, false);
}
Expected<std::vector<std::uint8_t>, std::string> x11_image_to_png(const X11CapturedImage& image);

// An X11 protocol error that keeps its kind, so callers can skip BadMatch,
// BadWindow and BadDrawable where that is the rule.
struct X11Failure {
  std::uint8_t x_error = 0;  // 0 when not a protocol error
  std::string message;
};
std::string x11_error_text(const xcb_generic_error_t* e);

Expected<RgbaImage, X11Failure> capture_x11_rect(xcb_connection_t* conn, const X11SetupFacts& facts,
                                                 xcb_drawable_t drawable, std::int32_t x, std::int32_t y,
                                                 std::uint32_t width, std::uint32_t height, bool derive_alpha);
Expected<RgbaImage, std::string> composite_x11_desktop(xcb_connection_t* conn, const X11SetupFacts& facts,
                                                       xcb_window_t root, std::uint32_t width, std::uint32_t height);

}  // namespace kiv::platform::capture
