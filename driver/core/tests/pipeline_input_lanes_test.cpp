// Input lanes and the UI-tree revision check.
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kiv/core/pipeline/input_lanes.hpp"
#include "pipeline_test_support.hpp"

namespace kiv::core {
namespace {

using namespace testing;
namespace asio = boost::asio;

TEST(DispatchRoute, WhoTakesTheDesktopLane) {
  auto yes = [](const char* tool, const char* args, bool background) {
    return select_dispatch_route(tool, J(args), background);
  };
  EXPECT_TRUE(yes("click", R"({"pid":0,"window_id":7})", true));
  EXPECT_FALSE(yes("type_text", R"({"pid":4242,"window_id":7})", true));
  EXPECT_TRUE(yes("type_text", R"({"pid":4242,"window_id":7})", false));
  EXPECT_TRUE(yes("type_text", R"({"pid":4242,"window_id":7,"delivery_mode":"foreground"})", true));
  EXPECT_TRUE(yes("type_text", R"({"pid":4242,"window_id":7,"dispatch":"foreground"})", true));
  EXPECT_TRUE(yes("click", R"({"pid":4242,"window_id":7,"scope":"desktop"})", true));
  EXPECT_TRUE(yes("click", R"({"pid":4242,"window_id":7,"target":{"kind":"desktop"}})", true));
  EXPECT_TRUE(yes("click", R"({"pid":-1,"window_id":7})", true));
  EXPECT_TRUE(yes("bring_to_front", R"({})", false));
  EXPECT_FALSE(yes("browser_click", R"({})", false));
  EXPECT_FALSE(yes("zoom", R"({})", false));
}

TEST(PidLane, SecondTextInputRefusedAtOnce) {
  auto slots = std::make_shared<TextInputSlots>();
  auto lane = std::make_shared<DesktopInputLane>();
  InputLaneHold first, second;
  EXPECT_FALSE(run(acquire_input_lane({LaneRequest::Kind::pid, 42}, first, lane, slots)));
  auto refused = run(acquire_input_lane({LaneRequest::Kind::pid, 42}, second, lane, slots));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->first_text()->text, "text input is already active for pid 42");
  first.release();
  EXPECT_FALSE(run(acquire_input_lane({LaneRequest::Kind::pid, 42}, second, lane, slots)));
}

TEST(DesktopLane, WaitsForARunningHolderAndProceedsWhenItEnds) {
  auto clock = std::make_shared<FakeClock>();
  auto lane = std::make_shared<DesktopInputLane>(clock);
  auto slots = std::make_shared<TextInputSlots>();
  asio::io_context io;
  InputLaneHold holder, waiter;
  std::vector<std::string> order;
  auto hold_then_release = [&]() -> Task<void> {
    co_await acquire_input_lane({}, holder, lane, slots);
    order.push_back("held");
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(30));
    co_await t.async_wait(asio::use_awaitable);
    order.push_back("released");
    holder.release();
  };
  auto wait_for_it = [&]() -> Task<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
    auto refusal = co_await acquire_input_lane({}, waiter, lane, slots);
    order.push_back(refusal ? "refused" : "acquired");
  };
  asio::co_spawn(io, hold_then_release(), asio::detached);
  asio::co_spawn(io, wait_for_it(), asio::detached);
  auto start = std::chrono::steady_clock::now();
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"held", "released", "acquired"}));
  // Woken by the release, not by the 100 ms poll.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(95));
  EXPECT_TRUE(waiter.desktop());
}

TEST(DesktopLane, WorkerStillHoldingLongAfterItsCallEndedIsRefused) {
  auto clock = std::make_shared<FakeClock>();
  auto lane = std::make_shared<DesktopInputLane>(clock);
  auto slots = std::make_shared<TextInputSlots>();
  InputLaneHold call;
  run(acquire_input_lane({}, call, lane, slots));
  std::shared_ptr<DesktopLaneLease> worker = call.desktop();  // the input worker's reference
  call.release();
  clock->advance(std::chrono::seconds(13));
  InputLaneHold next;
  auto refused = run(acquire_input_lane({}, next, lane, slots));
  ASSERT_TRUE(refused);
  EXPECT_EQ(to_text(refused->structured_json()->at("refusal").at("lane")), R"({"kind":"desktop"})");
  worker.reset();
  EXPECT_FALSE(run(acquire_input_lane({}, next, lane, slots)));
}

TEST(DesktopLane, LateReleaseOfAnOlderLeaseChangesNothing) {
  auto clock = std::make_shared<FakeClock>();
  auto lane = std::make_shared<DesktopInputLane>(clock);
  auto first = lane->try_acquire();
  auto generation = first->generation();
  first.reset();
  auto second = lane->try_acquire();
  lane->mark_released(generation);
  clock->advance(std::chrono::seconds(20));
  EXPECT_FALSE(lane->holder_overdue());
}

TEST(UiTreeRevision, ChangedMissingAndUnknownWindows) {
  RevisionStore store;
  store.record_read(WindowRef{5, 6}, 5, "s0000002a");
  EXPECT_FALSE(check_ui_tree_revision("click", 5, J(R"({"pid":5,"window_id":6})"), store));
  EXPECT_FALSE(check_ui_tree_revision("click", 5, J(R"({"element_token":"s0000002a:3"})"), store));
  auto changed = check_ui_tree_revision("click", 4, J(R"({"pid":5,"window_id":6})"), store);
  EXPECT_EQ(to_text(changed->structured_json()->at("refusal")["current"]), "5");
  auto none = check_ui_tree_revision("scroll", 4, J(R"({"pid":9,"window_id":6})"), store);
  EXPECT_EQ(envelope_text(*none),
            R"({"content":[{"type":"text","text":"scroll refused: this driver has no ui_tree_revision for the window. Read it with get_window_state and plan the action from that read."}],"isError":true,"structuredContent":{"status":"refused","refusal":{"code":"stale_revision","message":"scroll refused: this driver has no ui_tree_revision for the window. Read it with get_window_state and plan the action from that read.","reason":"no_revision","expected":4,"current":null}}})");
  auto unknown = check_ui_tree_revision("click", 1, J(R"({"element_token":"s000000ff:1"})"), store);
  EXPECT_EQ(unknown->first_text()->text,
            "click refused: ui_tree_revision 1 names no window. Pass pid and window_id, or an element_token from a "
            "get_window_state read this driver still remembers.");
  EXPECT_EQ(unknown->structured_json()->at("refusal").at("reason"), "unknown_window");
}

}  // namespace
}  // namespace kiv::core
