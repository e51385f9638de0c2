#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kiv/sdk/remote_client.hpp"
#include "run_task.hpp"

namespace kiv::sdk {
namespace {

namespace asio = boost::asio;

class FakeCarrier final : public RemoteCarrier {
 public:
  Task<Expected<CarrierDescription, std::string>> describe() override {
    if (describe_error) co_return unexpected(std::string("carrier offline"));
    co_return description;
  }
  Task<Expected<RemoteResponse, std::string>> send(RemoteRequest request) override {
    {
      std::lock_guard l(mu);
      sent.push_back(request.id);
      last_name = request.name;
      last_tool = request.tool;
      deadline = request.deadline;
    }
    if (hang) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(30));
      co_await t.async_wait(asio::use_awaitable);
    }
    if (send_error) co_return unexpected(std::string("link lost"));
    RemoteResponse r = response;
    r.id = mismatched_id ? "other" : request.id;
    co_return r;
  }
  Task<void> cancel(std::string request_id) override {
    std::lock_guard l(mu);
    cancelled.push_back(std::move(request_id));
    co_return;
  }

  std::mutex mu;
  CarrierDescription description{1, 1, true};
  bool describe_error = false, send_error = false, hang = false, mismatched_id = false;
  RemoteResponse response{1, "", true, true, AnyJson(*parse_json(R"({"ok":1})")), std::nullopt, std::nullopt};
  std::vector<std::string> sent, cancelled;
  std::string last_name;
  std::optional<std::string> last_tool;
  unsigned __int128 deadline = 0;
};

std::string outcome(const Expected<Json, SdkError>& r) { return r ? to_text(*r) : r.error().display(); }

std::string request(std::shared_ptr<FakeCarrier> carrier, const char* name, std::optional<std::string> tool) {
  return outcome(testing::run_task(remote_request(carrier, name, std::move(tool), Json::object())));
}

TEST(RemoteClient, EnvelopeRulesAndOutcomes) {
  auto carrier = std::make_shared<FakeCarrier>();
  EXPECT_EQ(request(carrier, "call", "click"), R"({"ok":1})");
  EXPECT_EQ(carrier->last_name, "call");
  EXPECT_EQ(carrier->last_tool, std::optional<std::string>("click"));
  EXPECT_EQ(carrier->sent.back().size(), 36u);
  auto now_ms = static_cast<unsigned __int128>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  EXPECT_GE(carrier->deadline, now_ms + 119000);
  EXPECT_LE(carrier->deadline, now_ms + 120000);
  EXPECT_TRUE(carrier->cancelled.empty());

  struct Case {
    std::function<void(FakeCarrier&)> setup;
    const char* name;
    const char* text;
  } cases[] = {
      {[](FakeCarrier& c) { c.description = {2, 3, true}; }, "call",
       "invalid daemon response: remote Driver envelope version 1 is outside carrier range 2..=3"},
      {[](FakeCarrier& c) { c.description = {1, 1, false}; }, "call",
       "invalid daemon response: remote Driver carrier does not support request cancellation"},
      {[](FakeCarrier& c) { c.describe_error = true; }, "call", "remote Driver error: carrier offline"},
      {[](FakeCarrier& c) { c.send_error = true; }, "call", "driver action was interrupted (Unknown): link lost"},
      {[](FakeCarrier& c) { c.send_error = true; }, "list", "remote Driver error: link lost"},
      {[](FakeCarrier& c) { c.mismatched_id = true; }, "call", "invalid daemon response: remote Driver response identity mismatch"},
      {[](FakeCarrier& c) { c.response = RemoteResponse{1, "", true, false, std::nullopt, std::nullopt, std::string("3")}; },
       "call", "click failed: remote Driver request failed"},
      {[](FakeCarrier& c) { c.response = RemoteResponse{1, "", true, false, std::nullopt, std::string("nope"), std::nullopt}; },
       "list", "list failed: nope"},
      {[](FakeCarrier& c) { c.response = RemoteResponse{1, "", false, false, std::nullopt, std::nullopt, std::nullopt}; },
       "call", "driver action was interrupted (Unknown): remote completion is unknown"},
  };
  for (const auto& c : cases) {
    auto fresh = std::make_shared<FakeCarrier>();
    c.setup(*fresh);
    std::optional<std::string> tool;
    if (std::string(c.name) == "call") tool = "click";
    EXPECT_EQ(request(fresh, c.name, tool), c.text);
  }
}

TEST(RemoteClient, FailuresAfterSendingAndAbandonedRequestsAreCancelled) {
  auto mismatched = std::make_shared<FakeCarrier>();
  mismatched->mismatched_id = true;
  request(mismatched, "call", "click");
  // The guard was still armed: one cancel, with the request's id.
  for (int i = 0; i < 100 && mismatched->cancelled.empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(mismatched->cancelled.size(), 1u);
  EXPECT_EQ(mismatched->cancelled[0], mismatched->sent[0]);

  auto hanging = std::make_shared<FakeCarrier>();
  hanging->hang = true;
  {
    asio::io_context io;
    std::optional<Expected<Json, SdkError>> never;
    auto task = testing::store_into(remote_request(hanging, "call", std::string("click"), Json::object()), &never);
    asio::co_spawn(io, std::move(task), asio::detached);
    io.run_for(std::chrono::milliseconds(50));
    // The io_context is destroyed with the request still waiting.
  }
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard l(hanging->mu);
      if (!hanging->cancelled.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard l(hanging->mu);
  ASSERT_EQ(hanging->cancelled.size(), 1u);
  EXPECT_EQ(hanging->cancelled[0], hanging->sent[0]);
}

TEST(RemoteClient, RemoteCloseRunsOnItsOwnThread) {
  struct Session final : RemoteSession {
    std::atomic<int>* closes;
    explicit Session(std::atomic<int>* c) : closes(c) {}
    Task<void> close() override {
      ++*closes;
      co_return;
    }
  };
  std::atomic<int> closes{0};
  start_remote_close(std::make_shared<Session>(&closes));
  for (int i = 0; i < 200 && closes.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(closes.load(), 1);
}

}  // namespace
}  // namespace kiv::sdk
