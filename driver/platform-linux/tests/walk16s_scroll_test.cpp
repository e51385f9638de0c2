// The scroll tool's answers and its wheel steps' limits: the result of an
// accessibility scroll (a table, JSON compared exactly); a wheel step raced
// against its limit answers at the limit, without waiting for the step, and
// nothing of that step gets out afterwards; on the X11 fixture a wheel step
// the session's master cannot take in time ends at its limit with the list
// unmoved, and background wheel steps an application would lose are
// refused before any input.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "actions/background_refusal.hpp"
#include "desktop_support.hpp"
#include "input/mpx_actions.hpp"
#include "input/mpx_pool.hpp"
#include "process_probe_support.hpp"
#include "session/action_scope.hpp"
#include "tool_test_support.hpp"
#include "tools/pointer_tools.hpp"
#include "tools/scroll_window.hpp"
#include "tools/timed_wheel_step.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using kiv::testing::shared_desktop;

TEST(Walk16sScrollResults, AnAccessibilityScrollAnswersWhatTheApplicationAcknowledged) {
  struct Case {
    const char* name;
    bool completed;
    std::uint32_t acknowledged;
    std::optional<std::string> failure;
    bool foreground;
    const char* text;
    bool error;
    const char* structured;
  } cases[] = {
      {"nothing acknowledged", false, 0, std::nullopt, false,
       "AT-SPI scroll stopped after 0 acknowledged action(s): unknown outcome. Refresh state before another action.",
       true, R"({"effect":"unverifiable","route":"accessibility","delivery":{"mode":"unknown"}})"},
      {"stopped after two", false, 2, "the third step timed out", false,
       "AT-SPI scroll stopped after 2 acknowledged action(s): the third step timed out. Refresh state before "
       "another action.",
       true, R"({"effect":"partial","route":"accessibility","delivery":{"mode":"unknown","delivered_count":2}})"},
      {"complete, foreground", true, 5, std::nullopt, true,
       "AT-SPI acknowledged 5 scroll action(s); effect remains unverified.", false,
       R"({"effect":"unverifiable","route":"accessibility","delivery":{"mode":"foreground","delivered_count":5}})"},
      {"complete, background", true, 1, std::nullopt, false,
       "AT-SPI acknowledged 1 scroll action(s); effect remains unverified.", false,
       R"({"effect":"unverifiable","route":"accessibility","delivery":{"mode":"background","delivered_count":1}})"},
  };
  for (const auto& c : cases) {
    atspi::AtspiScrollOutcome progress;
    progress.completed = c.completed;
    progress.acknowledged = c.acknowledged;
    progress.failure = c.failure;
    auto r = tools::atspi_scroll_result(progress, c.foreground);
    EXPECT_EQ(result_text(r), c.text) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(structured(r).dump(), c.structured) << c.name;
  }
}

// The step's work waits at a gate the test opens only after the call has
// answered: an answer that waited for the work would never come.
TEST(Walk16sTimedWheel, TheStepAnswersAtItsLimitWithoutWaitingAndSendsNothingLate) {
  struct Case {
    const char* name;
    std::chrono::milliseconds scope_budget;  // the step's own scope
    std::chrono::milliseconds limit;         // the route's limit
    int low_ms, high_ms;                     // the limit the answer names
  } cases[] = {
      {"the route's limit", 400ms, 400ms, 350, 400},
      {"cut to the scope's time left", 250ms, 12000ms, 200, 250},
  };
  const std::regex sentence(
      "foreground_timeout: scroll did not complete within ([0-9]+)(?:\\.[0-9]+)?ms; the X server or the target application may be "
      "wedged\\. Take a screenshot before retrying");
  for (const auto& c : cases) {
    struct Gate {
      std::mutex m;
      std::condition_variable cv;
      bool open = false;
      std::atomic<bool> finished{false};
      std::atomic<int> late_permit{-1};  // 1 when a send permit was granted after the answer
    };
    auto gate = std::make_shared<Gate>();
    std::optional<Result<int>> answer;
    {
      tools::ScopedStep step("scroll", c.scope_budget);
      auto work = [gate](const std::shared_ptr<session::ActionContext>&) -> Result<int> {
        std::unique_lock lock(gate->m);
        gate->cv.wait_for(lock, 20s, [&] { return gate->open; });
        gate->late_permit = session::acquire_send_permit() ? 1 : 0;
        gate->finished = true;
        return 7;
      };
      std::string failure;
      auto raced = tools::raced_wheel_step<int>(step, "scroll", c.limit, work, &failure);
      auto done = run_task(std::move(raced));
      ASSERT_TRUE(done) << failure;
      answer = std::move(*done);
    }
    EXPECT_FALSE(gate->finished) << c.name;
    ASSERT_FALSE(*answer) << c.name;
    EXPECT_EQ(answer->error().kind(), ErrorKind::foreground_timeout) << c.name;
    std::smatch m;
    const std::string text = answer->error().message();
    ASSERT_TRUE(std::regex_match(text, m, sentence)) << c.name << ": " << text;
    const int named = std::stoi(m[1]);
    EXPECT_GE(named, c.low_ms) << c.name << ": " << text;
    EXPECT_LE(named, c.high_ms) << c.name << ": " << text;
    // Released now, the work finds its action cancelled: no input gets out.
    {
      std::lock_guard lock(gate->m);
      gate->open = true;
    }
    gate->cv.notify_all();
    for (int i = 0; i < 200 && !gate->finished; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(gate->finished) << c.name;
    EXPECT_EQ(gate->late_permit, 0) << c.name;
  }
}

class Walk16sWheel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x11_fixture_desktop());
    pid_ = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
    window_ = shared_desktop().fixture_xid();
    context_ = std::make_shared<core::PlatformToolContext>();
    context_->snapshots = std::make_shared<core::SnapshotStore>("walk16s-wheel");
    auto row = fixture_element("label", std::string("Row 1"));
    ASSERT_TRUE(row);
    row_ = row->ref;
    start_ = screen_extents(row_);
    ASSERT_TRUE(start_);
    auto pos = x11::x11_window_position(window_);
    ASSERT_TRUE(pos);
    // Over the list's first row, in the window's own pixels.
    at_ = Json{{"pid", pid_},
               {"window_id", window_},
               {"direction", "down"},
               {"amount", 1},
               {"_native_window_pixels", true},
               {"x", start_->x + 20 - pos->x},
               {"y", start_->y + start_->height / 2 - pos->y}};
  }
  void TearDown() override { input::release_session_mpx("default"); }

  // Row 1 is where it was when the test began, still after a while.
  bool list_unmoved() {
    std::this_thread::sleep_for(600ms);
    auto now = screen_extents(row_);
    return now && now->y == start_->y;
  }

  std::uint32_t pid_ = 0;
  std::uint64_t window_ = 0;
  std::shared_ptr<core::PlatformToolContext> context_;
  AtspiObjectRef row_;
  std::optional<atspi::Extents> start_;
  Json at_;
};

// The session's master cannot take the wheel while another master action
// holds the desktop: the call ends at the step's limit (12 s plus 40 ms for
// its one step), and once the desktop is free nothing of it gets out.
TEST_F(Walk16sWheel, AWheelStepThatCannotRunInTimeEndsAtItsLimitAndSendsNothingLate) {
  auto tool = tools::make_scroll_tool(context_);
  std::optional<core::ToolResult> r;
  {
    std::lock_guard busy(input::mpx_action_lock());
    r = call_tool(*tool, at_);
  }
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->error());
  EXPECT_TRUE(std::regex_match(result_text(*r),
                               std::regex("foreground_timeout: scroll did not complete within 12\\.0[0-4][0-9]*s; the X "
                                          "server or the target application may be wedged\\. Take a screenshot "
                                          "before retrying")))
      << result_text(*r);
  EXPECT_EQ(structured(*r)["code"], "foreground_timeout") << structured(*r).dump();
  EXPECT_TRUE(list_unmoved());
}

// Where no pointer of the agent's own reaches the X server (a KDE Plasma X11
// session), a background wheel step to a GTK application or to one that runs
// WebKitGTK helpers would be dropped: each is refused with its reason, and the
// list does not move.
TEST_F(Walk16sWheel, BackgroundWheelStepsAnApplicationWouldLoseAreRefused) {
  ShellChild webkit("exec -a WebKitWebProcess sleep 60");
  ASSERT_GT(webkit.pid(), 0);
  ScopedEnv type("XDG_SESSION_TYPE", "x11");
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", "KDE");
  auto tool = tools::make_scroll_tool(context_);
  Json webkit_call{{"pid", webkit.pid()}, {"window_id", window_}, {"direction", "down"}, {"amount", 1}};
  struct Case {
    const char* name;
    Json args;
    actions::BackgroundReason reason;
  } cases[] = {
      {"GTK", at_, actions::BackgroundReason::synthetic_pointer_ignored},
      {"WebKitGTK helpers", webkit_call, actions::BackgroundReason::webkitgtk},
  };
  for (const auto& c : cases) {
    // The helper needs a moment to carry its new name.
    if (c.reason == actions::BackgroundReason::webkitgtk) std::this_thread::sleep_for(200ms);
    auto r = call_tool(*tool, c.args);
    const auto expected = actions::background_unavailable_outcome(c.reason);
    EXPECT_TRUE(r.error()) << c.name;
    EXPECT_EQ(result_text(r), result_text(expected)) << c.name;
    EXPECT_EQ(structured(r).dump(), structured(expected).dump()) << c.name;
  }
  EXPECT_TRUE(list_unmoved());
}

}  // namespace
}  // namespace kiv::platform::test
