// Feeders put pointer buttons and keys into one MPX master pair as real
// input. Two kinds:
// - `UinputFeeder`: a kernel uinput device attached to the master as a slave
//   (24-byte input events, a SYN_REPORT after each group);
// - `XTestMasterFeeder`: the master's own XTEST slave devices, reached through
//   an X connection whose client pointer is the master; it moves only that
//   master and leaves the person's pointer and focus alone. Used where uinput
//   cannot be opened (no /dev/uinput, or one reserved to root).
// Presses pass the action's send gate; releases always go out. A feeder
// releases what it holds when it goes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "input/xtest.hpp"
#include "kiv/platform/error.hpp"
#include "x11/connection.hpp"

namespace kiv::platform::input {

enum class FeederKind { uinput, xtest_master };

class InputFeeder {
 public:
  virtual ~InputFeeder() = default;
  virtual FeederKind kind() const = 0;
  // Pointer buttons 1 (left), 2 (middle), 3 (right).
  virtual Result<Done> press_button(std::uint8_t button) = 0;
  virtual Result<Done> release_button(std::uint8_t button) = 0;
  // X keycodes (the uinput feeder takes them as evdev codes + 8).
  virtual Result<Done> press_key(std::uint8_t keycode) = 0;
  virtual Result<Done> release_key(std::uint8_t keycode) = 0;
  // Every event sent so far has been handled (or failed).
  virtual Result<Done> settle() = 0;
  // Moves the master to a root point with a real motion event, after the
  // warp; the uinput pointer has nothing to add to the warp.
  virtual Result<Done> move_to(std::int32_t x, std::int32_t y) = 0;
};

// ---- uinput -----------------------------------------------------------------

// Linux button codes of X buttons 1..3; none for others.
std::optional<std::uint16_t> uinput_button_code(std::uint8_t button);

// One 24-byte input event record (zero timestamp).
std::vector<std::uint8_t> input_event_record(std::uint16_t type, std::uint16_t code, std::int32_t value);

class UinputFeeder final : public InputFeeder {
 public:
  // Takes ownership of an open uinput (or test) descriptor.
  explicit UinputFeeder(int fd);
  ~UinputFeeder() override;
  UinputFeeder(const UinputFeeder&) = delete;
  UinputFeeder& operator=(const UinputFeeder&) = delete;

  // Opens `path` (normally /dev/uinput) for writing; the failure is
  // `uinput_unavailable` with the reason.
  static Result<std::unique_ptr<UinputFeeder>> open(const std::string& path = "/dev/uinput");

  FeederKind kind() const override { return FeederKind::uinput; }
  Result<Done> press_button(std::uint8_t button) override;
  Result<Done> release_button(std::uint8_t button) override;
  Result<Done> press_key(std::uint8_t keycode) override;
  Result<Done> release_key(std::uint8_t keycode) override;
  Result<Done> settle() override { return Done{}; }
  Result<Done> move_to(std::int32_t, std::int32_t) override { return Done{}; }

 private:
  Result<Done> write_key(std::uint16_t code, bool down);
  int fd_ = -1;
  std::vector<std::uint16_t> held_;
};

// Whether uinput can be opened for writing here.
bool uinput_route_usable(const std::string& path = "/dev/uinput");

// Whether background input through a master pair of the session's own can
// reach the X server of $DISPLAY, answered from the feeder that is available:
// the master's XTEST slaves need XInput 2.2 or later; KDE Plasma on X11 is
// refused as for uinput.
bool background_route_usable();

// ---- the master's XTEST slaves ----------------------------------------------

class XTestMasterFeeder final : public InputFeeder {
 public:
  // Opens a connection (registered with the current action) and makes the
  // master its client pointer.
  static Result<std::unique_ptr<XTestMasterFeeder>> open(std::uint16_t master_pointer);

  FeederKind kind() const override { return FeederKind::xtest_master; }
  Result<Done> press_button(std::uint8_t button) override { return xtest_->press_button(button); }
  Result<Done> release_button(std::uint8_t button) override { return xtest_->release_button(button); }
  Result<Done> press_key(std::uint8_t keycode) override { return xtest_->press_key(keycode); }
  Result<Done> release_key(std::uint8_t keycode) override { return xtest_->release_key(keycode); }
  Result<Done> settle() override { return xtest_->sync(); }
  Result<Done> move_to(std::int32_t x, std::int32_t y) override { return xtest_->motion(x, y); }

  const x11::XConnection& connection() const { return *conn_; }
  XTestInput& xtest() { return *xtest_; }

 private:
  XTestMasterFeeder(std::unique_ptr<x11::XConnection> conn, std::uint16_t master);
  std::unique_ptr<x11::XConnection> conn_;
  std::unique_ptr<XTestInput> xtest_;
};

}  // namespace kiv::platform::input
