// The application round trip a drag waits for before its press: the GTK
// fixture answers the ping, a window that takes no ping is not waited for,
// and the settle falls back to the whole rest only then.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>

#include "desktop_support.hpp"
#include "pointer/app_round_trip.hpp"
#include "x11/connection.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ApplicationRoundTrip, AnsweredByTheApplicationOnly) {
  ASSERT_TRUE(x11_fixture_desktop());
  const std::uint64_t fixture = kiv::testing::shared_desktop().fixture_xid();
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    EXPECT_TRUE(pointer::application_round_trip(fixture, 2000ms));
    EXPECT_LT(Clock::now() - start, 1000ms);
  }

  // A window of ours lists no protocols: no ping, no wait.
  auto conn = x11::XConnection::open();
  ASSERT_TRUE(conn);
  const xcb_window_t plain = xcb_generate_id(conn->get());
  xcb_create_window(conn->get(), XCB_COPY_FROM_PARENT, plain, conn->root(), 0, 0, 10, 10, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
  ASSERT_TRUE(conn->sync());
  auto start = Clock::now();
  EXPECT_FALSE(pointer::application_round_trip(plain, 5000ms));
  EXPECT_LT(Clock::now() - start, 2500ms);
  EXPECT_FALSE(pointer::application_round_trip(0, 5000ms));

  // The settle before a press: at once after an answer, the whole rest
  // without one.
  start = Clock::now();
  pointer::settle_before_press(plain, 120ms);
  EXPECT_GE(Clock::now() - start, 120ms);
  start = Clock::now();
  pointer::settle_before_press(fixture, 120ms);
  EXPECT_LT(Clock::now() - start, 1000ms);
  xcb_destroy_window(conn->get(), plain);
  (void)conn->sync();
}

}  // namespace
}  // namespace kiv::platform::test
