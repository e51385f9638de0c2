// The click's slow steps under their time limit, and where a background
// element action that did not succeed leads: only a missing answer in time,
// a sent action with a failed answer, a gone element or an unknown
// activation end the call; everything else (the task's own failure
// included) goes on to the pointer.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "tool_test_support.hpp"
#include "pointer/pointer_common.hpp"
#include "tools/click_step.hpp"

namespace kiv::platform {
namespace {

using namespace std::chrono_literals;
using tools::ElementActionFailure;

TEST(ElroadClickStep, AStepPastItsLimitFailsAtOnceAndAFaultIsAFailure) {
  const auto start = std::chrono::steady_clock::now();
  auto slow = test::run_task(tools::click_step_timeout<int>(
      "element placement", [] { std::this_thread::sleep_for(3s); return Result<int>(1); }, 100ms));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(slow);
  ASSERT_FALSE(*slow);
  EXPECT_EQ((*slow).error().kind(), ErrorKind::foreground_timeout);
  EXPECT_NE((*slow).error().message().find("element placement did not complete within 100ms"), std::string::npos)
      << (*slow).error().message();
  EXPECT_LT(took, 2s);

  auto fast = test::run_task(tools::click_step_timeout<int>("element placement", [] { return Result<int>(7); }));
  ASSERT_TRUE(fast && *fast);
  EXPECT_EQ(**fast, 7);

  auto faulty = test::run_task(tools::click_step_timeout<int>(
      "background element action", []() -> Result<int> { throw std::runtime_error("bus gone"); }));
  ASSERT_TRUE(faulty);
  ASSERT_FALSE(*faulty);
  EXPECT_EQ((*faulty).error().message(), "Task error: bus gone");
  // A failed task is not a missing answer: the pointer takes over.
  EXPECT_EQ(tools::element_action_failure(&(*faulty).error(), false), ElementActionFailure::pointer_route);
}

TEST(ElroadClickStep, WhereAFailedBackgroundActionLeads) {
  const Error gone("object gone", ErrorKind::cached_element_gone);
  const Error sent("doAction answer lost", ErrorKind::input_may_have_landed);
  const Error late("foreground_timeout: background element action did not complete within 30s",
                   ErrorKind::foreground_timeout);
  const Error other("no action named click", ErrorKind::plain);
  struct Case {
    const char* what;
    const Error* error;
    bool hyprland_foreground;
    ElementActionFailure want;
  };
  const Case cases[] = {
      {"element gone", &gone, false, ElementActionFailure::stale_token},
      {"element gone, Hyprland", &gone, true, ElementActionFailure::stale_token},
      {"sent, answer lost", &sent, false, ElementActionFailure::sent_unknown},
      {"no answer in time", &late, false, ElementActionFailure::timed_out},
      {"other failure", &other, false, ElementActionFailure::pointer_route},
      {"task stopped", nullptr, false, ElementActionFailure::pointer_route},
      {"task stopped, Hyprland", nullptr, true, ElementActionFailure::activation_unknown},
      {"other failure, Hyprland", &other, true, ElementActionFailure::activation_unknown},
      {"no answer in time, Hyprland", &late, true, ElementActionFailure::activation_unknown},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tools::element_action_failure(c.error, c.hyprland_foreground), c.want) << c.what;
}

TEST(ElroadClickStep, AnElementPointOutsideItsX11WindowFailsTheBoundsStep) {
  const x11::Rect frame{100, 50, 300, 200};
  struct Case {
    const char* what;
    std::pair<double, double> point;
    const char* want;  // null: inside
  };
  const Case cases[] = {
      {"inside", {150.5, 100.5}, nullptr},
      {"first pixel", {0, 0}, nullptr},
      {"last pixel", {299.9, 199.9}, nullptr},
      {"one right of the last column", {300, 10},
       "AT-SPI bounds failed: window-local point (300, 10) of window 77 resolves to screen (400, 60), outside the "
       "window's bounds (x=100, y=50, 300x200); no input was sent"},
      {"scrolled above", {40.7, -120.2},
       "AT-SPI bounds failed: window-local point (40, -120) of window 77 resolves to screen (140, -70), outside the "
       "window's bounds (x=100, y=50, 300x200); no input was sent"},
      {"no number", {std::nan(""), 10},
       "AT-SPI bounds failed: window-local point (0, 10) of window 77 resolves to screen (100, 60), outside the "
       "window's bounds (x=100, y=50, 300x200); no input was sent"},
  };
  for (const auto& c : cases) {
    auto e = tools::element_point_outside_x11_window(77, c.point, frame);
    if (c.want == nullptr) {
      EXPECT_FALSE(e) << c.what;
      continue;
    }
    ASSERT_TRUE(e) << c.what;
    EXPECT_EQ(e->kind(), ErrorKind::point_outside_window) << c.what;
    auto r = pointer::outcome_from_input_error(*e);
    EXPECT_TRUE(r.error()) << c.what;
    EXPECT_EQ(test::result_text(r).rfind(c.want, 0), 0u) << c.what << ": " << test::result_text(r);
    const Json s = test::structured(r);
    EXPECT_EQ(s.value("code", ""), "point_outside_window") << s.dump();
    EXPECT_EQ(s.value("target_window", Json()), Json(77)) << s.dump();
  }
}

}  // namespace
}  // namespace kiv::platform
