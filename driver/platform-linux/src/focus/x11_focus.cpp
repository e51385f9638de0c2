#include "focus/x11_focus.hpp"

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "proc/text.hpp"

namespace kiv::platform::focus {
namespace {

template <class T>
struct Freed {
  T* p;
  explicit Freed(T* ptr) : p(ptr) {}
  ~Freed() { std::free(p); }
  Freed(const Freed&) = delete;
  Freed& operator=(const Freed&) = delete;
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// Invalid UTF-8 sequences become U+FFFD.
std::string lossy_utf8(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    std::size_t len = 1;
    auto c = static_cast<unsigned char>(in[i]);
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    if (c >= 0x80 && (c < 0xC2 || c > 0xF4 || i + len > in.size() || !proc::valid_utf8(in.substr(i, len)))) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(in.substr(i, len));
    i += len;
  }
  return out;
}

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

}  // namespace

Result<std::unique_ptr<X11FocusProbe>> X11FocusProbe::open() {
  std::unique_ptr<X11FocusProbe> probe(new X11FocusProbe());
  int screen_index = 0;
  probe->conn_ = xcb_connect(nullptr, &screen_index);
  if (int err = xcb_connection_has_error(probe->conn_); err != 0) {
    return fail("focus guard: cannot open DISPLAY: X connection error " + std::to_string(err));
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(probe->conn_));
  for (int i = 0; i < screen_index && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return fail("focus guard: cannot open DISPLAY: the server lists no default screen");
  probe->root_ = it.data->root;
  const char* names[5] = {"_NET_ACTIVE_WINDOW", "_NET_CLIENT_LIST_STACKING", "_NET_WM_PID", "_NET_WM_NAME",
                          "UTF8_STRING"};
  xcb_intern_atom_cookie_t cookies[5];
  for (int i = 0; i < 5; ++i) {
    cookies[i] = xcb_intern_atom(probe->conn_, 0, static_cast<std::uint16_t>(std::strlen(names[i])), names[i]);
  }
  for (int i = 0; i < 5; ++i) {
    xcb_generic_error_t* error = nullptr;
    Freed<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(probe->conn_, cookies[i], &error));
    if (!r) {
      std::free(error);
      return fail(std::string("focus guard: interning ") + names[i] + " failed");
    }
    probe->atoms_[i] = r->atom;
  }
  return probe;
}

X11FocusProbe::~X11FocusProbe() {
  if (conn_ != nullptr) xcb_disconnect(conn_);
}

std::uint32_t X11FocusProbe::atom_if_exists(const char* name) const {
  Freed<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
      conn_, xcb_intern_atom(conn_, 1, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
  return r ? r->atom : 0;
}

std::vector<std::uint32_t> X11FocusProbe::read_window_property(std::uint32_t window, std::uint32_t property,
                                                               bool first_only) const {
  std::vector<std::uint32_t> out;
  if (property == 0) return out;
  Freed<xcb_get_property_reply_t> r(xcb_get_property_reply(
      conn_, xcb_get_property(conn_, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, first_only ? 1 : 1u << 16),
      nullptr));
  if (!r || r->format != 32) return out;
  const int n = xcb_get_property_value_length(r.p) / 4;
  out.resize(static_cast<std::size_t>(n));
  std::memcpy(out.data(), xcb_get_property_value(r.p), out.size() * 4);
  return out;
}

std::pair<std::uint32_t, std::uint8_t> X11FocusProbe::read_input_focus() const {
  Freed<xcb_get_input_focus_reply_t> r(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
  if (!r) return {0, 0};
  return {r->focus, r->revert_to};
}

bool X11FocusProbe::is_viewable(std::uint32_t window) const {
  Freed<xcb_get_window_attributes_reply_t> r(
      xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, window), nullptr));
  return r && r->map_state == XCB_MAP_STATE_VIEWABLE;
}

std::optional<std::uint32_t> X11FocusProbe::window_pid(std::uint32_t window) const {
  std::set<std::uint32_t> seen;
  for (int step = 0; step < 16; ++step) {
    if (window == 0 || window == root_ || !seen.insert(window).second) return std::nullopt;
    auto pid = read_window_property(window, atoms_[2], true);
    if (!pid.empty() && pid[0] != 0) return pid[0];
    auto transient = read_window_property(window, XCB_ATOM_WM_TRANSIENT_FOR, true);
    if (!transient.empty() && transient[0] != 0 && transient[0] != root_) {
      window = transient[0];
      continue;
    }
    Freed<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, window), nullptr));
    if (!tree || tree->parent == 0 || tree->parent == root_) return std::nullopt;
    window = tree->parent;
  }
  return std::nullopt;
}

std::optional<std::string> X11FocusProbe::window_title(std::uint32_t window) const {
  auto read = [&](std::uint32_t prop, std::uint32_t type) -> std::string {
    Freed<xcb_get_property_reply_t> r(
        xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, window, prop, type, 0, 256), nullptr));
    if (!r || r->format != 8) return {};
    return std::string(static_cast<const char*>(xcb_get_property_value(r.p)),
                       static_cast<std::size_t>(xcb_get_property_value_length(r.p)));
  };
  std::string title = read(atoms_[3], atoms_[4]);
  if (title.empty()) title = read(XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
  if (title.empty()) return std::nullopt;
  return proc::valid_utf8(title) ? title : lossy_utf8(title);
}

std::optional<std::uint32_t> X11FocusProbe::parent(std::uint32_t window) const {
  Freed<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, window), nullptr));
  if (!tree || tree->parent == 0) return std::nullopt;
  return tree->parent;
}

std::set<std::uint32_t> X11FocusProbe::popup_windows() const {
  std::set<std::uint32_t> out;
  Freed<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root_), nullptr));
  if (!tree) return out;
  const xcb_window_t* children = xcb_query_tree_children(tree.p);
  const int n = xcb_query_tree_children_length(tree.p);
  std::vector<xcb_get_window_attributes_cookie_t> cookies;
  cookies.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) cookies.push_back(xcb_get_window_attributes(conn_, children[i]));
  for (int i = 0; i < n; ++i) {
    Freed<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(conn_, cookies[static_cast<std::size_t>(i)], nullptr));
    if (a && a->map_state == XCB_MAP_STATE_VIEWABLE && a->override_redirect) out.insert(children[i]);
  }
  return out;
}

std::vector<std::uint32_t> X11FocusProbe::new_popups(const X11FocusSnapshot& snapshot,
                                                     std::optional<std::uint32_t> owner) const {
  std::vector<std::uint32_t> out;
  const std::uint32_t type_atom = atom_if_exists("_NET_WM_WINDOW_TYPE");
  std::vector<std::uint32_t> skipped_types;
  if (type_atom != 0) {
    for (const char* name : {"_NET_WM_WINDOW_TYPE_TOOLTIP", "_NET_WM_WINDOW_TYPE_NOTIFICATION", "_NET_WM_WINDOW_TYPE_DND"}) {
      if (auto a = atom_if_exists(name)) skipped_types.push_back(a);
    }
  }
  for (auto w : popup_windows()) {
    if (snapshot.popups.count(w) > 0) continue;
    if (type_atom != 0) {
      bool skip = false;
      for (auto t : read_window_property(w, type_atom, false)) {
        for (auto s : skipped_types) skip = skip || t == s;
      }
      if (skip) continue;
    }
    if (owner) {
      auto pid = read_window_property(w, atoms_[2], true);
      if (!pid.empty() && pid[0] != 0 && pid[0] != *owner) continue;
    }
    out.push_back(w);
  }
  return out;
}

std::vector<std::uint32_t> X11FocusProbe::new_stacking_windows(const X11FocusSnapshot& snapshot) const {
  std::vector<std::uint32_t> out;
  for (auto w : read_window_property(root_, atoms_[1], false)) {
    if (w != 0 && snapshot.stacking.count(w) == 0) out.push_back(w);
  }
  return out;
}

std::vector<std::string> X11FocusProbe::diff_focus_state(const X11FocusSnapshot& s, bool strict) const {
  std::vector<std::string> out;
  const auto focus = read_input_focus().first;
  if (focus > 1) {
    if (focus != s.input_focus) out.push_back("focus 0x" + hex(s.input_focus) + "->0x" + hex(focus));
  } else if (strict && s.input_focus > 1) {
    out.push_back("focus 0x" + hex(s.input_focus) + "->0x" + hex(focus));
  }
  auto active = read_window_property(root_, atoms_[0], true);
  const std::uint32_t now_active = active.empty() ? 0 : active[0];
  if (now_active != 0) {
    if (!s.active || *s.active != now_active)
      out.push_back("active 0x" + hex(s.active.value_or(0)) + "->0x" + hex(now_active));
  } else if (strict && s.active) {
    out.push_back("active 0x" + hex(*s.active) + "->0x0");
  }
  auto stacking = read_window_property(root_, atoms_[1], false);
  if (!stacking.empty() && stacking.back() != 0) {
    if (!s.stacking_top || *s.stacking_top != stacking.back())
      out.push_back("stacking_top 0x" + hex(s.stacking_top.value_or(0)) + "->0x" + hex(stacking.back()));
  }
  return out;
}

X11FocusSnapshot X11FocusProbe::snapshot() const {
  X11FocusSnapshot s;
  std::tie(s.input_focus, s.revert_to) = read_input_focus();
  auto active = read_window_property(root_, atoms_[0], true);
  if (!active.empty() && active[0] != 0) s.active = active[0];
  if (s.input_focus > 1 || s.active) s.pid = window_pid(s.active ? *s.active : s.input_focus);
  auto stacking = read_window_property(root_, atoms_[1], false);
  if (!stacking.empty() && stacking.back() != 0) s.stacking_top = stacking.back();
  s.popups = popup_windows();
  for (auto w : read_window_property(root_, atoms_[1], false)) s.stacking.insert(w);
  return s;
}

Result<X11FocusSnapshot> read_x11_focus_state() {
  auto probe = X11FocusProbe::open();
  if (!probe) return fail(probe.error());
  return (*probe)->snapshot();
}

}  // namespace kiv::platform::focus
