// X11 window facts and process attribution.
//
// Reads that take an `XConnection` use the caller's connection; the others
// open their own to $DISPLAY and close it before they return, and answer
// empty or none when the display cannot be opened or a request fails. Window
// ids travel as unsigned 64-bit numbers; ids of 2^32 and above give none.
//
// A window's owner process is never guessed: the X server's X-Resource
// extension is asked first; `_NET_WM_PID` (which any client can set on any
// window) counts only where X-Resource is missing; when both answer and
// disagree, the window has no owner; pid 0 is no pid.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kiv/platform/error.hpp"
#include "session/session_window.hpp"
#include "x11/connection.hpp"

namespace kiv::platform::x11 {

// ---- window facts over a caller's connection ------------------------------

// The raw `_NET_WM_PID` (format 32, at least 4 bytes); 0 is given as 0.
Result<std::optional<std::uint32_t>> connection_window_pid(const XConnection& conn, xcb_window_t window);
// `_NET_WM_NAME` (UTF8_STRING) when not empty, else `WM_NAME`; UTF-8 with
// invalid sequences replaced.
Result<std::string> x11_window_title(const XConnection& conn, xcb_window_t window);

struct WindowClass {
  std::string instance;
  std::string class_name;
  // The class name, or the instance when the class name is empty.
  const std::string& shown() const { return class_name.empty() ? instance : class_name; }
};
// WM_CLASS; none when absent, on error, or when both parts are empty.
std::optional<WindowClass> x11_window_class(const XConnection& conn, xcb_window_t window);

// The root's `_NET_ACTIVE_WINDOW` (0 is none).
std::optional<xcb_window_t> root_active_window(const XConnection& conn);
// GetInputFocus; a window only above 1 (None and PointerRoot are not).
std::optional<xcb_window_t> input_focus_window(const XConnection& conn);
// Whether `focus` is `target` or one of its descendants (at most 64 windows
// compared).
bool focus_within_window(const XConnection& conn, xcb_window_t focus, xcb_window_t target);
// The window, its parent, and so on below the root; at most `limit` windows.
std::vector<xcb_window_t> window_ancestors(const XConnection& conn, xcb_window_t window, std::size_t limit = 64);
// `_NET_WM_PID` with 0 as none; errors give none.
std::optional<std::uint32_t> window_net_wm_pid(const XConnection& conn, xcb_window_t window);

// ---- process attribution ---------------------------------------------------

// Attribution state for one connection: the host name and the X-Resource
// probe are read at most once.
class WindowOwnerContext {
 public:
  explicit WindowOwnerContext(const XConnection& conn) : conn_(conn) {}
  const XConnection& connection() const { return conn_; }
  bool xres_available();
  std::optional<std::string> local_hostname();

  // Where the host name is read (a test may point it elsewhere).
  std::string hostname_file = "/proc/sys/kernel/hostname";

 private:
  const XConnection& conn_;
  std::optional<bool> xres_;
  std::optional<std::optional<std::string>> hostname_;
};

// The window's owner process, or none when it cannot be proven.
std::optional<std::uint32_t> x11_window_client_pid(WindowOwnerContext& context, xcb_window_t window);
// The same on a fresh connection.
std::optional<std::uint32_t> x11_window_pid(std::uint64_t window);

// Whether `client` (a declared WM_CLIENT_MACHINE) names this host: equal
// ignoring ASCII case, or equal before the first "." ignoring case.
bool same_host(std::string_view client, std::string_view host);

// Asks the window manager to close the window after proving that `pid` owns
// it. Whether it closes is for the caller to watch.
Result<Done> close_x11_window(std::uint64_t window, std::int32_t pid);

// The root's `_NET_ACTIVE_WINDOW` on a fresh connection.
std::optional<std::uint32_t> x11_active_window();

// ---- the client window list ------------------------------------------------

// The top-level client windows, bottom of the stack first: from
// `_NET_CLIENT_LIST_STACKING`, else `_NET_CLIENT_LIST` (no z_index), else a
// walk for client windows below the root, else the root's viewable children.
// With a pid, only windows proven to belong to it.
std::vector<session::SessionWindow> x11_list_windows(std::optional<std::uint32_t> pid);

struct WindowInfo {
  std::uint64_t window = 0;
  std::int32_t x = 0, y = 0;  // root-relative
  std::int32_t width = 0, height = 0;
  std::string title;
  std::string window_class;
  std::optional<std::uint32_t> pid;
  bool viewable = false;
};
std::optional<WindowInfo> x11_window_info(std::uint64_t window);

struct Rect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};
// Root-relative position and size.
std::optional<Rect> x11_window_position(std::uint64_t window);
// The outermost ancestor below the root (normally the window manager's frame).
std::optional<Rect> x11_outer_frame_geometry(std::uint64_t window);

// ---- popups -----------------------------------------------------------------

// A viewable override-redirect top-level window larger than 1x1 (menus,
// combo box lists, tooltips) with its owner and title (its own, else a
// child's, topmost child first).
struct PopupWindow {
  std::uint64_t window = 0;
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  std::string title;
  std::optional<std::uint32_t> pid;
};
std::optional<PopupWindow> window_summary(WindowOwnerContext& context, xcb_window_t window);
// The root's popups, bottom of the stack first; empty on any failure.
std::vector<PopupWindow> list_popup_windows();
// "popup window {id}{ "title"} ({w}x{h} at {x},{y})".
std::string describe_popup_window(const PopupWindow& popup);

// (left, top) of _GTK_FRAME_EXTENTS.
std::optional<std::pair<std::int32_t, std::int32_t>> gtk_frame_extents(std::uint64_t window);

// The default screen's size in pixels.
std::optional<std::pair<std::uint16_t, std::uint16_t>> x11_screen_size();

}  // namespace kiv::platform::x11
