// A kernel uinput keyboard of the session's own (every key code 1..255),
// attached by the X server as a slave of the session's master keyboard, so
// its key events reach the X server as real key events of that master only.
//
// The device layer (opening /dev/uinput and its set-up requests) is one seam,
// `UinputDeviceLayer`, so the creation runs against a recording stand-in in
// tests; most desktops reserve /dev/uinput to root and some kernels have
// none, and every failure to make the device is `uinput_unavailable` with
// the system's reason, so callers fall back or refuse.
//
// A keyboard is kept per session in a process-wide table; handles are shared,
// so a delivery in progress keeps its device alive after the table let go.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "input/mpx_pool.hpp"
#include "input/uinput_pointer.hpp"
#include "input/xtest.hpp"
#include "kiv/platform/error.hpp"
#include "x11/connection.hpp"

namespace kiv::platform::input {

// Where the device is made: `open` gives a descriptor (or the refusal),
// `control` sends the set-up requests on it.
struct UinputDeviceLayer {
  std::function<Result<int>()> open;
  UinputControl control = kernel_uinput_control;
};
// /dev/uinput (or `path`) and the kernel's ioctl(2).
UinputDeviceLayer kernel_uinput_layer(const std::string& path = "/dev/uinput");

// "master keyboard {} vanished"
Error master_keyboard_vanished(std::int32_t id);
// The master keyboard's X name without its final " keyboard", followed by
// " uinput keyboard"; the master is vanished when the suffix is missing.
Result<std::string> virtual_keyboard_device_name(std::string_view master_name, std::int32_t master_id);

// The Linux key code of KEY_UNKNOWN, pressed once to wake a new keyboard.
inline constexpr std::uint16_t kWarmUpKeyCode = 240;

class UinputKeyboard {
 public:
  ~UinputKeyboard();
  UinputKeyboard(const UinputKeyboard&) = delete;
  UinputKeyboard& operator=(const UinputKeyboard&) = delete;

  // One key transition and its synchronisation report, under the keyboard's
  // lock. Not gated: see write_key_event.
  Result<Done> write_key(std::uint16_t code, bool press);
  const std::string& name() const { return name_; }
  std::int32_t slave_id() const { return slave_id_; }
  void set_slave_id(std::int32_t id) { slave_id_ = id; }

 private:
  friend Result<std::shared_ptr<UinputKeyboard>> create_uinput_keyboard(std::string_view,
                                                                        const UinputDeviceLayer&);
  UinputKeyboard(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  std::mutex mutex_;
  int fd_ = -1;
  std::string name_;
  std::int32_t slave_id_ = 0;
};

// Makes the kernel device: EV_KEY with codes 1..255, BUS_USB 1234:5678
// version 0x0111, the name made safe (uinput_device_name). A failing step
// closes the descriptor: uinput_unavailable with the system's reason.
Result<std::shared_ptr<UinputKeyboard>> create_uinput_keyboard(std::string_view name,
                                                               const UinputDeviceLayer& layer = kernel_uinput_layer());

// One delivery (or warm-up) on a keyboard: what is held, what was written.
struct KeyDeliveryState {
  std::string session_key;
  std::shared_ptr<UinputKeyboard> keyboard;
  std::vector<std::uint16_t> held;  // oldest first
  std::uint64_t written = 0;        // events written or attempted
  std::uint64_t confirmed = 0;      // raw reports counted
};
// A press passes the action's send gate (nothing written, nothing counted
// when refused); a release always goes out. `written` grows whether the
// write worked or not.
Result<Done> write_key_event(KeyDeliveryState& state, std::uint16_t code, bool press);
// Releases what is still held, newest first; a keyboard whose events went
// unconfirmed leaves the table, so the next delivery makes a new one.
void finish_key_delivery(KeyDeliveryState& state);

std::shared_ptr<UinputKeyboard> find_virtual_keyboard(const std::string& session_key);
void remember_virtual_keyboard(const std::string& session_key, std::shared_ptr<UinputKeyboard> keyboard);
void forget_virtual_keyboard(const std::string& session_key);

// RepeatKeys off on one device, read back: "could not turn off key repeat
// on the virtual keyboard {}".
Result<Done> disable_key_repeat(const x11::XConnection& conn, std::int32_t device);

// The session's keyboard from the table, or a new one: named after the
// master keyboard, made once a namesake left, attached to the master, with
// key repeat off, and warmed up (its first key reported by the server).
// Nothing is left behind on failure.
Result<std::shared_ptr<UinputKeyboard>> make_virtual_keyboard(const std::string& session_key,
                                                              const MpxDevices& devices,
                                                              const UinputDeviceLayer& layer = kernel_uinput_layer());
Result<std::shared_ptr<UinputKeyboard>> session_virtual_keyboard(const std::string& session_key,
                                                                 const MpxDevices& devices);

// For one delivery, the key events of `in` go to the session's uinput
// keyboard instead of XTest (the gate, held keys and observers of `in` stay).
class UinputKeyRoute {
 public:
  UinputKeyRoute(std::string session_key, std::shared_ptr<UinputKeyboard> keyboard, XTestInput& in);
  ~UinputKeyRoute();
  UinputKeyRoute(const UinputKeyRoute&) = delete;
  UinputKeyRoute& operator=(const UinputKeyRoute&) = delete;

  // Ends the delivery: keys still down go up on the device; a keyboard
  // whose events the server did not all confirm leaves the table.
  void finish(bool confirmed);
  std::int32_t slave() const { return state_.keyboard ? state_.keyboard->slave_id() : 0; }
  const KeyDeliveryState& state() const { return state_; }

 private:
  KeyDeliveryState state_;
  XTestInput& in_;
  bool finished_ = false;
};

// The session's uinput keyboard for one delivery when the kernel route is
// usable here: none when it is not; uinput_unavailable (and the other
// failures of making the keyboard) when it is but the keyboard can't be had.
Result<std::shared_ptr<UinputKeyboard>> uinput_keyboard_if_usable(const std::string& session_key,
                                                                  const MpxDevices& devices);

}  // namespace kiv::platform::input
