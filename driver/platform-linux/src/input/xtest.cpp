#include "input/xtest.hpp"

#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <thread>

#include "session/action_scope.hpp"

namespace kiv::platform::input {

namespace {

std::int16_t clamp16(std::int32_t v) {
  return static_cast<std::int16_t>(std::clamp<std::int32_t>(v, std::numeric_limits<std::int16_t>::min(),
                                                            std::numeric_limits<std::int16_t>::max()));
}

Result<Done> send_releases(const x11::XConnection& conn, const std::vector<HeldInput>& held) {
  std::vector<xcb_void_cookie_t> cookies;
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    cookies.push_back(xcb_test_fake_input_checked(conn.get(), it->release_type, it->detail, XCB_CURRENT_TIME,
                                                  XCB_WINDOW_NONE, 0, 0, 0));
  }
  Result<Done> first = Done{};
  for (auto c : cookies) {
    auto r = conn.check(c, "XTestFakeInput");
    if (!r && first) first = r;
  }
  return first;
}

}  // namespace

std::int32_t to_pixel(double v) {
  if (std::isnan(v)) return 0;
  double r = std::round(v);  // half away from zero
  if (r >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (r <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

XTestInput::XTestInput(const x11::XConnection& conn, std::optional<std::uint16_t> client_pointer)
    : conn_(conn), client_pointer_(client_pointer) {}

XTestInput::~XTestInput() {
  // The observer may be gone before the sender.
  key_observer_ = nullptr;
  (void)release_held();
}

Result<Done> XTestInput::send(std::uint8_t type, std::uint8_t detail, std::int16_t x, std::int16_t y) {
  auto permit = session::acquire_send_permit();
  if (!permit) return fail(permit.error());
  if (key_writer_ && type == XCB_KEY_PRESS) return key_writer_(detail, true);
  if (auto ok = conn_.ok(); !ok) return ok;
  pending_.push_back(
      xcb_test_fake_input_checked(conn_.get(), type, detail, XCB_CURRENT_TIME, XCB_WINDOW_NONE, x, y, 0));
  return conn_.flush();
}

Result<Done> XTestInput::release(std::uint8_t type, std::uint8_t detail) {
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
    if (it->release_type == type && it->detail == detail) {
      held_.erase(std::next(it).base());
      break;
    }
  }
  if (key_writer_ && type == XCB_KEY_RELEASE) return key_writer_(detail, false);
  if (conn_.error_code() != 0) return release_on_fresh_connection({HeldInput{type, detail}}, client_pointer_);
  pending_.push_back(
      xcb_test_fake_input_checked(conn_.get(), type, detail, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0));
  auto flushed = conn_.flush();
  // A cancel can shut the connection down between the check and the write:
  // the release is no longer held here, so it goes out on a fresh one.
  if (flushed || conn_.error_code() == 0) return flushed;
  return release_on_fresh_connection({HeldInput{type, detail}}, client_pointer_);
}

Result<Done> XTestInput::press_key(std::uint8_t keycode) {
  if (auto ok = send(XCB_KEY_PRESS, keycode); !ok) return ok;
  held_.push_back({XCB_KEY_RELEASE, keycode});
  if (key_observer_) return key_observer_(keycode, true);
  return Done{};
}

Result<Done> XTestInput::press_button(std::uint8_t button) {
  if (auto ok = send(XCB_BUTTON_PRESS, button); !ok) return ok;
  held_.push_back({XCB_BUTTON_RELEASE, button});
  return Done{};
}

Result<Done> XTestInput::motion(std::int32_t x, std::int32_t y) {
  return send(XCB_MOTION_NOTIFY, 0, clamp16(x), clamp16(y));
}

Result<Done> XTestInput::wheel(std::uint8_t button) {
  if (auto ok = press_button(button); !ok) return ok;
  return release_button(button);
}

Result<Done> XTestInput::release_key(std::uint8_t keycode) {
  auto sent = release(XCB_KEY_RELEASE, keycode);
  if (sent && key_observer_) return key_observer_(keycode, false);
  return sent;
}

Result<Done> XTestInput::release_button(std::uint8_t button) { return release(XCB_BUTTON_RELEASE, button); }

Result<Done> XTestInput::release_key_uncounted(std::uint8_t keycode) {
  if (key_writer_) return key_writer_(keycode, false);
  xcb_test_fake_input(conn_.get(), XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
  return conn_.flush();
}

Result<Done> XTestInput::release_held() {
  if (held_.empty()) return Done{};
  std::vector<HeldInput> held = std::move(held_);
  held_.clear();
  if (key_writer_) {
    // Keys go up on their device, last first; buttons stay with XTest.
    Result<Done> first = Done{};
    std::vector<HeldInput> buttons;
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
      if (it->release_type != XCB_KEY_RELEASE) {
        buttons.insert(buttons.begin(), *it);
        continue;
      }
      auto r = key_writer_(it->detail, false);
      if (r && key_observer_) (void)key_observer_(it->detail, false);
      if (!r && first) first = r;
    }
    held = std::move(buttons);
    if (held.empty()) return first;
  }
  if (conn_.error_code() == 0) {
    auto sent = send_releases(conn_, held);
    if (sent && key_observer_) {
      for (auto it = held.rbegin(); it != held.rend(); ++it)
        if (it->release_type == XCB_KEY_RELEASE) (void)key_observer_(it->detail, false);
    }
    if (sent || conn_.error_code() == 0) return sent;
  }
  return release_on_fresh_connection(std::move(held), client_pointer_);
}

Result<Done> XTestInput::sync() {
  std::vector<xcb_void_cookie_t> pending = std::move(pending_);
  pending_.clear();
  Result<Done> first = Done{};
  for (auto c : pending) {
    auto r = conn_.check(c, "XTestFakeInput");
    if (!r && first) first = r;
  }
  if (!first) return first;
  return conn_.sync();
}

Result<Done> release_on_fresh_connection(std::vector<HeldInput> held, std::optional<std::uint16_t> client_pointer) {
  if (held.empty()) return Done{};
  auto promise = std::make_shared<std::promise<Result<Done>>>();
  auto future = promise->get_future();
  std::thread([promise, held = std::move(held), client_pointer] {
    auto conn = x11::XConnection::open();
    if (!conn) {
      promise->set_value(fail("could not release held input: " + conn.error().message()));
      return;
    }
    if (client_pointer) {
      (void)conn->check(xcb_input_xi_set_client_pointer_checked(conn->get(), XCB_WINDOW_NONE, *client_pointer),
                        "XISetClientPointer");
    }
    promise->set_value(send_releases(*conn, held));
  }).detach();
  if (future.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
    return fail(std::string("could not release held input: the X server did not answer within 2 s"));
  }
  return future.get();
}

}  // namespace kiv::platform::input
