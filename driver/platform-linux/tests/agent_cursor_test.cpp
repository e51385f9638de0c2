// The agent cursor sink (which updates it takes, in what order observers see
// them), the glide drawn beside a drag, and the wait for the drawn cursor
// before a desktop click on native Wayland, served by a test overlay on the
// request channel.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "cursor_recorder.hpp"
#include "drag/cursor_glide.hpp"
#include "kiv/core/pipeline/call_identity.hpp"
#include "pointer/agent_cursor.hpp"
#include "pointer/cursor_arrival.hpp"
#include "tool_test_support.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using pointer::ScreenPoint;

constexpr double kPi4 = 0.7853981633974483;

void run_void(core::Task<void> task) {
  boost::asio::io_context io;
  std::exception_ptr fault;
  boost::asio::co_spawn(io, std::move(task), [&fault](std::exception_ptr e) { fault = e; });
  io.run();
  if (fault) std::rethrow_exception(fault);
}

TEST(AgentCursorSink, AcceptedUpdatesChangeTheEntryAndReachObserversInOrder) {
  pointer::forget_agent_cursor("sink-a");
  CursorRecorder seen("sink-a");
  EXPECT_TRUE(pointer::send_agent_cursor_update("sink-a", pointer::WindowUpdate{77}));
  EXPECT_TRUE(pointer::send_agent_cursor_update("sink-a", pointer::ButtonHeldUpdate{true}));
  EXPECT_TRUE(pointer::send_agent_cursor_update("sink-a", pointer::PositionUpdate{{1.5, 2}, std::nullopt}));
  EXPECT_TRUE(pointer::send_agent_cursor_update("sink-a", pointer::GlideFrameUpdate{{3, 4}, -1.25}));
  EXPECT_TRUE(pointer::send_agent_cursor_update("sink-a", pointer::TargetPointUpdate{{5, 6}}));
  EXPECT_TRUE(pointer::send_agent_cursor_update("sink-a", pointer::VisibilityUpdate{false}));
  EXPECT_EQ(seen.rows(), (std::vector<std::string>{"window 77", "button_held true", "position 1.5,2",
                                                    "glide_frame 3,4 @-1.25", "target_point 5,6",
                                                    "visibility false"}));
  auto e = pointer::agent_cursor_entry("sink-a");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->enabled);
  EXPECT_EQ(e->target_window, 77u);
  EXPECT_TRUE(e->button_held);
  // Updates do not move the recorded position; recording does.
  EXPECT_FALSE(e->position);
  pointer::record_cursor_position("sink-a", 10, 20);
  EXPECT_EQ(pointer::agent_cursor_entry("sink-a")->position, ScreenPoint(10, 20));
  pointer::record_cursor_position("sink-a", NAN, 1);
  EXPECT_EQ(pointer::agent_cursor_entry("sink-a")->position, ScreenPoint(10, 20));
}

TEST(AgentCursorSink, EmptyMarkedAndSwitchedOffCursorsTakeNoUpdates) {
  CursorRecorder empty(""), off("sink-off"), marked("sink-marked");
  EXPECT_FALSE(pointer::send_agent_cursor_update("", pointer::ButtonHeldUpdate{true}));
  EXPECT_FALSE(pointer::agent_cursor_entry(""));

  // A switched-off cursor stays off when its position is recorded, and a
  // glide switches it back on.
  pointer::set_cursor_enabled("sink-off", false);
  pointer::record_cursor_position("sink-off", 1, 2);
  EXPECT_FALSE(pointer::agent_cursor_entry("sink-off")->enabled);
  EXPECT_FALSE(pointer::send_agent_cursor_update("sink-off", pointer::WindowUpdate{5}));
  EXPECT_FALSE(pointer::agent_cursor_entry("sink-off")->target_window);
  pointer::move_agent_cursor_to("sink-off", {3, 4});
  EXPECT_TRUE(pointer::agent_cursor_entry("sink-off")->enabled);

  // A key the pipeline marked for this call is drawn by the caller.
  core::update_marked_cursor_sessions(true, Json{{"session", "sink-marked"}});
  EXPECT_FALSE(pointer::send_agent_cursor_update("sink-marked", pointer::WindowUpdate{5}));
  pointer::move_agent_cursor_to("sink-marked", {3, 4});
  core::update_marked_cursor_sessions(false, Json{{"session", "sink-marked"}});
  EXPECT_TRUE(pointer::send_agent_cursor_update("sink-marked", pointer::WindowUpdate{6}));

  EXPECT_TRUE(empty.rows().empty());
  EXPECT_EQ(off.rows(), (std::vector<std::string>{"glide_frame 3,4 @" + exact(kPi4)}));
  EXPECT_EQ(marked.rows(), (std::vector<std::string>{"window 6"}));
  pointer::forget_agent_cursor("sink-off");
  pointer::forget_agent_cursor("sink-marked");
}

TEST(AgentCursorSink, AnObserverStopsWithItsHandle) {
  std::atomic<int> calls{0};
  {
    auto handle = pointer::observe_agent_cursor([&](const std::string& k, const auto&) {
      if (k == "sink-h") ++calls;
    });
    pointer::send_agent_cursor_update("sink-h", pointer::ButtonHeldUpdate{true});
    auto moved = std::move(handle);
    pointer::send_agent_cursor_update("sink-h", pointer::ButtonHeldUpdate{false});
  }
  pointer::send_agent_cursor_update("sink-h", pointer::ButtonHeldUpdate{true});
  EXPECT_EQ(calls, 2);
  pointer::forget_agent_cursor("sink-h");
}

TEST(AgentCursorSink, StepHeadings) {
  struct Case {
    ScreenPoint from, to;
    double heading;
  } cases[] = {
      {{0, 0}, {10, 0}, 0},
      {{0, 0}, {0, 10}, M_PI / 2},
      {{5, 5}, {0, 0}, std::atan2(-5, -5)},
      {{5, 5}, {5, 5}, kPi4},                 // no length: the rest heading
      {{0, 0}, {1e-17, -1e-17}, kPi4},        // within the rounding noise
      {{0, 0}, {1e-15, 0}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(pointer::step_heading(c.from, c.to), c.heading) << c.to.first;
}

// The rows a glide draws, by the formula every glide frame uses.
std::vector<std::string> glide_rows(ScreenPoint a, ScreenPoint b, std::uint64_t steps) {
  std::vector<std::string> rows{"visibility true", "button_held true"};
  const std::uint64_t n = steps == 0 ? 1 : steps;
  for (std::uint64_t i = 0; i <= n; ++i) {
    const double t = double(i) / double(n);
    rows.push_back(position_row({a.first + t * (b.first - a.first) + 11.313708498984761,
                                 a.second + t * (b.second - a.second) + 11.31370849898476},
                                kPi4));
  }
  rows.push_back("button_held false");
  return rows;
}

TEST(DragCursorGlide, FramesFromStartToEndWithTheDurationSpreadOverThem) {
  struct Case {
    const char* name;
    ScreenPoint start, end;
    std::uint64_t duration, steps;
    std::vector<std::string> rows;  // empty: the formula
  } cases[] = {
      {"four steps", {100, 200}, {140, 180}, 80, 4, {}},
      {"one step: start and end", {0, 0}, {10, 10}, 30, 1, {}},
      {"no steps reads as one", {0, 0}, {10, 10}, 0, 0, {}},
      {"start equals end", {50, 60}, {50, 60}, 5, 20, {}},
      {"exact first and last frames", {0, 0}, {100, 0}, 0, 2,
       {"visibility true", "button_held true", "position 11.313708498984761,11.313708498984759 @0.78539816339744828",
        "position 61.313708498984759,11.313708498984759 @0.78539816339744828",
        "position 111.31370849898477,11.313708498984759 @0.78539816339744828", "button_held false"}},
  };
  for (const auto& c : cases) {
    const std::string key = std::string("glide-") + c.name;
    CursorRecorder seen(key);
    const auto began = std::chrono::steady_clock::now();
    run_void(drag::drag_cursor_glide(drag::CursorGlide{key, c.start, c.end, c.duration, c.steps}));
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(seen.rows(), c.rows.empty() ? glide_rows(c.start, c.end, c.steps) : c.rows) << c.name;
    // The pauses add up to the duration less its remainder.
    const std::uint64_t n = c.steps == 0 ? 1 : c.steps;
    EXPECT_GE(took, std::chrono::milliseconds(c.duration / n * n)) << c.name;
    pointer::forget_agent_cursor(key);
  }
}

TEST(DragCursorGlide, ADroppedGlideShowsTheButtonReleased) {
  CursorRecorder seen("glide-dropped");
  {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, drag::drag_cursor_glide(drag::CursorGlide{"glide-dropped", {0, 0}, {10, 0}, 10000, 2}),
                          boost::asio::detached);
    io.run_for(50ms);
  }  // the call goes away while the glide waits on its pause
  auto rows = seen.rows();
  EXPECT_EQ(rows, (std::vector<std::string>{"visibility true", "button_held true",
                                            position_row({11.313708498984761, 11.31370849898476}, kPi4),
                                            "button_held false"}));
  pointer::forget_agent_cursor("glide-dropped");
}

TEST(DragCursorGlide, AJoinedStepAnswersWhenBothHaveEnded) {
  CursorRecorder seen("glide-joined");
  auto step = []() -> core::Task<int> { co_return 42; }();
  auto joined = drag::joined_with_glide(std::move(step), drag::CursorGlide{"glide-joined", {0, 0}, {4, 4}, 40, 2});
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(run_task(std::move(joined)), 42);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 40ms);
  EXPECT_EQ(seen.rows(), glide_rows({0, 0}, {4, 4}, 2));
  pointer::forget_agent_cursor("glide-joined");
}

// ---- the arrival wait -----------------------------------------------------------

pointer::WaylandCursorOverlay serving(std::shared_ptr<pointer::CursorArrivalChannel> channel) {
  return pointer::WaylandCursorOverlay{true, true, true, std::move(channel)};
}

TEST(CursorArrival, TheWaitAppliesOnNativeWaylandWithAnOverlayForAnUnmarkedCursor) {
  const pointer::WaylandCursorOverlay on{true, true, true, nullptr}, absent{};
  core::update_marked_cursor_sessions(true, Json{{"session", "arrival-marked"}});
  struct Case {
    const pointer::WaylandCursorOverlay* overlay;
    bool native;
    const char* key;
    bool applies;
  } cases[] = {
      {&on, true, "default", true},   {&on, false, "default", false},       {&absent, true, "default", false},
      {&on, true, "", false},         {&on, true, "arrival-marked", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pointer::cursor_arrival_wait_applies(*c.overlay, c.native, c.key), c.applies) << c.key << c.native;
  core::update_marked_cursor_sessions(false, Json{{"session", "arrival-marked"}});
  // This desktop offers no Wayland cursor overlay.
  EXPECT_FALSE(pointer::wayland_cursor_overlay().available);
  EXPECT_FALSE(pointer::settle_wayland_cursor_overlay(on));
  EXPECT_FALSE(pointer::wayland_cursor_overlay().available);
}

// A test overlay: takes one request and answers it the way `answer` says,
// after `delay`.
enum class Answer { arrive, arrive_by_key, drop, hold };

std::thread overlay_thread(std::shared_ptr<pointer::CursorArrivalChannel> channel, Answer answer,
                           std::chrono::milliseconds delay, std::promise<pointer::CursorArrivalRequest*>* seen,
                           std::atomic<bool>* stop) {
  return std::thread([=] {
    auto request = channel->take(2s);
    if (!request) return;
    EXPECT_TRUE(request->done.waiting());
    if (seen) seen->set_value(&*request);
    std::this_thread::sleep_for(delay);
    switch (answer) {
      case Answer::arrive: request->done.arrive(); break;
      case Answer::arrive_by_key: pointer::complete_cursor_arrival(request->key); break;
      case Answer::drop: break;
      case Answer::hold:
        while (!*stop) std::this_thread::sleep_for(5ms);
        break;
    }
  });
}

TEST(CursorArrival, TheClickGoesOnOnlyWhenTheDrawnCursorArrives) {
  struct Case {
    const char* name;
    Answer answer;
    std::chrono::milliseconds delay, limit;
    std::optional<std::string> outcome;
  } cases[] = {
      {"arrives", Answer::arrive, 30ms, 2s, std::nullopt},
      {"arrives, told by key", Answer::arrive_by_key, 30ms, 2s, std::nullopt},
      {"arrives before the wait begins", Answer::arrive, 0ms, 2s, std::nullopt},
      {"overlay drops the request", Answer::drop, 30ms, 2s, "Wayland cursor arrival cancelled; click not sent"},
      {"never arrives", Answer::hold, 0ms, 150ms, "Wayland cursor arrival timed out; click not sent"},
  };
  for (const auto& c : cases) {
    const std::string key = std::string("arrival-") + c.name;
    auto channel = std::make_shared<pointer::CursorArrivalChannel>();
    std::promise<pointer::CursorArrivalRequest*> seen;
    auto request_seen = seen.get_future();
    std::atomic<bool> stop{false};
    auto overlay = overlay_thread(channel, c.answer, c.delay, &seen, &stop);
    const auto began = std::chrono::steady_clock::now();
    auto outcome = run_task(pointer::cursor_arrival_step(serving(channel), key, {300, 400}, c.limit));
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_EQ(request_seen.wait_for(0s), std::future_status::ready) << c.name;
    // The overlay can tell a click that stopped waiting.
    if (c.answer == Answer::hold) EXPECT_FALSE(request_seen.get()->done.waiting()) << c.name;
    stop = true;
    overlay.join();
    EXPECT_EQ(outcome, c.outcome) << c.name;
    if (c.answer == Answer::hold) EXPECT_GE(took, c.limit) << c.name;
    else EXPECT_LT(took, 1500ms) << c.name;
    // The cursor was switched on and placed before the wait, and the
    // request is withdrawn whatever the outcome.
    auto e = pointer::agent_cursor_entry(key);
    ASSERT_TRUE(e) << c.name;
    EXPECT_TRUE(e->enabled);
    EXPECT_EQ(e->position, ScreenPoint(300, 400)) << c.name;
    EXPECT_FALSE(pointer::complete_cursor_arrival(key)) << c.name;
    pointer::forget_agent_cursor(key);
  }
}

TEST(CursorArrival, AnOverlayThatCannotServeRefusesBeforeAnyWait) {
  auto full = std::make_shared<pointer::CursorArrivalChannel>(0);
  auto closed = std::make_shared<pointer::CursorArrivalChannel>();
  closed->close();
  struct Case {
    const char* name;
    pointer::WaylandCursorOverlay overlay;
    std::optional<std::string> outcome;
  } cases[] = {
      {"switched off: no wait", {true, false, false, nullptr}, std::nullopt},
      {"no arrival renderer", {true, false, true, full}, "Wayland arrival renderer unavailable"},
      {"no channel", {true, true, true, nullptr}, "Wayland overlay unavailable"},
      {"channel full", serving(full), "Wayland overlay rejected arrival request"},
      {"channel closed", serving(closed), "Wayland overlay rejected arrival request"},
  };
  for (const auto& c : cases) {
    const std::string key = std::string("arrival-") + c.name;
    auto outcome = run_task(pointer::cursor_arrival_step(c.overlay, key, {7, 8}, 5s));
    EXPECT_EQ(outcome, c.outcome) << c.name;
    EXPECT_EQ(pointer::agent_cursor_entry(key)->position, ScreenPoint(7, 8)) << c.name;
    EXPECT_FALSE(pointer::complete_cursor_arrival(key)) << c.name;
    pointer::forget_agent_cursor(key);
  }
}

TEST(CursorArrival, AClosedChannelCancelsTheWaitingClick) {
  auto channel = std::make_shared<pointer::CursorArrivalChannel>();
  std::thread closer([channel] {
    std::this_thread::sleep_for(50ms);
    channel->close();  // the overlay ends with the request still queued
  });
  auto outcome = run_task(pointer::cursor_arrival_step(serving(channel), "arrival-closed", {1, 1}, 5s));
  closer.join();
  EXPECT_EQ(outcome, std::optional<std::string>("Wayland cursor arrival cancelled; click not sent"));
  pointer::forget_agent_cursor("arrival-closed");
}

}  // namespace
}  // namespace kiv::platform::test
