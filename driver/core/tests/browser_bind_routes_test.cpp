// Which browsers the bind may use and how (process roles, applications
// embedding the engine with and without an open endpoint), the owned
// endpoint proof, and the ordered revalidation of a stored binding against
// Debian's Chromium, headless: routes, process, window tie, target, tab
// generation and the live origin, also while a JavaScript dialog is open.
#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "browser_test_support.hpp"
#include "kiv/core/authz/capability_manifest.hpp"
#include "kiv/core/browser/browser_tools.hpp"
#include "kiv/core/browser/endpoint_origin.hpp"
#include "kiv/core/browser/endpoint_proofs.hpp"
#include "kiv/core/browser/grant_attach.hpp"
#include "kiv/core/browser/page_input.hpp"
#include "kiv/core/pipeline/call_context.hpp"
#include "kiv/core/sessions/driver_core_assembly.hpp"
#include "kiv/testing/chromium.hpp"
#include "kiv/testing/fake_devtools.hpp"

namespace kiv::core {
namespace {

using browser_testing::run_io;
namespace asio = boost::asio;
using Code = BrowserRefusalCode;
using namespace std::chrono_literals;

GrantProcessIdentity with_role(std::uint8_t role) {
  GrantProcessIdentity id;
  id.chromium_family = true;
  id.role = role;
  return id;
}

class RolePlatform final : public GrantPlatform {
 public:
  BrowserResult<GrantProcessIdentity> identity = with_role(0);
  BrowserResult<std::optional<EndpointOwnerProof>> owned = std::optional<EndpointOwnerProof>();
  ProcessFingerprint fingerprint{0, 11, "/usr/lib/chromium/chromium"};
  int listener_calls = 0;

  std::optional<std::string> start_existing_profile_cleanup(std::int64_t, std::uint64_t, std::uint8_t) override {
    return std::nullopt;
  }
  asio::awaitable<BrowserResult<ProcessFingerprint>> process_fingerprint_of(std::int64_t pid) override {
    auto f = fingerprint;
    if (f.pid == 0) f.pid = pid;
    co_return f;
  }
  asio::awaitable<BrowserResult<GrantProcessIdentity>> browser_process_identity(std::int64_t) override {
    co_return identity;
  }
  asio::awaitable<BrowserResult<std::optional<EndpointOwnerProof>>> owned_endpoint_listener(std::int64_t) override {
    ++listener_calls;
    co_return owned;
  }
  std::optional<EndpointOwnerProof> approved_listener;
  asio::awaitable<BrowserResult<std::optional<EndpointOwnerProof>>> existing_profile_listener(std::int64_t,
                                                                                             std::string) override {
    co_return approved_listener;
  }
};

class Windows final : public BrowserWindowPlatform {
 public:
  NativeWindowProof proof;
  bool sole = false;
  bool is_browser_process(std::int64_t) override { return true; }
  BrowserResult<NativeWindowProof> prove_native_window(std::int64_t, std::uint64_t) override { return proof; }
  bool is_sole_browser_window(std::int64_t, std::uint64_t) override { return sole; }
};

std::string keys_of(const Json& object) {
  std::string out;
  for (auto it = object.begin(); it != object.end(); ++it) out += (out.empty() ? "" : ",") + it.key();
  return out;
}

TEST(BindRoles, EachProcessKindGetsItsAccessOrItsRefusal) {
  GrantProcessIdentity firefox;
  firefox.unsupported_engine = BrowserRefusal(Code::browser_route_unavailable, "Firefox needs another route");
  EndpointOwnerProof own{"ws://127.0.0.1:9/devtools/browser/a", 5, "websocket"};
  EndpointOwnerProof foreign{"ws://127.0.0.1:9/devtools/browser/a", 6, "websocket"};
  struct Case {
    const char* name;
    BrowserResult<GrantProcessIdentity> identity;
    BrowserResult<std::optional<EndpointOwnerProof>> owned;
    Code code;
    std::string message_start;
    std::string detail_keys;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"not a browser", GrantProcessIdentity{}, std::nullopt, Code::browser_route_unavailable,
       "pid 5 is not a recognized browser process", "", ""},
      {"identity refused", BrowserRefusal(Code::browser_binding_stale, "browser process 5 is no longer available"),
       std::nullopt, Code::browser_binding_stale, "browser process 5 is no longer available", "", ""},
      {"unsupported engine", firefox, std::nullopt, Code::browser_route_unavailable, "Firefox needs another route", "",
       ""},
      {"helper process", with_role(2), std::nullopt, Code::browser_wrong_target_refused,
       "the requested pid is a browser renderer, GPU, or utility helper; select the exact top-level browser process "
       "instead",
       "", ""},
      {"ambiguous role", with_role(3), std::nullopt, Code::browser_route_unavailable,
       "the browser process role is ambiguous, so endpoint access cannot be authorized", "", ""},
      {"person's browser", with_role(0), std::nullopt, Code::browser_consent_required,
       "Kiv is not attached to this browser window yet.", "reason,supported_strategies,next_action,next_call",
       "consumer_profile_endpoint_requires_grant"},
      {"embedded, no endpoint", with_role(1), std::nullopt, Code::browser_requires_setup,
       "pid 5 is an Electron app with no DevTools endpoint.", "reason,supported_strategies,next_call",
       "embedded_application_endpoint_closed"},
      {"embedded, open endpoint it owns", with_role(1), std::optional<EndpointOwnerProof>(own),
       Code::browser_consent_required, "pid 5 is an Electron app with an open DevTools endpoint that Kiv did not launch",
       "reason,supported_strategies,next_action,next_call", "embedded_application_endpoint_requires_grant"},
      {"embedded, endpoint of another process", with_role(1), std::optional<EndpointOwnerProof>(foreign),
       Code::browser_endpoint_owner_mismatch,
       "endpoint ownership proof attributes the endpoint to pid 6 but the target is pid 5", "", ""},
      {"embedded, listener unreadable", with_role(1), BrowserRefusal(Code::browser_route_unavailable, "no /proc"),
       Code::browser_route_unavailable, "no /proc", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrowserEngine engine;
    auto platform = std::make_shared<RolePlatform>();
    platform->identity = c.identity;
    platform->owned = c.owned;
    engine.set_grant_platform(platform);
    engine.set_window_platform(std::make_shared<Windows>());
    auto bound = run_io([&]() -> asio::awaitable<BrowserResult<BrowserBinding>> {
      auto r = co_await bind_native_window(engine, 5, 77, "s1", std::nullopt);
      co_return r;
    });
    const auto* r = refusal_of(bound);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->code, c.code);
    EXPECT_TRUE(r->message.starts_with(c.message_start)) << r->message;
    EXPECT_EQ(r->detail ? keys_of(r->detail->get()) : "", c.detail_keys);
    if (!c.reason.empty()) {
      const Json& d = r->detail->get();
      EXPECT_EQ(d["reason"], c.reason);
      const Json& args = d["next_call"]["arguments"];
      EXPECT_EQ(d["next_call"]["tool"], "browser_prepare");
      EXPECT_EQ(args["pid"], 5);
      EXPECT_EQ(args["session"], "s1");
      if (c.reason == "embedded_application_endpoint_closed") {
        EXPECT_EQ(args["profile"]["mode"], "isolated_new");
        EXPECT_EQ(args["allow_launch"], true);
        EXPECT_FALSE(args.contains("window_id"));
      } else {
        EXPECT_EQ(args["window_id"], 77);
        EXPECT_EQ(args["strategy"]["kind"], "existing_profile");
      }
    }
    // Only an embedding application's endpoint is looked for.
    const bool embedded = std::holds_alternative<GrantProcessIdentity>(c.identity) &&
                          std::get<GrantProcessIdentity>(c.identity).role == 1 &&
                          std::get<GrantProcessIdentity>(c.identity).chromium_family;
    EXPECT_EQ(platform->listener_calls, embedded ? 1 : 0);
    EXPECT_EQ(engine.binding_count(), 0u);
  }
}

TEST(BindRoles, OwnedEndpointProof) {
  RolePlatform p;
  auto run = [&]() {
    return run_io([&]() -> asio::awaitable<BrowserResult<EndpointOwnerProof>> {
      auto r = co_await prove_owned_endpoint(p, 40);
      co_return r;
    });
  };
  auto none = run();
  ASSERT_TRUE(refusal_of(none));
  EXPECT_EQ(refusal_of(none)->code, Code::browser_requires_setup);
  EXPECT_EQ(refusal_of(none)->message,
            "no owned DevTools endpoint for pid 40 \xE2\x80\x94 run browser_prepare explicitly to set one up");
  p.owned = std::optional<EndpointOwnerProof>(EndpointOwnerProof{"ws://127.0.0.1:1/devtools/browser/x", 41, "websocket"});
  auto other = run();
  ASSERT_TRUE(refusal_of(other));
  EXPECT_EQ(refusal_of(other)->code, Code::browser_endpoint_owner_mismatch);
  p.owned = std::optional<EndpointOwnerProof>(EndpointOwnerProof{"ws://127.0.0.1:1/devtools/browser/x", 40, "websocket"});
  auto mine = run();
  ASSERT_FALSE(refusal_of(mine));
  EXPECT_EQ(std::get<EndpointOwnerProof>(mine).endpoint_url, "ws://127.0.0.1:1/devtools/browser/x");
  // The default platform cannot inspect listeners and says so.
  class Bare final : public GrantPlatform {
   public:
    std::optional<std::string> start_existing_profile_cleanup(std::int64_t, std::uint64_t, std::uint8_t) override {
      return std::nullopt;
    }
  } bare;
  auto unavailable = run_io([&]() -> asio::awaitable<BrowserResult<EndpointOwnerProof>> {
    auto r = co_await prove_owned_endpoint(bare, 40);
    co_return r;
  });
  ASSERT_TRUE(refusal_of(unavailable));
  EXPECT_EQ(refusal_of(unavailable)->code, Code::browser_route_unavailable);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

const char* kDialogPage = R"HTML(<!doctype html><title>Routes page</title>
<button id="al" onclick="alert('hello')">Alert</button>
<button id="cf" onclick="document.title = confirm('sure?') ? 'yes' : 'no'">Confirm</button>)HTML";

// A launched browser bound under session s1, and the raw session to drive
// the page from outside the tools.
struct Bound {
  BrowserEngine engine;
  std::shared_ptr<RolePlatform> platform = std::make_shared<RolePlatform>();
  std::shared_ptr<Windows> windows = std::make_shared<Windows>();
  CdpConnection::Handle connection;
  std::string page_session;
  std::string binding_id;
  std::string tab_id;
  std::string cdp_target;
  std::string failure;

  asio::awaitable<bool> open(const kiv::testing::Chromium& browser, const std::string& url) {
    auto opened = co_await CdpConnection::connect(browser.browser_url());
    if (auto* e = std::get_if<std::string>(&opened)) {
      failure = *e;
      co_return false;
    }
    connection = std::get<CdpConnection::Handle>(opened);
    auto listed = co_await list_page_targets(connection);
    cdp_target = std::get<std::vector<PageTarget>>(listed).at(0).target_id;
    page_session = std::get<std::string>(co_await attach_tab_target(connection, cdp_target));
    (void)co_await send_cdp_command(connection, "Page.navigate", json_member("url", url), page_session);
    for (int i = 0; i < 100; ++i) {
      co_await sleep_for(50ms);
      auto now = co_await list_page_targets(connection);
      if (std::get<std::vector<PageTarget>>(now).at(0).title == "Routes page") break;
    }
    listed = co_await list_page_targets(connection);
    const auto& page = std::get<std::vector<PageTarget>>(listed).at(0);
    windows->proof.title = page.title + " - Chromium";
    windows->proof.bounds = page.bounds;
    platform->fingerprint.pid = browser.pid();
    engine.set_grant_platform(platform);
    engine.set_window_platform(windows);
    PreparedBrowser prepared;
    prepared.pid = browser.pid();
    prepared.connection = connection;
    engine.register_prepared_browser(prepared);
    auto bound = co_await bind_native_window(engine, browser.pid(), 7, "s1", std::nullopt);
    if (auto* r = refusal_of(bound)) {
      failure = r->message;
      co_return false;
    }
    binding_id = std::get<BrowserBinding>(bound).binding_id;
    tab_id = std::get<BrowserBinding>(bound).tabs.at(0).tab_id;
    co_return true;
  }

  asio::awaitable<std::string> check(bool mutation = true, const CapabilityManifest* manifest = nullptr,
                                     std::optional<std::string> tab = std::nullopt) {
    std::string t = tab.value_or(tab_id);
    auto r = co_await revalidate_browser_binding(engine, "s1", binding_id, t, mutation, manifest);
    if (auto* refused = refusal_of(r)) co_return std::string(browser_refusal_wire_name(refused->code)) + ": " + refused->message;
    co_return "ok";
  }

  void edit(const std::function<void(BrowserBinding&, BoundTab&)>& f) {
    ASSERT_TRUE(engine.update_bound_tab("s1", binding_id, tab_id, f));
  }

  void close() {
    engine.remove_owner("s1");
    engine.forget_prepared_browser(platform->fingerprint.pid);
    connection.reset();
  }
};

TEST(BindingRevalidation, ChecksRunInOrderAgainstTheLiveBrowser) {
  kiv::testing::FakeDevtools pages(nullptr);
  pages.serve("/p.html", "text/html", kDialogPage);
  const std::string url = "http://127.0.0.1:" + std::to_string(pages.port()) + "/p.html";
  kiv::testing::Chromium browser;
  std::string error;
  ASSERT_TRUE(browser.start({}, &error)) << error;
  const std::string stale_pid = "process fingerprint for pid " + std::to_string(browser.pid()) + " changed since binding";

  std::vector<std::pair<std::string, std::string>> out;  // case, outcome
  Bound b;
  run_io([&]() -> asio::awaitable<void> {
    if (!co_await b.open(browser, url)) {
      b.close();
      co_return;
    }
    auto record = [&](std::string name, std::string got) { out.emplace_back(std::move(name), std::move(got)); };
    record("fresh", co_await b.check());
    record("no tab", co_await b.check(true, nullptr, std::string()));
    record("unknown tab", co_await b.check(true, nullptr, std::string("tab-x")));

    b.edit([](BrowserBinding& bb, BoundTab&) { bb.binding_quality = "heuristic"; });
    record("heuristic mutation", co_await b.check());
    record("heuristic read", co_await b.check(false));
    b.edit([](BrowserBinding& bb, BoundTab&) { bb.binding_quality = "exact"; });

    b.edit([](BrowserBinding&, BoundTab& t) { t.tab_generation = 3; });
    record("older tab generation", co_await b.check());
    b.edit([](BrowserBinding&, BoundTab& t) { t.tab_generation = 0; });

    b.edit([](BrowserBinding& bb, BoundTab&) { bb.route = BindingRoute::StandaloneConsumer; });
    record("standalone consumer", co_await b.check());
    b.edit([](BrowserBinding& bb, BoundTab&) { bb.route = BindingRoute::EmbeddedHost; });
    b.platform->identity = with_role(2);
    record("embedded host now a helper", co_await b.check());
    b.platform->identity = with_role(1);
    record("embedded host", co_await b.check());
    b.edit([](BrowserBinding& bb, BoundTab&) { bb.route = BindingRoute::ExistingProfile; });
    record("existing profile without grant", co_await b.check());
    b.edit([](BrowserBinding& bb, BoundTab&) { bb.route = BindingRoute::DriverOwned; });

    b.platform->fingerprint.start_time = 12;
    record("restarted process", co_await b.check());
    b.platform->fingerprint.start_time = 11;

    // The window tie: bounds off by 9, then the title alone when the
    // window is the browser's only one.
    auto bounds = *b.windows->proof.bounds;
    b.windows->proof.bounds->width += 9;
    record("bounds off, several windows", co_await b.check());
    b.windows->sole = true;
    record("bounds off, sole window named by title", co_await b.check());
    b.windows->proof.title = "something else";
    record("bounds off, sole window not named", co_await b.check());
    b.windows->proof.title = "Routes page - Chromium";
    b.windows->proof.bounds = bounds;
    b.windows->sole = false;
    b.edit([](BrowserBinding& bb, BoundTab&) { *bb.cdp_window_id += 1000; });
    record("other browser window", co_await b.check());
    b.edit([](BrowserBinding& bb, BoundTab&) { *bb.cdp_window_id -= 1000; });
    std::optional<std::int64_t> window_id;
    b.edit([&](BrowserBinding& bb, BoundTab&) { window_id = std::exchange(bb.cdp_window_id, std::nullopt); });
    record("embedded page, not sole", co_await b.check());
    b.windows->sole = true;
    // The page reports a browser window: it is no embedded page.
    record("embedded page, sole", co_await b.check());
    b.windows->sole = false;
    b.edit([&](BrowserBinding& bb, BoundTab&) { bb.cdp_window_id = window_id; });

    // The live origin against a manifest, also with a dialog open.
    LoadedCapabilityManifest allowed;
    allowed.browser_origins = {"http://127.0.0.1:" + std::to_string(pages.port())};
    LoadedCapabilityManifest other;
    other.browser_origins = {"http://localhost:" + std::to_string(pages.port())};
    b.windows->sole = true;
    record("origin allowed", co_await b.check(true, &allowed));
    record("origin outside", co_await b.check(true, &other));

    // The tab is closed: its target is gone from the listing.
    (void)co_await send_cdp_command(b.connection, "Target.createTarget", json_member("url", "about:blank"));
    (void)co_await send_cdp_command(b.connection, "Target.closeTarget", json_member("targetId", b.cdp_target));
    // Raw target lists: the page listing also asks each page for its window,
    // which the browser may leave unanswered for a target still closing.
    for (int i = 0; i < 40; ++i) {
      auto now = co_await send_cdp_command(b.connection, "Target.getTargets", Json::object());
      bool listed = false;
      if (now.ok())
        for (const auto& t : now.result().value("targetInfos", Json::array()))
          listed = listed || t.value("targetId", "") == b.cdp_target;
      if (now.ok() && !listed) break;
      co_await sleep_for(50ms);
    }
    record("tab closed", co_await b.check());
    b.close();
  });
  ASSERT_EQ(b.failure, "");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"fresh", "ok"},
      {"no tab", "browser_tab_required: this operation requires an explicit tab_id from get_browser_state"},
      {"unknown tab", "browser_tab_not_found: tab tab-x is not known for target " + b.binding_id},
      {"heuristic mutation",
       "browser_wrong_target_refused: this binding is heuristic (title-only) \xE2\x80\x94 mutations require an exact "
       "bounds- or cardinality-correlated binding"},
      {"heuristic read", "ok"},
      {"older tab generation", "browser_binding_stale: the tab capability belongs to an older browser connection generation"},
      {"standalone consumer",
       "browser_consent_required: a standalone consumer browser cannot use the generation-zero endpoint route"},
      {"embedded host now a helper",
       "browser_binding_stale: the process is no longer proven to be the approved embedded browser host"},
      {"embedded host", "ok"},
      {"existing profile without grant",
       "browser_binding_stale: the approved existing-profile binding has no live connection generation"},
      {"restarted process", "browser_binding_stale: " + stale_pid +
                                " \xE2\x80\x94 the browser restarted or the pid was reused"},
      {"bounds off, several windows",
       "browser_wrong_target_refused: CDP window no longer has an exact geometry or singleton-cardinality correlation "
       "with the native window \xE2\x80\x94 refusing to mutate it"},
      {"bounds off, sole window named by title", "ok"},
      {"bounds off, sole window not named",
       "browser_wrong_target_refused: CDP window no longer has an exact geometry or singleton-cardinality correlation "
       "with the native window \xE2\x80\x94 refusing to mutate it"},
      {"other browser window", "browser_wrong_target_refused: the tab moved to a different browser window since binding"},
      {"embedded page, not sole",
       "browser_wrong_target_refused: the embedded browser is no longer provably single-page and single-window"},
      {"embedded page, sole",
       "browser_wrong_target_refused: the embedded browser is no longer provably single-page and single-window"},
      {"origin allowed", "ok"},
      {"origin outside", "browser_origin_outside_scope: the live browser origin is outside the capability manifest"},
      {"tab closed", "browser_tab_not_found: tab " + b.tab_id + " no longer has a live CDP page target"},
  };
  ASSERT_EQ(out.size(), expected.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].first, expected[i].first);
    EXPECT_EQ(out[i].second, expected[i].second) << out[i].first;
  }
}

// While a JavaScript dialog blocks the page, the live document is read
// from the browser's target record, even after the session that announced
// the dialog detached; once the dialog is answered the frame tree is read
// again.
TEST(BindingRevalidation, LiveOriginIsProvenWhileAlertAndConfirmAreOpen) {
  kiv::testing::FakeDevtools pages(nullptr);
  pages.serve("/p.html", "text/html", kDialogPage);
  const std::string origin = "http://127.0.0.1:" + std::to_string(pages.port());
  const std::string url = origin + "/p.html";
  kiv::testing::Chromium browser;
  std::string error;
  ASSERT_TRUE(browser.start({}, &error)) << error;
  LoadedCapabilityManifest allowed;
  allowed.browser_origins = {origin};
  struct Seen {
    std::string kind;
    std::string while_open;
    std::string direct;
    std::string after_detach;
    std::string after_answer;
    std::string title;
  };
  std::vector<Seen> seen;
  Bound b;
  run_io([&]() -> asio::awaitable<void> {
    if (!co_await b.open(browser, url)) {
      b.close();
      co_return;
    }
    for (std::string button : {"al", "cf"}) {
      Seen s;
      // The tools' own session of the tab carries the dialog events.
      auto live = co_await revalidate_browser_binding(b.engine, "s1", b.binding_id, b.tab_id, true, &allowed);
      if (auto* r = refusal_of(live)) {
        b.failure = r->message;
        break;
      }
      std::string tools_session = *std::get<BrowserBinding>(live).find_tab(b.tab_id)->session_id;
      Json click = Json::object();
      click["expression"] = "setTimeout(() => document.getElementById('" + button + "').click(), 0)";
      (void)co_await send_cdp_command(b.connection, "Runtime.evaluate", click, b.page_session);
      std::optional<DialogEntry> entry;
      for (int i = 0; i < 100 && !entry; ++i) {
        co_await sleep_for(20ms);
        entry = tab_dialog_entry(*b.connection->shared, b.cdp_target);
      }
      if (!entry) {
        b.failure = "no dialog was announced for " + button;
        break;
      }
      s.kind = entry->kind;
      s.while_open = co_await b.check(true, &allowed);
      auto direct = co_await prove_live_origin(b.connection, tools_session, b.cdp_target);
      s.direct = refusal_of(direct) ? refusal_of(direct)->message : std::get<std::string>(direct);
      // The session that saw the dialog goes; the entry stays.
      (void)co_await send_cdp_command(b.connection, "Target.detachFromTarget", json_member("sessionId", tools_session));
      co_await sleep_for(100ms);
      auto detached = co_await prove_live_origin(b.connection, tools_session, b.cdp_target);
      s.after_detach = refusal_of(detached) ? refusal_of(detached)->message : std::get<std::string>(detached);
      Json answer = Json::object();
      answer["accept"] = true;
      auto handled = co_await send_cdp_command(b.connection, "Page.handleJavaScriptDialog", answer, b.page_session);
      if (!handled.ok()) s.after_answer = "answer failed: " + handled.error;
      for (int i = 0; i < 100 && tab_dialog_entry(*b.connection->shared, b.cdp_target); ++i) co_await sleep_for(20ms);
      if (s.after_answer.empty()) s.after_answer = co_await b.check(true, &allowed);
      Json title = Json::object();
      title["expression"] = "document.title";
      title["returnByValue"] = true;
      auto t = co_await send_cdp_command(b.connection, "Runtime.evaluate", title, b.page_session);
      s.title = t.ok() ? t.result()["result"].value("value", "") : t.error;
      seen.push_back(s);
    }
    b.close();
  });
  ASSERT_EQ(b.failure, "");
  ASSERT_EQ(seen.size(), 2u);
  const std::vector<std::pair<std::string, std::string>> expected = {{"alert", "Routes page"}, {"confirm", "yes"}};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(seen[i].kind, expected[i].first);
    EXPECT_EQ(seen[i].while_open, "ok");
    EXPECT_EQ(seen[i].direct, url);
    EXPECT_EQ(seen[i].after_detach, url);
    EXPECT_EQ(seen[i].after_answer, "ok");
    EXPECT_EQ(seen[i].title, expected[i].second);
  }
}

}  // namespace
}  // namespace kiv::core

namespace kiv::core {
namespace {

// A cross-site frame (127.0.0.1 page, localhost frame) runs in a process of
// its own: its elements are captured through its own session, acted on
// there, and refused once that frame navigated.
TEST(CrossProcessFrames, RefsAreCapturedClickedAndGoStaleAfterTheFrameNavigates) {
  kiv::testing::FakeDevtools pages(nullptr);
  const std::string port = std::to_string(pages.port());
  pages.serve("/outer.html", "text/html",
              "<!doctype html><title>Outer</title><script>onmessage = e => { document.title = e.data; }</script>"
              "<p>outer text</p><iframe style='width:400px;height:200px' src='http://localhost:" + port +
                  "/inner.html'></iframe>");
  pages.serve("/inner.html", "text/html",
              "<!doctype html><button id='in' style='width:200px;height:60px' "
              "onclick=\"parent.postMessage('inner-clicked', '*')\">Inner</button>");
  pages.serve("/other.html", "text/html", "<!doctype html><button id='other'>Other</button>");
  kiv::testing::ChromiumOptions options;
  options.extra_args.push_back("--site-per-process");
  kiv::testing::Chromium browser;
  std::string error;
  ASSERT_TRUE(browser.start(options, &error)) << error;

  struct Out {
    std::string failure;
    std::string frame_kind;
    std::vector<std::pair<std::string, std::string>> clicks;  // route, page title after
    std::string stale;
    std::string scoped;
    std::string scoped_title;
    std::string refused_title;
  } out;
  auto context = std::make_shared<PlatformToolContext>();
  run_io([&]() -> asio::awaitable<void> {
    auto engine = browser_engine_of(*context);
    auto windows = std::make_shared<Windows>();
    engine->set_window_platform(windows);
    auto connection = std::get<CdpConnection::Handle>(co_await CdpConnection::connect(browser.browser_url()));
    auto finish = [&] {
      engine->remove_owner("s1");
      engine->forget_prepared_browser(browser.pid());
      connection.reset();
    };
    auto listed = co_await list_page_targets(connection);
    const std::string cdp_target = std::get<std::vector<PageTarget>>(listed).at(0).target_id;
    const std::string page = std::get<std::string>(co_await attach_tab_target(connection, cdp_target));
    auto eval = [&](std::string expression) -> asio::awaitable<std::string> {
      Json p = Json::object();
      p["expression"] = std::move(expression);
      p["returnByValue"] = true;
      auto r = co_await send_cdp_command(connection, "Runtime.evaluate", p, page);
      co_return r.ok() ? r.result()["result"].value("value", std::string()) : "error: " + r.error;
    };
    auto iframe_targets = [&]() -> asio::awaitable<int> {
      auto all = co_await send_cdp_command(connection, "Target.getTargets", Json::object());
      int n = 0;
      if (all.ok())
        for (const auto& info : all.result()["targetInfos"]) n += info.value("type", "") == "iframe";
      co_return n;
    };
    (void)co_await send_cdp_command(connection, "Page.navigate",
                                    json_member("url", "http://127.0.0.1:" + port + "/outer.html"), page);
    for (int i = 0; i < 200; ++i) {
      co_await sleep_for(50ms);
      auto ready = co_await eval("document.readyState");
      auto frames = co_await iframe_targets();
      if (ready == "complete" && frames == 1) break;
    }
    listed = co_await list_page_targets(connection);
    windows->proof.title = "Outer - Chromium";
    windows->proof.bounds = std::get<std::vector<PageTarget>>(listed).at(0).bounds;
    PreparedBrowser prepared;
    prepared.pid = browser.pid();
    prepared.connection = connection;
    engine->register_prepared_browser(prepared);

    auto call = [&](std::string_view tool, Json args) -> asio::awaitable<ToolResult> {
      auto t = make_browser_tool(tool, context);
      CallContext ctx;
      auto r = co_await t->call(args, ctx);
      co_return r;
    };
    Json bind = Json::object();
    bind["pid"] = browser.pid();
    bind["window_id"] = 7;
    bind["session"] = "s1";
    auto bound = co_await call("get_browser_state", bind);
    if (bound.error() || !bound.structured_json()) {
      out.failure = "bind failed";
      finish();
      co_return;
    }
    Json at = Json::object();
    at["session"] = "s1";
    at["target_id"] = (*bound.structured_json())["target_id"];
    at["tab_id"] = (*bound.structured_json())["tabs"][0]["tab_id"];
    // A loaded machine can answer a snapshot before the frame's document
    // has come back: ask again for a while.
    auto find_inner = [&]() -> asio::awaitable<Json> {
      for (int attempt = 0; attempt < 20; ++attempt) {
        if (attempt > 0) co_await sleep_for(100ms);
        auto snap = co_await call("get_browser_state", at);
        if (!snap.structured_json()) continue;
        for (const auto& r : (*snap.structured_json())["refs"])
          if (r["label"].is_string() && r["label"].get<std::string>().find("id=in") != std::string::npos) co_return r;
      }
      co_return Json();
    };
    Json inner = co_await find_inner();
    if (!inner.is_object()) {
      out.failure = "no ref for the frame's button";
      finish();
      co_return;
    }
    out.frame_kind = inner["frame"].get<std::string>();
    for (std::string route : {"dom_event", "trusted"}) {
      Json click = at;
      click["ref"] = inner["ref"];
      if (route == "dom_event") click["input_route"] = "dom_event";
      else click["delivery_mode"] = "foreground";
      auto clicked = co_await call("browser_click", click);
      std::string title;
      for (int i = 0; i < 40; ++i) {
        title = co_await eval("document.title");
        if (title != "Outer") break;
        co_await sleep_for(25ms);
      }
      std::string text = clicked.first_text() ? clicked.first_text()->text : "";
      out.clicks.emplace_back(route, clicked.error() || text.starts_with("refused") ? text : title);
      if (text.starts_with("refused")) out.refused_title = title;
      (void)co_await eval("document.title = 'Outer'");
      inner = co_await find_inner();
    }
    // A call whose runtime's manifest allows only the frame's origin: the
    // top-level document decides, so the click is refused and nothing lands.
    {
      auto manifest = std::make_shared<LoadedCapabilityManifest>();
      manifest->browser_origins = {"http://localhost:" + port};
      auto scope = std::make_shared<CallScope>();
      scope->authorization = std::make_shared<AuthorizationContext>();
      scope->authorization->manifest = manifest;
      CallContext ctx;
      ctx.scope = scope;
      Json click = at;
      click["ref"] = inner["ref"];
      click["input_route"] = "dom_event";
      auto t = make_browser_tool("browser_click", context);
      auto refused = co_await t->call(click, ctx);
      if (const auto* st = refused.structured_json()) out.scoped = (*st)["refusal"].value("code", std::string());
      co_await sleep_for(100ms);
      out.scoped_title = co_await eval("document.title");
    }
    // The frame navigates to another document of its site: the old ref is
    // refused, never clicked in the new document.
    (void)co_await eval("document.querySelector('iframe').src = 'http://localhost:" + port + "/other.html'");
    for (int i = 0; i < 100; ++i) {
      co_await sleep_for(50ms);
      auto ready = co_await eval("(() => { try { return document.querySelector('iframe').contentDocument ? 'same' : 'x'; } catch (e) { return 'x'; } })()");
      (void)ready;
      auto all = co_await send_cdp_command(connection, "Target.getTargets", Json::object());
      bool moved = false;
      if (all.ok())
        for (const auto& info : all.result()["targetInfos"])
          moved |= info.value("type", "") == "iframe" && info.value("url", "").find("other.html") != std::string::npos;
      if (moved) break;
    }
    co_await sleep_for(200ms);
    Json stale = at;
    stale["ref"] = inner["ref"];
    stale["input_route"] = "dom_event";
    auto refused = co_await call("browser_click", stale);
    if (const auto* st = refused.structured_json()) out.stale = st->dump();
    finish();
  });
  context.reset();
  ASSERT_EQ(out.failure, "");
  EXPECT_EQ(out.frame_kind, "oopif");
  // Trusted input cannot prove which frame a point falls in across
  // processes, so it is refused and nothing lands.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"dom_event", "inner-clicked"},
      {"trusted",
       "refused (browser_input_trust_unavailable): trusted input cannot prove a point inside a cross-process frame; "
       "use input_route=\"dom_event\" with the ref"}};
  EXPECT_EQ(out.clicks, expected);
  EXPECT_EQ(out.refused_title, "Outer");
  EXPECT_NE(out.stale.find("browser_ref_stale"), std::string::npos) << out.stale;
  EXPECT_EQ(out.scoped, "browser_origin_outside_scope");
  EXPECT_EQ(out.scoped_title, "Outer");
}

}  // namespace
}  // namespace kiv::core

namespace kiv::core {
namespace {

// An application embedding Chromium that the person approved binds as an
// embedded host: its revalidation also requires the process to still be
// that application's main process.
TEST(BindRoles, ApprovedEmbeddedApplicationBindsAsEmbeddedHost) {
  kiv::testing::Chromium browser;
  std::string error;
  ASSERT_TRUE(browser.start({}, &error)) << error;
  auto engine = std::make_shared<BrowserEngine>();
  (void)engine->claim_grant_sweep();  // no half-hour timer in a test
  auto platform = std::make_shared<RolePlatform>();
  platform->identity = with_role(1);
  platform->fingerprint.pid = browser.pid();
  platform->approved_listener = EndpointOwnerProof{browser.browser_url(), browser.pid(), "websocket"};
  engine->set_grant_platform(platform);
  auto windows = std::make_shared<Windows>();
  engine->set_window_platform(windows);
  ExistingProfileGrant draft;
  draft.pid = browser.pid();
  draft.window_id = 7;
  draft.endpoint_url = browser.browser_url();
  draft.approved_process = platform->fingerprint;
  draft.approval = GrantApproval{"c"};
  std::vector<std::string> out;
  run_io([&]() -> asio::awaitable<void> {
    auto recorded = co_await record_existing_profile_grant(engine, "s1", std::nullopt, draft);
    if (auto* r = refusal_of(recorded)) {
      out.push_back("record: " + r->message);
      co_return;
    }
    auto gen = std::get<ExistingProfileGrant>(recorded).attachment_generation;
    auto socket = co_await check_grant_owned_socket(*engine->socket_registry(), browser.browser_url(), gen);
    auto listed = co_await list_page_targets(std::get<CdpConnection::Handle>(socket));
    const auto& page = std::get<std::vector<PageTarget>>(listed).at(0);
    windows->proof.title = page.title + " - Chat";
    windows->proof.bounds = page.bounds;
    socket = CdpConnection::OrError(std::string());
    auto bound = co_await bind_native_window(*engine, browser.pid(), 7, "s1", std::nullopt);
    if (auto* r = refusal_of(bound)) {
      out.push_back("bind: " + r->message);
    } else {
      const auto& b = std::get<BrowserBinding>(bound);
      out.push_back(b.route == BindingRoute::EmbeddedHost ? "embedded host" : "other route");
      out.push_back(b.access_class);
      auto ok = co_await revalidate_browser_binding(*engine, "s1", b.binding_id, b.tabs.at(0).tab_id, true);
      out.push_back(refusal_of(ok) ? refusal_of(ok)->message : "ok");
      platform->identity = with_role(0);
      auto moved = co_await revalidate_browser_binding(*engine, "s1", b.binding_id, b.tabs.at(0).tab_id, true);
      out.push_back(refusal_of(moved) ? refusal_of(moved)->message : "ok");
    }
    engine->remove_owner("s1");
    auto entries = co_await engine->socket_registry()->lock_entries();
    std::vector<std::string> urls;
    for (const auto& [u, _] : entries.map()) urls.push_back(u);
    for (const auto& u : urls) evict_shared_socket(*engine->socket_registry(), entries, u);
  });
  const std::vector<std::string> expected = {
      "embedded host", "existing_profile_approved", "ok",
      "the process is no longer proven to be the approved embedded browser host"};
  EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace kiv::core
