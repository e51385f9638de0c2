// Proof that key events sent through a session's master keyboard reached the
// X server, and the clean-up before a delivery.
//
// The session's keys go out on the master's own keyboard slave (its XTEST
// keyboard; a uinput keyboard where the kernel offers one). The X server
// reports every key event it reads from a slave as an XInput 2 raw event of
// that slave, whoever has the focus, so a delivery counts those reports
// against the events it wrote: at checkpoints while typing (only where no
// key is down, so no wait falls inside a chord) and once at the end.
//
// Before keys go out, buttons and modifiers that an earlier action left
// down on the session's master devices are let go, and latched or locked
// modifiers cleared, so the keys arrive as written.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "focus/focus_outcome.hpp"
#include "input/mpx_pool.hpp"
#include "input/xtest.hpp"
#include "kiv/platform/error.hpp"
#include "x11/connection.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::input {

struct KeyEvent {
  std::uint8_t keycode = 0;  // X keycode
  bool press = false;
  bool operator==(const KeyEvent&) const = default;
};

// Drops events that change nothing: a press of a key already down, a release
// of a key that is not down.
std::vector<KeyEvent> filter_key_events(const std::vector<KeyEvent>& events);

// Which events are checkpoints: after event i (not the last), at least 8
// events have passed since the previous checkpoint and no key is down.
std::vector<bool> key_checkpoints(const std::vector<KeyEvent>& events);

// Characters completed among the first `count` events: a release after which
// no key is down (the count of keys down before it was 0 or 1).
std::size_t completed_characters(const std::vector<KeyEvent>& events, std::size_t count);

// The silence allowed between two raw reports.
inline constexpr std::chrono::milliseconds kRawReportAllowance{1500};

// Raw key reports of one slave keyboard, selected on the root window of a
// connection of its own.
class RawKeyWatch {
 public:
  // "virtual keyboard delivery requires XInput2"; "XISelectEvents(raw keys)
  // failed: ..."
  static Result<std::unique_ptr<RawKeyWatch>> open(std::int32_t slave);
  // True once `written` reports were counted; false after `allowance` without
  // a report while some are missing (each report renews the allowance).
  bool await(std::uint64_t written, std::chrono::milliseconds allowance = kRawReportAllowance);
  std::uint64_t confirmed() const { return confirmed_; }
  std::int32_t slave() const { return slave_; }

 private:
  RawKeyWatch(x11::XConnection conn, std::int32_t slave, std::uint8_t opcode);
  void take(xcb_generic_event_t* event);
  x11::XConnection conn_;
  std::int32_t slave_ = 0;
  std::uint8_t opcode_ = 0;
  std::uint64_t confirmed_ = 0;
};

// The slave keyboard that carries the session's keys: the keyboard attached
// to `master_keyboard` whose name is the master's base name followed by
// " XTEST keyboard".
Result<std::int32_t> master_key_slave(const x11::XConnection& conn, std::int32_t master_keyboard);

// Counts the key events written through an XTestInput and waits for their
// reports at the checkpoints; a checkpoint without reports stops the
// delivery: "virtual keyboard: the X server read {} of the first {}
// characters, then nothing for 1.5s; the rest was not sent".
class KeyDeliveryMeter {
 public:
  explicit KeyDeliveryMeter(RawKeyWatch& watch) : watch_(watch) {}
  // Called after each key event went out; an error stops the sender.
  Result<Done> on_key(std::uint8_t keycode, bool press);
  // The end of the delivery: every event reported.
  bool confirm_all() { return watch_.await(written()); }
  std::uint64_t written() const { return events_.size(); }
  const std::vector<KeyEvent>& events() const { return events_; }

 private:
  RawKeyWatch& watch_;
  std::vector<KeyEvent> events_;
  std::size_t since_checkpoint_ = 0;
  std::vector<std::uint8_t> down_;
};

// Lets go of what an earlier action left down on the session's masters:
// buttons 1 to 3 of the master pointer ("button{}"), base modifiers
// ("modifiers(base=0x{})"), latched and locked modifiers ("locked/latched
// modifiers (0x{}/0x{})"). Releases are never refused; errors are ignored.
// Pauses 20 ms when anything was let go.
std::vector<std::string> release_stuck_input(const x11::XConnection& conn, const MpxDevices& devices,
                                             XTestInput& in);

// What the focus did after the keys, as far as the delivery looked: not
// looked at, still where it was, or the window that held it closed.
enum class KeyFocusReport { none, focus_kept, focus_window_closed };

// What a delivery through the session's master keyboard did. The master
// keyboard's own deliveries leave the focus report at none, name no opened
// window and no grab popup; a route that reads the focus after the keys
// fills the rest (record_focus_facts).
struct VirtualKeyReport {
  std::string path = "mpx_xtest";
  std::uint64_t key_events = 0;
  bool virtual_focus_held = false;    // the master keyboard still focused the target after the keys
  bool core_focus_unchanged = false;  // the person's focus window is the one before the keys
  bool delivery_confirmed = false;    // the X server reported every event written
  std::vector<std::string> skipped_characters;  // characters no keycode could type
  std::vector<std::string> released_stuck_input;
  // The target's own popup holding the core keyboard grab, when the keys
  // went on the core keyboard into it.
  std::optional<x11::PopupWindow> grab_popup;
  KeyFocusReport focus_report = KeyFocusReport::none;
  // A window the keys opened: its id, title and whether it took the focus.
  std::optional<focus::AppWindow> opened_window;
  // The focus facts read after the keys, worded into the evidence while the
  // focus report is not none.
  std::optional<focus::FocusOutcome> focus;
};

// Fills the focus report from the focus facts read after the keys: the
// window that held the focus closed, or else the focus kept; the window the
// application opened is the opened window.
void record_focus_facts(VirtualKeyReport& report, focus::FocusOutcome facts);

// One delivery on the session's master keyboard through `in` (a sender
// whose client pointer is the session's master): lets go of stuck input,
// then counts every key event `in` writes against the server's reports
// until `finish`. Without a slave to watch, nothing is confirmed.
class MasterKeyDelivery {
 public:
  // `key_slave`: the slave that carries the keys when it is not the
  // master's XTEST keyboard (the session's uinput keyboard).
  MasterKeyDelivery(const x11::XConnection& conn, const MpxDevices& devices, XTestInput& in,
                    std::optional<std::int32_t> key_slave = std::nullopt);
  ~MasterKeyDelivery();
  MasterKeyDelivery(const MasterKeyDelivery&) = delete;
  MasterKeyDelivery& operator=(const MasterKeyDelivery&) = delete;

  // After the keys: waits for the last reports, then reads whether the
  // master keyboard still focuses `window` and whether the person's focus
  // is still `core_focus_before`.
  VirtualKeyReport finish(xcb_window_t window, xcb_window_t core_focus_before);

 private:
  const x11::XConnection& conn_;
  MpxDevices devices_;
  XTestInput& in_;
  std::vector<std::string> released_;
  std::unique_ptr<RawKeyWatch> watch_;
  std::unique_ptr<KeyDeliveryMeter> meter_;
};

}  // namespace kiv::platform::input
