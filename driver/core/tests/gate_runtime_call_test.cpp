// The runtime's call entry: shutdown, the call stamp, the lifecycle lock,
// the call's context, the end_session recording finalisation, and the JSON
// result envelope.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "kiv/core/driver_core.hpp"
#include "kiv/core/gate/runtime_call.hpp"
#include "pipeline_test_support.hpp"

namespace kiv::core {
namespace {

using testing::J;
using testing::run;
using testing::ScriptedTool;

class RuntimeCallTest : public ::testing::Test {
 protected:
  RuntimeCallTest() {
    clock = std::make_shared<testing::FakeClock>();
    core = testing::test_core(clock);
    runtime.core = core.get();
    runtime.clock = clock;
    runtime.finish_recording_for_session = [this](const std::string& key) { finished.push_back(key); };
    auth = testing::test_authorization();
  }
  std::optional<ToolResult> call(const std::string& tool, const char* args) {
    RuntimeCall c;
    c.tool = tool;
    c.args.get() = J(args);
    c.runtime = &runtime;
    c.authorization = auth;
    return run(run_runtime_call(std::move(c)));
  }

  std::shared_ptr<testing::FakeClock> clock;
  std::unique_ptr<DriverCore> core;
  RuntimeSharedState runtime;
  std::shared_ptr<AuthorizationContext> auth;
  std::vector<std::string> finished;
};

TEST_F(RuntimeCallTest, RunsTheCallInsideItsContextHoldingTheLifecycleLock) {
  auto tool = std::make_shared<ScriptedTool>("list_windows");
  std::size_t readers_inside = 0;
  std::string connection;
  tool->handler = [&](const Json&, const CallContext& context) {
    readers_inside = runtime.lifecycle_lock.readers();
    if (context.scope) connection = context.scope->connection;
    return text_result("windows");
  };
  core->tools.register_tool(tool);
  auto r = call("list_windows", "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first_text()->text, "windows");
  EXPECT_EQ(readers_inside, 1u);
  EXPECT_EQ(connection, runtime_hex(auth->runtime_id));
  EXPECT_EQ(runtime.lifecycle_lock.readers(), 0u);
  EXPECT_EQ(runtime.last_call_time.load(), 1700000000u);
}

TEST_F(RuntimeCallTest, AShutDownRuntimeTakesNoCall) {
  auto tool = std::make_shared<ScriptedTool>("list_windows");
  core->tools.register_tool(tool);
  runtime.lifecycle = 2;
  EXPECT_FALSE(call("list_windows", "{}"));
  runtime.lifecycle = 3;
  EXPECT_FALSE(call("end_session", R"({"session":"s"})"));
  EXPECT_EQ(tool->calls, 0);
  EXPECT_EQ(runtime.last_call_time.load(), 0u);
  EXPECT_TRUE(finished.empty());
}

TEST_F(RuntimeCallTest, EndSessionFinalisesTheNamedSessionsRecordingEvenWhenRefused) {
  // No end_session tool is registered: the call is refused, the recording
  // of the named session is still finalised.
  auto r = call("end_session", R"({"session":"s1"})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->error());
  EXPECT_EQ(finished, std::vector<std::string>{"__kiv_runtime_" + runtime_hex(auth->runtime_id) + ":s1"});
  finished.clear();
  call("end_session", R"({"session":5})");
  call("end_session", "{}");
  call("list_windows", R"({"session":"s1"})");
  EXPECT_TRUE(finished.empty());
}

TEST(AsyncSharedLock, AWriterWaitsForEveryReader) {
  AsyncSharedLock lock;
  auto first = run(lock.lock_shared());
  auto second = run(lock.lock_shared());
  EXPECT_EQ(lock.readers(), 2u);

  boost::asio::io_context io;
  bool written = false;
  AsyncSharedLock::Guard writer;
  auto take = [](AsyncSharedLock* l, AsyncSharedLock::Guard* out, bool* flag) -> Task<void> {
    auto g = co_await l->lock();
    *out = std::move(g);
    *flag = true;
  };
  boost::asio::co_spawn(io, take(&lock, &writer, &written), boost::asio::detached);
  io.poll();
  EXPECT_FALSE(written);
  first.release();
  io.restart();
  io.poll();
  EXPECT_FALSE(written);
  second.release();
  io.restart();
  io.poll();
  EXPECT_TRUE(written);
  EXPECT_TRUE(writer.held());
}

TEST(ResultEnvelope, WritesTheFieldsThatAreSet) {
  struct Case {
    ToolResult result;
    std::string json;
  };
  ToolResult flagged_false = text_result("a");
  flagged_false.is_error = false;
  ToolResult image;
  image.content.push_back(ToolContent::image_item("QUJD", "image/png"));
  image.content.back().annotations = AnyJson(J(R"({"audience":["user"]})"));
  image.is_error = true;
  image.set_structured(J(R"({"b":1,"a":[2]})"));
  Case cases[] = {
      {text_result("done"), R"({"content":[{"type":"text","text":"done"}]})"},
      {flagged_false, R"({"content":[{"type":"text","text":"a"}],"isError":false})"},
      {image,
       R"({"content":[{"type":"image","data":"QUJD","mimeType":"image/png","annotations":{"audience":["user"]}}],)"
       R"("isError":true,"structuredContent":{"b":1,"a":[2]}})"},
  };
  for (const auto& c : cases) {
    auto written = write_result_envelope_json(c.result);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, c.json);
  }
  auto bad = write_result_envelope_json(text_result("\xff"));
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace kiv::core
