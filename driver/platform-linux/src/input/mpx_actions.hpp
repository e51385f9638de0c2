// Background input through the session's own master pair: clicks at a point
// of an exact window and typing into a window, with the person's pointer,
// keyboard focus and active window left as they were (read back before and
// after; a focus the window manager moved is given back).
//
// Each action holds `mpx_action_lock`, so master actions of all sessions of
// the process run one at a time. Presses pass the action's send gate;
// buttons, keys and borrowed keycodes are given back on every path.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "input/click_evidence.hpp"
#include "input/feeder.hpp"
#include "input/key_delivery.hpp"
#include "input/mpx_pool.hpp"
#include "kiv/platform/error.hpp"
#include "x11/connection.hpp"

namespace kiv::platform::input {

std::mutex& mpx_action_lock();

// The person's focus around an action.
struct PersonFocus {
  xcb_window_t focus = 0;
  std::uint8_t revert_to = XCB_INPUT_FOCUS_POINTER_ROOT;
  std::optional<xcb_window_t> active;
  std::int32_t pointer_x = 0, pointer_y = 0;  // the core pointer
};
Result<PersonFocus> read_person_focus(const x11::XConnection& conn);
// Gives the focus and the active window back when they moved; fails when it
// could not (read back).
Result<Done> restore_person_focus(const x11::XConnection& conn, const PersonFocus& saved);

// The connection the clean-up after an action (the person's focus and the
// master keyboard's focus given back) runs on, owned by no action: a cancel
// shuts the action's own connections down, and that shows only at the next
// request on them, so a check of the action's connection cannot tell whether
// the clean-up's requests would still reach the server.
Result<x11::XConnection> open_cleanup_connection();

// The person's focus kept around a step that may move it (an accessibility
// action can raise its window): read on a connection of the current action,
// so a server that never answers holds nothing up past the action's cancel,
// and given back on a clean-up connection, which that cancel does not cut.
class PersonFocusKeeper {
 public:
  // Reads the focus the first time; nothing is kept when it can't be read.
  void save();
  // Gives the focus back when `save` read it, once the window manager has had
  // a moment to act on what the step did.
  void give_back();

 private:
  bool tried_ = false;
  std::optional<x11::XConnection> cleanup_;
  std::optional<PersonFocus> saved_;
};

// The focus of a session master keyboard, and giving a saved one back: a
// press of the master's pointer makes the window manager focus the window
// under it for that keyboard, and left there the window manager no longer
// marks that window active when it is activated later.
//
// GTK 3 keeps one focus flag per top-level window, set and cleared by the
// focus events of every master keyboard alike: a session master keyboard
// whose focus leaves a window in which the person's own keyboard focus lies
// makes the toolkit believe the window lost the focus, and nothing corrects
// it, since the person's focus never moved (the window's widgets can't take
// the focus any more). So every hand-back of a master keyboard's focus is
// followed, once the person's focus is back, by `renew_person_focus`.
std::optional<xcb_window_t> master_keyboard_focus(const x11::XConnection& conn, std::int32_t keyboard);
// Gives the master keyboard its saved focus back (when it moved), then
// renews the person's focus in the window it left.
void restore_master_keyboard_focus(const x11::XConnection& conn, std::int32_t keyboard,
                                   std::optional<xcb_window_t> saved);
// Sets the master keyboard's focus to `to` (None lets go of every window);
// gives the window its focus left, none when it held no window or did not
// move.
std::optional<xcb_window_t> move_master_keyboard_focus(const x11::XConnection& conn, std::int32_t keyboard,
                                                       xcb_window_t to);
// When the person's keyboard focus lies in the top-level window of `left`
// (a window a master keyboard's focus just left), sets it to nothing and
// straight back under a server grab, so the window's toolkit sees the
// person's focus come in again. No other client can see or act in between,
// and a focus the person moved meanwhile is left alone.
void renew_person_focus(const x11::XConnection& conn, std::optional<xcb_window_t> left);

struct MpxClickDelivery {
  std::string route = "mpx_pointer";
  std::int32_t screen_x = 0, screen_y = 0;
  std::optional<std::uint64_t> own_window;  // a window of the target's process over the point
  bool focus_restored = false;              // the window manager moved the focus and it was given back
  // What the click was seen to change (clicks only).
  std::optional<ClickEvidence> evidence;
};

// Clicks `button` (1..3) `count` times at the window point. Refusals:
// point_outside_window, target_occluded, uinput_unavailable, and
// background_pointer_failed when the master route failed for a toolkit that
// drops synthetic events (GTK among them); no synthetic event is reported as
// a delivery.
Result<MpxClickDelivery> mpx_click(const std::string& session_key, std::uint64_t window, std::int32_t x,
                                   std::int32_t y, std::uint8_t button, std::uint64_t count);

// Turns the wheel `steps` times (button 4 up, 5 down, 6 left, 7 right) at the
// window point through the session's master, with the same target checks
// and focus read-back as a click. Wheel buttons go through the master's
// XTEST slave whatever feeder clicks use.
Result<MpxClickDelivery> mpx_wheel(const std::string& session_key, std::uint64_t window, std::int32_t x,
                                   std::int32_t y, std::uint8_t button, std::uint64_t steps);

// Button press, motion and release on the session's master (held-button
// tools); the press passes the send gate, the release never does.
// A press is left held only once the server confirmed it; one whose
// confirmation failed is released before the answer.
Result<Done> mpx_button(const std::string& session_key, std::uint64_t window, std::int32_t x, std::int32_t y,
                        std::uint8_t button, bool press);
// For tests: run on the press's thread between writing a held press and
// reading its confirmation (empty: nothing).
void set_held_press_probe(std::function<void()> probe);

struct MpxTypeReport {
  std::size_t characters = 0;
  std::size_t remapped_keysyms = 0;
  // What the server confirmed of the keys.
  VirtualKeyReport keys;
};
// Types `text` into `window` through the session's master keyboard, whose
// focus is set on the window; keysyms that no key carries are typed on
// spare keycodes, given back no sooner than 150 ms after their last use.
// After keys were sent, a failure is input_may_have_landed.
Result<MpxTypeReport> mpx_type_text(const std::string& session_key, std::uint64_t window, std::string_view text);

// Press and gap times (KIV_MPX_PRESS_MS, KIV_MPX_CLICK_GAP_MS; 12 and 35 ms).
std::uint64_t env_milliseconds(const char* name, std::uint64_t fallback);

// Opens the feeder for a master: uinput where usable, else the master's
// XTEST slaves.
Result<std::unique_ptr<InputFeeder>> open_master_feeder(const MpxDevices& devices);

}  // namespace kiv::platform::input
