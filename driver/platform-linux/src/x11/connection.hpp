// Connections to the X server of $DISPLAY over xcb, with checked requests:
// every request's error is read where the request is made (no process-wide
// error handler, no lock). A connection is owned by one object and used by
// one thread at a time; it is closed when the object goes.
//
//   auto conn = x11::XConnection::open();               // window facts
//   auto input = x11::open_x11_input_connection();      // input, inside an action
//   auto reply = conn->reply(xcb_get_geometry(conn->get(), w), xcb_get_geometry_reply, "GetGeometry");
//   auto ok = conn->check(xcb_map_window_checked(conn->get(), w), "MapWindow");
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kiv/platform/error.hpp"

namespace kiv::platform::x11 {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XReply = std::unique_ptr<T, FreeDeleter>;

// A window id of 2^32 or more, or 0, is no X window.
inline bool fits_x11(std::uint64_t window) { return window != 0 && window <= 0xffffffffu; }

// "X error <code> (<request name>, major <m>, minor <n>)".
std::string describe_x_error(const xcb_generic_error_t& error, std::string_view what);

struct Property {
  xcb_atom_t type = XCB_ATOM_NONE;
  std::uint8_t format = 0;
  std::string bytes;
  // 32-bit items in the server's byte order (format 32 only).
  std::vector<std::uint32_t> items32() const;
};

class XConnection {
 public:
  // Connects to `display` (nullptr: $DISPLAY). The error names the connection
  // failure.
  static Result<XConnection> open(const char* display = nullptr);
  // Connects like `open`, for a connection of the current action: its socket
  // is registered with the action before the set-up handshake, so the
  // action's cancel (or the time-out of its step) also ends a set-up that the
  // server never answers. A registration failure is the failure. Without a
  // current action it is `open`.
  static Result<XConnection> open_within_action(const char* display = nullptr);

  XConnection(XConnection&& other) noexcept;
  XConnection& operator=(XConnection&& other) noexcept;
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  xcb_connection_t* get() const { return conn_; }
  int screen_number() const { return screen_number_; }
  const xcb_screen_t* screen() const { return screen_; }
  xcb_window_t root() const { return screen_->root; }
  const xcb_setup_t* setup() const { return xcb_get_setup(conn_); }
  int fd() const { return xcb_get_file_descriptor(conn_); }

  // Zero when the connection is usable.
  int error_code() const { return xcb_connection_has_error(conn_); }
  Result<Done> ok() const;

  // Waits for the request's error (a checked void request).
  Result<Done> check(xcb_void_cookie_t cookie, std::string_view what) const;

  // Waits for a reply; the X error or the connection error is the failure.
  template <class Cookie, class ReplyFn>
  auto reply(Cookie cookie, ReplyFn reply_fn, std::string_view what) const
      -> Result<XReply<std::remove_pointer_t<decltype(reply_fn(nullptr, cookie, nullptr))>>> {
    using R = std::remove_pointer_t<decltype(reply_fn(nullptr, cookie, nullptr))>;
    xcb_generic_error_t* error = nullptr;
    R* r = reply_fn(conn_, cookie, &error);
    if (error != nullptr) {
      std::string text = describe_x_error(*error, what);
      std::free(error);
      std::free(r);
      return fail(text);
    }
    if (r == nullptr) return fail(connection_failure(what));
    return XReply<R>(r);
  }

  // The atom, interned (creating unless `only_if_exists`); XCB_ATOM_NONE for
  // an unknown atom with `only_if_exists`.
  Result<xcb_atom_t> atom(std::string_view name, bool only_if_exists = false) const;

  // GetProperty without delete.
  Result<Property> property(xcb_window_t window, xcb_atom_t property, xcb_atom_t type, std::uint32_t offset,
                            std::uint32_t length) const;

  // A GetInputFocus round trip: every request sent before it has been handled.
  Result<Done> sync() const;
  Result<Done> flush() const;

  // Whether the two windows belong to the same client (resource-id base).
  bool same_client(xcb_window_t a, xcb_window_t b) const;

 private:
  XConnection(xcb_connection_t* conn, int screen_number, const xcb_screen_t* screen);
  // Takes `conn` over (disconnecting it on failure) and finds its screen.
  static Result<XConnection> adopt(xcb_connection_t* conn, int screen_number);
  std::string connection_failure(std::string_view what) const;

  xcb_connection_t* conn_ = nullptr;
  int screen_number_ = 0;
  const xcb_screen_t* screen_ = nullptr;
};

// The X11 connection for injected input: refuses in a pure Wayland session
// without the native-input opt-in, names $DISPLAY when the connection fails,
// and registers its socket with the current action so that a cancel shuts it
// down.
Result<XConnection> open_x11_input_connection();

}  // namespace kiv::platform::x11
