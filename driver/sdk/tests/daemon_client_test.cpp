#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kiv/sdk/daemon_client.hpp"
#include "stub_daemon.hpp"

namespace kiv::sdk {
namespace {

using testing::StubDaemon;

TEST(DaemonRequest, WrittenCompactInOrderWithoutAbsentMembers) {
  DaemonRequest r;
  r.method = "session_end";
  r.session_id = "s-1";
  r.observation_origin = ObservationOrigin::direct;
  r.client_kind = RequestClientKind::unknown;
  EXPECT_EQ(write_daemon_request(r),
            R"({"method":"session_end","session_id":"s-1","observation_origin":"direct","client_kind":"unknown"})");
  DaemonRequest call;
  call.method = "trusted_session_call";
  call.name = "click";
  call.args = AnyJson(*parse_json(R"({"b":1,"a":"\"q\""})"));
  EXPECT_EQ(write_daemon_request(call), R"({"method":"trusted_session_call","name":"click","args":{"b":1,"a":"\"q\""}})");
  EXPECT_EQ(write_daemon_request(DaemonRequest{"metadata"}), R"({"method":"metadata"})");
}

TEST(DaemonResponse, ReadingRules) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"ok":true})", nullptr},
      {R"( {"ok":false,"error":"e","exit_code":-3,"other":1} )", nullptr},
      {R"([true,{"a":1},null,null])", nullptr},
      {R"({"result":1})", "missing field `ok`"},
      {R"({"ok":true,"ok":false})", "duplicate field `ok`"},
      {R"({"ok":true,"exit_code":3000000000})", "invalid value: integer `3000000000`, expected i32"},
  };
  for (const auto& c : cases) {
    auto r = read_daemon_response(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.text << " " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  auto only_ok = read_daemon_response(R"({"ok":true,"result":null})");
  EXPECT_FALSE(only_ok->result);
  EXPECT_FALSE(only_ok->error);
  EXPECT_EQ(read_daemon_response(R"({"ok":false,"exit_code":-3})")->exit_code, -3);
  EXPECT_FALSE(read_daemon_response(R"({"ok":true} x)"));
}

Json metadata_result(const char* contract = "0.9.0", const char* mcp = "2025-06-18") {
  Json m = Json::object();
  m["driver_version"] = "0.73.1";
  m["contract_version"] = contract;
  m["tools_list_schema_version"] = "1";
  m["capability_version"] = "1";
  m["mcp_protocol_version"] = mcp;
  m["pid"] = 42;
  m["embedded"] = false;
  return m;
}

TEST(DaemonRequest, OverARealSocket) {
  StubDaemon daemon([](const Json& request) -> StubDaemon::Reply {
    if (request["method"] == "metadata") {
      Json reply = {{"ok", true}, {"result", metadata_result()}};
      return {to_text(reply)};
    }
    if (request["method"] == "silent") return {std::nullopt};
    if (request["method"] == "partial") return {std::string(R"({"ok":true)"), true, true};
    if (request["method"] == "slow") return {std::string(R"({"ok":true,"result":1})"), false, true};
    return {std::string(R"({"ok":false})")};
  });
  auto meta = daemon_metadata(daemon.path());
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(meta->pid, 42u);
  EXPECT_FALSE(meta->permissions_pending);
  EXPECT_FALSE(meta->host_bundle_id);
  EXPECT_FALSE(check_daemon_compatibility(*meta));
  EXPECT_EQ(daemon.requests().back(), *parse_json(R"({"method":"metadata"})"));

  auto silent = daemon_request(daemon.path(), DaemonRequest{"silent"});
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "daemon closed connection without response");
  // A partial line followed by the end of the stream is the reply.
  auto partial = daemon_request(daemon.path(), DaemonRequest{"partial"});
  ASSERT_FALSE(partial);
  EXPECT_NE(partial.error().find("at line 1"), std::string::npos) << partial.error();
  // A reply without a line feed that never ends: the deadline.
  auto slow = daemon_request(daemon.path(), DaemonRequest{"slow"}, std::chrono::milliseconds(1000));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(),
            "timed out after 1s waiting for daemon response (received 22 bytes so far); the daemon may still be "
            "running the request");
  auto missing = daemon_request("/nonexistent/kiv.sock", DaemonRequest{"metadata"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("connect to /nonexistent/kiv.sock: ", 0), 0u);
}

TEST(DaemonMetadata, FailuresAndCompatibility) {
  int step = 0;
  StubDaemon daemon([&step](const Json&) -> StubDaemon::Reply {
    switch (step++) {
      case 0: return {std::string(R"({"ok":false})")};
      case 1: return {std::string(R"({"ok":true,"result":null})")};
      default: {
        Json m = metadata_result();
        m.erase("pid");
        return {to_text(Json{{"ok", true}, {"result", m}})};
      }
    }
  });
  EXPECT_EQ(daemon_metadata(daemon.path()).error(), "daemon metadata request failed: unknown error");
  EXPECT_EQ(daemon_metadata(daemon.path()).error(), "daemon metadata response omitted result");
  EXPECT_EQ(daemon_metadata(daemon.path()).error(), "missing field `pid`");

  auto meta = contract::read<DaemonMetadata>(metadata_result("1.0.0", "2024-01-01"));
  ASSERT_TRUE(meta);
  auto err = check_daemon_compatibility(*meta);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->display(), "invalid daemon response: incompatible daemon: contract version 1.0.0 does not match SDK 0.9.0");
  meta = contract::read<DaemonMetadata>(metadata_result("0.9.0", "2024-01-01"));
  EXPECT_EQ(check_daemon_compatibility(*meta)->display(),
            "invalid daemon response: incompatible daemon: MCP protocol version 2024-01-01 does not match SDK 2025-06-18");
}

TEST(DaemonSocketPath, NeverASharedFolder) {
  const char* home = std::getenv("HOME");
  std::string saved_home = home ? home : "";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string saved_runtime = runtime ? runtime : "";
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(default_daemon_socket_path(), std::optional<std::string>("/home/u/.cache/kiv-driver/kiv-driver.sock"));
  unsetenv("HOME");
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(default_daemon_socket_path(), std::nullopt);
  char tmpl[] = "/tmp/kiv-run-XXXXXX";
  std::string dir = mkdtemp(tmpl);  // mode 0700, ours
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  EXPECT_EQ(default_daemon_socket_path(), std::optional<std::string>(dir + "/kiv-driver/kiv-driver.sock"));
  chmod(dir.c_str(), 0777);
  EXPECT_EQ(default_daemon_socket_path(), std::nullopt);
  rmdir(dir.c_str());
  if (home) setenv("HOME", saved_home.c_str(), 1);
  if (runtime) {
    setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
}

}  // namespace
}  // namespace kiv::sdk
