// A window of the test's own, on top of everything, that records the button
// events reaching it with their modifier state (what a widget reads).
#pragma once

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "x11/connection.hpp"

namespace kiv::platform::test::modmap {

struct Press {
  std::uint8_t type = 0;
  std::uint8_t detail = 0;
  std::uint16_t state = 0;
};

// An override-redirect window on top that records the button events reaching
// it, with their modifier state.
class PressReader {
 public:
  static constexpr std::int16_t kX = 420, kY = 260;
  static constexpr std::uint16_t kSize = 100;
  static constexpr std::int32_t kInsideX = kX + 50, kInsideY = kY + 50;

  PressReader() {
    using namespace std::chrono_literals;
    auto c = x11::XConnection::open();
    if (!c) {
      ADD_FAILURE() << c.error().message();
      return;
    }
    conn_.emplace(std::move(*c));
    window_ = xcb_generate_id(conn_->get());
    std::uint32_t values[] = {1, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE};
    xcb_create_window(conn_->get(), XCB_COPY_FROM_PARENT, window_, conn_->root(), kX, kY, kSize, kSize, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(conn_->get(), window_);
    (void)conn_->sync();
    std::this_thread::sleep_for(30ms);
    take();
    presses_.clear();
  }
  ~PressReader() {
    if (!conn_) return;
    xcb_destroy_window(conn_->get(), window_);
    (void)conn_->sync();
  }
  PressReader(const PressReader&) = delete;
  PressReader& operator=(const PressReader&) = delete;

  bool ready() const { return conn_.has_value(); }
  const x11::XConnection& conn() const { return *conn_; }

  void take() {
    (void)conn_->sync();
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn_->get())) {
      const std::uint8_t type = e->response_type & 0x7f;
      if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
        auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
        presses_.push_back({type, b->detail, b->state});
      }
      std::free(e);
    }
  }
  // The button events from `from` on, once `count` presses have arrived (or
  // the wait is over).
  std::vector<Press> since(std::size_t from, std::size_t count,
                           std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      take();
      std::size_t n = 0;
      for (std::size_t i = from; i < presses_.size(); ++i) n += presses_[i].type == XCB_BUTTON_PRESS ? 1 : 0;
      if (n >= count || std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return {presses_.begin() + static_cast<std::ptrdiff_t>(std::min(from, presses_.size())), presses_.end()};
  }
  std::size_t seen() {
    take();
    return presses_.size();
  }
  // The modifier and button state of the pointer now.
  std::uint16_t pointer_mask() const {
    auto p = conn_->reply(xcb_query_pointer(conn_->get(), conn_->root()), xcb_query_pointer_reply, "QueryPointer");
    return p ? (*p)->mask : 0xffff;
  }

 private:
  std::optional<x11::XConnection> conn_;
  xcb_window_t window_ = 0;
  std::vector<Press> presses_;
};

}  // namespace kiv::platform::test::modmap
