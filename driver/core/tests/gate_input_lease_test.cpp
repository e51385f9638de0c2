// The input lease the gate takes for calls that deliver input, and the
// process identity lookups that bind consent to one process instance.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "kiv/core/pipeline/input_lanes.hpp"
#include "kiv/core/pipeline/process_identity.hpp"
#include "kiv/core/pipeline/refusal.hpp"
#include "pipeline_test_support.hpp"

namespace kiv::core {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::identity_of;
using testing::J;
using testing::run;
using testing::ScriptedTool;

std::string refusal_of(const std::optional<ToolResult>& r) {
  return r ? to_text(r->structured->get()) : std::string("taken");
}

TEST(InputLease, TextInputIsOnePerProcessAndNeverWaits) {
  auto clock = std::make_shared<FakeClock>();
  auto lane = std::make_shared<DesktopInputLane>(clock);
  auto slots = std::make_shared<TextInputSlots>();
  InputLaneHold first, second, other;
  EXPECT_EQ(refusal_of(run(acquire_input_lane({LaneRequest::Kind::pid, 7}, first, lane, slots))), "taken");
  EXPECT_EQ(refusal_of(run(acquire_input_lane({LaneRequest::Kind::pid, 7}, second, lane, slots))),
            R"({"status":"refused","refusal":{"code":"input_busy","message":"text input is already active for pid 7",)"
            R"("lane":{"kind":"pid","pid":7}}})");
  EXPECT_EQ(refusal_of(run(acquire_input_lane({LaneRequest::Kind::pid, 8}, other, lane, slots))), "taken");
  first.release();
  EXPECT_EQ(refusal_of(run(acquire_input_lane({LaneRequest::Kind::pid, 7}, second, lane, slots))), "taken");
}

// A desktop acquisition running on an io_context; `outcome` is set when it
// finished.
struct PendingAcquire {
  InputLaneHold hold;
  std::optional<std::optional<ToolResult>> outcome;
};

Task<void> acquire_into(PendingAcquire* p, std::shared_ptr<DesktopInputLane> lane,
                        std::shared_ptr<TextInputSlots> slots) {
  auto pending = acquire_input_lane(LaneRequest{}, p->hold, std::move(lane), std::move(slots));
  auto r = co_await std::move(pending);
  p->outcome = std::move(r);
}

void start_acquire(boost::asio::io_context& io, PendingAcquire& p, std::shared_ptr<DesktopInputLane> lane,
                   std::shared_ptr<TextInputSlots> slots) {
  boost::asio::co_spawn(io, acquire_into(&p, std::move(lane), std::move(slots)), boost::asio::detached);
}

TEST(InputLease, DesktopWaitsForItsHolderThenRefusesAfterTheGrace) {
  auto clock = std::make_shared<FakeClock>();
  auto lane = std::make_shared<DesktopInputLane>(clock);
  auto slots = std::make_shared<TextInputSlots>();
  InputLaneHold holder;
  ASSERT_EQ(refusal_of(run(acquire_input_lane(LaneRequest{}, holder, lane, slots))), "taken");
  const auto first_generation = holder.desktop()->generation();
  // The holder's call ends while its input worker still holds the desktop.
  auto worker = holder.desktop();
  holder.release();

  boost::asio::io_context io;
  PendingAcquire waiting;
  start_acquire(io, waiting, lane, slots);
  clock->advance(5s);
  io.run_for(150ms);
  EXPECT_FALSE(waiting.outcome) << "must wait while the holder's call ended less than 12 seconds ago";

  clock->advance(7s);
  io.run_for(150ms);
  ASSERT_TRUE(waiting.outcome);
  EXPECT_EQ(refusal_of(*waiting.outcome),
            R"({"status":"refused","refusal":{"code":"input_busy","message":"a previous call's input is still )"
            R"(finishing: its call ended, but its worker still holds the desktop; retry once it has stopped",)"
            R"("lane":{"kind":"desktop"}}})");

  // Once the worker lets go, the next call takes the lease with the next
  // generation.
  worker.reset();
  InputLaneHold next;
  EXPECT_EQ(refusal_of(run(acquire_input_lane(LaneRequest{}, next, lane, slots))), "taken");
  EXPECT_EQ(next.desktop()->generation(), first_generation + 1);
}

TEST(InputLease, ADesktopCallWaitsWhileTheHolderRuns) {
  auto clock = std::make_shared<FakeClock>();
  auto lane = std::make_shared<DesktopInputLane>(clock);
  auto slots = std::make_shared<TextInputSlots>();
  InputLaneHold holder;
  ASSERT_EQ(refusal_of(run(acquire_input_lane(LaneRequest{}, holder, lane, slots))), "taken");
  boost::asio::io_context io;
  PendingAcquire waiting;
  start_acquire(io, waiting, lane, slots);
  clock->advance(30s);  // a long-running holder is never overdue
  io.run_for(150ms);
  EXPECT_FALSE(waiting.outcome);
  holder.release();
  io.run_for(150ms);
  ASSERT_TRUE(waiting.outcome);
  EXPECT_EQ(refusal_of(*waiting.outcome), "taken");
}

// ---- process identity ---------------------------------------------------------

class OwnerOf final : public WindowOwnerLookup {
 public:
  std::optional<std::int64_t> owner_pid(std::int64_t pid, std::uint64_t window_id) override {
    if (pid == 100 && window_id == 7) return 200;
    return std::nullopt;
  }
};

TEST(ProcessIdentity, FingerprintsComeFromKillAppAndApplicationsFromListApps) {
  auto core = testing::test_core();
  EXPECT_FALSE(run(attested_process_fingerprint(*core, 100)));
  Json scope = J(R"({"kind":"window","pid":100,"window_id":7})");
  run(complete_process_target(*core, scope, 100, CallContext{}));
  EXPECT_EQ(to_text(scope), R"({"kind":"window","pid":100,"window_id":7})");

  auto kill_app = std::make_shared<ScriptedTool>("kill_app");
  kill_app->identity = [](std::string_view capability, const Json& args) {
    EXPECT_EQ(capability, "process_control");
    return identity_of(Json{{"fingerprint", {{"pid", args["pid"]}, {"start_time", 9}, {"executable", "/bin/a"}}}});
  };
  auto list_apps = std::make_shared<ScriptedTool>("list_apps");
  list_apps->handler = [](const Json&, const CallContext&) {
    ToolResult r = text_result("apps");
    r.set_structured(
        J(R"({"apps":[{"pid":100,"bundle_id":"a.one"},{"pid":200,"bundle_id":"b.first","launch_path":null},)"
          R"({"pid":200,"bundle_id":"b.second","launch_path":"/x"}]})"));
    return r;
  };
  core->tools.register_tool(kill_app);
  core->tools.register_tool(list_apps);
  core->window_owner = std::make_shared<OwnerOf>();

  // The window belongs to process 200: its identity is attached.
  Json window_scope = J(R"({"kind":"window","pid":100,"window_id":7})");
  run(complete_process_target(*core, window_scope, 100, CallContext{}));
  EXPECT_EQ(
      to_text(window_scope),
      R"({"kind":"window","pid":100,"window_id":7,"fingerprint":{"pid":200,"start_time":9,"executable":"/bin/a"},)"
      R"("bundle_id":"b.first"})");
  // A window id that is text or negative leaves the pid as it is.
  for (const char* text : {R"({"pid":100,"window_id":"7"})", R"({"pid":100,"window_id":-7})", R"({"pid":100})"}) {
    Json s = J(text);
    run(complete_process_target(*core, s, 100, CallContext{}));
    EXPECT_EQ(s["fingerprint"]["pid"], 100) << text;
    EXPECT_EQ(s["bundle_id"], "a.one") << text;
  }
  auto fp = run(attested_process_fingerprint(*core, 200));
  ASSERT_TRUE(fp);
  EXPECT_EQ(fp->pid, 200);
  EXPECT_EQ(fp->start_time, 9u);
}

}  // namespace
}  // namespace kiv::core
