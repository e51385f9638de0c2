#include "x11/connection.hpp"

#include <chrono>
#include <cstring>
#include <utility>

#include "session/action_scope.hpp"
#include "session/wayland_session.hpp"
#include "x11/display_socket.hpp"

namespace kiv::platform::x11 {

namespace {

// How long opening a display's socket may take inside an action (clipped to
// the action's deadline).
constexpr auto kConnectWait = std::chrono::seconds(10);

const char* connection_error_name(int code) {
  switch (code) {
    case XCB_CONN_ERROR: return "socket, pipe or stream error";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "extension not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "request length exceeded";
    case XCB_CONN_CLOSED_PARSE_ERR: return "display string could not be parsed";
    case XCB_CONN_CLOSED_INVALID_SCREEN: return "no such screen on the display";
    case XCB_CONN_CLOSED_FDPASSING_FAILED: return "file descriptor passing failed";
    default: return "connection error";
  }
}

}  // namespace

std::string describe_x_error(const xcb_generic_error_t& error, std::string_view what) {
  return "X error " + std::to_string(error.error_code) + " (" + std::string(what) + ", major " +
         std::to_string(error.major_code) + ", minor " + std::to_string(error.minor_code) + ")";
}

std::vector<std::uint32_t> Property::items32() const {
  std::vector<std::uint32_t> out;
  if (format != 32) return out;
  out.resize(bytes.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

XConnection::XConnection(xcb_connection_t* conn, int screen_number, const xcb_screen_t* screen)
    : conn_(conn), screen_number_(screen_number), screen_(screen) {}

XConnection::XConnection(XConnection&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      screen_number_(other.screen_number_),
      screen_(std::exchange(other.screen_, nullptr)) {}

XConnection& XConnection::operator=(XConnection&& other) noexcept {
  if (this != &other) {
    if (conn_ != nullptr) xcb_disconnect(conn_);
    conn_ = std::exchange(other.conn_, nullptr);
    screen_number_ = other.screen_number_;
    screen_ = std::exchange(other.screen_, nullptr);
  }
  return *this;
}

XConnection::~XConnection() {
  if (conn_ != nullptr) xcb_disconnect(conn_);
}

Result<XConnection> XConnection::open(const char* display) {
  int screen_number = 0;
  xcb_connection_t* conn = xcb_connect(display, &screen_number);
  return adopt(conn, screen_number);
}

Result<XConnection> XConnection::open_within_action(const char* display) {
  auto context = session::current_action_context();
  if (!context) return open(display);
  auto socket = open_display_socket(display, session::action_deadline_after(kConnectWait),
                                    [&context] { return context->cancelled(); });
  if (!socket) {
    // A display name of a form only xcb knows, or nothing listening: xcb
    // connects (or reports why not) as it always has.
    auto conn = open(display);
    if (!conn) return conn;
    if (auto reg = session::register_action_socket(conn->fd()); !reg) return fail(reg.error());
    return conn;
  }
  if (auto reg = session::register_action_socket(socket->fd()); !reg) return fail(reg.error());
  DisplayAuth auth(*socket);
  xcb_connection_t* conn = xcb_connect_to_fd(socket->release(), auth.get());
  return adopt(conn, socket->screen);
}

Result<XConnection> XConnection::adopt(xcb_connection_t* conn, int screen_number) {
  if (int code = xcb_connection_has_error(conn); code != 0) {
    xcb_disconnect(conn);
    return fail(std::string(connection_error_name(code)));
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem <= 0) {
    xcb_disconnect(conn);
    return fail(std::string(connection_error_name(XCB_CONN_CLOSED_INVALID_SCREEN)));
  }
  return XConnection(conn, screen_number, it.data);
}

Result<Done> XConnection::ok() const {
  if (int code = error_code(); code != 0) {
    return fail("X11 connection error " + std::to_string(code) + ": " + connection_error_name(code));
  }
  return Done{};
}

std::string XConnection::connection_failure(std::string_view what) const {
  int code = error_code();
  return std::string(what) + " failed: X11 connection error " + std::to_string(code) + " (" +
         connection_error_name(code) + ")";
}

Result<Done> XConnection::check(xcb_void_cookie_t cookie, std::string_view what) const {
  xcb_generic_error_t* error = xcb_request_check(conn_, cookie);
  if (error != nullptr) {
    std::string text = describe_x_error(*error, what);
    std::free(error);
    return fail(text);
  }
  if (error_code() != 0) return fail(connection_failure(what));
  return Done{};
}

Result<xcb_atom_t> XConnection::atom(std::string_view name, bool only_if_exists) const {
  auto r = reply(xcb_intern_atom(conn_, only_if_exists, static_cast<std::uint16_t>(name.size()), name.data()),
                 xcb_intern_atom_reply, "InternAtom");
  if (!r) return fail(r.error());
  return (*r)->atom;
}

Result<Property> XConnection::property(xcb_window_t window, xcb_atom_t prop, xcb_atom_t type, std::uint32_t offset,
                                       std::uint32_t length) const {
  auto r = reply(xcb_get_property(conn_, 0, window, prop, type, offset, length), xcb_get_property_reply,
                 "GetProperty");
  if (!r) return fail(r.error());
  Property p;
  p.type = (*r)->type;
  p.format = (*r)->format;
  int len = xcb_get_property_value_length(r->get());
  if (len > 0) p.bytes.assign(static_cast<const char*>(xcb_get_property_value(r->get())), static_cast<std::size_t>(len));
  return p;
}

Result<Done> XConnection::sync() const {
  auto r = reply(xcb_get_input_focus(conn_), xcb_get_input_focus_reply, "GetInputFocus");
  if (!r) return fail(r.error());
  return Done{};
}

Result<Done> XConnection::flush() const {
  if (xcb_flush(conn_) <= 0) return fail(connection_failure("flush"));
  return Done{};
}

bool XConnection::same_client(xcb_window_t a, xcb_window_t b) const {
  std::uint32_t mask = setup()->resource_id_mask;
  return ((a ^ b) & ~mask) == 0;
}

Result<XConnection> open_x11_input_connection() {
  const char* display = std::getenv("DISPLAY");
  auto mode = session::cached_wayland_session().mode;
  if (mode == session::WaylandMode::wayland && (display == nullptr || *display == '\0')) {
    return fail(
        "input cannot be delivered: pure Wayland session (no X11 DISPLAY) and the native-Wayland input backend is "
        "not enabled. Set KIV_DRIVER_RS_ENABLE_WAYLAND=1 to enable the Wayland backend (wlroots compositors: sway, "
        "labwc, hyprland), or run the target under XWayland so an X11 DISPLAY is available.");
  }
  auto conn = XConnection::open_within_action();
  if (!conn) {
    std::string shown = display == nullptr ? "None" : "Some(\"" + std::string(display) + "\")";
    return fail("cannot inject input: X11 connection failed (DISPLAY=" + shown + "): " + conn.error().message());
  }
  return conn;
}

}  // namespace kiv::platform::x11
