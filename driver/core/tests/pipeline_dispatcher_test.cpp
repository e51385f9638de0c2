// The dispatcher's road: admission, gates, lease, handler and completion,
// with results compared as exact JSON.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "authz_test_support.hpp"
#include "kiv/core/authz/authorization_lease.hpp"
#include "kiv/core/authz/capability_manifest.hpp"
#include "kiv/core/authz/session_authorization.hpp"
#include "kiv/core/pipeline/dispatcher.hpp"
#include "kiv/core/pipeline/execution_record.hpp"
#include "kiv/core/pipeline/session_capture_scope.hpp"
#include "pipeline_test_support.hpp"

namespace kiv::core {
namespace {

using namespace testing;

class Dispatcher : public ::testing::Test {
 protected:
  Dispatcher() : core(test_core(clock)), auth(test_authorization()) {}

  ScriptedTool& add(std::string name, Json schema = Json::object()) {
    auto tool = std::make_shared<ScriptedTool>(std::move(name), std::move(schema));
    ScriptedTool& ref = *tool;
    core->tools.register_tool(tool);
    return ref;
  }
  ToolResult dispatch(std::string name, Json args, CallIdentity identity = {}) {
    DispatchRequest r;
    r.core = core.get();
    r.name = std::move(name);
    r.args.get() = std::move(args);
    r.authorization = auth;
    r.identity = std::move(identity);
    return run(dispatch_tool_call(std::move(r)));
  }
  std::uint64_t in_flight(const std::string& label) {
    std::lock_guard lock(core->sessions->mutex());
    auto it = core->sessions->slots.find(prefix() + label);
    return it == core->sessions->slots.end() ? 0 : it->second.in_flight;
  }
  std::string prefix() const { return runtime_prefix(*auth); }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::unique_ptr<DriverCore> core;
  std::shared_ptr<AuthorizationContext> auth;
};

TEST_F(Dispatcher, UnknownToolAndRevokedRuntime) {
  EXPECT_EQ(envelope_text(dispatch("nope", J("{}"))),
            R"({"content":[{"type":"text","text":"Unknown tool: nope"}],"isError":true})");
  core->sessions->revoke_runtime(runtime_hex(auth->runtime_id));
  EXPECT_EQ(envelope_text(dispatch("nope", J("{}"))),
            R"({"content":[{"type":"text","text":"authorization for this Kiv runtime has been suspended by revoke-all"}],"isError":true,"structuredContent":{"status":"refused","refusal":{"code":"authorization_suspended","message":"authorization for this Kiv runtime has been suspended by revoke-all"}}})");
}

TEST_F(Dispatcher, ArgumentsMustBeAnObject) {
  auto& tool = add("zoom");
  for (const char* args : {"null", "[]"}) {
    EXPECT_EQ(envelope_text(dispatch("zoom", J(args))),
              R"({"content":[{"type":"text","text":"zoom: invalid arguments: expected a JSON object"}],"isError":true,"structuredContent":{"code":"invalid_arguments","tool":"zoom","detail":"arguments must be a JSON object"}})");
  }
  EXPECT_EQ(tool.calls, 0);
}

TEST_F(Dispatcher, NormalisationErrorIsAnArgumentError) {
  add("scroll");
  EXPECT_EQ(envelope_text(dispatch("scroll", J(R"({"dx":"x"})"))),
            R"({"content":[{"type":"text","text":"scroll: dx/dy must be numbers, got \"x\""}],"isError":true,"structuredContent":{"code":"invalid_arguments","tool":"scroll","detail":"dx/dy must be numbers, got \"x\""}})");
}

TEST_F(Dispatcher, InternalArgumentsComeOnlyFromThePipeline) {
  auto& tool = add("zoom");
  auto r = dispatch("zoom", J(R"({"_session_id":"forged","_x":1,"session":"work"})"));
  EXPECT_FALSE(r.error());
  EXPECT_FALSE(tool.last_args.contains("_x"));
  EXPECT_EQ(tool.last_args["_session_id"], prefix() + "work");
  EXPECT_EQ(tool.last_args["session"], prefix() + "work");
  EXPECT_EQ(tool.last_args["_public_session_label"], "work");
}

TEST_F(Dispatcher, DeprecatedNamesAreServedBySuccessors) {
  auto& type = add("type_text");
  ::testing::internal::CaptureStderr();
  auto r = dispatch("type_text_chars", J(R"({"text":"a"})"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[kiv-driver-rs] deprecated tool name 'type_text_chars' \xE2\x80\x94 use 'type_text' instead.\n");
  EXPECT_EQ(type.calls, 1);

  auto& steps = add("run_steps");
  steps.handler = [](const Json&, const CallContext&) { return text_result("ran"); };
  auto batch = dispatch("run_actions", J("{}"));
  ASSERT_EQ(batch.content.size(), 2u);
  EXPECT_EQ(batch.content.back().text,
            "Note: `run_actions` is deprecated and will be removed in a future release; call `run_steps` instead.");
}

TEST_F(Dispatcher, PolicyDenialAndUnknownArguments) {
  YamlToolPolicy deny;
  deny.deny = {"zoom"};
  PolicySlot slot;
  slot.state = PolicySlot::State::loaded;
  slot.policy = std::make_shared<const ToolPolicy>(deny);
  core->policies = std::make_shared<FixedToolPolicies>(slot, PolicySlot{});
  add("zoom");
  EXPECT_EQ(to_text(*dispatch("zoom", J("{}")).structured_json()),
            R"({"status":"refused","refusal":{"code":"permission_denied","message":"Permission denied: managed policy: tool 'zoom' is explicitly denied"}})");

  core->policies = std::make_shared<FixedToolPolicies>(PolicySlot{}, PolicySlot{});
  add("list_apps", J(R"({"type":"object","properties":{"a":{}},"additionalProperties":false})"));
  EXPECT_EQ(to_text(*dispatch("list_apps", J(R"({"b":1})")).structured_json()),
            R"({"status":"refused","refusal":{"code":"invalid_arguments","message":"list_apps: unknown argument b; accepted: a"}})");
}

TEST_F(Dispatcher, SetConfigRetiredKeyWinsOverUnknownArguments) {
  add("set_config", J(R"({"type":"object","properties":{"x":{}},"additionalProperties":false})"));
  EXPECT_EQ(envelope_text(dispatch("set_config", J(R"({"capture_scope":"window","zzz":1})"))),
            R"({"content":[{"type":"text","text":"config key 'capture_scope' is retired; select a window or desktop target on each action"}],"isError":true,"structuredContent":{"code":"config_key_retired","key":"capture_scope","replacement":"action.target"}})");
  EXPECT_EQ(to_text(*dispatch("set_config", J(R"({"experimental_script":true})")).structured_json()),
            R"({"code":"config_key_operator_only","key":"experimental_script"})");
}

TEST_F(Dispatcher, StandardModeRefusesForeignProcessTermination) {
  auto& kill = add("kill_app");
  kill.identity = [](std::string_view, const Json&) {
    return identity_of(J(R"({"fingerprint":{"pid":77,"start_time":5,"executable":"/bin/x"}})"));
  };
  EXPECT_EQ(to_text(*dispatch("kill_app", J(R"({"pid":77})")).structured_json()),
            R"({"status":"refused","refusal":{"code":"foreign_process_termination_denied","message":"standard mode may terminate only a process proven to have been launched by this Kiv runtime"}})");

  // A process this runtime launched is killed without consent, with its
  // fingerprint handed to the tool.
  core->launched->record_consent_approval(prefix() + "implicit-direct", ProcessFingerprint{77, 5, "/bin/x"});
  auto r = dispatch("kill_app", J(R"({"pid":77})"));
  EXPECT_FALSE(r.error()) << envelope_text(r);
  EXPECT_EQ(to_text(kill.last_args["_protected_process_fingerprint"]), R"({"pid":77,"start_time":5,"executable":"/bin/x"})");

  // Without a start time the pid may name another process since: not proven.
  kill.identity = [](std::string_view, const Json&) { return identity_of(J(R"({"fingerprint":{"pid":77}})")); };
  EXPECT_EQ(to_text(*dispatch("kill_app", J(R"({"pid":77})")).structured_json()),
            R"({"status":"refused","refusal":{"code":"foreign_process_termination_denied","message":"standard mode may terminate only a process proven to have been launched by this Kiv runtime"}})");
}

// Calls run under their session authorization's lease: the manifest's
// wall-clock expiry and idle limit stop them before the tool is looked up,
// and a lapsed lease stays lapsed.
TEST_F(Dispatcher, TheManifestLeaseReachesCalls) {
  auto& zoom = add("zoom");
  // Under a manifest the observation is consented to (here always granted).
  core->consent = std::make_shared<RecordingConsent>();
  add("get_screen_size").handler = [](const Json&, const CallContext&) {
    return with_structured_content(text_result("s"), J(R"({"width":800,"height":600,"scale_factor":1})"));
  };
  authz_testing::TempDir dir;
  auto under_manifest = [&](const char* lifetimes) {
    auto manifest = load_capability_manifest(
        dir.write("m.yaml", std::string("version: 3\n") + lifetimes + "allow: {tools: [zoom]}\n"), *clock);
    EXPECT_TRUE(manifest) << manifest.error();
    RuntimeAuthorization runtime;
    runtime.clock = clock;
    runtime.ceiling.permitted = {PermissionMode::standard};
    auto session = new_runtime_session_authorization(runtime, PermissionMode::standard, *manifest);
    EXPECT_TRUE(session) << session.error();
    auth = authorization_context_of(**session);
  };
  auto refusal = [](const char* code, const char* message, const char* phase) {
    return std::string(R"({"content":[{"type":"text","text":")") + message +
           R"("}],"isError":true,"structuredContent":{"status":"refused","refusal":{"code":")" + code +
           R"(","message":")" + message + R"(","authorization_phase":")" + phase + R"("}}})";
  };
  const std::string expired = refusal("permission_denied", "authorization context expired", "expired");
  const std::string idle =
      refusal("permission_denied", "authorization context idle timeout exceeded", "idle_expired");

  under_manifest("expires_after: 1m\nidle_timeout: 30s\n");
  struct Step {
    std::chrono::milliseconds wait;
    std::string envelope;  // empty: the call runs
  };
  const Step steps[] = {
      {std::chrono::seconds(25), ""},
      {std::chrono::seconds(25), ""},      // each call restarts the idle count
      {std::chrono::milliseconds(9999), ""},  // one millisecond before the manifest's date
      {std::chrono::milliseconds(2), expired},
      {std::chrono::milliseconds(0), expired},  // no way back
  };
  int runs = 0;
  for (const auto& step : steps) {
    clock->advance(step.wait);
    auto r = dispatch("zoom", J("{}"));
    if (step.envelope.empty()) {
      EXPECT_FALSE(r.error()) << envelope_text(r);
      ++runs;
    } else {
      EXPECT_EQ(envelope_text(r), step.envelope);
    }
  }
  EXPECT_EQ(zoom.calls, runs);

  under_manifest("idle_timeout: 30s\n");
  clock->advance(std::chrono::seconds(30));
  EXPECT_EQ(envelope_text(dispatch("nope", J("{}"))), idle);
}

TEST_F(Dispatcher, ScopeGateRefusalCarriesCaptureScopeStatus) {
  add("get_window_state");
  record_session_capture_policy(prefix() + "deskonly", SessionCapturePolicy{true, CaptureScopeKind::desktop});
  EXPECT_EQ(envelope_text(dispatch("get_window_state", J(R"({"session":"deskonly","pid":3,"window_id":4})"))),
            R"({"content":[{"type":"text","text":"window-scope tool 'get_window_state' is disabled while session 'deskonly' is in desktop scope"}],"isError":true,"structuredContent":{"session":"deskonly","capture_scope":"desktop","effective_scope":"desktop","desktop_capture_authorized":true,"desktop_unlocked":true,"code":"window_scope_disabled"}})");
  forget_session_capture_policy(prefix() + "deskonly");
}

TEST_F(Dispatcher, ConsentRefusalAfterAdmissionReleasesTheLease) {
  auth->mode = PermissionMode::bounded;
  // bounded mode needs a manifest; a permissive one lets the call reach the gates.
  auth->manifest = std::make_shared<AnyManifest>();
  auto& clip = add("clipboard_read");
  auto r = dispatch("clipboard_read", J(R"({"session":"s1"})"));
  EXPECT_EQ(to_text(*r.structured_json()),
            R"({"status":"refused","refusal":{"code":"authorization_required","message":"no request-bound confirmation provider is available"}})");
  EXPECT_EQ(clip.calls, 0);
  EXPECT_EQ(in_flight("s1"), 0u);
}

TEST_F(Dispatcher, DroppingACallWaitingForConsentReleasesItsLease) {
  // A consent service that never answers.
  struct Never final : ConsentService {
    Task<ConsentResult> request_protected_consent(const ConsentDescriptor&, const ConsentCaller&) override {
      boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, std::chrono::hours(24));
      co_await forever.async_wait(boost::asio::use_awaitable);
      co_return ConsentApproved{};
    }
  };
  core->consent = std::make_shared<Never>();
  auth->mode = PermissionMode::bounded;
  auth->manifest = std::make_shared<AnyManifest>();
  add("clipboard_read");
  std::uint64_t seen_in_flight = 0;
  auto race = [&]() -> Task<int> {
    using namespace boost::asio::experimental::awaitable_operators;
    DispatchRequest r;
    r.core = core.get();
    r.name = "clipboard_read";
    r.args.get() = J(R"({"session":"s2"})");
    r.authorization = auth;
    auto call = dispatch_tool_call(std::move(r));
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(20));
    auto timeout = t.async_wait(boost::asio::use_awaitable);
    auto probe = [&]() -> Task<void> {
      boost::asio::steady_timer t2(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(10));
      co_await t2.async_wait(boost::asio::use_awaitable);
      seen_in_flight = in_flight("s2");
    };
    auto probing = probe();
    auto both = std::move(timeout) && std::move(probing);
    auto winner = co_await (std::move(call) || std::move(both));
    co_return static_cast<int>(winner.index());
  };
  EXPECT_EQ(run(race()), 1);
  EXPECT_EQ(seen_in_flight, 1u);
  EXPECT_EQ(in_flight("s2"), 0u);
}

TEST_F(Dispatcher, ActionResultsArePublishedAndChecked) {
  auto& click = add("click");
  click.handler = [](const Json&, const CallContext&) {
    ToolResult r = text_result("\xE2\x9C\x85 Clicked");
    ExecutionRecord record;
    record.effect = contract::ActionEffect::unverifiable;
    record.delivery_mode = contract::ActionDeliveryMode::background;
    record.path = DeliveryPath::linux_x11_mpx_uinput;
    r.execution = std::make_shared<const ExecutionRecord>(record);
    r.set_structured(J(R"({"own":1})"));
    return r;
  };
  EXPECT_EQ(envelope_text(dispatch("click", J(R"({"pid":5,"window_id":6,"x":1,"y":2})"))),
            R"({"content":[{"type":"text","text":"Sent, effect not verified: Clicked"}],"structuredContent":{"effect":"unverifiable","route":"global_input","delivery":{"mode":"background"},"summary":"Sent, effect not verified: Clicked"}})");

  // Without a record of its own, one is read back from the (empty) output.
  click.handler = [](const Json&, const CallContext&) { return text_result("\xE2\x9C\x85 Clicked"); };
  EXPECT_EQ(to_text(*dispatch("click", J(R"({"pid":5,"window_id":6})")).structured_json()),
            R"({"effect":"unverifiable","route":"global_input","delivery":{"mode":"unknown"},"summary":"Sent, effect not verified: Clicked"})");

  click.handler = [](const Json&, const CallContext&) {
    ToolResult r = text_result("\xE2\x9C\x85 Clicked");
    ExecutionRecord record;
    record.effect = contract::ActionEffect::confirmed;
    r.execution = std::make_shared<const ExecutionRecord>(record);
    return r;
  };
  auto mismatch = dispatch("click", J(R"({"pid":5,"window_id":6})"));
  EXPECT_EQ(envelope_text(mismatch),
            R"({"content":[{"type":"text","text":"internal action outcome mismatch for click: invalid internal execution record: ConfirmedRequiresEvidence; the tool may have executed. Verify state before retrying."}],"isError":true,"structuredContent":{"code":"action_outcome_mismatch","execution_state":"unknown","tool":"click","detail":"invalid internal execution record: ConfirmedRequiresEvidence"}})");
}

TEST_F(Dispatcher, TypedOutputIsChecked) {
  auto& windows = add("list_windows");
  windows.handler = [](const Json&, const CallContext&) { return with_structured_content(text_result("w"), J(R"({"windows":7})")); };
  auto r = dispatch("list_windows", J("{}"));
  ASSERT_TRUE(r.error());
  EXPECT_EQ(r.structured_json()->at("code"), "typed_output_mismatch");
  EXPECT_EQ(r.structured_json()->at("execution_state"), "unknown");
}

TEST_F(Dispatcher, DeprecatedToolNoteOnFailureToo) {
  auto& replay = add("replay_trajectory");
  replay.handler = [](const Json&, const CallContext&) { return error_result_from_str("failed"); };
  auth->mode = PermissionMode::unrestricted;
  auto r = dispatch("replay_trajectory", J(R"({"dir":"/tmp"})"));
  ASSERT_EQ(r.content.size(), 2u);
  EXPECT_EQ(r.content.back().text.substr(0, 72),
            "Deprecated: `replay_trajectory` still works but will be removed in the f");
}

TEST_F(Dispatcher, ActionsTakeTheDesktopLaneUnlessBackgroundSafe) {
  auto& click = add("click");
  bool lane_held = false;
  click.handler = [&](const Json&, const CallContext& ctx) {
    lane_held = ctx.desktop_lease != nullptr;
    return with_structured_content(text_result("ok"), J(R"({"status":"refused"})"));
  };
  dispatch("click", J(R"({"x":1,"y":2})"));
  EXPECT_TRUE(lane_held);
  EXPECT_NE(core->desktop_lane->try_acquire(), nullptr);  // released again
  click.background = [](const Json&) { return true; };
  dispatch("click", J(R"({"pid":4242,"window_id":7})"));
  EXPECT_FALSE(lane_held);
  dispatch("click", J(R"({"pid":4242,"window_id":7,"delivery_mode":"foreground"})"));
  EXPECT_TRUE(lane_held);
}

TEST_F(Dispatcher, StaleRevisionRefusedBeforeInput) {
  auto& click = add("click");
  core->revisions->record_read(WindowRef{5, 6}, 5, "s00000001");
  auto ok = dispatch("click", J(R"({"pid":5,"window_id":6,"ui_tree_revision":5})"));
  EXPECT_EQ(click.calls, 1);
  EXPECT_FALSE(click.last_args.contains("ui_tree_revision"));
  auto stale = dispatch("click", J(R"({"pid":5,"window_id":6,"ui_tree_revision":4})"));
  EXPECT_EQ(click.calls, 1);
  EXPECT_EQ(to_text(*stale.structured_json()),
            R"({"status":"refused","refusal":{"code":"stale_revision","message":"click refused: the window's tree changed since ui_tree_revision 4 (now 5). Read it again with get_window_state (since: <snapshot_id>) and plan the action from that read.","reason":"changed","expected":4,"current":5}})");
  auto bad = dispatch("click", J(R"({"pid":5,"window_id":6,"ui_tree_revision":-1})"));
  EXPECT_EQ(to_text(*bad.structured_json()),
            R"({"code":"invalid_arguments","tool":"click","detail":"ui_tree_revision must be a non-negative integer, got -1"})");
}

// Admission records the calling connection's transport, taken from its
// transport session id, and a refusal names the owner's transport and the
// caller's public label only.
TEST_F(Dispatcher, AdmissionRecordsTheCallersTransport) {
  add("probe");
  const auto deadline = clock->steady + std::chrono::hours(1);
  auth->lease = std::make_shared<AuthorizationLease>(clock, std::nullopt, std::nullopt, deadline);
  CallIdentity mcp, http, daemon;
  mcp.owner_label = "kiv-driver:mcp-1f";
  http.owner_label = "gateway:http-9c";
  daemon.owner_label = "service-7";
  struct Case {
    const char* label;
    CallIdentity* caller;
    TransportKind kind;
    std::uint8_t client_kind;
  };
  const Case cases[] = {{"over-mcp", &mcp, TransportKind::mcp_stdio, 2},
                        {"over-http", &http, TransportKind::mcp_http, 2},
                        {"over-daemon", &daemon, TransportKind::daemon, 1}};
  for (const Case& c : cases) {
    auto r = dispatch("probe", J(std::string(R"({"session":")") + c.label + R"("})"), *c.caller);
    EXPECT_FALSE(r.error()) << c.label << ": " << envelope_text(r);
    std::lock_guard lock(core->sessions->mutex());
    const SessionSlot& slot = core->sessions->slots.at(prefix() + c.label);
    EXPECT_EQ(slot.transport_kind, static_cast<std::uint8_t>(c.kind)) << c.label;
    EXPECT_EQ(slot.client_kind, c.client_kind) << c.label;
    ASSERT_TRUE(slot.authorization_instant) << c.label;
    EXPECT_EQ(*slot.authorization_instant, deadline) << c.label;
  }

  // Another connection asks for the MCP connection's session.
  auto refused = dispatch("probe", J(R"({"session":"over-mcp"})"), http);
  EXPECT_EQ(envelope_text(refused),
            R"({"content":[{"type":"text","text":"session 'over-mcp' is live on another connection (mcp_stdio); make this call from that connection, or use a new session label here"}],"isError":true,"structuredContent":{"status":"refused","refusal":{"code":"session_owned_by_other_transport","message":"session 'over-mcp' is live on another connection (mcp_stdio); make this call from that connection, or use a new session label here","owner_transport":"mcp_stdio"}}})");
  EXPECT_EQ(envelope_text(refused).find("__kiv_runtime_"), std::string::npos);
}

}  // namespace
}  // namespace kiv::core
