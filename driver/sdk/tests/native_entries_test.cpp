#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "kiv/sdk/native_entries.hpp"
#include "test_runtime.hpp"

namespace kiv::sdk {
namespace {

const std::uint8_t* bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  AbiStatus status = -1;
  std::string result;
  std::string error;

  static void callback(void* user, AbiStatus status, AbiBuffer result, AbiBuffer error) {
    auto* self = static_cast<Completion*>(user);
    std::lock_guard l(self->mu);
    ++self->calls;
    self->status = status;
    self->result = take_abi_error_text(result);
    self->error = take_abi_error_text(error);
    self->cv.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return calls > 0; });
  }
};

class NativeEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = testing::make_test_runtime();
    driver_ = new_native_driver_handle(runtime_);
  }
  void TearDown() override { free_driver_entry(&driver_); }

  NativeSessionHandle* bind(const std::string& options, AbiStatus expected = kAbiOk, std::string* message = nullptr) {
    NativeSessionHandle* session = nullptr;
    AbiBuffer error{};
    AbiStatus s = create_trusted_session_entry(driver_, bytes(options), options.size(), &session, &error);
    std::string text = take_abi_error_text(error);
    EXPECT_EQ(s, expected) << options << ": " << text;
    if (message) *message = text;
    return session;
  }

  std::shared_ptr<DirectRuntime> runtime_;
  NativeDriverHandle* driver_ = nullptr;
};

TEST_F(NativeEntries, SessionOptionsAreChecked) {
  struct Case {
    std::string options;
    AbiStatus status;
    std::string message;  // a prefix
  } cases[] = {
      {R"({"public_session":"  ","mode":"standard","ttl_seconds":60,"idle_ttl_seconds":30})", 1,
       "public_session must not be empty"},
      {R"({"public_session":"s","mode":"nope","ttl_seconds":60,"idle_ttl_seconds":30})", 1,
       "invalid trusted session options JSON: unknown variant `nope`"},
      {"", 1, "invalid trusted session options JSON: "},
      {R"({"public_session":"s","public_session":"t","mode":"standard","ttl_seconds":60,"idle_ttl_seconds":30})", 1,
       "invalid trusted session options JSON: duplicate field `public_session`"},
      {R"({"public_session":"s","mode":"standard","ttl_seconds":60})", 1,
       "invalid trusted session options JSON: missing field `idle_ttl_seconds`"},
      {R"({"public_session":"s","mode":"standard","ttl_seconds":60,"idle_ttl_seconds":30,"capability_manifest_path":"/a","bounded_manifest_path":"/b"})",
       1, "capability manifest path conflicts with its deprecated bounded-manifest alias"},
      {R"({"public_session":"s","mode":"standard","ttl_seconds":60,"idle_ttl_seconds":30,"capability_manifest_path":"/nonexistent/m.yaml"})",
       1, "invalid capability manifest: "},
      {R"({"public_session":"s","mode":"standard","ttl_seconds":7200,"idle_ttl_seconds":30})", 1,
       "session and idle TTLs must be non-zero and within the daemon ceiling"},
      {R"({"public_session":"s","mode":"unrestricted","ttl_seconds":60,"idle_ttl_seconds":30})", 1,
       "the requested session mode is outside the daemon authorization ceiling"},
  };
  for (const auto& c : cases) {
    std::string message;
    NativeSessionHandle* s = bind(c.options, c.status, &message);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << c.options << " -> " << message;
  }
  // Null pointers and empty input.
  NativeSessionHandle* session = nullptr;
  AbiBuffer error{};
  EXPECT_EQ(create_trusted_session_entry(nullptr, nullptr, 0, &session, &error), kAbiNullPointer);
  EXPECT_EQ(take_abi_error_text(error), "driver handle must not be null");
  EXPECT_EQ(create_trusted_session_entry(driver_, nullptr, 0, nullptr, &error), kAbiNullPointer);
  EXPECT_EQ(take_abi_error_text(error), "out_session must not be null");
  EXPECT_EQ(create_trusted_session_entry(driver_, nullptr, 5, &session, &error), kAbiNullPointer);
  EXPECT_EQ(take_abi_error_text(error), "non-empty input used a null data pointer");
  EXPECT_EQ(create_trusted_session_entry(driver_, nullptr, 0, &session, nullptr), kAbiInvalidArgument);
}

TEST_F(NativeEntries, BindsAndFreesSessions) {
  NativeSessionHandle* a = bind(R"({"public_session":"mail","mode":"autonomous","ttl_seconds":60,"idle_ttl_seconds":30,"transport_session":" "})",
                                kAbiInvalidArgument);  // bounded needs a manifest
  EXPECT_EQ(a, nullptr);
  NativeSessionHandle* s = bind(R"({"public_session":"mail","mode":"standard","ttl_seconds":60,"idle_ttl_seconds":30,"transport_session":" "})");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->record->transport_session.rfind("direct-", 0), 0u);
  EXPECT_EQ(s->record->transport_session.size(), 7u + 36u);
  NativeSessionHandle* t = bind(R"(["other","standard",60,30,null,null," x "])");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->record->transport_session, " x ");
  EXPECT_EQ(runtime_->trusted_registry()->size(), 2u);
  // The session's calls run under the bound lease: its TTL, idle TTL and,
  // once the handle is freed, its revocation.
  std::shared_ptr<core::AuthorizationLease> lease = s->record->call_context->lease;
  EXPECT_TRUE(lease->deadline());
  EXPECT_EQ(lease->idle_timeout(), std::chrono::nanoseconds(std::chrono::seconds(30)));
  EXPECT_EQ(lease->session_authorization_deadline(), core::LeaseState::active);
  free_trusted_session_entry(&s);
  EXPECT_EQ(lease->session_authorization_deadline(), core::LeaseState::revoked);
  EXPECT_EQ(s, nullptr);
  free_trusted_session_entry(&s);  // a second free does nothing
  free_trusted_session_entry(nullptr);
  EXPECT_EQ(runtime_->trusted_registry()->size(), 1u);
  free_trusted_session_entry(&t);
  EXPECT_EQ(runtime_->trusted_registry()->size(), 0u);
}

TEST_F(NativeEntries, ToolCallsCompleteExactlyOnce) {
  NativeSessionHandle* s = bind(R"({"public_session":"mail","mode":"standard","ttl_seconds":60,"idle_ttl_seconds":30})");
  ASSERT_NE(s, nullptr);
  struct Case {
    std::string tool;
    std::string args;
    AbiStatus status;
    std::string check;  // substring of the result (status 0) or the message
  } cases[] = {
      {"probe", " {\"x\":1,\"_session_id\":\"forged\"} ", 0, "\"x\":1"},
      {"probe", R"({"session":"other"})", 0,
       R"({"content":[{"type":"text","text":"public session substitution does not match the bound authorization context"}],"isError":true,"structuredContent":{"status":"refused","refusal":{"code":"permission_denied","message":"public session substitution does not match the bound authorization context"}}})"},
      {"get_guide", R"({"session":"mail"})", 0, "Kiv Driver guide topics."},
      {"check_for_update", "{}", 7, "the native Kiv Driver core panicked during an async operation"},
  };
  for (const auto& c : cases) {
    Completion done;
    AbiOperationHandle* op = nullptr;
    AbiBuffer error{};
    AbiStatus st = session_call_tool(s, bytes(c.tool), c.tool.size(), bytes(c.args), c.args.size(), &Completion::callback,
                                     &done, &op, &error);
    ASSERT_EQ(st, kAbiOk) << take_abi_error_text(error);
    ASSERT_NE(op, nullptr);
    ASSERT_TRUE(done.wait()) << c.tool;
    release_operation(op);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.status, c.status) << c.tool << " " << done.error;
    const std::string& text = c.status == 0 ? done.result : done.error;
    EXPECT_NE(text.find(c.check), std::string::npos) << c.tool << ": " << text;
    if (c.tool == "probe" && c.status == 0 && c.check == "\"x\":1") {
      auto value = parse_json(done.result);
      ASSERT_TRUE(value);
      const Json& structured = (*value)["structuredContent"];
      EXPECT_FALSE(structured.contains("_session_id_forged"));
      EXPECT_NE(structured.value("_session_id", ""), "forged");
    }
  }
  free_trusted_session_entry(&s);
}

TEST_F(NativeEntries, EntryRefusalsStartNothing) {
  NativeSessionHandle* s = bind(R"({"public_session":"mail","mode":"standard","ttl_seconds":60,"idle_ttl_seconds":30})");
  struct Case {
    const std::uint8_t* name;
    std::uint64_t name_len;
    std::string args;
    AbiStatus status;
    std::string message;
  } cases[] = {
      {nullptr, 0, "{}", 1, "tool name must not be empty"},
      {nullptr, 3, "{}", 2, "non-empty input used a null data pointer"},
      {reinterpret_cast<const std::uint8_t*>("a\xff"), 2, "{}", 1, "tool name must be UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
      {reinterpret_cast<const std::uint8_t*>("probe"), 9, "[]", 1, "tool arguments must be a JSON object"},
      {reinterpret_cast<const std::uint8_t*>("probe"), 9, "{} x", 1, "invalid tool arguments JSON: "},
      {reinterpret_cast<const std::uint8_t*>("probe"), 9, "", 1, "invalid tool arguments JSON: "},
  };
  for (const auto& c : cases) {
    Completion done;
    AbiOperationHandle* op = reinterpret_cast<AbiOperationHandle*>(0x1);
    AbiBuffer error{};
    AbiStatus st = session_call_tool(s, c.name, c.name_len, bytes(c.args), c.args.size(), &Completion::callback, &done,
                                     &op, &error);
    EXPECT_EQ(st, c.status) << c.message;
    EXPECT_EQ(op, nullptr);
    EXPECT_EQ(take_abi_error_text(error).rfind(c.message, 0), 0u) << c.message;
  }
  AbiOperationHandle* op = nullptr;
  AbiBuffer error{};
  EXPECT_EQ(session_call_tool(nullptr, nullptr, 0, nullptr, 0, &Completion::callback, nullptr, &op, &error), kAbiNullPointer);
  EXPECT_EQ(take_abi_error_text(error), "session handle must not be null");
  EXPECT_EQ(session_call_tool(s, nullptr, 0, nullptr, 0, nullptr, nullptr, &op, &error), kAbiNullPointer);
  EXPECT_EQ(take_abi_error_text(error), "completion callback must not be null");
  EXPECT_EQ(session_call_tool(s, nullptr, 0, nullptr, 0, &Completion::callback, nullptr, nullptr, &error), kAbiNullPointer);
  EXPECT_EQ(take_abi_error_text(error), "out_operation must not be null");
  free_trusted_session_entry(&s);
}

TEST_F(NativeEntries, CancellationReportsOnce) {
  NativeSessionHandle* s = bind(R"({"public_session":"mail","mode":"standard","ttl_seconds":60,"idle_ttl_seconds":30})");
  Completion done;
  AbiOperationHandle* op = nullptr;
  const std::string tool = "get_recording_state", args = R"({"ms":5000})";
  ASSERT_EQ(session_call_tool(s, bytes(tool), tool.size(), bytes(args), args.size(), &Completion::callback, &done, &op,
                              nullptr),
            kAbiOk);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  cancel_operation(op);
  cancel_operation(op);
  ASSERT_TRUE(done.wait(std::chrono::seconds(2)));
  EXPECT_EQ(done.status, kAbiCancelled);
  EXPECT_EQ(done.error, "Kiv Driver operation was cancelled");
  release_operation(op);
  cancel_operation(nullptr);
  release_operation(nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(done.calls, 1);
  free_trusted_session_entry(&s);
}

TEST_F(NativeEntries, ToolListAndShutDown) {
  AbiBuffer out{}, error{};
  ASSERT_EQ(list_tools_entry(driver_, &out, &error), kAbiOk);
  auto list = parse_json(take_abi_error_text(out));
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& t : (*list)["tools"]) names.push_back(t["name"]);
  EXPECT_NE(std::find(names.begin(), names.end(), "parse_visual_regions"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "health_report"), names.end());
  // The list is published with the authorization requirement records.
  EXPECT_EQ((*list)["capability_version"], "1");
  EXPECT_EQ((*list)["schema_version"], "1");
  const Json& adapters = (*list)["enforcement_adapters"];
  ASSERT_EQ(adapters.size(), 16u);
  EXPECT_EQ(adapters[0]["id"], "browser_prepare.isolated");
  EXPECT_EQ(adapters[9]["id"], "process_control");
  EXPECT_EQ(adapters[9]["idle_ttl_seconds"], 120);
  EXPECT_EQ(adapters[9]["behavior_by_mode"]["standard"], "deny");
  EXPECT_TRUE(adapters[9]["authorization_requirement"].is_string());
  EXPECT_EQ(list_tools_entry(driver_, nullptr, &error), kAbiNullPointer);
  EXPECT_EQ(take_abi_error_text(error), "out_json must not be null");
  EXPECT_EQ(list_tools_entry(nullptr, &out, &error), kAbiNullPointer);
  EXPECT_EQ(take_abi_error_text(error), "driver handle must not be null");
}

TEST(NativeEntriesLifetime, ASessionKeepsItsRuntime) {
  auto runtime = testing::make_test_runtime();
  NativeDriverHandle* driver = new_native_driver_handle(runtime);
  const std::string options = R"({"public_session":"mail","mode":"standard","ttl_seconds":60,"idle_ttl_seconds":30})";
  NativeSessionHandle* s = nullptr;
  ASSERT_EQ(create_trusted_session_entry(driver, bytes(options), options.size(), &s, nullptr), kAbiOk);
  // The host drops its handles; the session record still holds the runtime,
  // so calls on the session keep working until the session is freed.
  free_driver_entry(&driver);
  runtime.reset();
  Completion done;
  AbiOperationHandle* op = nullptr;
  const std::string tool = "probe", args = "{}";
  ASSERT_EQ(session_call_tool(s, bytes(tool), tool.size(), bytes(args), args.size(), &Completion::callback, &done, &op,
                              nullptr),
            kAbiOk);
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(done.status, kAbiOk);
  release_operation(op);
  free_trusted_session_entry(&s);
}

}  // namespace
}  // namespace kiv::sdk
