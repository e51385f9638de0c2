// The endpoint registry (shared and owned DevTools sockets) and the
// person's-browser grants that hold shared sockets, against a real local
// WebSocket peer.
#include <atomic>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "browser_test_support.hpp"
#include "kiv/core/browser/cdp_socket_registry.hpp"
#include "kiv/core/browser/grant_store.hpp"
#include "kiv/testing/fake_devtools.hpp"

namespace kiv::core {
namespace {

using browser_testing::run_io;
using kiv::testing::FakeDevtools;
using kiv::testing::FakeDevtoolsPeer;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

class ManualClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() const override { return steady_.load(); }
  std::chrono::system_clock::time_point system_now() const override { return std::chrono::system_clock::now(); }
  void advance(std::chrono::nanoseconds d) {
    steady_.store(steady_.load() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
  }

 private:
  std::atomic<std::chrono::steady_clock::time_point> steady_{std::chrono::steady_clock::time_point{} + 1000h};
};

// Answers every command; Target.getTargets (which the personal-profile
// policy lets through) makes the peer hang up.
void answer(FakeDevtoolsPeer& peer, const std::string& text) {
  auto command = nlohmann::json::parse(text);
  if (command["method"] == "Target.getTargets") {
    peer.close();
    return;
  }
  peer.send(nlohmann::json({{"id", command["id"]}, {"result", nlohmann::json::object()}}).dump());
}

CdpConnection::Handle handle_of(const CdpConnection::OrError& r) {
  if (auto* e = std::get_if<std::string>(&r)) ADD_FAILURE() << *e;
  auto* h = std::get_if<CdpConnection::Handle>(&r);
  return h ? *h : nullptr;
}

std::string error_of(const CdpConnection::OrError& r) {
  auto* e = std::get_if<std::string>(&r);
  return e ? *e : std::string("(connected)");
}

asio::awaitable<void> close_and_wait(const CdpConnection::Handle& c) {
  (void)co_await send_cdp_command(c, "Target.getTargets", Json::object());
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!c->shared->closed.load()) {
    t.expires_after(5ms);
    co_await t.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<std::optional<CdpSocketEntry>> entry_copy(CdpSocketRegistry& r, const std::string& url) {
  auto entries = co_await r.lock_entries();
  auto it = entries.map().find(url);
  if (it == entries.map().end()) co_return std::nullopt;
  co_return it->second;
}

asio::awaitable<void> evict_all(CdpSocketRegistry& r) {
  auto entries = co_await r.lock_entries();
  std::vector<std::string> urls;
  for (const auto& [u, _] : entries.map()) urls.push_back(u);
  for (const auto& u : urls) evict_shared_socket(r, entries, u);
}

std::string other_path(const FakeDevtools& server, const std::string& path) {
  return "ws://127.0.0.1:" + std::to_string(server.port()) + path;
}

TEST(SocketRegistry, EndpointPortOfWsUrls) {
  struct Case {
    const char* url;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:9222/devtools/browser/B", 9222},
      {"ws://[::1]:9222/devtools/browser/B", 9222},
      {"ws://localhost:+9222/x", 9222},
      {"ws://localhost:0", 0},
      {"ws://localhost/devtools/browser/B", std::nullopt},
      {"ws://localhost:65536/x", std::nullopt},
      {"ws://localhost:65535/x", 65535},
      {"wss://127.0.0.1:9222/x", std::nullopt},
      {"ws://", std::nullopt},
      {"ws:///x", std::nullopt},
      {"ws://localhost:/x", std::nullopt},
      {"ws://localhost:+/x", std::nullopt},
      {"ws://localhost:92a2/x", std::nullopt},
      {"ws://[::1/x", std::nullopt},
      {"ws://[::1]/x", std::nullopt},
      {"ws://[not-v6]:9222/x", std::nullopt},
      {"ws://[::1]9222/x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ws_endpoint_port(c.url), c.port) << c.url;
}

TEST(SocketRegistry, SharedSocketIsOneConnectionPerUrlAndLastHolderEvictsIt) {
  FakeDevtools server(answer);
  CdpSocketRegistry registry;
  auto port = server.port();
  run_io([&]() -> asio::awaitable<void> {
    auto a = handle_of(co_await connect_shared(registry, server.url(), 0, 7));
    auto b = handle_of(co_await connect_shared(registry, server.url(), 0, 7));
    EXPECT_EQ(a, b);
    EXPECT_TRUE(a && a->registered_shared.load());
    // The id to release equal to the id to add stays in the set.
    (void)co_await connect_shared(registry, server.url(), 7, 7);
    auto c = handle_of(co_await connect_shared(registry, server.url(), 0, 8));
    EXPECT_EQ(a, c);
    auto e = co_await entry_copy(registry, server.url());
    EXPECT_TRUE(e && e->shared);
    if (e) EXPECT_EQ(e->holders, (std::set<std::uint64_t>{7, 8}));
    EXPECT_EQ(shared_devtools_port_count(port), 1u);
    // Releasing an id the entry does not hold changes nothing.
    co_await release_shared_socket_holder(registry, server.url(), 99);
    co_await release_shared_socket_holder(registry, server.url(), 7);
    e = co_await entry_copy(registry, server.url());
    EXPECT_TRUE(e.has_value());
    if (e) EXPECT_EQ(e->holders, (std::set<std::uint64_t>{8}));
    e.reset();
    co_await release_shared_socket_holder(registry, server.url(), 8);
    EXPECT_FALSE((co_await entry_copy(registry, server.url())).has_value());
    EXPECT_EQ(shared_devtools_port_count(port), 0u);
  });
  EXPECT_EQ(server.handshakes().size(), 1u);
}

TEST(SocketRegistry, ClosedAgedAndUnwantedSharedSocketsAreReplaced) {
  FakeDevtools server(answer);
  auto clock = std::make_shared<ManualClock>();
  auto store = std::make_shared<ExistingProfileGrantStore>(clock);
  CdpSocketRegistry registry(store, 1h, clock);
  auto port = server.port();
  run_io([&]() -> asio::awaitable<void> {
    auto first = handle_of(co_await connect_shared(registry, server.url(), 0, 1));
    if (!first) co_return;
    co_await close_and_wait(first);
    auto second = handle_of(co_await connect_shared(registry, server.url(), 0, 1));
    EXPECT_NE(first, second);
    EXPECT_EQ(shared_devtools_port_count(port), 1u);
    EXPECT_EQ(registry.port_count(port), 1u);

    // Exactly the maximum age is still alive; a nanosecond more is not.
    clock->advance(1h);
    auto same = handle_of(co_await connect_shared(registry, server.url(), 0, 1));
    EXPECT_EQ(same, second);
    clock->advance(1ns);
    auto third = handle_of(co_await connect_shared(registry, server.url(), 0, 1));
    EXPECT_NE(third, second);

    // The only holder's attachment idled past the limit: the open socket
    // is dropped.
    ExistingProfileGrant idle;
    idle.attachment_generation = 1;
    idle.endpoint_url = server.url();
    idle.attachment = AttachmentState::idle(clock->steady_now());
    store->append_grant_record(idle);
    clock->advance(kGrantIdleLimit);
    EXPECT_EQ(handle_of(co_await connect_shared(registry, server.url(), 0, 1)), third);
    clock->advance(1ns);
    auto fourth = handle_of(co_await connect_shared(registry, server.url(), 0, 1));
    EXPECT_NE(fourth, third);
    co_await evict_all(registry);
  });
  EXPECT_EQ(server.handshakes().size(), 4u);
  EXPECT_EQ(shared_devtools_port_count(port), 0u);
}

TEST(SocketRegistry, PortsAreCountedOncePerRegistryAndPerProcess) {
  FakeDevtools server(answer);
  auto port = server.port();
  auto a_url = other_path(server, "/devtools/browser/a");
  auto b_url = other_path(server, "/devtools/browser/b");
  run_io([&]() -> asio::awaitable<void> {
    CdpSocketRegistry one;
    {
      CdpSocketRegistry two;
      auto a = handle_of(co_await connect_shared(one, a_url, 0, 1));
      (void)co_await connect_shared(one, b_url, 0, 2);
      EXPECT_EQ(one.port_count(port), 2u);
      EXPECT_EQ(shared_devtools_port_count(port), 1u);
      (void)co_await connect_shared(two, a_url, 0, 1);
      EXPECT_EQ(shared_devtools_port_count(port), 2u);
      // A URL without a port is kept but counts nothing.
      {
        auto entries = co_await one.lock_entries();
        CdpSocketEntry e;
        e.connection = a;
        e.holders = {3};
        e.registered_at = one.now();
        register_shared_socket(one, entries, "ws://localhost/devtools/browser/noport", std::move(e));
      }
      EXPECT_EQ(one.port_count(port), 2u);
    }
    // A dropped registry uncounts what it counted.
    EXPECT_EQ(shared_devtools_port_count(port), 1u);
    co_await release_shared_socket_holder(one, a_url, 1);
    EXPECT_EQ(shared_devtools_port_count(port), 1u);
    co_await release_shared_socket_holder(one, b_url, 2);
    EXPECT_EQ(shared_devtools_port_count(port), 0u);
    co_await evict_all(one);
  });
}

TEST(SocketRegistry, OwnedConnectionIsReusedReplacedWhenClosedAndKeptApartFromSharedSockets) {
  FakeDevtools server(answer);
  FakeDevtools shared_server(answer);
  CdpSocketRegistry registry;
  CdpSocketRegistry elsewhere;
  run_io([&]() -> asio::awaitable<void> {
    // Two callers at once for a new URL: one connect.
    auto [r1, r2] = co_await (acquire_owned_connection(registry, server.url()) &&
                              acquire_owned_connection(registry, server.url()));
    auto a = handle_of(r1);
    auto b = handle_of(r2);
    EXPECT_EQ(a, b);
    EXPECT_FALSE(a->registered_shared.load());
    EXPECT_EQ(shared_devtools_port_count(server.port()), 0u);
    co_await close_and_wait(a);
    auto c = handle_of(co_await acquire_owned_connection(registry, server.url()));
    EXPECT_NE(c, a);

    // A port with a shared socket in any registry, under any URL.
    (void)co_await connect_shared(elsewhere, shared_server.url(), 0, 1);
    EXPECT_EQ(error_of(co_await acquire_owned_connection(registry, other_path(shared_server, "/devtools/page/X"))),
              "this DevTools endpoint is owned by a first-class existing-profile attachment");
    co_await evict_all(elsewhere);

    // A shared entry under the URL, even with its socket closed.
    auto s = handle_of(co_await connect_shared(registry, shared_server.url(), 0, 1));
    co_await close_and_wait(s);
    {
      auto entries = co_await registry.lock_entries();
      registry.uncount_url_port(shared_server.url());
    }
    EXPECT_EQ(error_of(co_await acquire_owned_connection(registry, shared_server.url())),
              "this DevTools endpoint is owned by an attachment generation");

    // A failed connect leaves no entry.
    auto dead = std::string("ws://127.0.0.1:1/devtools/browser/none");
    EXPECT_NE(error_of(co_await acquire_owned_connection(registry, dead)), "(connected)");
    EXPECT_FALSE((co_await entry_copy(registry, dead)).has_value());
    co_await evict_all(registry);
  });
  EXPECT_EQ(server.handshakes().size(), 2u);
}

// Grants ---------------------------------------------------------------------

class RecordingPlatform final : public GrantPlatform {
 public:
  std::optional<std::string> start_existing_profile_cleanup(std::int64_t pid, std::uint64_t,
                                                            std::uint8_t kind) override {
    calls.push_back(pid);
    if (throws) throw std::runtime_error("worker died");
    if (kind == 9) return "existing-profile cleanup is not implemented for Other";
    return std::nullopt;
  }
  std::vector<std::int64_t> calls;
  bool throws = false;
};

struct GrantFixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ExistingProfileGrantStore> store = std::make_shared<ExistingProfileGrantStore>(clock);
  std::shared_ptr<CdpSocketRegistry> registry = std::make_shared<CdpSocketRegistry>(store, kMaxSharedSocketAge, clock);
  std::shared_ptr<RecordingPlatform> platform = std::make_shared<RecordingPlatform>();
  GrantServices services() const { return {registry, store, platform}; }

  ExistingProfileGrant enter(const std::string& session, std::int64_t pid, const std::string& url,
                             bool duty = false) {
    ExistingProfileGrant g;
    g.approved_process = ProcessFingerprint{pid, 1234, "/usr/lib/chromium/chromium"};
    g.pid = pid;
    g.window_id = 0x400007;
    g.endpoint_url = url;
    g.cleanup_duty = duty;
    g.approval = GrantApproval{"consent-1"};
    return store->enter_grant(existing_profile_grant_key(session, std::nullopt, pid), g);
  }
};

const BrowserRefusal* refused(const GrantTake& t) { return std::get_if<BrowserRefusal>(&t); }
std::optional<ExistingProfileGrant> taken(const GrantTake& t) {
  auto* g = std::get_if<std::optional<ExistingProfileGrant>>(&t);
  return g ? *g : std::nullopt;
}

TEST(ExistingProfileGrants, TakeRefreshesUseAndRemovesExpiredGrants) {
  GrantFixture f;
  auto svc = f.services();
  struct Case {
    const char* name;
    std::function<void(GrantFixture&, ExistingProfileGrant&)> age;
    bool valid;
  };
  const Case cases[] = {
      {"idle exactly the limit", [](GrantFixture& x, ExistingProfileGrant&) { x.clock->advance(kGrantIdleLimit); },
       true},
      {"idle a nanosecond past the limit",
       [](GrantFixture& x, ExistingProfileGrant&) { x.clock->advance(kGrantIdleLimit + 1ns); }, false},
      {"past its lifetime though used a second ago",
       [](GrantFixture& x, ExistingProfileGrant&) {
         for (int i = 0; i < 16; ++i) {
           x.clock->advance(1800s);
           auto key = existing_profile_grant_key("s", std::nullopt, 42);
           x.store->with_tables([&](auto& grants, auto&) {
             grants[key].last_used = x.clock->steady_now();
             return 0;
           });
         }
         x.clock->advance(1ns);
       },
       false},
      {"approval revoked", [](GrantFixture&, ExistingProfileGrant& g) { set_answer(g.approval->revoked); }, false},
  };
  for (const auto& c : cases) {
    auto g = f.enter("s", 42, "ws://127.0.0.1:9/devtools/browser/x");
    c.age(f, g);
    auto before = f.clock->steady_now();
    auto t = run_io([&] { return take_existing_profile_grant(svc, "s", std::nullopt, 42); });
    if (c.valid) {
      auto got = taken(t);
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->last_used, before) << c.name;
    } else {
      ASSERT_TRUE(refused(t)) << c.name;
      EXPECT_EQ(refused(t)->code, BrowserRefusalCode::browser_consent_required);
      EXPECT_EQ(refused(t)->message, "the existing-profile grant expired; approve this attachment again");
      EXPECT_FALSE(f.store->find(existing_profile_grant_key("s", std::nullopt, 42))) << c.name;
      EXPECT_TRUE(g.approval->revoked->load()) << c.name;
    }
  }
  // Another permission mode on the calling task ends the grant.
  f.enter("s", 42, "ws://127.0.0.1:9/devtools/browser/x");
  auto other = f.store->find(existing_profile_grant_key("s", std::nullopt, 42))->permission_mode ==
                       PermissionMode::unrestricted
                   ? PermissionMode::standard
                   : PermissionMode::unrestricted;
  auto t = run_io([&] { return take_existing_profile_grant(svc, "s", std::nullopt, 42, other); });
  EXPECT_TRUE(refused(t));
  // No grant: none, nothing refused.
  t = run_io([&] { return take_existing_profile_grant(svc, "s", std::nullopt, 42); });
  EXPECT_FALSE(refused(t));
  EXPECT_FALSE(taken(t));
}

TEST(ExistingProfileGrants, CleanupDutyPassesToTheLastGrantOfTheBrowser) {
  GrantFixture f;
  auto svc = f.services();
  f.enter("one", 42, "ws://127.0.0.1:9/devtools/browser/x", true);
  f.enter("two", 42, "ws://127.0.0.1:9/devtools/browser/x", false);
  run_io([&] { return revoke_existing_profile_grant(svc, "one", std::nullopt, 42); });
  EXPECT_TRUE(f.platform->calls.empty());
  EXPECT_TRUE(f.store->find(existing_profile_grant_key("two", std::nullopt, 42))->cleanup_duty);
  // Revoking a missing key changes nothing.
  run_io([&] { return revoke_existing_profile_grant(svc, "one", std::nullopt, 42); });
  run_io([&] { return revoke_existing_profile_grant(svc, "two", std::nullopt, 42); });
  EXPECT_EQ(f.platform->calls, std::vector<std::int64_t>{42});
  EXPECT_TRUE(f.store->records().empty());
}

TEST(ExistingProfileGrants, CleanupThatCannotStartKeepsTheRecord) {
  for (bool throws : {false, true}) {
    GrantFixture f;
    f.platform->throws = throws;
    auto svc = f.services();
    auto g = f.enter("s", 42, "ws://127.0.0.1:9/devtools/browser/x", true);
    if (!throws) {
      f.store->with_tables([&](auto& grants, auto&) {
        grants.begin()->second.browser_kind = 9;
        return 0;
      });
    }
    run_io([&] { return revoke_existing_profile_grant(svc, "s", std::nullopt, 42); });
    auto kept = f.store->records();
    ASSERT_EQ(kept.size(), 1u) << throws;
    EXPECT_EQ(kept[0].pid, 42);
    EXPECT_TRUE(kept[0].cleanup_duty);
    EXPECT_TRUE(g.approval->revoked->load());
  }
}

TEST(ExistingProfileGrants, GrantOwnedSocketCheckOrder) {
  FakeDevtools server(answer);
  GrantFixture f;
  auto url = server.url();
  run_io([&]() -> asio::awaitable<void> {
    auto& r = *f.registry;
    EXPECT_EQ(error_of(co_await check_grant_owned_socket(r, url, 1)), "the grant-owned browser socket is missing");
    auto owned = handle_of(co_await acquire_owned_connection(r, url));
    EXPECT_EQ(error_of(co_await check_grant_owned_socket(r, url, 1)), "the browser socket is not grant-owned");
    co_await evict_all(r);
    owned.reset();
    auto s = handle_of(co_await connect_shared(r, url, 0, 5));
    EXPECT_EQ(handle_of(co_await check_grant_owned_socket(r, url, 5)), s);
    f.clock->advance(kMaxSharedSocketAge);
    EXPECT_EQ(handle_of(co_await check_grant_owned_socket(r, url, 5)), s);
    f.clock->advance(1ns);
    EXPECT_EQ(error_of(co_await check_grant_owned_socket(r, url, 5)),
              "the grant-owned browser socket reached its absolute lifetime");
    co_await close_and_wait(s);
    EXPECT_EQ(error_of(co_await check_grant_owned_socket(r, url, 5)), "the grant-owned browser socket is closed");
    // The holder test comes before the closed test.
    EXPECT_EQ(error_of(co_await check_grant_owned_socket(r, url, 4)),
              "the browser socket belongs to a different connection generation");
    co_await evict_all(r);
  });
}

TEST(ExistingProfileGrants, NeedsSetupRefusalDetachesOnceAndReleasesTheSocket) {
  FakeDevtools server(answer);
  GrantFixture f;
  auto svc = f.services();
  auto g = f.enter("sess", -5, server.url());
  run_io([&]() -> asio::awaitable<void> {
    (void)co_await connect_shared(*f.registry, server.url(), 0, g.attachment_generation);
    BrowserRefusal r(BrowserRefusalCode::browser_requires_setup, "the endpoint is gone");
    r = with_refusal_detail(std::move(r), browser_testing::J(R"({"reason":"x","next_call":1})"));
    auto out = co_await refuse_attachment_needs_setup(svc, r, "sess", std::nullopt, g);
    EXPECT_EQ(out.code, BrowserRefusalCode::browser_requires_setup);
    EXPECT_EQ(out.message,
              "the endpoint is gone; the approval is kept but nothing is attached, so call browser_prepare in "
              "detail.next_call to attach this browser again");
    EXPECT_EQ(out.detail->get().dump(),
              R"({"reason":"x","next_call":{"tool":"browser_prepare","arguments":{"pid":-5,"window_id":4194311,)"
              R"("session":"sess","strategy":{"kind":"existing_profile"}}},"attachment":"needs_setup"})");
    auto stored = f.store->find(existing_profile_grant_key("sess", std::nullopt, -5));
    EXPECT_EQ(stored->attachment.kind, AttachmentState::Kind::detached);
    EXPECT_EQ(stored->attachment.refusal->message, out.message);
    EXPECT_FALSE((co_await entry_copy(*f.registry, server.url())).has_value());
    // Again: nothing changes, the same rewritten refusal.
    auto again = co_await refuse_attachment_needs_setup(svc, r, "sess", std::nullopt, g);
    EXPECT_EQ(again.message, out.message);
  });

  // No detail, or a non-object one: exactly the two keys. Another
  // generation's record stays active.
  auto h = f.enter("other", 7, server.url());
  auto stale = h;
  stale.attachment_generation += 100;
  stale.window_id = 0xFFFFFFFFFFFFFFFFull;
  auto out = run_io([&] {
    auto r = with_refusal_detail(BrowserRefusal(BrowserRefusalCode::browser_endpoint_owner_mismatch, "m"),
                                 Json("text"));
    return refuse_attachment_needs_setup(svc, r, "other", std::nullopt, stale);
  });
  EXPECT_EQ(out.detail->get().dump(),
            R"({"attachment":"needs_setup","next_call":{"tool":"browser_prepare","arguments":{"pid":7,)"
            R"("window_id":18446744073709551615,"session":"other","strategy":{"kind":"existing_profile"}}}})");
  EXPECT_EQ(f.store->find(existing_profile_grant_key("other", std::nullopt, 7))->attachment.kind,
            AttachmentState::Kind::active);
}

TEST(ExistingProfileGrants, IdleSweepReleasesExpiredHoldersOnly) {
  FakeDevtools server(answer);
  GrantFixture f;
  auto svc = f.services();
  run_io([&]() -> asio::awaitable<void> {
    (void)co_await connect_shared(*f.registry, server.url(), 0, 11);
    (void)co_await connect_shared(*f.registry, server.url(), 0, 12);
    auto idle = [&](std::uint64_t gen, std::chrono::nanoseconds ago) {
      ExistingProfileGrant g;
      g.endpoint_url = server.url();
      g.attachment_generation = gen;
      g.attachment = AttachmentState::idle(f.clock->steady_now() - ago);
      f.store->append_grant_record(g);
    };
    idle(11, kGrantIdleLimit);
    idle(12, kGrantIdleLimit);
    EXPECT_EQ(co_await sweep_idle_grants(svc), 0u);
    f.clock->advance(1ns);
    // Two expired grants on one socket: the first release removes a holder,
    // the second empties the set and evicts the entry.
    EXPECT_EQ(co_await sweep_idle_grants(svc), 2u);
    EXPECT_FALSE((co_await entry_copy(*f.registry, server.url())).has_value());
    EXPECT_TRUE(f.store->records().empty());
    co_await evict_all(*f.registry);
  });
}

TEST(ExistingProfileGrants, SweepTaskEndsWhenTheEngineIsGone) {
  GrantFixture f;
  auto engine = std::make_shared<int>(0);
  std::weak_ptr<int> weak = engine;
  int ticks = 0;
  run_io([&]() -> asio::awaitable<void> {
    std::function<std::optional<GrantServices>()> alive = [&]() -> std::optional<GrantServices> {
      if (++ticks == 3) engine.reset();
      if (weak.expired()) return std::nullopt;
      return f.services();
    };
    co_await idle_grant_sweep_task(std::move(alive), 1ms);
  });
  EXPECT_EQ(ticks, 3);
}

}  // namespace
}  // namespace kiv::core
