#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "kiv/sdk/worker_channel.hpp"

namespace kiv::sdk {
namespace {

// A stand-in private worker (the worker's own side is outside this system):
// answers each request line according to its mode.
constexpr const char* kWorker = R"PY(
import json, sys, time
mode = sys.argv[1]
count = 0
for line in sys.stdin:
    req = json.loads(line)
    count += 1
    base = {"protocol_version": 1, "request_id": req["request_id"], "generation": req["generation"]}
    if mode == "echo":
        result = {"session_handle": "h-1"} if req["operation"] == "bind_session" else {"request": req}
        out = dict(base, ok=True, completion="completed", result=result)
    elif mode == "extra":
        out = dict(base, ok=True, completion="completed", extra=1)
    elif mode == "dup":
        print('{"protocol_version":1,"request_id":%d,"generation":"%s","ok":true,"ok":true,"completion":"completed"}' % (req["request_id"], req["generation"]), flush=True)
        continue
    elif mode == "stale":
        out = dict(base, request_id=req["request_id"] + 1, ok=True, completion="completed")
    elif mode == "unknown":
        out = dict(base, ok=True, completion="unknown", error="lost")
    elif mode == "fail":
        out = dict(base, ok=False, completion="completed")
    elif mode == "fail_coded":
        out = dict(base, ok=False, completion="not_started", error="no", error_code="busy")
    elif mode == "notstarted":
        out = dict(base, ok=True, completion="not_started")
    elif mode == "emptyline":
        print("", flush=True)
        continue
    elif mode == "close":
        sys.exit(0)
    elif mode == "hang":
        time.sleep(30)
        continue
    elif mode == "once":
        out = dict(base, ok=True, completion="completed")
        print(json.dumps(out), flush=True)
        sys.exit(0)
    print(json.dumps(out), flush=True)
)PY";

std::shared_ptr<WorkerClient> start_worker(const char* mode, std::chrono::milliseconds limit = kWorkerRequestLimit) {
  auto child = core::spawn_contained_child({"/usr/bin/python3", "-c", kWorker, mode}, true, true, false);
  EXPECT_TRUE(child) << (child ? "" : child.error());
  return std::make_shared<WorkerClient>(std::move(*child), "gen-7", 0, limit);
}

std::string error_of(const Expected<Json, SdkError>& r) { return r ? std::string("ok") : r.error().display(); }

TEST(WorkerChannel, RequestsCarryTheirIdentity) {
  auto worker = start_worker("echo");
  auto first = worker_request(*worker, "call", std::string("click"), *parse_json(R"({"x":1})"), std::string("h-1"));
  ASSERT_TRUE(first) << error_of(first);
  EXPECT_EQ(to_text((*first)["request"]),
            R"({"protocol_version":1,"request_id":0,"generation":"gen-7","operation":"call","name":"click","arguments":{"x":1},"session_handle":"h-1"})");
  auto list = worker_request(*worker, "list", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(to_text((*list)["request"]), R"({"protocol_version":1,"request_id":1,"generation":"gen-7","operation":"list"})");
  close_worker_session(*worker, "h-1");
  auto after = worker_request(*worker, "list", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ((*after)["request"]["request_id"], 3);
}

TEST(WorkerChannel, AnswersThatKeepTheWorker) {
  struct Case {
    const char* mode;
    const char* result;  // display or "ok"
  } cases[] = {
      {"extra", "ok"},
      {"unknown", "driver action was interrupted (Unknown): lost"},
      {"fail", "private worker error: worker_error: request failed"},
      {"fail_coded", "private worker error: busy: no"},
      {"notstarted", "invalid daemon response: private worker reported success without completed execution"},
  };
  for (const auto& c : cases) {
    auto worker = start_worker(c.mode);
    EXPECT_EQ(error_of(worker_request(*worker, "list", std::nullopt, std::nullopt, std::nullopt)), c.result) << c.mode;
    // The channel stays usable.
    EXPECT_EQ(error_of(worker_request(*worker, "list", std::nullopt, std::nullopt, std::nullopt)), c.result) << c.mode;
  }
  auto extra = start_worker("extra");
  auto value = worker_request(*extra, "list", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(value);
  EXPECT_TRUE(value->is_null());
}

TEST(WorkerChannel, AnswersThatStopTheWorker) {
  struct Case {
    const char* mode;
    const char* result;
  } cases[] = {
      {"dup", "invalid daemon response: parse private worker response: duplicate field `ok`"},
      {"stale", "invalid daemon response: private worker response identity mismatch"},
      {"emptyline", "invalid daemon response: parse private worker response: "},
      {"close", "driver action was interrupted (Unknown): private worker channel closed before completion was reported"},
  };
  for (const auto& c : cases) {
    auto worker = start_worker(c.mode);
    std::string first = error_of(worker_request(*worker, "list", std::nullopt, std::nullopt, std::nullopt));
    EXPECT_EQ(first.rfind(c.result, 0), 0u) << c.mode << ": " << first;
    EXPECT_EQ(error_of(worker_request(*worker, "list", std::nullopt, std::nullopt, std::nullopt)),
              "the Kiv Driver SDK has been shut down")
        << c.mode;
  }
}

TEST(WorkerChannel, WorkerGoneAndSilentWorkers) {
  auto once = start_worker("once");
  EXPECT_EQ(error_of(worker_request(*once, "list", std::nullopt, std::nullopt, std::nullopt)), "ok");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(error_of(worker_request(*once, "list", std::nullopt, std::nullopt, std::nullopt)),
            "driver action was interrupted (NotStarted): private worker exited before the request was written");
  EXPECT_EQ(error_of(worker_request(*once, "list", std::nullopt, std::nullopt, std::nullopt)),
            "the Kiv Driver SDK has been shut down");

  auto hang = start_worker("hang", std::chrono::milliseconds(300));
  EXPECT_EQ(error_of(worker_request(*hang, "list", std::nullopt, std::nullopt, std::nullopt)),
            "driver action was interrupted (Unknown): private worker did not answer request 0 within 300ms");
  EXPECT_EQ(error_of(worker_request(*hang, "list", std::nullopt, std::nullopt, std::nullopt)),
            "the Kiv Driver SDK has been shut down");

  auto closed = start_worker("echo");
  closed->close();
  EXPECT_EQ(error_of(worker_request(*closed, "list", std::nullopt, std::nullopt, std::nullopt)),
            "the Kiv Driver SDK has been shut down");
}

}  // namespace
}  // namespace kiv::sdk
