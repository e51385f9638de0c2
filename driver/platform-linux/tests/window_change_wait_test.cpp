// The window-change wait: its settings and its bounded collection of the
// helpers' answers.
#include <gtest/gtest.h>

#include <thread>

#include "focus/window_change_wait.hpp"
#include "kiv/testing/scoped_env.hpp"
#include "session/action_deadline.hpp"

namespace kiv::platform::focus {
namespace {

using namespace std::chrono_literals;
using kiv::testing::ScopedEnv;

TEST(WindowChangeWait, Settings) {
  struct Case {
    const char* timeout;
    const char* poll;
    std::chrono::milliseconds t, p;
  } cases[] = {
      {nullptr, nullptr, 800ms, 50ms}, {"0", nullptr, 0ms, 5ms},     {"60000", nullptr, 10000ms, 50ms},
      {nullptr, "1", 800ms, 5ms},      {nullptr, "5000", 800ms, 800ms}, {"+250", nullptr, 250ms, 50ms},
      {"-5", nullptr, 800ms, 50ms},    {"250ms", nullptr, 800ms, 50ms}, {"", "", 800ms, 50ms},
      {"+", "-", 800ms, 50ms},         {"99999999999999999999", nullptr, 800ms, 50ms},
      {"20000", "5000", 10000ms, 1000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.timeout ? c.timeout : "unset") + " / " + (c.poll ? c.poll : "unset"));
    ScopedEnv t("KIV_DRIVER_WINDOW_CHANGE_TIMEOUT_MS", c.timeout);
    ScopedEnv p("KIV_DRIVER_WINDOW_CHANGE_POLL_MS", c.poll);
    auto s = window_change_settings();
    EXPECT_EQ(s.timeout, c.t);
    EXPECT_EQ(s.poll, c.p);
  }
}

TEST(WindowChangeWait, AnswersAreCollectedAndPassedThrough) {
  ScopedEnv t("KIV_DRIVER_WINDOW_CHANGE_TIMEOUT_MS", "120");
  std::chrono::milliseconds seen_timeout{}, seen_poll{};
  auto change = wait_for_window_change(
      true,
      [&](std::chrono::milliseconds timeout, std::chrono::milliseconds poll, std::chrono::steady_clock::time_point) {
        seen_timeout = timeout;
        seen_poll = poll;
        return WindowWatchAnswer{"appeared: window 5 \"Dialog\"", 40, 1};
      },
      [] { return std::uint8_t{1}; });
  EXPECT_EQ(seen_timeout, 120ms);
  EXPECT_EQ(seen_poll, 50ms);
  EXPECT_EQ(change.description, "appeared: window 5 \"Dialog\"");
  EXPECT_EQ(change.elapsed_ms, 40u);
  EXPECT_EQ(change.flags, 1u);
  EXPECT_TRUE(change.proven);
  EXPECT_EQ(change.verdict, 1);
}

TEST(WindowChangeWait, SilentHelpersNeverHoldTheActionPastItsDeadline) {
  session::ActionScope scope(150ms);
  auto start = std::chrono::steady_clock::now();
  auto change = wait_for_window_change(
      false,
      [](auto, auto, auto) {
        std::this_thread::sleep_for(2s);
        return WindowWatchAnswer{"late", 1, 1};
      },
      [] {
        std::this_thread::sleep_for(2s);
        return std::uint8_t{0};
      });
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(change.description);
  EXPECT_EQ(change.verdict, WindowChange::kNoVerdict);
}

}  // namespace
}  // namespace kiv::platform::focus
