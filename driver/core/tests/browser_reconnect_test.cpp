// Endpoint proofs and the reconnect of a person's-browser attachment: a
// scripted platform answers for the process and its endpoint, a real local
// WebSocket peer (or real Chromium) is the endpoint.
#include <atomic>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "browser_test_support.hpp"
#include "kiv/core/browser/endpoint_proofs.hpp"
#include "kiv/core/browser/grant_attach.hpp"
#include "kiv/core/browser/targets.hpp"
#include "kiv/core/pipeline/driver_tool.hpp"
#include "kiv/core/sessions/driver_core_assembly.hpp"
#include "kiv/testing/chromium.hpp"
#include "kiv/testing/fake_devtools.hpp"

namespace kiv::core {
namespace {

using browser_testing::run_io;
using kiv::testing::FakeDevtools;
using kiv::testing::FakeDevtoolsPeer;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using Code = BrowserRefusalCode;

void answer(FakeDevtoolsPeer& peer, const std::string& text) {
  auto command = nlohmann::json::parse(text);
  if (command["method"] == "Target.getTargets") {
    peer.close();
    return;
  }
  peer.send(nlohmann::json({{"id", command["id"]}, {"result", nlohmann::json::object()}}).dump());
}

// The person's browser as the platform describes it.
class ScriptedPlatform final : public GrantPlatform {
 public:
  ProcessFingerprint fingerprint{4242, 777, "/usr/lib/chromium/chromium"};
  bool chromium = true;
  std::optional<EndpointOwnerProof> listener;
  std::optional<BrowserRefusal> prompt_answer;
  std::vector<int> prompts;
  int closed_prompts = 0;

  std::optional<std::string> start_existing_profile_cleanup(std::int64_t, std::uint64_t, std::uint8_t) override {
    return std::nullopt;
  }
  asio::awaitable<BrowserResult<ProcessFingerprint>> process_fingerprint_of(std::int64_t) override {
    co_return fingerprint;
  }
  asio::awaitable<BrowserResult<GrantProcessIdentity>> browser_process_identity(std::int64_t) override {
    co_return GrantProcessIdentity{chromium};
  }
  asio::awaitable<BrowserResult<std::optional<EndpointOwnerProof>>> existing_profile_listener(std::int64_t,
                                                                                             std::string) override {
    co_return listener;
  }
  asio::awaitable<std::optional<BrowserRefusal>> show_browser_consent_prompt(std::shared_ptr<std::atomic<bool>>,
                                                                             std::int64_t, std::uint64_t,
                                                                             int attempt) override {
    prompts.push_back(attempt);
    co_return prompt_answer;
  }
  asio::awaitable<void> close_abandoned_consent_prompt(std::int64_t, std::uint64_t) override {
    ++closed_prompts;
    co_return;
  }
};

struct Fixture {
  std::shared_ptr<BrowserEngine> engine = std::make_shared<BrowserEngine>();
  std::shared_ptr<ScriptedPlatform> platform = std::make_shared<ScriptedPlatform>();
  std::string url;

  explicit Fixture(std::string endpoint) : url(std::move(endpoint)) {
    engine->set_grant_platform(platform);
    (void)engine->claim_grant_sweep();  // no half-hour timer in a test
    platform->listener = EndpointOwnerProof{url, 4242, "websocket"};
  }
  ExistingProfileGrant draft() const {
    ExistingProfileGrant g;
    g.approved_process = platform->fingerprint;
    g.pid = 4242;
    g.window_id = 0x600003;
    g.endpoint_url = url;
    g.approval = GrantApproval{"c"};
    return g;
  }
  std::optional<ExistingProfileGrant> grant() {
    return engine->grant_store()->find(existing_profile_grant_key("s", std::nullopt, 4242));
  }
  asio::awaitable<BrowserResult<ExistingProfileGrant>> record() {
    auto r = co_await record_existing_profile_grant(engine, "s", std::nullopt, draft());
    co_return r;
  }
  asio::awaitable<BrowserResult<ReconnectedGrant>> reconnect() {
    auto r = co_await reconnect_existing_profile(*engine, "s", std::nullopt, 4242);
    co_return r;
  }
  asio::awaitable<void> drop_sockets() {
    auto entries = co_await engine->socket_registry()->lock_entries();
    std::vector<std::string> urls;
    for (const auto& [u, _] : entries.map()) urls.push_back(u);
    for (const auto& u : urls) evict_shared_socket(*engine->socket_registry(), entries, u);
  }
};

asio::awaitable<void> close_and_wait(const CdpConnection::Handle& c) {
  (void)co_await send_cdp_command(c, "Target.getTargets", Json::object());
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!c->shared->closed.load()) {
    t.expires_after(5ms);
    co_await t.async_wait(asio::use_awaitable);
  }
}

const BrowserRefusal* refusal(const auto& r) { return std::get_if<BrowserRefusal>(&r); }

TEST(ExistingProfileReconnect, OpenSocketIsTheFastPathAndDeadOnesAreRebuiltOnce) {
  FakeDevtools server(answer);
  Fixture f(server.url());
  run_io([&]() -> asio::awaitable<void> {
    auto recorded = co_await f.record();
    EXPECT_FALSE(refusal(recorded));
    auto gen = f.grant()->attachment_generation;
    auto fast = co_await f.reconnect();
    EXPECT_FALSE(refusal(fast));
    EXPECT_EQ(f.grant()->reconnect_budget, 3);
    auto old = std::get<ReconnectedGrant>(fast).connection;
    EXPECT_TRUE(old->registered_shared.load());

    // A binding under the old attachment is forgotten by the rebuild.
    BrowserBinding b;
    b.owner = "s";
    b.pid = 4242;
    b.binding_generation = gen;
    f.engine->insert_browser_binding(b);

    co_await close_and_wait(old);
    old.reset();
    // Two calls at once: the second waits at the gate and takes the socket
    // the first one rebuilt.
    auto [one, two] = co_await (f.reconnect() && f.reconnect());
    if (refusal(one)) { ADD_FAILURE() << refusal(one)->message; co_return; }
    if (refusal(two)) { ADD_FAILURE() << refusal(two)->message; co_return; }
    EXPECT_EQ(std::get<ReconnectedGrant>(one).connection, std::get<ReconnectedGrant>(two).connection);
    auto g = f.grant();
    EXPECT_EQ(g->reconnect_budget, 2);
    EXPECT_GT(g->attachment_generation, gen);
    EXPECT_EQ(std::get<ReconnectedGrant>(one).grant.attachment_generation, g->attachment_generation);
    EXPECT_EQ(f.engine->binding_count(), 0u);
    EXPECT_TRUE(f.platform->prompts.empty());
    co_await f.drop_sockets();
  });
  EXPECT_EQ(server.handshakes().size(), 2u);
}

TEST(ExistingProfileReconnect, IdentityChangesRevokeAndEndpointLossDetaches) {
  FakeDevtools server(answer);
  struct Case {
    const char* name;
    std::function<void(ScriptedPlatform&)> change;
    Code code;
    const char* message;
    bool revoked;
  };
  const Case cases[] = {
      {"restarted under the same pid", [](ScriptedPlatform& p) { p.fingerprint.start_time = 778; },
       Code::browser_consent_required, "the browser process changed; existing-profile attachment needs fresh approval",
       true},
      {"no longer Chromium", [](ScriptedPlatform& p) { p.chromium = false; }, Code::browser_consent_required,
       "the approved process is no longer a supported Chromium browser", true},
      {"endpoint moved", [](ScriptedPlatform& p) { p.listener->endpoint_url += "-new"; },
       Code::browser_endpoint_owner_mismatch, "the browser DevTools endpoint changed during reconnect", true},
      {"endpoint gone", [](ScriptedPlatform& p) { p.listener.reset(); }, Code::browser_requires_setup,
       "the approved browser endpoint disappeared during reconnect; the approval is kept but nothing is attached, so "
       "call browser_prepare in detail.next_call to attach this browser again",
       false},
      {"endpoint owned by another process", [](ScriptedPlatform& p) { p.listener->pid = 1; },
       Code::browser_endpoint_owner_mismatch,
       "the reconnect endpoint is not owned by the approved browser process; the approval is kept but nothing is "
       "attached, so call browser_prepare in detail.next_call to attach this browser again",
       false},
  };
  for (const auto& c : cases) {
    Fixture f(server.url());
    run_io([&]() -> asio::awaitable<void> {
      (void)co_await f.record();
      co_await f.drop_sockets();
      c.change(*f.platform);
      auto r = co_await f.reconnect();
      EXPECT_TRUE(refusal(r)) << c.name;
      if (!refusal(r)) co_return;
      EXPECT_EQ(refusal(r)->code, c.code) << c.name;
      EXPECT_EQ(refusal(r)->message, c.message) << c.name;
      auto g = f.grant();
      EXPECT_EQ(!g.has_value(), c.revoked) << c.name;
      if (g) EXPECT_EQ(g->attachment.kind, AttachmentState::Kind::detached) << c.name;
      co_await f.drop_sockets();
    });
  }
}

TEST(ExistingProfileReconnect, SpentBudgetEndsTheGrantWithoutExposingErrors) {
  FakeDevtools server(answer);
  Fixture f(server.url());
  run_io([&]() -> asio::awaitable<void> {
    (void)co_await f.record();
    f.engine->grant_store()->with_tables([](auto& grants, auto&) {
      grants.begin()->second.reconnect_budget = 0;
      return 0;
    });
    co_await f.drop_sockets();
    auto r = co_await f.reconnect();
    if (!(refusal(r))) { ADD_FAILURE() << "failed: refusal(r)"; co_return; }
    EXPECT_EQ(refusal(r)->code, Code::browser_reconnect_exhausted);
    EXPECT_EQ(refusal(r)->detail->get().dump(), R"({"attempt_limit":3,"last_error":null,"retryable":false})");
    EXPECT_FALSE(f.grant());
  });
}

TEST(ExistingProfileReconnect, SlowBrowserAsksThePersonAndARevokedAnswerEndsTheGrant) {
  FakeDevtools silent(nullptr, FakeDevtools::Mode::silent);
  FakeDevtools live(answer);
  Fixture f(live.url());
  run_io([&]() -> asio::awaitable<void> {
    (void)co_await f.record();
    co_await f.drop_sockets();
    // The browser now answers on an endpoint that never completes the
    // handshake; the approved URL is that one.
    f.engine->grant_store()->with_tables([&](auto& grants, auto&) {
      grants.begin()->second.endpoint_url = silent.url();
      return 0;
    });
    f.platform->listener->endpoint_url = silent.url();
    f.platform->prompt_answer = BrowserRefusal(Code::browser_consent_revoked, "the person declined");
    auto started = std::chrono::steady_clock::now();
    auto r = co_await f.reconnect();
    EXPECT_GE(std::chrono::steady_clock::now() - started, kReconnectPromptDelay);
    if (!(refusal(r))) { ADD_FAILURE() << "failed: refusal(r)"; co_return; }
    EXPECT_EQ(refusal(r)->message, "the person declined");
    EXPECT_EQ(f.platform->prompts, std::vector<int>{1});
    EXPECT_EQ(f.platform->closed_prompts, 1);
    EXPECT_FALSE(f.grant());
  });
}

TEST(ExistingProfileGrants, SessionEndFinishesItsGrantsAndLetsTheSocketGo) {
  FakeDevtools server(answer);
  Fixture f(server.url());
  run_io([&]() -> asio::awaitable<void> {
    auto recorded = co_await f.record();
    auto approval = std::get<ExistingProfileGrant>(recorded).approval;
    EXPECT_EQ(end_session_grants(f.engine, "other"), 0u);
    EXPECT_EQ(end_session_grants(f.engine, "s"), 1u);
    EXPECT_FALSE(f.grant());
    EXPECT_TRUE(approval->revoked->load());
    asio::steady_timer t(co_await asio::this_coro::executor);
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      auto entries = co_await f.engine->socket_registry()->lock_entries();
      gone = entries.map().empty();
      entries.release();
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(gone);
  });
}

TEST(EndpointProofs, DetachedGrantIsReprovedAgainstTheApprovedProcess) {
  FakeDevtools server(answer);
  Fixture f(server.url());
  auto services = f.engine->grant_services();
  run_io([&]() -> asio::awaitable<void> {
    auto recorded = co_await f.record();
    auto grant = std::get<ExistingProfileGrant>(recorded);
    // An active grant needs no platform call.
    f.platform->fingerprint.start_time = 1;
    auto active = co_await reprove_grant_process(services, "s", std::nullopt, 4242);
    EXPECT_TRUE(std::get<std::optional<ExistingProfileGrant>>(active).has_value());
    f.platform->fingerprint.start_time = 777;

    f.platform->listener.reset();
    auto proof = co_await prove_existing_profile_endpoint(services, grant, "s", std::nullopt);
    if (!(refusal(proof))) { ADD_FAILURE() << "failed: refusal(proof)"; co_return; }
    EXPECT_EQ(refusal(proof)->code, Code::browser_requires_setup);
    // Same process, the executable known only now: the stored refusal, the
    // grant kept.
    f.platform->fingerprint.executable.reset();
    auto same = co_await reprove_grant_process(services, "s", std::nullopt, 4242);
    if (!(refusal(same))) { ADD_FAILURE() << "failed: refusal(same)"; co_return; }
    EXPECT_EQ(refusal(same)->message, refusal(proof)->message);
    EXPECT_TRUE(f.grant().has_value());
    // A new start time: revoked.
    f.platform->fingerprint.start_time = 900;
    auto changed = co_await reprove_grant_process(services, "s", std::nullopt, 4242);
    if (!(refusal(changed))) { ADD_FAILURE() << "failed: refusal(changed)"; co_return; }
    EXPECT_EQ(refusal(changed)->message, "the browser process changed; existing-profile attachment needs fresh approval");
    EXPECT_FALSE(f.grant().has_value());
    EXPECT_TRUE(grant.approval->revoked->load());
  });
}

class OneWindow final : public BrowserWindowPlatform {
 public:
  NativeWindowProof proof;
  bool is_browser_process(std::int64_t) override { return true; }
  BrowserResult<NativeWindowProof> prove_native_window(std::int64_t, std::uint64_t) override { return proof; }
  bool is_sole_browser_window(std::int64_t, std::uint64_t) override { return false; }
};

TEST(EndpointProofs, WindowProofMustNameThePidAndTheWindow) {
  OneWindow w;
  w.proof.title = "t";
  EXPECT_FALSE(refusal(prove_native_window_owner(w, 10, 20)));
  w.proof.pid = 10;
  w.proof.window_id = 20;
  EXPECT_FALSE(refusal(prove_native_window_owner(w, 10, 20)));
  auto other_pid = prove_native_window_owner(w, 11, 20);
  ASSERT_TRUE(refusal(other_pid));
  EXPECT_EQ(refusal(other_pid)->message,
            "native ownership proof attributes window 20 to pid 10 \xE2\x80\x94 not the requested pid 11");
  auto other_window = prove_native_window_owner(w, 10, 21);
  ASSERT_TRUE(refusal(other_window));
  EXPECT_EQ(refusal(other_window)->code, Code::browser_wrong_target_refused);
}

TEST(EndpointProofs, OwnedEndpointRetriesOnceAndQuotesTheFirstFailure) {
  FakeDevtools server(answer);
  CdpSocketRegistry registry;
  run_io([&]() -> asio::awaitable<void> {
    auto first = co_await connect_owned_endpoint(registry, server.url());
    if (refusal(first)) { ADD_FAILURE() << "failed: !refusal(first)"; co_return; }
    auto again = co_await connect_owned_endpoint(registry, server.url());
    EXPECT_EQ(std::get<CdpConnection::Handle>(again), std::get<CdpConnection::Handle>(first));
    auto dead = co_await connect_owned_endpoint(registry, "ws://127.0.0.1:1/devtools/browser/x");
    if (!(refusal(dead))) { ADD_FAILURE() << "failed: refusal(dead)"; co_return; }
    EXPECT_EQ(refusal(dead)->code, Code::browser_route_unavailable);
    EXPECT_TRUE(refusal(dead)->message.starts_with("cannot connect to owned DevTools endpoint: ")) << refusal(dead)->message;
    auto entries = co_await registry.lock_entries();
    entries.map().clear();
  });
}

// The person's own Chromium: bound through a grant over its shared socket,
// re-proved before every use, rebuilt once the socket died (which ends the
// bindings of the old attachment), and bound again.
TEST(ExistingProfileChromium, GrantBindsTheTabAndAReconnectInvalidatesOldTargets) {
  kiv::testing::Chromium browser;
  std::string error;
  ASSERT_TRUE(browser.start({}, &error)) << error;
  Fixture f(browser.browser_url());
  f.platform->fingerprint = ProcessFingerprint{browser.pid(), 1, std::nullopt};
  f.platform->listener = EndpointOwnerProof{browser.browser_url(), browser.pid(), "websocket"};
  auto windows = std::make_shared<OneWindow>();
  f.engine->set_window_platform(windows);
  auto draft = f.draft();
  draft.pid = browser.pid();
  draft.approved_process = f.platform->fingerprint;
  draft.window_id = 9;
  run_io([&]() -> asio::awaitable<void> {
    auto recorded = co_await record_existing_profile_grant(f.engine, "s", std::nullopt, draft);
    if (refusal(recorded)) { ADD_FAILURE() << refusal(recorded)->message; co_return; }
    auto gen = std::get<ExistingProfileGrant>(recorded).attachment_generation;
    auto socket = co_await check_grant_owned_socket(*f.engine->socket_registry(), browser.browser_url(), gen);
    auto conn = std::get<CdpConnection::Handle>(socket);
    auto listed = co_await list_page_targets(conn);
    if (refusal(listed)) { ADD_FAILURE() << refusal(listed)->message; co_return; }
    auto pages = std::get<std::vector<PageTarget>>(listed);
    if (pages.empty()) { ADD_FAILURE() << "failed: !pages.empty()"; co_return; }
    windows->proof.title = pages[0].title + " - Chromium";
    windows->proof.bounds = pages[0].bounds;
    conn.reset();

    auto bound = co_await bind_native_window(*f.engine, browser.pid(), 9, "s", std::nullopt);
    if (refusal(bound)) { ADD_FAILURE() << refusal(bound)->message; co_return; }
    auto binding = std::get<BrowserBinding>(bound);
    EXPECT_EQ(binding.access_class, "existing_profile_approved");
    EXPECT_EQ(binding.binding_generation, gen);
    if (binding.tabs.empty()) { ADD_FAILURE() << "failed: !binding.tabs.empty()"; co_return; }
    EXPECT_TRUE(binding.connection->registered_shared.load());
    auto session = co_await tab_session(*f.engine, binding, binding.tabs[0]);
    if (refusal(session)) { ADD_FAILURE() << refusal(session)->message; co_return; }
    auto title = co_await send_cdp_command(binding.connection, "Runtime.evaluate",
                                           browser_testing::J(R"({"expression":"document.title"})"),
                                           std::get<std::string>(session));
    // Arbitrary page scripts never pass the personal-profile policy.
    EXPECT_FALSE(title.ok());

    auto live = binding;
    auto ok = co_await revalidate_existing_profile_binding(*f.engine, "s", live, binding.tabs[0].tab_id);
    EXPECT_FALSE(ok.has_value()) << ok->message;
    // A window id other than the approved one does not bind.
    auto wrong = co_await bind_native_window(*f.engine, browser.pid(), 10, "s", std::nullopt);
    if (!(refusal(wrong))) { ADD_FAILURE() << "failed: refusal(wrong)"; co_return; }
    EXPECT_EQ(refusal(wrong)->code, Code::browser_binding_stale);

    // The socket dies: the next use rebuilds it under a new generation and
    // the old target is refused; binding again works.
    co_await f.drop_sockets();
    binding.connection.reset();
    live.connection.reset();
    auto stale = binding;
    auto after = co_await revalidate_existing_profile_binding(*f.engine, "s", stale, binding.tabs[0].tab_id);
    if (!(after.has_value())) { ADD_FAILURE() << "failed: after.has_value()"; co_return; }
    EXPECT_EQ(after->message, "the browser reconnected and invalidated this target; re-run get_browser_state");
    EXPECT_EQ(f.engine->binding_count(), 0u);
    auto rebound = co_await bind_native_window(*f.engine, browser.pid(), 9, "s", std::nullopt);
    if (refusal(rebound)) { ADD_FAILURE() << refusal(rebound)->message; co_return; }
    auto now = f.engine->grant_store()->find(existing_profile_grant_key("s", std::nullopt, browser.pid()));
    if (!now) { ADD_FAILURE() << "the grant ended"; co_return; }
    EXPECT_GT(now->attachment_generation, std::get<ExistingProfileGrant>(recorded).attachment_generation);
    EXPECT_EQ(std::get<BrowserBinding>(rebound).binding_generation, now->attachment_generation);
    EXPECT_EQ(now->reconnect_budget, 2);
    f.engine->remove_owner("s");
    co_await f.drop_sockets();
  });
}

}  // namespace
}  // namespace kiv::core
