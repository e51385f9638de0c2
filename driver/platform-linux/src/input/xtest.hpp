// XTest press, release and motion primitives on one X11 connection.
//
// Every press and motion passes the current action's send gate and is written
// to the connection while the gate is held; releases are never refused. The
// sender remembers what it holds and releases it, last first, when it goes,
// on every path (errors and exceptions included): on its own connection while
// that is alive, else on a fresh connection from a helper thread that is
// waited for at most 2 s. XTest events move the master that is the sending
// client's pointer (XISetClientPointer); `client_pointer` names that master so
// a fresh connection for the releases picks the same one.
//
// The connection must outlive the sender. Request errors are collected and
// read at the next `sync`.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "kiv/platform/error.hpp"
#include "x11/connection.hpp"

namespace kiv::platform::input {

struct HeldInput {
  std::uint8_t release_type = 0;  // XCB_KEY_RELEASE or XCB_BUTTON_RELEASE
  std::uint8_t detail = 0;        // keycode or button
  bool operator==(const HeldInput&) const = default;
};

class XTestInput {
 public:
  explicit XTestInput(const x11::XConnection& conn, std::optional<std::uint16_t> client_pointer = std::nullopt);
  ~XTestInput();
  XTestInput(const XTestInput&) = delete;
  XTestInput& operator=(const XTestInput&) = delete;

  // Gated.
  Result<Done> press_key(std::uint8_t keycode);
  Result<Done> press_button(std::uint8_t button);
  // Absolute motion on the root window; gated.
  Result<Done> motion(std::int32_t x, std::int32_t y);
  // A wheel step: press and release of button 4 to 7; the press is gated.
  Result<Done> wheel(std::uint8_t button);
  // Never gated.
  Result<Done> release_key(std::uint8_t keycode);
  Result<Done> release_button(std::uint8_t button);

  // Releases everything held, last first.
  Result<Done> release_held();
  // A key release outside the sender's bookkeeping (not held, not observed),
  // on the key writer when one is set: for keys an earlier action left down.
  Result<Done> release_key_uncounted(std::uint8_t keycode);
  // A round trip; reports the first error of the requests sent since the last
  // sync.
  Result<Done> sync();

  const std::vector<HeldInput>& held() const { return held_; }
  // Hands the held entries to the caller, who takes over releasing them (a
  // button held across calls by the held-button tools).
  std::vector<HeldInput> detach_held() { return std::exchange(held_, {}); }
  const x11::XConnection& connection() const { return conn_; }

  // Told of every key event after it went out (keycode, press); an error
  // from it stops the sender (the event that went out is still held or
  // released as sent). Releases of held keys at the end ignore its answer.
  using KeyObserver = std::function<Result<Done>(std::uint8_t keycode, bool press)>;
  void set_key_observer(KeyObserver observer) { key_observer_ = std::move(observer); }

  // Key events go to this writer (a keyboard device of the session's own)
  // instead of XTest; the send gate, the held list and the observer work as
  // before. The writer itself must not take the send gate.
  using KeyWriter = std::function<Result<Done>(std::uint8_t keycode, bool press)>;
  void set_key_writer(KeyWriter writer) { key_writer_ = std::move(writer); }

 private:
  Result<Done> send(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0);
  Result<Done> release(std::uint8_t type, std::uint8_t detail);

  const x11::XConnection& conn_;
  std::optional<std::uint16_t> client_pointer_;
  std::vector<HeldInput> held_;
  std::vector<xcb_void_cookie_t> pending_;
  KeyObserver key_observer_;
  KeyWriter key_writer_;
};

// Sends the releases on a fresh connection (with `client_pointer` set as the
// client pointer when given), last first, from a detached helper thread;
// waits for it at most 2 s. Used when the action's own connection is gone.
Result<Done> release_on_fresh_connection(std::vector<HeldInput> held, std::optional<std::uint16_t> client_pointer);

// A pixel from a real coordinate: rounded half away from zero, saturated to
// signed 32 bits, NaN giving 0.
std::int32_t to_pixel(double v);

}  // namespace kiv::platform::input
