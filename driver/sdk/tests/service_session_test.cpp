#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "kiv/sdk/service_session.hpp"
#include "stub_daemon.hpp"
#include "test_runtime.hpp"

namespace kiv::sdk {
namespace {

using testing::StubDaemon;

Json metadata() {
  return *parse_json(R"({"ok":true,"result":{"driver_version":"0.73.1","contract_version":"0.9.0","tools_list_schema_version":"1","capability_version":"1","mcp_protocol_version":"2025-06-18","pid":1,"embedded":false}})");
}

ServiceSessionOptions options() {
  ServiceSessionOptions o;
  o.public_session = "mail";
  o.mode = TrustedSessionMode::standard;
  o.ttl_seconds = 60;
  o.idle_ttl_seconds = 30;
  return o;
}

// The daemon side of trusted sessions: credentials rotate on every resume.
struct SessionDaemon {
  std::mutex mu;
  int rotation = 1;
  std::string begin_result = R"({"resume_credential":"cred-1"})";
  std::string resume_refusal;  // non-empty: refuse resumes with this error
  int refusals = 0;
  bool break_next_call = false;

  StubDaemon::Reply handle(const Json& r) {
    std::lock_guard l(mu);
    const std::string method = r["method"];
    if (method == "metadata") return {to_text(metadata())};
    if (method == "trusted_session_begin") return {R"({"ok":true,"result":)" + begin_result + "}"};
    if (method == "trusted_session_resume") {
      if (!resume_refusal.empty()) {
        ++refusals;
        return {to_text(Json{{"ok", false}, {"error", resume_refusal}})};
      }
      return {R"({"ok":true,"result":{"resume_credential":"cred-)" + std::to_string(++rotation) + R"("}})"};
    }
    if (method == "trusted_session_call") {
      if (break_next_call) {
        break_next_call = false;
        return {std::nullopt};  // the connection breaks without a reply
      }
      if (r.value("name", "") == "fail") return {R"({"ok":false,"exit_code":-2})"};
      if (r.value("name", "") == "garbage") return {"not json"};
      return {R"({"ok":true,"result":{"called":)" + to_text(r["name"]) + "}}"};
    }
    if (method == "trusted_session_end") return {R"({"ok":true})"};
    if (method == "session_end") return {R"({"ok":true})"};
    return {R"({"ok":false,"error":"unknown method"})"};
  }
};

std::vector<std::string> methods(StubDaemon& d) {
  std::vector<std::string> out;
  for (const auto& r : d.requests()) out.push_back(r["method"]);
  return out;
}

TEST(TrustedServiceSession, DaemonBindCallAndResume) {
  SessionDaemon state;
  StubDaemon daemon([&state](const Json& r) { return state.handle(r); });
  auto client = DriverClient::daemon(daemon.path(), "daemon-session-1", RequestClientKind::python_sdk);
  auto session = bind_session(*client, options());
  ASSERT_TRUE(session) << session.error().display();
  auto requests = daemon.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(to_text(requests[1]),
            R"({"method":"trusted_session_begin","args":{"public_session":"mail","mode":"standard","ttl_seconds":60,"idle_ttl_seconds":30,"capability_manifest_path":null,"bounded_manifest_path":null},"client_kind":"python_sdk"})");

  auto called = daemon_session_call(**session, "click", *parse_json(R"({"x":1})"));
  ASSERT_TRUE(called) << called.error().display();
  EXPECT_EQ((*called)["called"], "click");

  auto failed = daemon_session_call(**session, "fail", Json::object());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "fail failed: trusted service request failed");
  EXPECT_EQ(failed.error().exit_code, "-2");
  auto& conn = *std::get<TrustedServiceSession::Daemon>((*session)->kind()).connection;
  EXPECT_FALSE(conn.needs_resume());

  auto garbage = daemon_session_call(**session, "garbage", Json::object());
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind, SdkError::Kind::interrupted);
  EXPECT_EQ(garbage.error().display().rfind("driver action was interrupted (Unknown): parse trusted service response: ", 0), 0u);
  EXPECT_TRUE(conn.needs_resume());

  // The next request resumes first, with the credential from the bind; the
  // one after that with the rotated credential.
  ASSERT_TRUE(daemon_session_call(**session, "click", Json::object()));
  {
    std::lock_guard l(state.mu);
    state.break_next_call = true;
  }
  auto broken = daemon_session_call(**session, "click", Json::object());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().display(),
            "driver action was interrupted (Unknown): trusted service closed the connection during trusted service request");
  ASSERT_TRUE(daemon_session_call(**session, "click", Json::object()));
  std::vector<std::string> credentials;
  for (const auto& r : daemon.requests())
    if (r["method"] == "trusted_session_resume") credentials.push_back(r["args"]["resume_credential"]);
  EXPECT_EQ(credentials, (std::vector<std::string>{"cred-1", "cred-2"}));
  for (const auto& r : daemon.requests()) {
    if (r["method"] == "trusted_session_resume") {
      EXPECT_EQ(r.size(), 2u);  // method and args only
    }
  }
}

TEST(TrustedServiceSession, RefusedResumesEndTheSession) {
  for (const char* refusal : {"credential unavailable or already used", "credential revoked"}) {
    SessionDaemon state;
    StubDaemon daemon([&state](const Json& r) { return state.handle(r); });
    auto client = DriverClient::daemon(daemon.path(), "d", std::nullopt);
    auto session = bind_session(*client, options());
    ASSERT_TRUE(session);
    auto& conn = *std::get<TrustedServiceSession::Daemon>((*session)->kind()).connection;
    mark_needs_resume(conn);
    {
      std::lock_guard l(state.mu);
      state.resume_refusal = refusal;
    }
    auto r = daemon_session_call(**session, "click", Json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "daemon transport error on " + daemon.path() + ": " + refusal);
    const bool retried = std::string(refusal).find("unavailable or already used") != std::string::npos;
    EXPECT_EQ(state.refusals, retried ? 21 : 1);
    EXPECT_FALSE(conn.has_credential());
    EXPECT_EQ(daemon_session_call(**session, "click", Json::object()).error().display(),
              "the Kiv Driver SDK has been shut down");
  }
}

TEST(TrustedServiceSession, BindFailures) {
  for (const char* begin : {"{}", R"({"resume_credential":null})", R"({"resume_credential":5})", R"({"resume_credential":""})"}) {
    SessionDaemon state;
    state.begin_result = begin;
    StubDaemon daemon([&state](const Json& r) { return state.handle(r); });
    auto client = DriverClient::daemon(daemon.path(), "d", std::nullopt);
    auto session = bind_session(*client, options());
    ASSERT_FALSE(session) << begin;
    EXPECT_EQ(session.error().display(), "invalid daemon response: trusted service bind omitted resume credential");
  }
  auto missing = DriverClient::daemon("/nonexistent/kiv.sock", "d", std::nullopt);
  auto failed = bind_session(*missing, options());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display().rfind("daemon transport error on /nonexistent/kiv.sock: read service compatibility "
                                           "metadata: connect to /nonexistent/kiv.sock: ",
                                           0),
            0u);
  auto remote = DriverClient::remote(nullptr);
  auto refused = bind_session(*remote, options());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "invalid SDK configuration: remote trusted sessions require create_remote_trusted_session so the "
            "authenticated carrier can bind a new logical channel");
}

TEST(TrustedServiceSession, CloseActsOnce) {
  SessionDaemon state;
  StubDaemon daemon([&state](const Json& r) { return state.handle(r); });
  {
    auto client = DriverClient::daemon(daemon.path(), "daemon-session-9", std::nullopt);
    auto session = bind_session(*client, options());
    ASSERT_TRUE(session);
    (*session)->close();
    (*session)->close();
    for (int i = 0; i < 100; ++i) {
      auto seen = methods(daemon);
      if (std::count(seen.begin(), seen.end(), "trusted_session_end") > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    session->reset();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto m = methods(daemon);
  EXPECT_EQ(std::count(m.begin(), m.end(), "trusted_session_end"), 1);
  // Releasing the client ends its daemon session.
  ASSERT_EQ(m.back(), "session_end");
  EXPECT_EQ(to_text(daemon.requests().back()),
            R"({"method":"session_end","session_id":"daemon-session-9","observation_origin":"direct","client_kind":"unknown"})");

  // Dropping an unclosed daemon session sends no end request.
  const auto before = daemon.requests().size();
  {
    auto client = DriverClient::daemon(daemon.path(), "x", std::nullopt);
    auto session = bind_session(*client, options());
    ASSERT_TRUE(session);
  }
  auto after = methods(daemon);
  EXPECT_EQ(std::count(after.begin() + static_cast<long>(before), after.end(), "trusted_session_end"), 0);
}

TEST(TrustedServiceSession, DirectSessionsAndToolList) {
  auto runtime = testing::make_test_runtime();
  auto client = DriverClient::direct(runtime);
  auto session = bind_session(*client, options());
  ASSERT_TRUE(session) << session.error().display();
  EXPECT_EQ(runtime->trusted_registry()->size(), 1u);
  (*session)->close();
  (*session)->close();
  EXPECT_EQ(runtime->trusted_registry()->size(), 0u);
  auto bad = options();
  bad.ttl_seconds = 7200;
  auto refused = bind_session(*client, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "invalid SDK configuration: session and idle TTLs must be non-zero and within the daemon ceiling");
  auto tools = list_native_tools(*client);
  ASSERT_TRUE(tools) << tools.error().display();
  EXPECT_TRUE((*tools)["tools"].is_array());
  auto empty = DriverClient::direct(static_cast<NativeDriverHandle*>(nullptr));
  EXPECT_EQ(list_native_tools(*empty).error().display(), "invalid SDK configuration: driver handle must not be null");
}

TEST(TrustedServiceSession, PrivateWorkerSessions) {
  constexpr const char* kWorker = R"PY(
import json, sys
for line in sys.stdin:
    req = json.loads(line)
    out = {"protocol_version": 1, "request_id": req["request_id"], "generation": req["generation"], "ok": True, "completion": "completed"}
    if req["operation"] == "bind_session":
        out["result"] = {"session_handle": "" if req["arguments"]["public_session"] == "empty" else "h-" + req["arguments"]["public_session"]}
    print(json.dumps(out), flush=True)
)PY";
  auto child = core::spawn_contained_child({"/usr/bin/python3", "-c", kWorker}, true, true, false);
  ASSERT_TRUE(child);
  auto channel = std::make_shared<WorkerClient>(std::move(*child), "g");
  auto client = DriverClient::worker(channel);
  auto session = bind_session(*client, options());
  ASSERT_TRUE(session) << session.error().display();
  EXPECT_EQ(std::get<TrustedServiceSession::Worker>((*session)->kind()).handle, "h-mail");
  auto o = options();
  o.public_session = "empty";
  auto empty = bind_session(*client, o);
  ASSERT_TRUE(empty);
  EXPECT_EQ(std::get<TrustedServiceSession::Worker>((*empty)->kind()).handle, "");
}

}  // namespace
}  // namespace kiv::sdk
