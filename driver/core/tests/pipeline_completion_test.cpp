// What happens after a handler returns: recording and history, launched
// processes, and the order of lease release and output checks.
#include <gmock/gmock.h>

#include "gate/capability_stages.hpp"
#include "kiv/core/pipeline/dispatcher.hpp"
#include "kiv/core/pipeline/execution_record.hpp"
#include "kiv/core/pipeline/recording.hpp"
#include "kiv/core/pipeline/overlay_activity.hpp"
#include "kiv/core/pipeline/input_lanes.hpp"
#include "pipeline_test_support.hpp"

namespace kiv::core {
namespace {

using namespace testing;

struct Recorder final : RecordingStore, HistoryRecorder {
  BeforeCapture capture_before_state(const BeforeCaptureRequest& r) override {
    captured.push_back(r.tool + (r.capture_binding_code ? ":" + *r.capture_binding_code : std::string()));
    redacted.push_back(r.redacted_args ? to_text(*r.redacted_args) : std::string());
    return std::make_shared<int>(1);
  }
  void write_action_record(const BeforeCapture&, std::string_view first_text, const ExecutionRecord* execution,
                           bool is_error) override {
    written.push_back(std::string(first_text) + (execution ? " +record" : "") + (is_error ? " error" : ""));
  }
  std::optional<std::string> current_recording_dir() override { return std::nullopt; }
  bool session_is_registered(std::string_view) override { return false; }
  HistoryStart record_action_started(std::string_view tool, const Json&, const std::optional<std::string>&) override {
    started.push_back(std::string(tool));
    return std::make_shared<int>(2);
  }
  void record_action_completed(const HistoryStart&, const ExecutionRecord*, bool is_error) override {
    completed.push_back(is_error);
  }
  void record_session_event(const std::string& label, bool started_session) override {
    sessions.push_back(label + (started_session ? " started" : " ended"));
  }
  std::vector<std::string> captured, redacted, written, started, sessions;
  std::vector<bool> completed;
};

class Completion : public ::testing::Test {
 protected:
  Completion() : core(test_core()), auth(test_authorization(PermissionMode::unrestricted)) {
    core->recording = recorder;
    core->history = recorder;
  }
  ScriptedTool& add(std::string name) {
    auto tool = std::make_shared<ScriptedTool>(std::move(name));
    ScriptedTool& ref = *tool;
    core->tools.register_tool(tool);
    return ref;
  }
  ToolResult dispatch(std::string name, Json args) {
    DispatchRequest r;
    r.core = core.get();
    r.name = std::move(name);
    r.args.get() = std::move(args);
    r.authorization = auth;
    return run(dispatch_tool_call(std::move(r)));
  }
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::unique_ptr<DriverCore> core;
  std::shared_ptr<AuthorizationContext> auth;
};

TEST_F(Completion, RecordingDecisionAndTheBeforeCapture) {
  auto& zoom = add("zoom");
  zoom.descriptor.read_only = true;
  add("get_recording_state");
  add("click");
  dispatch("zoom", J("{}"));
  dispatch("get_recording_state", J("{}"));
  dispatch("click", J(R"({"capture_id":"bad","x":1,"y":2,"scope":"desktop"})"));
  EXPECT_EQ(recorder->captured, std::vector<std::string>{"click"});  // no capture registry: no binding code
  ASSERT_EQ(recorder->written.size(), 1u);
  EXPECT_EQ(recorder->written[0], "\xE2\x9C\x85 done +record");
  EXPECT_EQ(recorder->started, (std::vector<std::string>{"zoom", "get_recording_state", "click"}));
  EXPECT_EQ(recorder->completed, (std::vector<bool>{false, false, false}));
}

TEST_F(Completion, TheRecordingKeepsRedactedArguments) {
  auto& write = add("clipboard_write");
  dispatch("clipboard_write", J(R"({"text":"hunter2","session":"r"})"));
  EXPECT_EQ(recorder->redacted, std::vector<std::string>{R"({"text":"[redacted]","session":"r"})"});
  EXPECT_EQ(write.last_args["text"], "hunter2");
}

TEST_F(Completion, AStaleRevisionIsRecordedInPlaceOfTheAction) {
  auto& click = add("click");
  core->revisions->record_read(WindowRef{5, 6}, 5, "s00000001");
  auto r = dispatch("click", J(R"({"pid":5,"window_id":6,"ui_tree_revision":4})"));
  EXPECT_EQ(r.structured_json()->at("refusal").at("code"), "stale_revision");
  EXPECT_EQ(click.calls, 0);
  EXPECT_EQ(recorder->captured, std::vector<std::string>{"click"});
  ASSERT_EQ(recorder->written.size(), 1u);
  EXPECT_THAT(recorder->written[0], ::testing::StartsWith("click refused: the window's tree changed"));
  EXPECT_THAT(recorder->written[0], ::testing::EndsWith(" error"));
  EXPECT_EQ(recorder->completed, std::vector<bool>{true});
}

TEST_F(Completion, SessionEventsOfStartAndEnd) {
  add("start_session");
  add("end_session");
  dispatch("start_session", J(R"({"session":"w"})"));
  dispatch("end_session", J(R"({"session":"w"})"));
  auto prefix = runtime_prefix(*auth);
  EXPECT_EQ(recorder->sessions, (std::vector<std::string>{prefix + "w started", prefix + "w ended"}));
}

TEST_F(Completion, LaunchedProcessesAreRemembered) {
  auto& list = add("list_apps");
  list.handler = [](const Json&, const CallContext&) {
    return with_structured_content(text_result("apps"), J(R"({"apps":[{"pid":10}]})"));
  };
  auto& kill = add("kill_app");
  kill.identity = [](std::string_view, const Json& a) {
    return identity_of(Json{{"fingerprint", {{"pid", a["pid"]}, {"start_time", 3}, {"executable", "/e"}}}});
  };
  auto& launch = add("launch_app");
  int pid = 10;
  launch.handler = [&](const Json&, const CallContext&) {
    return with_structured_content(text_result("launched"), Json{{"pid", pid}});
  };
  std::string key = runtime_prefix(*auth) + "implicit-direct";
  dispatch("launch_app", J("{}"));  // already running before the launch
  EXPECT_FALSE(core->launched->has_consent_approval(key, 10));
  pid = 11;
  dispatch("launch_app", J("{}"));
  EXPECT_TRUE(core->launched->check_consent_grant(key, ProcessFingerprint{11, 3, "/e"}));
}

TEST(LaunchedProcessKey, SessionLabelOrTheRuntimesAnonymousKey) {
  CallSessionKeys keys;
  keys.runtime_prefix = "__kiv_runtime_ab:";
  EXPECT_EQ(launched_process_key(keys), std::string("__kiv_runtime_ab:\0anonymous-launch", 34));
  keys.session_id = "__kiv_runtime_ab:s";
  EXPECT_EQ(launched_process_key(keys), "__kiv_runtime_ab:s");
}

TEST_F(Completion, TheLeaseIsReleasedBeforeTheOutputChecks) {
  auto& windows = add("list_windows");
  std::uint64_t in_flight_during_call = 0;
  windows.handler = [&](const Json&, const CallContext&) {
    std::lock_guard lock(core->sessions->mutex());
    in_flight_during_call = core->sessions->slots.at(runtime_prefix(*auth) + "implicit-direct").in_flight;
    return with_structured_content(text_result("w"), J(R"({"bad":1})"));
  };
  auto r = dispatch("list_windows", J("{}"));
  EXPECT_EQ(in_flight_during_call, 1u);
  EXPECT_EQ(r.structured_json()->at("code"), "typed_output_mismatch");
  std::lock_guard lock(core->sessions->mutex());
  EXPECT_EQ(core->sessions->slots.at(runtime_prefix(*auth) + "implicit-direct").in_flight, 0u);
}

// An action refused the desktop never ran: the refusal is the result, and
// there is no history end, overlay end or recording for it.
TEST_F(Completion, ABusyDesktopRefusalRunsNoPostCallSteps) {
  auto& click = add("click");
  InputLaneHold holder;
  ASSERT_FALSE(run(acquire_input_lane(LaneRequest{}, holder, core->desktop_lane, core->text_inputs)));
  // The holder's call ended long ago, but its worker still holds the desktop.
  auto worker = holder.desktop();
  holder.release();
  auto clock = std::const_pointer_cast<FakeClock>(std::dynamic_pointer_cast<const FakeClock>(core->clock));
  ASSERT_TRUE(clock);
  clock->advance(std::chrono::seconds(13));
  // Counts the overlay's action-end events.
  struct CountingSink final : OverlayEventSink {
    void publish(const OverlayEvent& e) override {
      if (const auto* a = std::get_if<ActivityEvent>(&e); a && a->phase == 1) ++events;
    }
    std::atomic<int> events{0};
  };
  auto sink = std::make_shared<CountingSink>();
  set_overlay_event_sink(sink);

  auto r = dispatch("click", J(R"({"x":1,"y":2,"session":"s1"})"));
  ASSERT_TRUE(r.structured_json());
  EXPECT_EQ((*r.structured_json())["refusal"]["code"], "input_busy");
  EXPECT_EQ(click.calls, 0);
  EXPECT_TRUE(recorder->completed.empty());
  EXPECT_TRUE(recorder->written.empty());
  EXPECT_EQ(sink->events.load(), 0);
  set_overlay_event_sink(nullptr);
  {
    std::lock_guard lock(core->sessions->mutex());
    auto it = core->sessions->slots.find(runtime_prefix(*auth) + "s1");
    ASSERT_NE(it, core->sessions->slots.end());
    EXPECT_EQ(it->second.in_flight, 0u);
  }
  worker.reset();
}

}  // namespace
}  // namespace kiv::core
