#include "tools/x11_ops.hpp"

#include <poll.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "x11/connection.hpp"

namespace kiv::platform::tools {
namespace {

template <class T>
using Reply = x11::XReply<T>;
template <class T>
Reply<T> own(T* p) {
  return Reply<T>(p);
}

class Connection {
 public:
  Connection() {
    int screen = 0;
    conn_ = xcb_connect(nullptr, &screen);
    if (xcb_connection_has_error(conn_)) return;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    for (int i = 0; i < screen && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem > 0) screen_ = it.data;
  }
  ~Connection() { xcb_disconnect(conn_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return screen_ != nullptr && !xcb_connection_has_error(conn_); }
  std::string error_text() const {
    return "cannot open the X11 display " + std::string(std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "(DISPLAY unset)");
  }
  xcb_connection_t* c() const { return conn_; }
  xcb_window_t root() const { return screen_->root; }

  xcb_atom_t atom(const char* name) const {
    auto r = own(xcb_intern_atom_reply(
        conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }

  std::optional<std::uint32_t> window_property(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) const {
    auto r = own(xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, w, prop, type, 0, 1), nullptr));
    if (!r || r->format != 32 || xcb_get_property_value_length(r.get()) < 4) return std::nullopt;
    std::uint32_t v;
    std::memcpy(&v, xcb_get_property_value(r.get()), 4);
    return v;
  }

 private:
  xcb_connection_t* conn_ = nullptr;
  const xcb_screen_t* screen_ = nullptr;
};

Expected<std::uint32_t, std::string> client_pid(const Connection& x, xcb_window_t window) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(x.c(), &xcb_res_id);
  if (ext == nullptr || !ext->present) return unexpected(std::string("the X server has no X-Resource extension"));
  xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  xcb_generic_error_t* err = nullptr;
  auto reply = own(xcb_res_query_client_ids_reply(x.c(), xcb_res_query_client_ids(x.c(), 1, &spec), &err));
  if (err != nullptr) {
    std::free(err);
    return unexpected(std::string("the X server cannot name the window's client"));
  }
  if (!reply) return unexpected(std::string("the X server did not answer"));
  for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem > 0; xcb_res_client_id_value_next(&it)) {
    if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) == 0) continue;
    if (xcb_res_client_id_value_value_length(it.data) < 1) continue;
    return *xcb_res_client_id_value_value(it.data);
  }
  return unexpected(std::string("the window's client is not local"));
}

bool send_checked(const Connection& x, xcb_window_t window, xcb_atom_t type, const std::uint32_t (&data)[5],
                  std::string* error) {
  xcb_client_message_event_t ev;
  std::memset(&ev, 0, sizeof ev);
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = window;
  ev.type = type;
  for (int i = 0; i < 5; ++i) ev.data.data32[i] = data[i];
  auto cookie = xcb_send_event_checked(x.c(), 0, x.root(),
                                       XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                                       reinterpret_cast<const char*>(&ev));
  if (auto* err = xcb_request_check(x.c(), cookie)) {
    if (error) *error = "X11 error " + std::to_string(err->error_code);
    std::free(err);
    return false;
  }
  return true;
}

// A server timestamp: the time of the PropertyNotify our own change causes.
std::uint32_t server_time(const Connection& x) {
  xcb_window_t w = xcb_generate_id(x.c());
  std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(x.c(), 0, w, x.root(), -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                    XCB_CW_EVENT_MASK, &mask);
  xcb_change_property(x.c(), XCB_PROP_MODE_APPEND, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, nullptr);
  xcb_flush(x.c());
  std::uint32_t time = XCB_CURRENT_TIME;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (time == XCB_CURRENT_TIME) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{xcb_get_file_descriptor(x.c()), POLLIN, 0};
    if (xcb_generic_event_t* ev = xcb_poll_for_event(x.c())) {
      if ((ev->response_type & 0x7f) == XCB_PROPERTY_NOTIFY)
        time = reinterpret_cast<xcb_property_notify_event_t*>(ev)->time;
      std::free(ev);
      continue;
    }
    if (xcb_connection_has_error(x.c())) break;
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
  xcb_destroy_window(x.c(), w);
  xcb_flush(x.c());
  return time;
}

}  // namespace

Expected<std::uint32_t, std::string> x11_window_client_pid(std::uint64_t window) {
  if (window == 0 || window > 0xffffffffu) return unexpected(std::string("window_id is out of X11 range"));
  Connection x;
  if (!x.ok()) return unexpected(x.error_text());
  return client_pid(x, static_cast<xcb_window_t>(window));
}

MoveResizeSent x11_request_frame(std::uint64_t window, std::uint32_t pid, const Frame& frame) {
  MoveResizeSent out;
  if (window > 0xffffffffu) {
    out.error = "window_id is out of X11 range";
    return out;
  }
  Connection x;
  if (!x.ok()) {
    out.error = x.error_text();
    return out;
  }
  const auto w = static_cast<xcb_window_t>(window);
  auto owner = client_pid(x, w);
  if (!owner) {
    out.error = "window_id " + std::to_string(window) + " has no verifiable owner pid (" + owner.error() + ")";
    return out;
  }
  if (*owner != pid) {
    out.error = "window_id " + std::to_string(window) + " belongs to pid " + std::to_string(*owner) + ", not pid " +
                std::to_string(pid);
    return out;
  }
  xcb_atom_t type = x.atom("_NET_MOVERESIZE_WINDOW");
  if (type == XCB_ATOM_NONE) {
    out.error = "cannot intern _NET_MOVERESIZE_WINDOW";
    return out;
  }
  const std::uint32_t data[5] = {0x1F0A, static_cast<std::uint32_t>(frame.x), static_cast<std::uint32_t>(frame.y),
                                 frame.width, frame.height};
  std::string error;
  if (!send_checked(x, w, type, data, &error)) out.mutation_error = "_NET_MOVERESIZE_WINDOW request failed: " + error;
  return out;
}

Expected<std::optional<std::uint64_t>, std::string> x11_activate_window_persistent(std::uint64_t window) {
  if (window == 0 || window > 0xffffffffu) return unexpected(std::string("window_id is out of X11 range"));
  Connection x;
  if (!x.ok()) return unexpected(x.error_text());
  const auto w = static_cast<xcb_window_t>(window);
  auto attrs = own(xcb_get_window_attributes_reply(x.c(), xcb_get_window_attributes(x.c(), w), nullptr));
  if (!attrs) return unexpected("window " + std::to_string(window) + " does not exist");
  xcb_atom_t active_atom = x.atom("_NET_ACTIVE_WINDOW");
  std::optional<std::uint64_t> prior;
  if (auto v = x.window_property(x.root(), active_atom, XCB_ATOM_WINDOW); v && *v != 0) prior = *v;
  const std::uint32_t time = server_time(x);
  const std::uint32_t data[5] = {2, time, prior ? static_cast<std::uint32_t>(*prior) : 0u, 0, 0};
  std::string error;
  if (!send_checked(x, w, active_atom, data, &error)) return unexpected("_NET_ACTIVE_WINDOW request failed: " + error);
  // The window manager maps and raises first; focus a viewable window only.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  bool focused = false;
  for (;;) {
    auto now_attrs = own(xcb_get_window_attributes_reply(x.c(), xcb_get_window_attributes(x.c(), w), nullptr));
    if (!focused && now_attrs && now_attrs->map_state == XCB_MAP_STATE_VIEWABLE) {
      auto cookie = xcb_set_input_focus_checked(x.c(), XCB_INPUT_FOCUS_PARENT, w, time);
      if (auto* err = xcb_request_check(x.c(), cookie)) std::free(err);
      else focused = true;
    }
    auto active = x.window_property(x.root(), active_atom, XCB_ATOM_WINDOW);
    if (active && *active == w) return prior;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return unexpected("the window manager did not make window " + std::to_string(window) + " active");
}

bool is_splash_window(std::uint64_t window) {
  if (window == 0 || window > 0xffffffffu) return false;
  Connection x;
  if (!x.ok()) return false;
  xcb_atom_t type = x.atom("_NET_WM_WINDOW_TYPE");
  xcb_atom_t splash = x.atom("_NET_WM_WINDOW_TYPE_SPLASH");
  auto r = own(xcb_get_property_reply(
      x.c(), xcb_get_property(x.c(), 0, static_cast<xcb_window_t>(window), type, XCB_ATOM_ATOM, 0, 64), nullptr));
  if (!r || r->format != 32) return false;
  const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
  int n = xcb_get_property_value_length(r.get()) / 4;
  for (int i = 0; i < n; ++i)
    if (v[i] == splash) return true;
  return false;
}

}  // namespace kiv::platform::tools
