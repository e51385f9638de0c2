// The X11 focus state read before and after foreground input: active window,
// core input focus, top of the stack, popups; and the comparison of the
// current state with a snapshot into change strings. Every probe uses its own
// fresh X connection, never one that injects input, so reading the focus
// never interleaves with input requests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kiv/platform/error.hpp"

struct xcb_connection_t;

namespace kiv::platform::focus {

struct X11FocusSnapshot {
  std::optional<std::uint32_t> active;
  std::optional<std::uint32_t> stacking_top;
  std::optional<std::uint32_t> pid;
  std::set<std::uint32_t> popups;
  std::set<std::uint32_t> stacking;
  std::uint32_t input_focus = 0;  // 0 none, 1 pointer root
  std::uint8_t revert_to = 0;
};

class X11FocusProbe {
 public:
  // "focus guard: cannot open DISPLAY: {}" when the display is unavailable.
  static Result<std::unique_ptr<X11FocusProbe>> open();
  ~X11FocusProbe();
  X11FocusProbe(const X11FocusProbe&) = delete;
  X11FocusProbe& operator=(const X11FocusProbe&) = delete;

  std::uint32_t root() const { return root_; }
  // 32-bit values of any type; anything else reads as empty.
  std::vector<std::uint32_t> read_window_property(std::uint32_t window, std::uint32_t property, bool first_only) const;
  std::pair<std::uint32_t, std::uint8_t> read_input_focus() const;
  bool is_viewable(std::uint32_t window) const;
  // _NET_WM_PID, else through WM_TRANSIENT_FOR or the parent, 16 windows at most.
  std::optional<std::uint32_t> window_pid(std::uint32_t window) const;
  std::optional<std::string> window_title(std::uint32_t window) const;
  // QueryTree parent; none for the root or on error.
  std::optional<std::uint32_t> parent(std::uint32_t window) const;
  // Viewable override-redirect children of the root.
  std::set<std::uint32_t> popup_windows() const;
  // New popups since the snapshot, without tooltips, notifications and drag
  // icons, and (with an owner pid) without other processes' popups.
  std::vector<std::uint32_t> new_popups(const X11FocusSnapshot& snapshot, std::optional<std::uint32_t> owner) const;
  std::vector<std::uint32_t> new_stacking_windows(const X11FocusSnapshot& snapshot) const;
  std::vector<std::string> diff_focus_state(const X11FocusSnapshot& snapshot, bool strict) const;

  X11FocusSnapshot snapshot() const;

  std::uint32_t active_atom() const { return atoms_[0]; }
  std::uint32_t stacking_atom() const { return atoms_[1]; }
  std::uint32_t pid_atom() const { return atoms_[2]; }

 private:
  X11FocusProbe() = default;
  std::uint32_t atom_if_exists(const char* name) const;

  xcb_connection_t* conn_ = nullptr;
  std::uint32_t root_ = 0;
  // _NET_ACTIVE_WINDOW, _NET_CLIENT_LIST_STACKING, _NET_WM_PID, _NET_WM_NAME, UTF8_STRING
  std::uint32_t atoms_[5] = {};
};

Result<X11FocusSnapshot> read_x11_focus_state();

}  // namespace kiv::platform::focus
