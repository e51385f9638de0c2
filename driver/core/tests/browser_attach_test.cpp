// Attaching to the person's own browser: the mode gate and the consent
// request, the setup's report and rollback, and the whole route against a
// real loopback WebSocket peer standing in for the browser's DevTools socket.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "browser_test_support.hpp"
#include "gate/capability_stages.hpp"
#include "gate_test_support.hpp"
#include "kiv/core/browser/browser_tools.hpp"
#include "kiv/core/browser/prepare.hpp"
#include "kiv/core/browser/prepare_existing.hpp"
#include "kiv/core/browser/targets.hpp"
#include "kiv/core/driver_core.hpp"
#include "kiv/core/sessions/driver_core_assembly.hpp"
#include "kiv/testing/chromium.hpp"
#include "kiv/testing/fake_devtools.hpp"
#include "pipeline/call_state.hpp"

namespace kiv::core {
namespace {

using browser_testing::J;
using browser_testing::run_io;

std::string text(const Json& j) { return j.dump(); }

class Provider : public ConfirmationProvider {
 public:
  explicit Provider(std::string name, ConfirmationDecision decision = ConfirmationDecision::approved)
      : name_(std::move(name)), decision_(decision) {}
  std::string_view provider_id() const override { return name_; }
  Task<Expected<ConfirmationResponse, std::string>> confirm_request(const ProtectedConsentRequest& r) override {
    seen.push_back(r);
    co_return ConfirmationResponse{r.digest, decision_};
  }
  std::vector<ProtectedConsentRequest> seen;

 private:
  std::string name_;
  ConfirmationDecision decision_;
};

class Manifest : public CapabilityManifest {
 public:
  std::optional<std::string> check_validity(PermissionMode, std::uint64_t) const override { return std::nullopt; }
  ManifestToolDecision tool_decision(std::string_view) const override { return ManifestToolDecision::allowed; }
  std::optional<std::string> bounded_resource_of_call(std::string_view tool, const Json& args) const override {
    last_args = args.dump();
    if (tool == "browser_prepare" && args["pid"] == 7 && args["window_id"] == 5) return std::nullopt;
    return "browser pid " + args["pid"].dump() + " window " + args["window_id"].dump() +
           " is outside the capability manifest";
  }
  std::optional<std::string> protected_resource_descriptor(std::string_view, const Json&) const override {
    return std::nullopt;
  }
  const std::vector<std::string>& files_deny() const override { return deny_; }
  mutable std::string last_args;

 private:
  std::vector<std::string> deny_;
};

TEST(ExistingProfileGate, ModesAndRefusals) {
  ExistingProfileConsent consent;
  // Standard mode without a named provider: the launch-grant refusal.
  for (auto provider : {std::shared_ptr<ConfirmationProvider>(), std::shared_ptr<ConfirmationProvider>(
                                                                     std::make_shared<Provider>(""))}) {
    consent.provider = provider;
    auto r = authorize_existing_profile(PermissionMode::standard, &consent, nullptr, 7, 5);
    ASSERT_TRUE(refusal_of(r));
    EXPECT_EQ(refusal_of(r)->code, BrowserRefusalCode::browser_consent_required);
    EXPECT_EQ(refusal_of(r)->message.substr(0, 61),
              "existing-profile attachment in standard mode requires --grant");
    EXPECT_EQ(text(refusal_of(r)->detail->get()),
              R"({"reason":"launch_grant_required","launch_grant":"existing-profile","permission_mode":"standard","authorization_required":true,"authorization_host":null})");
  }
  consent.provider = std::make_shared<Provider>("host");
  EXPECT_EQ(std::get<ApprovalPath>(authorize_existing_profile(PermissionMode::standard, &consent, nullptr, 7, 5)),
            ApprovalPath::consent);
  EXPECT_EQ(std::get<ApprovalPath>(authorize_existing_profile(PermissionMode::unrestricted, nullptr, nullptr, 7, 5)),
            ApprovalPath::unrestricted);

  // Bounded: a context, a manifest, and the exact resource in it.
  auto r = authorize_existing_profile(PermissionMode::bounded, &consent, nullptr, 7, 5);
  EXPECT_EQ(refusal_of(r)->message, "bounded existing-profile attachment requires a live session authorization context");
  AuthorizationContext session;
  session.mode = PermissionMode::bounded;
  r = authorize_existing_profile(PermissionMode::bounded, &consent, &session, 7, 5);
  EXPECT_EQ(refusal_of(r)->message, "bounded existing-profile attachment requires an approved capability manifest");
  auto manifest = std::make_shared<Manifest>();
  session.manifest = manifest;
  EXPECT_EQ(std::get<ApprovalPath>(authorize_existing_profile(PermissionMode::bounded, &consent, &session, 7, 5)),
            ApprovalPath::manifest);
  EXPECT_EQ(manifest->last_args, R"({"pid":7,"window_id":5,"strategy":{"kind":"existing_profile"}})");
  r = authorize_existing_profile(PermissionMode::bounded, &consent, &session, 8, 5);
  EXPECT_EQ(refusal_of(r)->message, "browser pid 8 window 5 is outside the capability manifest");
  EXPECT_FALSE(refusal_of(r)->detail);

  // The session context's mode wins over the process-wide one.
  session.mode = PermissionMode::unrestricted;
  EXPECT_EQ(std::get<PermissionMode>(require_permission_mode(&session)), PermissionMode::unrestricted);
}

TEST(ExistingProfileGate, ConsentRequestsAreFreshAndExact) {
  ExistingProfileConsent consent;
  consent.daemon_instance = "d-1";
  Json resource = J(R"({"pid":7,"window_id":5})");
  auto a = build_existing_profile_consent_request(consent, PermissionMode::standard, "s", "t", resource,
                                                  "Attach Kiv Driver to GoogleChrome window 5 using its logged-in profile");
  auto b = build_existing_profile_consent_request(consent, PermissionMode::standard, "s", "t", resource, "x");
  EXPECT_EQ(a.generation + 1, b.generation);
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_EQ(a.nonce.size(), 36u);
  EXPECT_EQ(a.nonce[14], '4');
  EXPECT_EQ(a.operation, "browser_prepare.existing_profile");
  EXPECT_EQ(a.risk, 2);
  EXPECT_EQ(a.digest.size(), 64u);
  auto json = a.to_json();
  EXPECT_EQ(json["schema"], "kiv-protected-consent-request-v1");
  EXPECT_EQ(json["daemon_instance"], "d-1");
  EXPECT_EQ(json["human_summary"], "Attach Kiv Driver to GoogleChrome window 5 using its logged-in profile");

  // The provider's answer is checked against the exact request.
  auto declined = std::make_shared<Provider>("host", ConfirmationDecision::declined);
  auto outcome = run_io([&]() -> Task<std::optional<std::string>> {
    auto r = co_await await_existing_profile_consent(declined, a);
    co_return r;
  });
  EXPECT_EQ(outcome, "confirmation was declined");
  auto approved = std::make_shared<Provider>("host");
  outcome = run_io([&]() -> Task<std::optional<std::string>> {
    auto r = co_await await_existing_profile_consent(approved, a);
    co_return r;
  });
  EXPECT_FALSE(outcome);
}

TEST(ExistingProfileRefusals, SideEffectsAndDetailKeys) {
  BrowserRefusal plain(BrowserRefusalCode::browser_binding_stale, "m");
  BrowserSetupRecord quiet;
  EXPECT_FALSE(attach_setup_side_effects(plain, &quiet).detail);
  BrowserSetupRecord visible;
  visible.effects.opened_setup_page = true;
  visible.effects.injected_global_input = true;
  auto r = attach_setup_side_effects(plain, &visible);
  EXPECT_EQ(r.message, "m");
  EXPECT_EQ(text(r.detail->get()),
            R"({"setup_side_effects":{"opened_setup_page":true,"closed_setup_page":false,"focused_setup_address_field":false,"enabled_remote_debugging":false,"used_bounded_pixel_fallback":false,"foregrounded_window":false,"injected_global_input":true},"cause":null})");
  auto with_object = with_refusal_detail(plain, J(R"({"a":1})"));
  EXPECT_EQ(text(attach_setup_side_effects(with_object, &visible).detail->get()["cause"]), R"({"a":1})");

  EXPECT_EQ(text(add_detail_key(plain, "k", true).detail->get()), R"({"k":true})");
  EXPECT_EQ(text(add_detail_key(with_object, "k", true).detail->get()), R"({"a":1,"k":true})");
  EXPECT_EQ(text(add_detail_key(with_refusal_detail(plain, J(R"("s")")), "k", true).detail->get()),
            R"({"cause":"s","k":true})");

  auto unanswered = unanswered_prompt_refusal(std::chrono::milliseconds(1500), std::nullopt);
  EXPECT_EQ(unanswered.message,
            "the browser's \"Allow remote debugging?\" prompt was not answered within 4 s; the driver closed its "
            "pending connection and the prompt, and changed nothing else");
  EXPECT_EQ(text(unanswered.detail->get()),
            R"({"reason":"browser_consent_unanswered","waited_for_person_ms":1500,"driver_cause":null})");
  auto declined = declined_prompt_refusal("closed", plain);
  EXPECT_EQ(declined.code, BrowserRefusalCode::browser_consent_revoked);
  EXPECT_EQ(text(declined.detail->get()),
            R"({"reason":"browser_consent_declined","connection_error":"closed","driver_cause":{"code":"browser_binding_stale","message":"m"}})");
  EXPECT_EQ(text(finish_claim_refusal(plain, &visible, true).detail->get()["displayed_consent_prompt"]), "true");
}

// A platform whose answers and calls a test sees.
class AttachPlatform : public BrowserPlatform {
 public:
  BrowserProcessIdentity identity{"chromium", true, true, BrowserEngineFamily::chromium,
                                  BrowserProcessRole::browser_main, BrowserProduct::chromium};
  std::vector<ProcessFingerprint> fingerprints{{7, 100, std::string("/usr/lib/chromium/chromium")}};
  std::vector<std::optional<OwnedEndpoint>> listeners;
  BrowserResult<BrowserSetupRecord> setup = BrowserRefusal(BrowserRefusalCode::browser_route_unavailable, "no setup");
  std::function<BrowserResult<bool>(std::shared_ptr<std::atomic<bool>>)> consent;
  int fingerprint_calls = 0, listener_calls = 0, setups = 0, commits = 0, rollbacks = 0, closes = 0, actions = 0,
      cleanups = 0;
  std::vector<BrowserRefusal> rolled;

  BrowserResult<std::string> installed_browser_executable() override { return std::string("/x"); }
  BrowserResult<std::string> trusted_browser_executable(const std::string& p) override { return p; }
  std::optional<std::string> forced_extension_policy_file(const std::string&) override { return std::nullopt; }
  BrowserResult<std::shared_ptr<LaunchedBrowser>> launch_isolated_browser(BrowserLaunchCommand,
                                                                        const std::string&) override {
    return BrowserRefusal(BrowserRefusalCode::browser_route_unavailable, "no");
  }
  Task<BrowserResult<BrowserProcessIdentity>> browser_process_identity(std::uint64_t) override { co_return identity; }
  Task<BrowserResult<WindowOwnerProof>> prove_window_owner(std::uint64_t pid, std::uint64_t window) override {
    WindowOwnerProof proof;
    proof.pid = proof.owner_pid = pid;
    proof.window_id = window;
    proof.evidence = "test";
    co_return proof;
  }
  Task<BrowserResult<std::optional<OwnedEndpoint>>> find_owned_endpoint(std::uint64_t) override {
    co_return std::optional<OwnedEndpoint>();
  }
  Task<BrowserResult<std::optional<OwnedEndpoint>>> inspect_debugging_listener(std::uint64_t) override {
    auto i = std::min<std::size_t>(listener_calls++, listeners.size() - 1);
    co_return listeners.empty() ? std::optional<OwnedEndpoint>() : listeners[i];
  }
  Task<BrowserResult<ProcessFingerprint>> process_fingerprint_of(std::uint64_t) override {
    auto i = std::min<std::size_t>(fingerprint_calls++, fingerprints.size() - 1);
    co_return fingerprints[i];
  }
  // The endpoint proof the engine asks for again when it binds: the
  // listener (or the setup's endpoint) announcing that URL.
  Task<BrowserResult<OwnedEndpoint>> prove_endpoint_owner(std::uint64_t, std::string url) override {
    for (const auto& l : listeners)
      if (l && l->browser_ws_url == url) co_return *l;
    if (auto* s = std::get_if<BrowserSetupRecord>(&setup); s && s->endpoint && s->endpoint->browser_ws_url == url)
      co_return *s->endpoint;
    co_return BrowserRefusal(BrowserRefusalCode::browser_endpoint_owner_mismatch, "no listener on " + url);
  }
  std::optional<BrowserRefusal> start_existing_profile_cleanup(SetupTarget) override {
    ++cleanups;
    return std::nullopt;
  }
  Task<BrowserResult<BrowserSetupRecord>> setup_existing_profile(SetupTarget) override {
    ++setups;
    co_return setup;
  }
  Task<BrowserResult<bool>> commit_browser_setup_cleanup(SetupTarget) override {
    ++commits;
    co_return true;
  }
  Task<BrowserRefusal> roll_back_browser_setup(SetupTarget, BrowserRefusal refusal) override {
    ++rollbacks;
    rolled.push_back(refusal);
    co_return refusal;
  }
  Task<BrowserResult<bool>> close_abandoned_consent_prompt(std::uint64_t, std::uint64_t) override {
    ++closes;
    co_return true;
  }
  Task<BrowserResult<bool>> attempt_native_consent_action(std::shared_ptr<std::atomic<bool>> flag, std::uint64_t,
                                                          std::uint64_t, ConsentPromptMode) override {
    ++actions;
    if (consent) co_return consent(flag);
    co_return true;
  }
  Task<BrowserResult<PrepareOutcome>> reuse_owned_endpoint(const PrepareBrowserRequest&) override {
    co_return BrowserRefusal(BrowserRefusalCode::browser_requires_setup, "none");
  }
};

OwnedEndpoint endpoint_at(const std::string& url, std::uint64_t owner = 7) {
  OwnedEndpoint e;
  e.browser_ws_url = url;
  e.port = 1;
  e.owner_pid = owner;
  e.proof = "test";
  return e;
}

// An io_context on its own thread: an attached connection's reader runs
// until the grant that holds it is released.
class IoThread {
 public:
  IoThread() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~IoThread() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  template <class T>
  T run(Task<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

struct Attach {
  IoThread io;
  std::shared_ptr<AttachPlatform> platform = std::make_shared<AttachPlatform>();
  std::shared_ptr<BrowserPrepareContext> ctx = std::make_shared<BrowserPrepareContext>(platform);
  std::shared_ptr<BrowserEngine> engine = std::make_shared<BrowserEngine>();
  std::shared_ptr<AuthorizationContext> session = std::make_shared<AuthorizationContext>();
  std::int64_t pid = 7;
  Attach() {
    ctx->engine = engine;
    (void)engine->claim_grant_sweep();  // no half-hour timer in a test
    session->mode = PermissionMode::unrestricted;
    ctx->claim_timings.approval_window = std::chrono::milliseconds(1500);
    ctx->claim_timings.connect_limit = std::chrono::seconds(3);
  }
  BrowserResult<PrepareOutcome> run(const std::string& label = "s") {
    PrepareBrowserRequest request;
    request.context = ctx;
    request.pid = pid;
    request.window_id = 5;
    request.session_label = label;
    request.existing_profile = true;
    request.authorization = session;
    return io.run([&]() -> Task<BrowserResult<PrepareOutcome>> {
      auto r = co_await attach_existing_profile(request, false);
      co_return r;
    }());
  }
  std::size_t grants() const {
    return engine->grant_store()->with_tables([](auto& g, auto&) { return g.size(); });
  }
  std::optional<ExistingProfileGrant> grant(const std::string& label = "s") const {
    return engine->grant_store()->find(existing_profile_grant_key(label, std::nullopt, pid));
  }
  // The registry's socket for the grant's current attachment, if it holds one.
  CdpConnection::Handle held_socket(const std::string& label = "s") {
    auto g = grant(label);
    if (!g) return nullptr;
    auto held = io.run([&]() -> Task<CdpConnection::OrError> {
      auto r = co_await check_grant_owned_socket(*engine->socket_registry(), g->endpoint_url, g->attachment_generation);
      co_return r;
    }());
    auto* h = std::get_if<CdpConnection::Handle>(&held);
    return h ? *h : nullptr;
  }
  std::size_t registry_entries() {
    return io.run([&]() -> Task<std::size_t> {
      auto entries = co_await engine->socket_registry()->lock_entries();
      co_return entries.map().size();
    }());
  }
};

// A DevTools peer that answers every command with an empty result.
testing::FakeDevtools answering_peer() {
  return testing::FakeDevtools([](testing::FakeDevtoolsPeer& peer, const std::string& message) {
    auto id = nlohmann::json::parse(message)["id"];
    peer.send(nlohmann::json{{"id", id}, {"result", {{"targetInfos", nlohmann::json::array()}}}}.dump());
  });
}

TEST(ExistingProfileAttach, OwnedEndpointAttachesWithoutSetupAndKeepsTheGrant) {
  auto peer = answering_peer();
  Attach a;
  a.platform->listeners = {endpoint_at(peer.url())};
  auto out = a.run();
  ASSERT_FALSE(refusal_of(out)) << refusal_of(out)->message;
  const auto& o = std::get<PrepareOutcome>(out);
  EXPECT_EQ(o.action, PrepareAction::attached_existing_profile);
  EXPECT_EQ(o.message,
            "Attached to the approved existing Chromium profile. Bind the native window again before using browser "
            "capabilities.");
  EXPECT_EQ(o.attachment->next_action, "get_browser_state");
  EXPECT_FALSE(o.side_effects.displayed_consent_prompt);
  EXPECT_EQ(a.platform->setups + a.platform->commits + a.platform->rollbacks, 0);
  EXPECT_EQ(a.platform->fingerprint_calls, 1);
  auto grant = a.grant();
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->endpoint_url, peer.url());
  EXPECT_FALSE(grant->cleanup_duty);
  EXPECT_FALSE(grant->approval);  // unrestricted: no confirmed request
  auto socket = a.held_socket();
  ASSERT_TRUE(socket);
  EXPECT_TRUE(socket->registered_shared.load());
  EXPECT_EQ(peer.received().size(), 1u);  // the liveness probe only
  end_prepared_browsers(*a.ctx, "s");
  EXPECT_EQ(a.grants(), 0u);
  EXPECT_EQ(a.registry_entries(), 0u);
  EXPECT_EQ(a.platform->cleanups, 0);
}

// One grant per session and pid: attaching again keeps the open socket
// (no second connection, so no second prompt in the browser) under a new
// attachment generation, drops the bindings of the old one, and the
// clean-up a setup owes runs once, at session end.
TEST(ExistingProfileAttach, AttachingAgainKeepsOneGrantAndItsSocket) {
  auto peer = answering_peer();
  Attach a;
  a.platform->listeners = {std::nullopt, std::nullopt};
  BrowserSetupRecord setup;
  setup.effects.enabled_remote_debugging = true;
  setup.endpoint = endpoint_at(peer.url());
  a.platform->setup = setup;
  ASSERT_FALSE(refusal_of(a.run()));
  auto first = a.grant();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->cleanup_duty);
  auto socket = a.held_socket();
  ASSERT_TRUE(socket);

  BrowserBinding old;
  old.owner = "s";
  old.pid = 7;
  old.binding_generation = first->attachment_generation;
  a.engine->insert_browser_binding(old);
  a.platform->listeners = {endpoint_at(peer.url())};
  a.platform->listener_calls = 0;
  ASSERT_FALSE(refusal_of(a.run()));
  auto second = a.grant();
  ASSERT_TRUE(second);
  EXPECT_EQ(a.grants(), 1u);
  EXPECT_NE(second->attachment_generation, first->attachment_generation);
  EXPECT_TRUE(second->cleanup_duty);  // the duty stays with the session's grant
  EXPECT_EQ(a.held_socket(), socket);
  EXPECT_EQ(a.registry_entries(), 1u);
  EXPECT_EQ(peer.received().size(), 1u);  // still the first probe only
  EXPECT_EQ(a.engine->binding_count(), 0u);

  end_prepared_browsers(*a.ctx, "s");
  EXPECT_EQ(a.grants(), 0u);
  EXPECT_EQ(a.registry_entries(), 0u);
  EXPECT_EQ(a.platform->cleanups, 1);
}

// A second session attaching to the same browser joins the socket the
// person already approved instead of opening another (which would put a
// second prompt in front of the person); the socket closes with its last
// holder.
TEST(ExistingProfileAttach, AnotherSessionJoinsTheApprovedSocket) {
  auto peer = answering_peer();
  Attach a;
  a.platform->listeners = {endpoint_at(peer.url())};
  ASSERT_FALSE(refusal_of(a.run("s")));
  auto socket = a.held_socket("s");
  ASSERT_TRUE(socket);
  a.platform->listeners = {endpoint_at(peer.url())};
  auto second = a.run("t");
  ASSERT_FALSE(refusal_of(second)) << refusal_of(second)->message;
  EXPECT_EQ(a.grants(), 2u);
  EXPECT_EQ(a.held_socket("t"), socket);
  EXPECT_EQ(a.registry_entries(), 1u);
  EXPECT_EQ(peer.received().size(), 1u);  // one connection, one liveness probe

  end_prepared_browsers(*a.ctx, "s");
  EXPECT_EQ(a.registry_entries(), 1u) << "the other session still holds the socket";
  EXPECT_EQ(a.held_socket("t"), socket);
  EXPECT_FALSE(socket->shared->closed.load());
  end_prepared_browsers(*a.ctx, "t");
  EXPECT_EQ(a.grants(), 0u);
  EXPECT_EQ(a.registry_entries(), 0u);
}

// The window as the platform proves it: the page's own title and bounds.
class ProvenWindow final : public BrowserWindowPlatform {
 public:
  NativeWindowProof proof;
  bool is_browser_process(std::int64_t) override { return true; }
  BrowserResult<NativeWindowProof> prove_native_window(std::int64_t, std::uint64_t) override { return proof; }
  bool is_sole_browser_window(std::int64_t, std::uint64_t) override { return false; }
};

// get_browser_state binds the approved window over the socket the
// attachment left in the registry (real Chromium stands in for the
// person's browser): no second connection, the grant's generation on the
// binding, and the session's end takes binding, grant and socket away.
TEST(ExistingProfileAttach, GetBrowserStateBindsOverTheAttachedSocket) {
  kiv::testing::Chromium browser;
  std::string error;
  ASSERT_TRUE(browser.start({}, &error)) << error;
  Attach a;
  auto tools = std::make_shared<PlatformToolContext>();
  a.engine = browser_engine_of(*tools);
  a.ctx->engine = a.engine;
  (void)a.engine->claim_grant_sweep();
  a.pid = browser.pid();
  a.platform->fingerprints = {{browser.pid(), 1, std::nullopt}};
  a.platform->listeners = {endpoint_at(browser.browser_url(), static_cast<std::uint64_t>(browser.pid()))};
  auto out = a.run();
  ASSERT_FALSE(refusal_of(out)) << refusal_of(out)->message;
  auto socket = a.held_socket();
  ASSERT_TRUE(socket);

  auto listed = a.io.run([&]() -> Task<BrowserResult<std::vector<PageTarget>>> {
    auto r = co_await list_page_targets(socket);
    co_return r;
  }());
  ASSERT_FALSE(refusal_of(listed)) << refusal_of(listed)->message;
  const auto pages = std::get<std::vector<PageTarget>>(listed);
  ASSERT_FALSE(pages.empty());
  auto windows = std::make_shared<ProvenWindow>();
  windows->proof.title = pages[0].title + " - Chromium";
  windows->proof.bounds = pages[0].bounds;
  a.engine->set_window_platform(windows);

  Json args = Json::object();
  args["pid"] = browser.pid();
  args["window_id"] = 5;
  args["session"] = "s";
  auto tool = make_browser_tool("get_browser_state", tools);
  ASSERT_TRUE(tool);
  auto bound = a.io.run([&]() -> Task<ToolResult> {
    CallContext call;
    auto r = co_await tool->call(args, call);
    co_return r;
  }());
  ASSERT_TRUE(!bound.error() && bound.structured_json());
  const Json s = *bound.structured_json();
  EXPECT_EQ(s["status"], "ok");
  EXPECT_EQ(s["endpoint_access_class"], "existing_profile_approved");
  ASSERT_FALSE(s["tabs"].empty());
  auto looked = a.engine->lookup_browser_binding("s", s["target_id"].get<std::string>());
  ASSERT_FALSE(refusal_of(looked));
  const auto binding = std::get<BrowserBinding>(looked);
  EXPECT_EQ(binding.connection, socket);
  EXPECT_EQ(binding.binding_generation, a.grant()->attachment_generation);

  // The person's browser is bound, but no binding of it covers a class by
  // itself: acting on its tab asks the person's consent for that exact tab.
  Json tab_args = Json::object();
  tab_args["session"] = "s";
  tab_args["target_id"] = s["target_id"];
  tab_args["tab_id"] = s["tabs"][0]["tab_id"];
  for (const std::string name : {"browser_click", "browser_type", "browser_dialog", "get_browser_state"}) {
    auto t = make_browser_tool(name, tools);
    const std::string_view capability = name == "browser_dialog"      ? "browser_consequential_action"
                                        : name == "get_browser_state" ? "private_observation"
                                                                      : "browser_bound_input";
    bool covered = a.io.run([&]() -> Task<bool> {
      const bool r = co_await t->covers_capability(capability, tab_args);
      co_return r;
    }());
    EXPECT_FALSE(covered) << name;
  }
  auto consent = std::make_shared<gate_testing::ConsentRecorder>();
  DriverCore core;
  core.consent = consent;
  auto click = make_browser_tool("browser_click", tools);
  CallState state;
  state.core = &core;
  state.context.core = &core;
  state.authorization = std::make_shared<AuthorizationContext>();
  state.tool = click.get();
  state.name = "browser_click";
  state.args = tab_args;
  state.consent_args = tab_args;
  state.classes = {"browser_bound_input"};
  auto staged = a.io.run([&]() -> Task<std::optional<ToolResult>> {
    auto r = co_await run_capability_stages(state);
    co_return r;
  }());
  EXPECT_FALSE(staged.has_value()) << "approved by the recorder, the call goes on";
  ASSERT_EQ(consent->asked.size(), 1u);
  EXPECT_EQ(consent->asked[0].capability, "browser_bound_input");
  EXPECT_EQ(consent->asked[0].prompt, "Allow Kiv to control this exact authenticated browser tab");

  a.engine->remove_owner("s");
  end_prepared_browsers(*a.ctx, "s");
  EXPECT_EQ(a.grants(), 0u);
  EXPECT_EQ(a.registry_entries(), 0u);
}

TEST(ExistingProfileAttach, StandardModeAsksTheHostAndReportsADecline) {
  auto peer = answering_peer();
  Attach a;
  a.session->mode = PermissionMode::standard;
  auto provider = std::make_shared<Provider>("host", ConfirmationDecision::declined);
  a.ctx->existing_consent->provider = provider;
  a.platform->identity.product = BrowserProduct::google_chrome;
  a.platform->listeners = {std::nullopt, std::nullopt};
  BrowserSetupRecord setup;
  setup.effects.opened_setup_page = true;
  setup.effects.enabled_remote_debugging = true;
  setup.endpoint = endpoint_at(peer.url());
  a.platform->setup = setup;
  auto out = a.run();
  ASSERT_TRUE(refusal_of(out));
  const auto& r = *refusal_of(out);
  EXPECT_EQ(r.message, "existing-profile authorization was not granted: confirmation was declined");
  ASSERT_EQ(provider->seen.size(), 1u);
  const auto& req = provider->seen[0];
  EXPECT_EQ(req.human_summary, "Attach Kiv Driver to GoogleChrome window 5 using its logged-in profile");
  EXPECT_EQ(text(req.resource.get()),
            R"({"pid":7,"window_id":5,"process_fingerprint":{"pid":7,"start_time":100,"executable":"/usr/lib/chromium/chromium"},"browser_product":"google_chrome","endpoint_owner_pid":7})");
  const auto& d = r.detail->get();
  EXPECT_EQ(d["setup_side_effects"]["enabled_remote_debugging"], true);
  EXPECT_EQ(text(d["cause"]), R"({"permission_mode":"standard","trusted_consent_required":true,"provider":"host","approval_request_id":")" +
                                  req.nonce + "\"}");
  EXPECT_EQ(a.platform->rollbacks, 1);
  EXPECT_EQ(a.platform->commits, 0);
  EXPECT_TRUE(peer.received().empty());
}

TEST(ExistingProfileAttach, SetupRefusalsRollBack) {
  struct Case {
    const char* name;
    std::function<void(Attach&, const std::string&)> arrange;
    BrowserRefusalCode code;
  };
  auto peer = answering_peer();
  BrowserSetupRecord setup;
  setup.effects.opened_setup_page = true;
  const Case cases[] = {
      {"process restarted", [&](Attach& a, const std::string& url) {
         auto s = setup;
         s.endpoint = endpoint_at(url);
         a.platform->setup = s;
         a.platform->fingerprints = {{7, 100, std::nullopt}, {7, 101, std::nullopt}};
       }, BrowserRefusalCode::browser_binding_stale},
      {"no endpoint after setup", [&](Attach& a, const std::string&) { a.platform->setup = setup; },
       BrowserRefusalCode::browser_requires_setup},
      {"listener of another process", [&](Attach& a, const std::string& url) {
         auto s = setup;
         s.endpoint = endpoint_at(url, 8);
         a.platform->setup = s;
       }, BrowserRefusalCode::browser_endpoint_owner_mismatch},
  };
  for (const auto& c : cases) {
    Attach a;
    c.arrange(a, peer.url());
    auto out = a.run();
    ASSERT_TRUE(refusal_of(out)) << c.name;
    EXPECT_EQ(refusal_of(out)->code, c.code) << c.name;
    EXPECT_EQ(refusal_of(out)->detail->get()["setup_side_effects"]["opened_setup_page"], true) << c.name;
    EXPECT_EQ(a.platform->rollbacks, 1) << c.name;
    EXPECT_EQ(a.grants(), 0u) << c.name;
  }
  EXPECT_TRUE(peer.received().empty());
}

TEST(ExistingProfileAttach, PendingPromptIsAnsweredOrLeftToThePerson) {
  // The peer holds the connection pending (as the browser does while its
  // prompt is open); the consent action reports the prompt and the driver
  // waits for the person within the approval window.
  testing::FakeDevtools silent([](testing::FakeDevtoolsPeer&, const std::string&) {},
                               testing::FakeDevtools::Mode::silent);
  Attach a;
  a.platform->listeners = {endpoint_at(silent.url())};
  BrowserRefusal not_shown(BrowserRefusalCode::browser_wrong_target_refused,
                           "Chromium remote-debugging consent did not settle within its bounded attempt");
  a.platform->consent = [&](std::shared_ptr<std::atomic<bool>>) -> BrowserResult<bool> { return not_shown; };
  auto out = a.run();
  ASSERT_TRUE(refusal_of(out));
  const auto& r = *refusal_of(out);
  EXPECT_EQ(r.code, BrowserRefusalCode::browser_consent_required);
  const auto& d = r.detail->get();
  EXPECT_EQ(d["reason"], "browser_consent_unanswered");
  EXPECT_EQ(d["driver_cause"]["code"], "browser_wrong_target_refused");
  EXPECT_EQ(text(d["abandoned_consent_prompt"]), R"({"closed":true})");
  EXPECT_EQ(a.platform->closes, 1);
  EXPECT_EQ(a.grants(), 0u);

  // An action that dispatched but could not confirm its outcome is refused
  // at once, never retried in a loop.
  Attach b;
  b.platform->listeners = {endpoint_at(silent.url())};
  b.platform->consent = [](std::shared_ptr<std::atomic<bool>> flag) -> BrowserResult<bool> {
    flag->store(true);
    return true;
  };
  out = b.run();
  ASSERT_TRUE(refusal_of(out));
  EXPECT_EQ(refusal_of(out)->message, "browser consent action did not produce a confirmed outcome");
  EXPECT_EQ(b.platform->actions, 1);
}

TEST(ExistingProfileAttach, PeerThatClosesIsADeclineOrAFailedClaim) {
  // A peer that drops every connection at once: the claim fails before any
  // prompt is shown, so no fresh claim is tried.
  testing::FakeDevtools closing([](testing::FakeDevtoolsPeer& peer, const std::string&) { peer.close(); });
  Attach a;
  a.platform->listeners = {endpoint_at(closing.url())};
  auto out = a.run();
  ASSERT_TRUE(refusal_of(out));
  EXPECT_EQ(refusal_of(out)->code, BrowserRefusalCode::browser_reconnect_exhausted);
  EXPECT_EQ(text(refusal_of(out)->detail->get()), R"({"retried_after_consent":false,"fresh_claim_failed":false})");
  EXPECT_EQ(a.platform->actions, 0);
}

}  // namespace
}  // namespace kiv::core
