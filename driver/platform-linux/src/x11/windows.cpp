#include "x11/windows.hpp"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace kiv::platform::x11 {

namespace {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> own(T* p) {
  return Reply<T>(p, &std::free);
}

class Display {
 public:
  Display() {
    int screen = 0;
    conn_ = xcb_connect(nullptr, &screen);
    if (xcb_connection_has_error(conn_)) return;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    for (int i = 0; i < screen && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem > 0) screen_ = it.data;
  }
  ~Display() { xcb_disconnect(conn_); }
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  bool ok() const { return screen_ != nullptr && !xcb_connection_has_error(conn_); }
  xcb_connection_t* c() const { return conn_; }
  xcb_window_t root() const { return screen_->root; }
  const xcb_screen_t* screen() const { return screen_; }

  xcb_atom_t atom(const char* name, bool only_if_exists = false) const {
    auto r = own(xcb_intern_atom_reply(
        conn_, xcb_intern_atom(conn_, only_if_exists, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }

  // The property's raw bytes with its type and format, none on error.
  struct Property {
    xcb_atom_t type = XCB_ATOM_NONE;
    std::uint8_t format = 0;
    std::string bytes;
  };
  std::optional<Property> property(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, std::uint32_t length) const {
    if (prop == XCB_ATOM_NONE) return std::nullopt;
    auto r = own(xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, w, prop, type, 0, length), nullptr));
    if (!r) return std::nullopt;
    Property p;
    p.type = r->type;
    p.format = r->format;
    int len = xcb_get_property_value_length(r.get());
    p.bytes.assign(static_cast<const char*>(xcb_get_property_value(r.get())), static_cast<std::size_t>(len));
    return p;
  }

  std::optional<std::uint32_t> cardinal(xcb_window_t w, xcb_atom_t prop) const {
    auto p = property(w, prop, XCB_ATOM_CARDINAL, 1);
    if (!p || p->format != 32 || p->bytes.size() < 4) return std::nullopt;
    std::uint32_t v;
    std::memcpy(&v, p->bytes.data(), 4);
    return v;
  }

  std::vector<std::uint32_t> windows(xcb_window_t w, xcb_atom_t prop) const {
    std::vector<std::uint32_t> out;
    auto p = property(w, prop, XCB_ATOM_WINDOW, 1u << 16);
    if (!p || p->format != 32) return out;
    out.resize(p->bytes.size() / 4);
    std::memcpy(out.data(), p->bytes.data(), out.size() * 4);
    return out;
  }

  std::string title(xcb_window_t w) const {
    auto utf8 = property(w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 1u << 14);
    if (utf8 && utf8->format == 8 && !utf8->bytes.empty()) return utf8->bytes;
    auto plain = property(w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 1u << 14);
    if (plain && plain->format == 8) return plain->bytes;
    return {};
  }

  // The class part of WM_CLASS (instance NUL class NUL).
  std::string window_class(xcb_window_t w) const {
    auto p = property(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 1024);
    if (!p || p->format != 8) return {};
    auto nul = p->bytes.find('\0');
    if (nul == std::string::npos) return p->bytes;
    std::string cls = p->bytes.substr(nul + 1);
    auto end = cls.find('\0');
    return end == std::string::npos ? cls : cls.substr(0, end);
  }

  std::optional<Rect> position(xcb_window_t w) const {
    auto geo = own(xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, w), nullptr));
    if (!geo) return std::nullopt;
    auto tr = own(xcb_translate_coordinates_reply(conn_, xcb_translate_coordinates(conn_, w, root(), 0, 0), nullptr));
    if (!tr) return std::nullopt;
    return Rect{tr->dst_x, tr->dst_y, geo->width, geo->height};
  }

 private:
  xcb_connection_t* conn_ = nullptr;
  const xcb_screen_t* screen_ = nullptr;
};

bool fits_32(std::uint64_t w) { return w != 0 && w <= 0xffffffffu; }

}  // namespace

std::vector<session::SessionWindow> x11_list_windows(std::optional<std::uint32_t> pid) {
  std::vector<session::SessionWindow> out;
  Display d;
  if (!d.ok()) return out;
  auto list = d.windows(d.root(), d.atom("_NET_CLIENT_LIST_STACKING"));
  if (list.empty()) list = d.windows(d.root(), d.atom("_NET_CLIENT_LIST"));
  xcb_atom_t pid_atom = d.atom("_NET_WM_PID");
  for (std::size_t i = 0; i < list.size(); ++i) {
    xcb_window_t w = list[i];
    session::SessionWindow rec;
    rec.window_id = w;
    rec.pid = d.cardinal(w, pid_atom);
    if (pid && rec.pid != pid) continue;
    rec.title = d.title(w);
    rec.app_name = d.window_class(w);
    rec.z_index = i;
    if (auto pos = d.position(w)) {
      rec.x = pos->x;
      rec.y = pos->y;
      rec.width = pos->width;
      rec.height = pos->height;
    }
    auto attrs = own(xcb_get_window_attributes_reply(d.c(), xcb_get_window_attributes(d.c(), w), nullptr));
    rec.is_on_screen = attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
    out.push_back(std::move(rec));
  }
  return out;
}

std::optional<WindowInfo> x11_window_info(std::uint64_t window) {
  if (!fits_32(window)) return std::nullopt;
  Display d;
  if (!d.ok()) return std::nullopt;
  auto w = static_cast<xcb_window_t>(window);
  auto attrs = own(xcb_get_window_attributes_reply(d.c(), xcb_get_window_attributes(d.c(), w), nullptr));
  if (!attrs) return std::nullopt;
  auto pos = d.position(w);
  if (!pos) return std::nullopt;
  WindowInfo info;
  info.window = window;
  info.x = pos->x;
  info.y = pos->y;
  info.width = pos->width;
  info.height = pos->height;
  info.title = d.title(w);
  info.window_class = d.window_class(w);
  info.pid = d.cardinal(w, d.atom("_NET_WM_PID"));
  info.viewable = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
  return info;
}

std::optional<Rect> x11_window_position(std::uint64_t window) {
  if (!fits_32(window)) return std::nullopt;
  Display d;
  if (!d.ok()) return std::nullopt;
  return d.position(static_cast<xcb_window_t>(window));
}

std::optional<Rect> x11_outer_frame_geometry(std::uint64_t window) {
  if (!fits_32(window)) return std::nullopt;
  Display d;
  if (!d.ok()) return std::nullopt;
  auto w = static_cast<xcb_window_t>(window);
  for (;;) {
    auto tree = own(xcb_query_tree_reply(d.c(), xcb_query_tree(d.c(), w), nullptr));
    if (!tree) return std::nullopt;
    if (tree->parent == tree->root || tree->parent == XCB_WINDOW_NONE) break;
    w = tree->parent;
  }
  auto geo = own(xcb_get_geometry_reply(d.c(), xcb_get_geometry(d.c(), w), nullptr));
  if (!geo) return std::nullopt;
  return Rect{geo->x, geo->y, geo->width, geo->height};
}

std::vector<PopupWindow> list_popup_windows() {
  std::vector<PopupWindow> out;
  Display d;
  if (!d.ok()) return out;
  auto tree = own(xcb_query_tree_reply(d.c(), xcb_query_tree(d.c(), d.root()), nullptr));
  if (!tree) return out;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  int count = xcb_query_tree_children_length(tree.get());
  xcb_atom_t pid_atom = d.atom("_NET_WM_PID");
  for (int i = 0; i < count; ++i) {
    xcb_window_t w = children[i];
    auto attrs = own(xcb_get_window_attributes_reply(d.c(), xcb_get_window_attributes(d.c(), w), nullptr));
    if (!attrs || !attrs->override_redirect || attrs->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    auto pos = d.position(w);
    if (!pos || pos->width <= 1 || pos->height <= 1) continue;
    out.push_back({w, pos->x, pos->y, pos->width, pos->height, d.title(w), d.cardinal(w, pid_atom)});
  }
  return out;
}

std::optional<std::pair<std::int32_t, std::int32_t>> gtk_frame_extents(std::uint64_t window) {
  if (!fits_32(window)) return std::nullopt;
  Display d;
  if (!d.ok()) return std::nullopt;
  xcb_atom_t atom = d.atom("_GTK_FRAME_EXTENTS", true);
  if (atom == XCB_ATOM_NONE) return std::nullopt;
  auto p = d.property(static_cast<xcb_window_t>(window), atom, XCB_ATOM_CARDINAL, 4);
  if (!p || p->format != 32 || p->bytes.size() < 16) return std::nullopt;
  std::uint32_t v[4];
  std::memcpy(v, p->bytes.data(), 16);
  return std::make_pair(static_cast<std::int32_t>(v[0]), static_cast<std::int32_t>(v[2]));
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> x11_screen_size() {
  Display d;
  if (!d.ok()) return std::nullopt;
  return std::make_pair(d.screen()->width_in_pixels, d.screen()->height_in_pixels);
}

}  // namespace kiv::platform::x11
