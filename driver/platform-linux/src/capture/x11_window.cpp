#include "capture/x11_window.hpp"

#include <sys/mman.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/shm.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "capture/child_run.hpp"
#include "capture/display_hint.hpp"

#include "x11/connection.hpp"

namespace kiv::platform::capture {
namespace {

template <class T>
using Reply = x11::XReply<T>;
using ErrorPtr = x11::XReply<xcb_generic_error_t>;

std::string hex(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string display_key() {
  const char* d = std::getenv("DISPLAY");
  return d ? d : "";
}

std::string too_wide(std::uint64_t window) { return "X11 window id " + std::to_string(window) + " does not fit u32"; }

std::string connection_error_text(int code) {
  switch (code) {
    case XCB_CONN_ERROR: return "X11 connection failed (socket, pipe or stream error)";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "X11 extension not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "X11 connection out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "X11 request length exceeded";
    case XCB_CONN_CLOSED_PARSE_ERR: return "X11 display name could not be parsed";
    case XCB_CONN_CLOSED_INVALID_SCREEN: return "X11 display has no such screen";
    default: return "X11 connection error " + std::to_string(code);
  }
}

std::string reply_error(ErrorPtr& err, xcb_connection_t* c) {
  if (err) return x11_error_text(err.get());
  if (int e = xcb_connection_has_error(c)) return connection_error_text(e);
  return "malformed reply";
}

// One X connection with the facts of its setup.
struct XConnection {
  xcb_connection_t* c = nullptr;
  X11SetupFacts facts;
  std::string display;
  ~XConnection() {
    if (c) xcb_disconnect(c);
  }
  static Expected<std::unique_ptr<XConnection>, std::string> open(const std::string& display) {
    if (display.empty()) return unexpected(std::string("DISPLAY is not set"));
    auto conn = std::make_unique<XConnection>();
    conn->c = xcb_connect(display.c_str(), nullptr);
    if (int e = xcb_connection_has_error(conn->c)) return unexpected(connection_error_text(e));
    conn->facts = read_setup_facts(xcb_get_setup(conn->c));
    conn->display = display;
    return conn;
  }
};

struct GeometryFacts {
  std::uint32_t width = 0, height = 0;
  std::uint8_t depth = 0;
  std::uint16_t border = 0;
  xcb_window_t root = 0;
};
Expected<GeometryFacts, std::string> get_geometry(xcb_connection_t* c, xcb_window_t w) {
  xcb_generic_error_t* raw = nullptr;
  Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, xcb_get_geometry(c, w), &raw));
  ErrorPtr err(raw);
  if (!g) return unexpected("get_geometry reply: " + reply_error(err, c));
  return GeometryFacts{g->width, g->height, g->depth, g->border_width, g->root};
}

// ---- MIT-SHM -------------------------------------------------------------

struct ShmSegment {
  std::uint32_t id = 0;
  void* mapping = nullptr;
  std::size_t mapped_length = 0;
  std::size_t segment_size = 0;
};

struct ShmSession {
  std::unique_ptr<XConnection> conn;
  std::optional<ShmSegment> segment;
  ~ShmSession() {
    (void)release_segment();  // its error does not matter on the way out
  }
  Expected<bool, std::string> release_segment() {
    if (!segment) return true;
    ShmSegment s = *segment;
    segment.reset();
    std::optional<std::string> error;
    if (conn && conn->c) {
      auto cookie = xcb_shm_detach_checked(conn->c, s.id);
      ErrorPtr err(xcb_request_check(conn->c, cookie));
      if (err) error = "shm_detach reply for segment 0x" + hex(s.id) + ": " + x11_error_text(err.get());
    }
    ::munmap(s.mapping, s.mapped_length);
    if (error) return unexpected(*error);
    return true;
  }
};

struct MitShmState {
  enum class Kind { Empty, Disabled, Ready } kind = Kind::Empty;
  std::string display;
  std::string error_text;
  std::chrono::steady_clock::time_point retry_at;
  std::unique_ptr<ShmSession> session;
  void clear() {
    session.reset();
    kind = Kind::Empty;
  }
};

std::mutex& shm_mutex() {
  static std::mutex m;
  return m;
}
MitShmState& shm_state() {
  static MitShmState s;
  return s;
}

Expected<bool, std::string> ensure_shm_session(MitShmState& st, const std::string& display) {
  if (st.kind == MitShmState::Kind::Ready && st.display == display && st.session && st.session->conn &&
      !xcb_connection_has_error(st.session->conn->c))
    return true;
  if (st.kind == MitShmState::Kind::Disabled && st.display == display)
    return unexpected("MIT-SHM disabled for DISPLAY=" + display + ": " + st.error_text);
  st.clear();
  auto conn = XConnection::open(display);
  if (!conn) return unexpected("X11 connect for SHM: " + conn.error());
  xcb_connection_t* c = (*conn)->c;
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_shm_id);
  if (!ext || !ext->present) return unexpected(std::string("shm_query_version request: MIT-SHM extension missing"));
  xcb_generic_error_t* raw = nullptr;
  Reply<xcb_shm_query_version_reply_t> v(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), &raw));
  ErrorPtr err(raw);
  if (!v) return unexpected("shm_query_version reply: " + reply_error(err, c));
  if (!(v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 2)))
    return unexpected("MIT-SHM " + std::to_string(v->major_version) + "." + std::to_string(v->minor_version) +
                      " < 1.2 (CreateSegment unsupported)");
  st.session = std::make_unique<ShmSession>();
  st.session->conn = std::move(*conn);
  st.kind = MitShmState::Kind::Ready;
  st.display = display;
  return true;
}

// With `direct`, the pixels are converted straight out of the segment into
// RGBA (the conversion is the one copy) and the record carries no bytes.
Expected<X11CapturedImage, std::string> capture_window_shm(ShmSession& s, std::uint64_t window,
                                                           RgbaImage* direct = nullptr) {
  if (window > 0xFFFFFFFFull) return unexpected(too_wide(window));
  xcb_connection_t* c = s.conn->c;
  const auto w = static_cast<xcb_window_t>(window);
  auto geo = get_geometry(c, w);
  if (!geo) return unexpected(geo.error());
  auto layout = x11_pixel_layout(s.conn->facts, geo->width, geo->height, geo->depth);
  if (!layout) return unexpected(layout.error());
  const std::uint64_t L = layout->image_length;
  if (L == 0) return unexpected(std::string("SHM buffer size must be nonzero"));
  if (L > kMaxImageBytes)
    return unexpected("SHM buffer size " + std::to_string(L) + " exceeds max " + std::to_string(kMaxImageBytes));
  if (s.segment && s.segment->segment_size >= L) {
    if (s.segment->mapped_length < L)
      return unexpected("mapped SHM length " + std::to_string(s.segment->mapped_length) + " < required " +
                        std::to_string(L));
  } else {
    if (auto r = s.release_segment(); !r) return unexpected(r.error());
    const std::uint32_t id = xcb_generate_id(c);
    if (id == static_cast<std::uint32_t>(-1))
      return unexpected("generate_id for SHM segment: " + connection_error_text(xcb_connection_has_error(c)));
    xcb_generic_error_t* raw = nullptr;
    Reply<xcb_shm_create_segment_reply_t> r(
        xcb_shm_create_segment_reply(c, xcb_shm_create_segment(c, id, static_cast<std::uint32_t>(L), 0), &raw));
    ErrorPtr err(raw);
    if (!r || r->nfd < 1) return unexpected("shm_create_segment reply: " + reply_error(err, c));
    int* fds = xcb_shm_create_segment_reply_fds(c, r.get());
    for (int i = 1; i < r->nfd; ++i) ::close(fds[i]);
    void* map = ::mmap(nullptr, L, PROT_READ | PROT_WRITE, MAP_SHARED, fds[0], 0);
    if (map == MAP_FAILED) {
      std::string e = std::string("mmap MIT-SHM CreateSegment FD: ") + std::strerror(errno);
      xcb_shm_detach(c, id);
      ::close(fds[0]);
      return unexpected(std::move(e));
    }
    ::close(fds[0]);
    s.segment = ShmSegment{id, map, static_cast<std::size_t>(L), static_cast<std::size_t>(L)};
  }
  xcb_generic_error_t* raw = nullptr;
  Reply<xcb_shm_get_image_reply_t> img(xcb_shm_get_image_reply(
      c,
      xcb_shm_get_image(c, w, 0, 0, static_cast<std::uint16_t>(geo->width), static_cast<std::uint16_t>(geo->height),
                        0xFFFFFFFFu, XCB_IMAGE_FORMAT_Z_PIXMAP, s.segment->id, 0),
      &raw));
  ErrorPtr err(raw);
  if (!img) return unexpected("shm_get_image reply: " + reply_error(err, c));
  if (img->depth != 16 && img->depth != 24 && img->depth != 32)
    return unexpected("Unsupported depth: " + std::to_string(img->depth));
  if (img->size != L)
    return unexpected("shm_get_image size " + std::to_string(img->size) + " != expected " + std::to_string(L) + " (" +
                      std::to_string(geo->width) + "x" + std::to_string(geo->height) + ", depth " +
                      std::to_string(geo->depth) + ", stride " + std::to_string(layout->stride) + ")");
  if (!s.segment) return unexpected(std::string("SHM buffer missing after get_image"));
  if (img->size > s.segment->mapped_length)
    return unexpected("shm_get_image size " + std::to_string(img->size) + " exceeds mapped " +
                      std::to_string(s.segment->mapped_length));
  X11CapturedImage out;
  const auto* p = static_cast<const std::uint8_t*>(s.segment->mapping);
  if (!direct) out.bytes.assign(p, p + img->size);
  out.width = geo->width;
  out.height = geo->height;
  auto final_layout = x11_pixel_layout(s.conn->facts, geo->width, geo->height, img->depth);
  if (!final_layout) return unexpected(final_layout.error());
  out.layout = *final_layout;
  auto visual = check_visual(c, s.conn->facts, w, img->visual, img->depth);
  if (!visual) return unexpected(visual.error());
  out.masks = visual->masks;
  out.map = std::move(visual->map);
  if (direct) {
    auto rgba = x11_image_to_rgba(p, img->size, out.width, out.height, out.layout, out.masks,
                                  out.map ? &*out.map : nullptr, false);
    if (!rgba) return unexpected(rgba.error());
    *direct = std::move(*rgba);
  }
  return out;
}

// ---- GetImage --------------------------------------------------------------

std::mutex& getimage_mutex() {
  static std::mutex m;
  return m;
}
std::unique_ptr<XConnection>& getimage_session() {
  static std::unique_ptr<XConnection> s;
  return s;
}
// Windows this connection has redirected (they stay redirected while it lives).
std::set<xcb_window_t>& redirected_windows() {
  static std::set<xcb_window_t> s;
  return s;
}

Expected<bool, std::string> ensure_getimage_session(const std::string& display) {
  auto& s = getimage_session();
  // A connection the server has closed (a restarted server may reuse the
  // display name) is replaced, not reused: one cheap round trip tells.
  if (s && s->display == display) {
    std::free(xcb_get_input_focus_reply(s->c, xcb_get_input_focus(s->c), nullptr));
    if (!xcb_connection_has_error(s->c)) return true;
  }
  s.reset();
  redirected_windows().clear();
  auto conn = XConnection::open(display);
  if (!conn) return unexpected(conn.error());
  s = std::move(*conn);
  return true;
}

Expected<X11CapturedImage, std::string> capture_window_getimage(XConnection& s, std::uint64_t window) {
  if (window > 0xFFFFFFFFull) return unexpected(too_wide(window));
  xcb_connection_t* c = s.c;
  const auto w = static_cast<xcb_window_t>(window);
  auto geo = get_geometry(c, w);
  if (!geo) return unexpected(geo.error());
  auto layout = x11_pixel_layout(s.facts, geo->width, geo->height, geo->depth);
  if (!layout) return unexpected(layout.error());
  xcb_generic_error_t* raw = nullptr;
  Reply<xcb_get_image_reply_t> img(xcb_get_image_reply(
      c,
      xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, w, 0, 0, static_cast<std::uint16_t>(geo->width),
                    static_cast<std::uint16_t>(geo->height), 0xFFFFFFFFu),
      &raw));
  ErrorPtr err(raw);
  if (!img) return unexpected("get_image reply: " + reply_error(err, c));
  if (img->depth != 16 && img->depth != 24 && img->depth != 32)
    return unexpected("Unsupported depth: " + std::to_string(img->depth));
  const auto len = static_cast<std::uint64_t>(xcb_get_image_data_length(img.get()));
  if (len != layout->image_length)
    return unexpected("XGetImage data length " + std::to_string(len) + " != expected " +
                      std::to_string(layout->image_length) + " (" + std::to_string(geo->width) + "x" +
                      std::to_string(geo->height) + ")");
  auto final_layout = x11_pixel_layout(s.facts, geo->width, geo->height, img->depth);
  if (!final_layout) return unexpected(final_layout.error());
  auto visual = check_visual(c, s.facts, w, img->visual, img->depth);
  if (!visual) return unexpected(visual.error());
  X11CapturedImage out;
  const std::uint8_t* data = xcb_get_image_data(img.get());
  out.bytes.assign(data, data + len);
  out.width = geo->width;
  out.height = geo->height;
  out.layout = *final_layout;
  out.masks = visual->masks;
  out.map = std::move(visual->map);
  return out;
}

template <class T>
Expected<std::vector<std::uint8_t>, std::string> to_png(Expected<T, std::string> captured, const char* empty_text) {
  if (!captured) return unexpected(captured.error());
  auto png = x11_image_to_png(*captured);
  if (!png) return unexpected(png.error());
  if (png->empty()) return unexpected(std::string(empty_text));
  return png;
}


}  // namespace

Expected<X11CapturedImage, std::string> mit_shm_capture(std::uint64_t window, RgbaImage* direct) {
  const std::string display = display_key();
  std::lock_guard lock(shm_mutex());
  auto& st = shm_state();
  const auto now = std::chrono::steady_clock::now();
  if (st.kind == MitShmState::Kind::Disabled) {
    if (st.display == display && now < st.retry_at)
      return unexpected("MIT-SHM disabled for DISPLAY=" + display + ": " + st.error_text);
    st.clear();
  }
  if (auto r = ensure_shm_session(st, display); !r) {
    st.clear();
    st.kind = MitShmState::Kind::Disabled;
    st.display = display;
    st.error_text = r.error();
    st.retry_at = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    return unexpected("MIT-SHM init failed for DISPLAY=" + display + ": " + r.error());
  }
  if (st.kind != MitShmState::Kind::Ready || !st.session)
    return unexpected(std::string("internal: XShm state not Ready after ensure"));
  auto first = capture_window_shm(*st.session, window, direct);
  if (first) return first;
  st.clear();
  auto again = ensure_shm_session(st, display);
  std::optional<std::string> second_error;
  if (!again) second_error = again.error();
  else if (st.kind != MitShmState::Kind::Ready || !st.session)
    return unexpected(std::string("internal: XShm not Ready after reconnect"));
  if (!second_error) {
    auto second = capture_window_shm(*st.session, window, direct);
    if (second) return second;
    second_error = second.error();
  }
  st.clear();
  return unexpected("MIT-SHM capture failed after reconnect for DISPLAY=" + display + ": first: " + first.error() +
                    "; retry: " + *second_error);
}

Expected<std::vector<std::uint8_t>, std::string> mit_shm_backend(std::uint64_t window) {
  return to_png(mit_shm_capture(window), "XShm returned empty image");
}

Expected<X11CapturedImage, std::string> getimage_capture(std::uint64_t window) {
  const std::string display = display_key();
  std::lock_guard lock(getimage_mutex());
  if (auto r = ensure_getimage_session(display); !r) return unexpected("XGetImage connect: " + r.error());
  if (!getimage_session()) return unexpected(std::string("internal: XGetImage session missing after ensure"));
  auto first = capture_window_getimage(*getimage_session(), window);
  if (first) return first;
  getimage_session().reset();
  redirected_windows().clear();
  if (auto r = ensure_getimage_session(display); !r)
    return unexpected("XGetImage reconnect after error (" + first.error() + "): " + r.error());
  if (!getimage_session())
    return unexpected("XGetImage session missing after reconnect (first: " + first.error() + ")");
  auto second = capture_window_getimage(*getimage_session(), window);
  if (second) return second;
  return unexpected("XGetImage failed after reconnect (first: " + first.error() + "): " + second.error());
}

Expected<std::vector<std::uint8_t>, std::string> getimage_backend(std::uint64_t window) {
  return to_png(getimage_capture(window), "XGetImage returned empty image");
}

bool x11_window_exists(std::uint64_t window) {
  if (window > 0xFFFFFFFFull) return false;
  auto conn = XConnection::open(display_key());
  if (!conn) return false;
  xcb_connection_t* c = (*conn)->c;
  xcb_generic_error_t* raw = nullptr;
  Reply<xcb_get_window_attributes_reply_t> r(
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, static_cast<xcb_window_t>(window)), &raw));
  ErrorPtr err(raw);
  return r != nullptr;
}

Expected<std::vector<std::uint8_t>, std::string> imagemagick_backend(std::uint64_t window) {
  if (!x11_window_exists(window)) return unexpected("window " + std::to_string(window) + " no longer exists");
  auto outcome = run_child({"import", "-window", std::to_string(window), "png:-"},
                           {"DISPLAY", "XAUTHORITY", "HOME", "MAGICK_CONFIGURE_PATH", "TMPDIR"},
                           std::chrono::seconds(5));
  using End = ChildOutcome::End;
  if (outcome.end == End::spawn_failed) return unexpected("failed to launch ImageMagick import: " + outcome.err);
  if (outcome.end == End::timed_out)
    return unexpected(std::string("ImageMagick import did not exit within 5s and was killed"));
  if (outcome.end == End::signalled || outcome.code != 0)
    return unexpected("ImageMagick import exited " + describe_exit(outcome) + ": " + stderr_excerpt(outcome.err));
  if (outcome.out.empty()) return unexpected(std::string("ImageMagick import returned empty stdout"));
  return std::vector<std::uint8_t>(outcome.out.begin(), outcome.out.end());
}

Expected<X11WindowPlacement, std::string> x11_window_placement(std::uint64_t window) {
  if (window > 0xFFFFFFFFull) return unexpected(too_wide(window));
  std::lock_guard lock(getimage_mutex());
  if (auto r = ensure_getimage_session(display_key()); !r) return unexpected("X11 connect: " + r.error() + no_display_hint());
  xcb_connection_t* c = getimage_session()->c;
  const auto w = static_cast<xcb_window_t>(window);
  xcb_generic_error_t* raw = nullptr;
  auto attrs_cookie = xcb_get_window_attributes(c, w);
  auto geo = get_geometry(c, w);
  Reply<xcb_get_window_attributes_reply_t> attrs(xcb_get_window_attributes_reply(c, attrs_cookie, &raw));
  ErrorPtr err(raw);
  if (!geo) return unexpected(geo.error());
  if (!attrs) return unexpected("get_window_attributes reply: " + reply_error(err, c));
  X11WindowPlacement p;
  p.width = geo->width;
  p.height = geo->height;
  p.viewable = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
  const xcb_window_t root = geo->root;
  Reply<xcb_translate_coordinates_reply_t> t(
      xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, root, 0, 0), &raw));
  err.reset(raw);
  if (!t) return unexpected("translate_coordinates reply: " + reply_error(err, c));
  p.root_x = t->dst_x;
  p.root_y = t->dst_y;
  std::uint32_t root_w = 0, root_h = 0;
  for (auto s = xcb_setup_roots_iterator(xcb_get_setup(c)); s.rem; xcb_screen_next(&s))
    if (s.data->root == root) {
      root_w = s.data->width_in_pixels;
      root_h = s.data->height_in_pixels;
    }
  if (w == root) {
    p.on_screen = true;
    return p;
  }
  p.on_screen = p.root_x >= 0 && p.root_y >= 0 && static_cast<std::int64_t>(p.root_x) + p.width <= root_w &&
                static_cast<std::int64_t>(p.root_y) + p.height <= root_h;
  // The window's top-level ancestor: the stacking order that matters is
  // among the root's children.
  xcb_window_t top = w;
  for (int depth = 0; depth < 64; ++depth) {
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, top), &raw));
    err.reset(raw);
    if (!tree) return unexpected("query_tree reply: " + reply_error(err, c));
    if (tree->parent == root || tree->parent == XCB_NONE) break;
    top = tree->parent;
  }
  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), &raw));
  err.reset(raw);
  if (!tree) return unexpected("query_tree reply: " + reply_error(err, c));
  const xcb_window_t* kids = xcb_query_tree_children(tree.get());
  const int n = xcb_query_tree_children_length(tree.get());
  int at = -1;
  for (int i = 0; i < n; ++i)
    if (kids[i] == top) at = i;
  if (at < 0) return unexpected("X11 window 0x" + hex(window) + " is not in the root window's stacking order");
  // Everything stacked above: ask for all attributes and geometries at once.
  std::vector<xcb_get_window_attributes_cookie_t> ac;
  std::vector<xcb_get_geometry_cookie_t> gc;
  for (int i = at + 1; i < n; ++i) {
    ac.push_back(xcb_get_window_attributes(c, kids[i]));
    gc.push_back(xcb_get_geometry(c, kids[i]));
  }
  const std::int64_t tx0 = p.root_x, ty0 = p.root_y, tx1 = tx0 + p.width, ty1 = ty0 + p.height;
  for (std::size_t k = 0; k < ac.size(); ++k) {
    Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(c, ac[k], &raw));
    ErrorPtr e1(raw);
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, gc[k], &raw));
    ErrorPtr e2(raw);
    if (!a || !g) continue;  // gone meanwhile: covers nothing
    if (a->map_state != XCB_MAP_STATE_VIEWABLE || a->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;
    const std::int64_t x0 = g->x, y0 = g->y, x1 = x0 + g->width + 2 * g->border_width,
                       y1 = y0 + g->height + 2 * g->border_width;
    if (x0 < tx1 && tx0 < x1 && y0 < ty1 && ty0 < y1) p.overlapped = true;
  }
  return p;
}

Expected<RgbaImage, std::string> composite_window_capture(std::uint64_t window) {
  if (window > 0xFFFFFFFFull) return unexpected(too_wide(window));
  std::lock_guard lock(getimage_mutex());
  if (auto r = ensure_getimage_session(display_key()); !r) return unexpected("X11 connect: " + r.error() + no_display_hint());
  XConnection& s = *getimage_session();
  xcb_connection_t* c = s.c;
  const auto w = static_cast<xcb_window_t>(window);
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_composite_id);
  if (!ext || !ext->present) return unexpected(std::string("the X server has no Composite extension"));
  xcb_generic_error_t* raw = nullptr;
  Reply<xcb_composite_query_version_reply_t> v(
      xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), &raw));
  ErrorPtr err(raw);
  if (!v) return unexpected("composite_query_version reply: " + reply_error(err, c));
  const bool fresh = !redirected_windows().count(w);
  if (fresh) {
    err.reset(xcb_request_check(c, xcb_composite_redirect_window_checked(c, w, XCB_COMPOSITE_REDIRECT_AUTOMATIC)));
    if (err) return unexpected("composite_redirect_window: " + x11_error_text(err.get()));
    redirected_windows().insert(w);
  }
  auto attrs_cookie = xcb_get_window_attributes(c, w);
  Reply<xcb_get_window_attributes_reply_t> attrs(xcb_get_window_attributes_reply(c, attrs_cookie, &raw));
  err.reset(raw);
  if (!attrs) return unexpected("get_window_attributes reply: " + reply_error(err, c));
  if (attrs->map_state != XCB_MAP_STATE_VIEWABLE) return unexpected(std::string("the window is not viewable"));
  auto read_once = [&]() -> Expected<RgbaImage, std::string> {
    auto geo = get_geometry(c, w);
    if (!geo) return unexpected(geo.error());
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    ErrorPtr perr(xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, w, pixmap)));
    if (perr) return unexpected("composite_name_window_pixmap: " + x11_error_text(perr.get()));
    struct PixmapFree {
      xcb_connection_t* c;
      xcb_pixmap_t p;
      ~PixmapFree() { xcb_free_pixmap(c, p); xcb_flush(c); }
    } pixmap_free{c, pixmap};
    xcb_generic_error_t* r2 = nullptr;
    // The pixmap covers the border too; the window's pixels start inside it.
    Reply<xcb_get_image_reply_t> img(xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, static_cast<std::int16_t>(geo->border),
                      static_cast<std::int16_t>(geo->border), static_cast<std::uint16_t>(geo->width),
                      static_cast<std::uint16_t>(geo->height), 0xFFFFFFFFu),
        &r2));
    ErrorPtr e2(r2);
    if (!img) return unexpected("get_image reply: " + reply_error(e2, c));
    auto layout = x11_pixel_layout(s.facts, geo->width, geo->height, img->depth);
    if (!layout) return unexpected(layout.error());
    auto visual = check_visual(c, s.facts, w, attrs->visual, img->depth);
    if (!visual) return unexpected(visual.error());
    return x11_image_to_rgba(xcb_get_image_data(img.get()),
                             static_cast<std::size_t>(xcb_get_image_data_length(img.get())), geo->width, geo->height,
                             *layout, visual->masks, visual->map ? &*visual->map : nullptr, false);
  };
  auto image = read_once();
  if (!image || !fresh) return image;
  // A window redirected just now repaints its formerly hidden parts after
  // the server's exposures reach its client: read until two reads agree.
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    auto next = read_once();
    if (!next) return next;
    const bool same = next->pixels == image->pixels;
    image = std::move(next);
    if (same) break;
  }
  return image;
}

Expected<RgbaImage, std::string> capture_x11_window_rgba(std::uint64_t window) {
  if (window <= 0xFFFFFFFFull) {
    auto place = x11_window_placement(window);
    if (!place) return unexpected("X11 window " + std::to_string(window) + " cannot be placed: " + place.error());
    if (!place->viewable)
      return unexpected("X11 window " + std::to_string(window) +
                        " is not viewable (unmapped, minimised or on another desktop); its pixels cannot be read");
    if (!place->on_screen || place->overlapped) {
      auto image = composite_window_capture(window);
      if (!image)
        return unexpected("X11 window " + std::to_string(window) + " is " +
                          (place->overlapped ? "covered by another window" : "partly off the screen") +
                          " and its own pixels could not be read through Composite: " + image.error());
      return image;
    }
  }
  RgbaImage direct;
  auto shm = mit_shm_capture(window, &direct);
  if (shm) return direct;
  auto get = getimage_capture(window);
  if (get) return x11_image_to_rgba(*get);
  auto im = imagemagick_backend(window);
  if (im) {
    auto decoded = core::image::decode_png(*im, 536870912);
    if (!decoded) return unexpected("ImageMagick import: " + decoded.error());
    auto place = x11_window_placement(window);
    // import crops what the screen does not show; only the window's exact
    // size proves that every pixel is the window's own.
    if (!place || decoded->width != place->width || decoded->height != place->height)
      return unexpected("ImageMagick import returned " + std::to_string(decoded->width) + "x" +
                        std::to_string(decoded->height) + ", not the window's own size");
    return decoded;
  }
  return unexpected("all Linux window capture backends failed\n- XShm: " + shm.error() +
                    "\n- XGetImage: " + get.error() + "\n- ImageMagick: " + im.error());
}

Expected<std::vector<std::uint8_t>, std::string> capture_x11_window(std::uint64_t window) {
  auto rgba = capture_x11_window_rgba(window);
  if (!rgba) return unexpected(rgba.error());
  return core::image::encode_rgba_to_png(*rgba);
}

Expected<RgbaImage, std::string> capture_x11_root(bool* composed) {
  xcb_window_t root = 0;
  {
    std::lock_guard lock(getimage_mutex());
    if (auto r = ensure_getimage_session(display_key()); !r) return unexpected("X11 connect: " + r.error() + no_display_hint());
    auto screen = xcb_setup_roots_iterator(xcb_get_setup(getimage_session()->c)).data;
    if (!screen) return unexpected(std::string("the X server reports no screen"));
    root = screen->root;
  }
  // The shared segment first: the root is read like any window, without the
  // pixels travelling through the socket.
  RgbaImage direct;
  if (mit_shm_capture(root, &direct)) return direct;
  std::lock_guard lock(getimage_mutex());
  if (auto r = ensure_getimage_session(display_key()); !r) return unexpected("X11 connect: " + r.error() + no_display_hint());
  XConnection& s = *getimage_session();
  auto screen = xcb_setup_roots_iterator(xcb_get_setup(s.c)).data;
  auto image = capture_x11_rect(s.c, s.facts, screen->root, 0, 0, screen->width_in_pixels, screen->height_in_pixels,
                                false);
  if (image) return std::move(*image);
  if (image.error().x_error != XCB_MATCH) return unexpected(image.error().message);
  if (composed) *composed = true;
  return composite_x11_desktop(s.c, s.facts, screen->root, screen->width_in_pixels, screen->height_in_pixels);
}

}  // namespace kiv::platform::capture

namespace kiv::platform::capture {

RootReadability x11_root_readability_task() {
  const std::string display = display_key();
  if (display.empty()) return RootReadability::Undetermined;
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(display.c_str(), &screen_number);
  struct Close {
    xcb_connection_t* c;
    ~Close() { xcb_disconnect(c); }
  } close{c};
  if (xcb_connection_has_error(c)) return RootReadability::Undetermined;
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return RootReadability::Undetermined;
  xcb_generic_error_t* raw = nullptr;
  Reply<xcb_get_image_reply_t> img(xcb_get_image_reply(
      c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, it.data->root, 0, 0, 1, 1, 0xFFFFFFFFu), &raw));
  ErrorPtr err(raw);
  if (img) return RootReadability::Readable;
  if (err && err->error_code == XCB_MATCH) return RootReadability::Unreadable;
  return RootReadability::Undetermined;
}

}  // namespace kiv::platform::capture
