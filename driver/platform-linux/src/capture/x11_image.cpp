#include "capture/x11_image.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "x11/connection.hpp"

namespace kiv::platform::capture {
namespace {

template <class T>
using Reply = x11::XReply<T>;

std::string hex(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

const char* class_name(std::uint8_t c) {
  switch (c) {
    case 0: return "StaticGray";
    case 1: return "GrayScale";
    case 2: return "StaticColor";
    case 3: return "PseudoColor";
    case 4: return "TrueColor";
    case 5: return "DirectColor";
    default: return nullptr;
  }
}

struct Channel {
  std::uint32_t mask = 0, shift = 0, max = 0, half = 0;
  explicit Channel(std::uint32_t m) : mask(m) {
    if (m == 0) return;
    shift = static_cast<std::uint32_t>(std::countr_zero(m));
    max = m >> shift;
    half = max / 2;
  }
  std::uint8_t scale(std::uint32_t v) const {
    const std::uint64_t field = (v & mask) >> shift;
    return static_cast<std::uint8_t>((field * 255 + half) / max);
  }
  std::uint32_t index(std::uint32_t v) const { return (v & mask) >> shift; }
};

}  // namespace

const X11Visual* X11SetupFacts::visual(std::uint32_t id) const {
  for (const auto& v : visuals)
    if (v.id == id) return &v;
  return nullptr;
}

X11SetupFacts read_setup_facts(const xcb_setup_t* setup) {
  X11SetupFacts f;
  f.image_byte_order = setup->image_byte_order;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
    f.pixmap_formats.push_back({it.data->depth, it.data->bits_per_pixel, it.data->scanline_pad});
  for (auto s = xcb_setup_roots_iterator(setup); s.rem; xcb_screen_next(&s))
    for (auto d = xcb_screen_allowed_depths_iterator(s.data); d.rem; xcb_depth_next(&d))
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
        f.visuals.push_back({v.data->visual_id, v.data->_class, v.data->bits_per_rgb_value,
                             v.data->colormap_entries, v.data->red_mask, v.data->green_mask, v.data->blue_mask});
  return f;
}

Expected<X11PixelLayout, std::string> x11_pixel_layout(const X11SetupFacts& facts, std::uint32_t w, std::uint32_t h,
                                                       std::uint8_t depth) {
  if (w == 0 || h == 0) return unexpected(std::string("window geometry is 0x0"));
  if (w > kMaxEdge || h > kMaxEdge)
    return unexpected("window geometry " + std::to_string(w) + "x" + std::to_string(h) + " exceeds max " +
                      std::to_string(kMaxEdge) + "px edge");
  const X11PixmapFormat* fmt = nullptr;
  for (const auto& f : facts.pixmap_formats)
    if (f.depth == depth) {
      fmt = &f;
      break;
    }
  if (!fmt) return unexpected("no X11 pixmap format for depth " + std::to_string(depth));
  if (fmt->bits_per_pixel != 16 && fmt->bits_per_pixel != 24 && fmt->bits_per_pixel != 32)
    return unexpected("unsupported X11 bits-per-pixel " + std::to_string(fmt->bits_per_pixel) + " for depth " +
                      std::to_string(depth));
  if (fmt->scanline_pad != 8 && fmt->scanline_pad != 16 && fmt->scanline_pad != 32)
    return unexpected("unsupported X11 scanline pad " + std::to_string(fmt->scanline_pad) + " for depth " +
                      std::to_string(depth));
  const std::uint64_t bits = static_cast<std::uint64_t>(w) * fmt->bits_per_pixel;
  const std::uint64_t padded = (bits + fmt->scanline_pad - 1) / fmt->scanline_pad * fmt->scanline_pad;
  const std::uint64_t stride = padded / 8;
  const std::uint64_t length = stride * h;  // edges of 2^14 cannot overflow 64 bits
  if (length < 1 || length > kMaxImageBytes)
    return unexpected("window capture size " + std::to_string(length) + " out of bounds (max " +
                      std::to_string(kMaxImageBytes) + ")");
  return X11PixelLayout{fmt->bits_per_pixel / 8u, static_cast<std::uint32_t>(stride), length, facts.image_byte_order};
}

Expected<DirectColorMap, std::string> fetch_directcolor_map(xcb_connection_t* conn, xcb_window_t window,
                                                            const X11Visual& visual) {
  const Channel r(visual.red_mask), g(visual.green_mask), b(visual.blue_mask);
  const std::uint32_t n = std::max({r.max, g.max, b.max}) + 1;
  if (n > visual.colormap_entries)
    return unexpected(std::string("DirectColor masks exceed the visual's colormap entries"));
  xcb_generic_error_t* err = nullptr;
  Reply<xcb_get_window_attributes_reply_t> attrs(
      xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, window), &err));
  if (!attrs) {
    std::string t = x11_error_text(err);
    std::free(err);
    return unexpected(std::move(t));
  }
  if (attrs->visual != visual.id) return unexpected(std::string("X11 capture visual differs from window visual"));
  DirectColorMap map;
  map.reserve(n);
  for (std::uint32_t first = 0; first < n; first += 1024) {
    const std::uint32_t count = std::min<std::uint32_t>(1024, n - first);
    std::vector<std::uint32_t> pixels(count);
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::uint32_t i = first + k;
      pixels[k] = (r.mask & (i << r.shift)) | (g.mask & (i << g.shift)) | (b.mask & (i << b.shift));
    }
    Reply<xcb_query_colors_reply_t> reply(
        xcb_query_colors_reply(conn, xcb_query_colors(conn, attrs->colormap, count, pixels.data()), &err));
    if (!reply) {
      std::string t = x11_error_text(err);
      std::free(err);
      return unexpected(std::move(t));
    }
    if (xcb_query_colors_colors_length(reply.get()) != static_cast<int>(count))
      return unexpected(std::string("X11 QueryColors returned an incomplete DirectColor map"));
    const xcb_rgb_t* c = xcb_query_colors_colors(reply.get());
    for (std::uint32_t k = 0; k < count; ++k)
      map.push_back({static_cast<std::uint8_t>((c[k].red + 128u) / 257u),
                     static_cast<std::uint8_t>((c[k].green + 128u) / 257u),
                     static_cast<std::uint8_t>((c[k].blue + 128u) / 257u)});
  }
  return map;
}

Expected<CheckedVisual, std::string> check_visual(xcb_connection_t* conn, const X11SetupFacts& facts,
                                                  xcb_drawable_t drawable, std::uint32_t visual_id,
                                                  std::uint8_t depth) {
  const X11Visual* v = facts.visual(visual_id);
  if (!v) return unexpected("unknown X11 visual 0x" + hex(visual_id) + " for depth " + std::to_string(depth));
  if (v->visual_class != XCB_VISUAL_CLASS_TRUE_COLOR && v->visual_class != XCB_VISUAL_CLASS_DIRECT_COLOR) {
    const char* name = class_name(v->visual_class);
    return unexpected("unsupported X11 visual class " + (name ? std::string(name) : std::to_string(v->visual_class)) +
                      " for visual 0x" + hex(visual_id));
  }
  const std::pair<const char*, std::uint32_t> masks[3] = {{"red", v->red_mask}, {"green", v->green_mask},
                                                          {"blue", v->blue_mask}};
  for (auto [name, m] : masks) {
    if (m == 0) return unexpected("X11 " + std::string(name) + " mask is zero");
    const std::uint32_t s = m >> std::countr_zero(m);
    if ((s & (s + 1)) != 0) return unexpected("X11 " + std::string(name) + " mask 0x" + hex(m) + " is not contiguous");
  }
  if ((v->red_mask & v->green_mask) || (v->red_mask & v->blue_mask) || (v->green_mask & v->blue_mask))
    return unexpected("overlapping RGB masks for X11 visual 0x" + hex(visual_id));
  CheckedVisual out{{v->red_mask, v->green_mask, v->blue_mask}, std::nullopt};
  if (v->visual_class == XCB_VISUAL_CLASS_DIRECT_COLOR) {
    auto map = fetch_directcolor_map(conn, drawable, *v);
    if (!map) return unexpected(map.error());
    out.map = std::move(*map);
  }
  return out;
}

Expected<RgbaImage, std::string> x11_image_to_rgba(const std::uint8_t* bytes, std::size_t length, std::uint32_t w,
                                                   std::uint32_t h, const X11PixelLayout& layout,
                                                   const X11Masks& masks, const DirectColorMap* map,
                                                   bool derive_alpha) {
  if (length != layout.image_length)
    return unexpected("pixel buffer length " + std::to_string(length) + " != expected " +
                      std::to_string(layout.image_length) + " (" + std::to_string(w) + "x" + std::to_string(h) + ")");
  const unsigned __int128 rgba_len = static_cast<unsigned __int128>(w) * h * 4;
  if (rgba_len > SIZE_MAX)
    return unexpected("window geometry " + std::to_string(w) + "x" + std::to_string(h) + " overflows RGBA length");
  if (layout.byte_order > 1) return unexpected(std::string("unsupported X11 image byte order"));
  const std::uint32_t bpp = layout.bytes_per_pixel;
  const std::uint32_t bits = bpp * 8;
  const std::uint32_t full = bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
  const std::uint32_t alpha_mask = full & ~(masks.red | masks.green | masks.blue);
  const bool read_alpha = derive_alpha && alpha_mask != 0;

  RgbaImage out{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(rgba_len))};
  std::uint8_t* dst = out.pixels.data();

  // The common layout: 32 bits per pixel, 8-bit channels at the usual places.
  if (bpp == 4 && !map && masks.red == 0xFF0000 && masks.green == 0xFF00 && masks.blue == 0xFF &&
      (!read_alpha || alpha_mask == 0xFF000000u)) {
    // Memory order of a pixel: B G R A (LSBFirst) or A R G B (MSBFirst).
    const int ri = layout.byte_order == 0 ? 2 : 1, gi = layout.byte_order == 0 ? 1 : 2,
              bi = layout.byte_order == 0 ? 0 : 3, ai = layout.byte_order == 0 ? 3 : 0;
    for (std::uint32_t y = 0; y < h; ++y) {
      const std::uint8_t* s = bytes + static_cast<std::size_t>(y) * layout.stride;
      std::uint8_t* d = dst + static_cast<std::size_t>(y) * w * 4;
      if (read_alpha) {
        for (std::uint32_t x = 0; x < w; ++x, s += 4, d += 4) {
          d[0] = s[ri];
          d[1] = s[gi];
          d[2] = s[bi];
          d[3] = s[ai];
        }
      } else {
        for (std::uint32_t x = 0; x < w; ++x, s += 4, d += 4) {
          d[0] = s[ri];
          d[1] = s[gi];
          d[2] = s[bi];
          d[3] = 255;
        }
      }
    }
    return out;
  }

  const Channel r(masks.red), g(masks.green), b(masks.blue), a(alpha_mask);
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* row = bytes + static_cast<std::size_t>(y) * layout.stride;
    std::uint8_t* d = dst + static_cast<std::size_t>(y) * w * 4;
    for (std::uint32_t x = 0; x < w; ++x, d += 4) {
      const std::uint8_t* p = row + static_cast<std::size_t>(x) * bpp;
      std::uint32_t v = 0;
      if (layout.byte_order == 0)
        for (int k = static_cast<int>(bpp) - 1; k >= 0; --k) v = (v << 8) | p[k];
      else
        for (std::uint32_t k = 0; k < bpp; ++k) v = (v << 8) | p[k];
      if (map) {
        d[0] = (*map)[r.index(v)][0];
        d[1] = (*map)[g.index(v)][1];
        d[2] = (*map)[b.index(v)][2];
      } else {
        d[0] = r.scale(v);
        d[1] = g.scale(v);
        d[2] = b.scale(v);
      }
      d[3] = read_alpha ? a.scale(v) : 255;
    }
  }
  return out;
}

Expected<std::vector<std::uint8_t>, std::string> x11_image_to_png(const X11CapturedImage& image) {
  auto rgba = x11_image_to_rgba(image);
  if (!rgba) return unexpected(rgba.error());
  return core::image::encode_rgba_to_png(*rgba);
}

std::string x11_error_text(const xcb_generic_error_t* e) {
  if (!e) return "X11 connection error";
  static const char* kNames[] = {nullptr,    "BadRequest", "BadValue",    "BadWindow", "BadPixmap",
                                 "BadAtom",  "BadCursor",  "BadFont",     "BadMatch",  "BadDrawable",
                                 "BadAccess", "BadAlloc",  "BadColormap", "BadGC",     "BadIDChoice",
                                 "BadName",  "BadLength",  "BadImplementation"};
  std::string name = e->error_code < std::size(kNames) && kNames[e->error_code] ? kNames[e->error_code]
                                                                                 : "X11 error " + std::to_string(e->error_code);
  return name + " (resource 0x" + hex(e->resource_id) + ", request " + std::to_string(e->major_code) + "." +
         std::to_string(e->minor_code) + ")";
}

Expected<RgbaImage, X11Failure> capture_x11_rect(xcb_connection_t* conn, const X11SetupFacts& facts,
                                                 xcb_drawable_t drawable, std::int32_t x, std::int32_t y,
                                                 std::uint32_t w, std::uint32_t h, bool derive_alpha) {
  auto fail = [](std::string m, std::uint8_t code = 0) { return unexpected(X11Failure{code, std::move(m)}); };
  if (w == 0 || h == 0) return fail("window geometry is 0x0");
  if (w > kMaxEdge || h > kMaxEdge)
    return fail("window geometry " + std::to_string(w) + "x" + std::to_string(h) + " exceeds max " +
                std::to_string(kMaxEdge) + "px edge");
  for (std::int32_t v : {x, y}) {
    if (v < -32768) return fail("number too small to fit in target type");
    if (v > 32767) return fail("number too large to fit in target type");
  }
  xcb_generic_error_t* err = nullptr;
  Reply<xcb_get_image_reply_t> img(xcb_get_image_reply(
      conn,
      xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, static_cast<std::int16_t>(x),
                    static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h),
                    0xFFFFFFFFu),
      &err));
  if (!img) {
    X11Failure f{err ? err->error_code : std::uint8_t{0}, x11_error_text(err)};
    std::free(err);
    return unexpected(std::move(f));
  }
  auto layout = x11_pixel_layout(facts, w, h, img->depth);
  if (!layout) return fail(layout.error());
  auto visual = check_visual(conn, facts, drawable, img->visual, img->depth);
  if (!visual) return fail(visual.error());
  auto rgba = x11_image_to_rgba(xcb_get_image_data(img.get()), static_cast<std::size_t>(xcb_get_image_data_length(img.get())),
                                w, h, *layout, visual->masks, visual->map ? &*visual->map : nullptr,
                                derive_alpha && img->depth == 32);
  if (!rgba) return fail(rgba.error());
  return std::move(*rgba);
}

Expected<RgbaImage, std::string> composite_x11_desktop(xcb_connection_t* conn, const X11SetupFacts& facts,
                                                       xcb_window_t root, std::uint32_t W, std::uint32_t H) {
  xcb_generic_error_t* err = nullptr;
  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(conn, xcb_query_tree(conn, root), &err));
  if (!tree) {
    std::string t = x11_error_text(err);
    std::free(err);
    return unexpected(std::move(t));
  }
  auto skippable = [](std::uint8_t code) {
    return code == XCB_MATCH || code == XCB_WINDOW || code == XCB_DRAWABLE;
  };
  RgbaImage canvas = core::image::filled(W, H, 0, 0, 0, 255);
  const xcb_window_t* kids = xcb_query_tree_children(tree.get());
  for (int i = 0, n = xcb_query_tree_children_length(tree.get()); i < n; ++i) {
    const xcb_window_t child = kids[i];
    auto context_fail = [&](const std::string& m) { return unexpected("reading X11 window 0x" + hex(child) + ": " + m); };
    Reply<xcb_get_window_attributes_reply_t> attrs(
        xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, child), &err));
    if (!attrs) {
      std::uint8_t code = err ? err->error_code : 0;
      std::string t = x11_error_text(err);
      std::free(err);
      err = nullptr;
      if (skippable(code)) continue;
      return context_fail(t);
    }
    if (attrs->map_state != XCB_MAP_STATE_VIEWABLE || attrs->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;
    Reply<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(conn, xcb_get_geometry(conn, child), &err));
    if (!geo) {
      std::uint8_t code = err ? err->error_code : 0;
      std::string t = x11_error_text(err);
      std::free(err);
      err = nullptr;
      if (skippable(code)) continue;
      return context_fail(t);
    }
    const std::int64_t bw = geo->border_width;
    const std::int64_t x0 = std::max<std::int64_t>(geo->x, 0), y0 = std::max<std::int64_t>(geo->y, 0);
    const std::int64_t x1 = std::min<std::int64_t>(geo->x + geo->width + 2 * bw, W);
    const std::int64_t y1 = std::min<std::int64_t>(geo->y + geo->height + 2 * bw, H);
    if (x0 >= x1 || y0 >= y1) continue;
    auto part = capture_x11_rect(conn, facts, child, static_cast<std::int32_t>(x0 - bw - geo->x),
                                 static_cast<std::int32_t>(y0 - bw - geo->y), static_cast<std::uint32_t>(x1 - x0),
                                 static_cast<std::uint32_t>(y1 - y0), true);
    if (!part) {
      if (skippable(part.error().x_error)) continue;
      return context_fail(part.error().message);
    }
    // Sources are treated as premultiplied: d = min(255, d * (255 - a) / 255 + s).
    for (std::uint32_t row = 0; row < part->height; ++row) {
      const std::uint8_t* s = part->pixels.data() + static_cast<std::size_t>(row) * part->width * 4;
      std::uint8_t* d = canvas.pixels.data() + ((static_cast<std::size_t>(y0) + row) * W + x0) * 4;
      for (std::uint32_t col = 0; col < part->width; ++col, s += 4, d += 4) {
        const std::uint32_t inv = 255u - s[3];
        for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>(std::min(255u, (d[c] * inv + 127u) / 255u + s[c]));
      }
    }
  }
  return canvas;
}

}  // namespace kiv::platform::capture
