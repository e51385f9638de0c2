// The DevTools connection and command send against a scripted peer.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "browser_test_support.hpp"
#include "kiv/core/browser/cdp_connection.hpp"
#include "kiv/core/browser/targets.hpp"
#include "kiv/testing/fake_devtools.hpp"

namespace kiv::core {
namespace {

using browser_testing::J;
using browser_testing::run_io;
using kiv::testing::FakeDevtools;
using kiv::testing::FakeDevtoolsPeer;
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// Answers every command with {"id":N,"result":{"echo":<method>}}.
void echo(FakeDevtoolsPeer& peer, const std::string& text) {
  auto command = nlohmann::json::parse(text);
  nlohmann::json reply = {{"id", command["id"]}, {"result", {{"echo", command["method"]}}}};
  peer.send(reply.dump());
}

CdpConnection::Handle must_connect(CdpConnection::OrError opened) {
  if (auto* e = std::get_if<std::string>(&opened)) ADD_FAILURE() << *e;
  auto* h = std::get_if<CdpConnection::Handle>(&opened);
  return h ? *h : nullptr;
}

TEST(CdpEndpoint, OnlyLiteralLoopbackWsUrls) {
  struct Case {
    const char* url;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {"ws://127.0.0.1:9222/devtools/browser/B", ""},
      {"ws://localhost:9222/devtools/page/P", ""},
      {"ws://[::1]:9222/devtools/browser/B", ""},
      {"ws://::1:9222/devtools/browser/B", ""},
      {"ws://localhost/devtools/browser/B", ""},
      {"ws://[::1/devtools", ""},
      {"ws://LOCALHOST:9222/x", "endpoint host LOCALHOST is not loopback: ws://LOCALHOST:9222/x"},
      {"ws://127.0.0.2:9222/x", "endpoint host 127.0.0.2 is not loopback: ws://127.0.0.2:9222/x"},
      {"ws://127.0.0.1.evil.test:9222/x", "endpoint host 127.0.0.1.evil.test is not loopback: ws://127.0.0.1.evil.test:9222/x"},
      {"ws://user@127.0.0.1:9222/x", "endpoint host user@127.0.0.1 is not loopback: ws://user@127.0.0.1:9222/x"},
      {"ws:///devtools", "endpoint host  is not loopback: ws:///devtools"},
      {"wss://127.0.0.1:9222/x", "endpoint URL must use the ws:// scheme: wss://127.0.0.1:9222/x"},
      {"WS://127.0.0.1:9222/x", "endpoint URL must use the ws:// scheme: WS://127.0.0.1:9222/x"},
      {"ws:/", "endpoint URL must use the ws:// scheme: ws:/"},
  };
  for (const auto& c : cases) {
    auto checked = check_loopback_endpoint(c.url);
    if (*c.error == '\0') {
      EXPECT_TRUE(std::holds_alternative<EndpointUrl>(checked)) << c.url;
    } else {
      auto* e = std::get_if<std::string>(&checked);
      ASSERT_TRUE(e) << c.url;
      EXPECT_EQ(*e, c.error);
    }
  }
  auto ok = std::get<EndpointUrl>(check_loopback_endpoint("ws://localhost/devtools/browser/B"));
  EXPECT_EQ(ok.port, "80");
  EXPECT_EQ(ok.path, "/devtools/browser/B");
}

TEST(CdpConnection, CommandsAreNumberedOrderedAndSentWithoutOrigin) {
  FakeDevtools server(echo);
  auto results = run_io([&]() -> asio::awaitable<std::vector<std::string>> {
    auto c = must_connect(co_await CdpConnection::connect(server.url()));
    std::vector<std::string> out;
    if (!c) co_return out;
    auto a = co_await send_cdp_command(c, "Target.getTargets", Json::object());
    out.push_back(a.ok() ? a.result().dump() : a.error);
    auto b = co_await send_cdp_command(c, "Page.enable", Json(), std::string_view("S1"));
    out.push_back(b.ok() ? b.result().dump() : b.error);
    co_return out;
  });
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], R"({"echo":"Target.getTargets"})");
  auto received = server.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], R"({"id":1,"method":"Target.getTargets","params":{}})");
  EXPECT_EQ(received[1], R"({"id":2,"method":"Page.enable","params":{},"sessionId":"S1"})");
  auto handshakes = server.handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  std::vector<std::string> names;
  for (const auto& line : handshakes[0]) names.push_back(line.substr(0, line.find(':')));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Connection", "Host", "Sec-WebSocket-Key", "Sec-WebSocket-Version",
                                             "Upgrade"}));
}

TEST(CdpConnection, ErrorRepliesTimeOutsAndUndecodableReplies) {
  FakeDevtools server([](FakeDevtoolsPeer& peer, const std::string& text) {
    auto command = nlohmann::json::parse(text);
    auto id = command["id"].get<std::uint64_t>();
    auto method = command["method"].get<std::string>();
    if (method == "A") peer.send(R"({"id":)" + std::to_string(id) + R"(,"error":{"code":-32000,"message":"x"}})");
    if (method == "B") peer.send(R"({"id":)" + std::to_string(id) + R"(,"error":{"message":"y"}})");
    if (method == "C") peer.send(R"({"id":)" + std::to_string(id) + R"(,"result":)");
    if (method == "D") peer.send(R"({"id":)" + std::to_string(id) + R"(,"result":{"late":true}})");
    // "Silent" gets no answer.
  });
  auto out = run_io([&]() -> asio::awaitable<std::vector<std::string>> {
    auto c = must_connect(co_await CdpConnection::connect(server.url()));
    std::vector<std::string> errors;
    if (!c) co_return errors;
    for (const char* m : {"A", "B", "C"}) errors.push_back((co_await send_cdp_command(c, m, Json::object())).error);
    errors.push_back((co_await cdp_send_task(c, "Silent", Json::object(), std::nullopt,
                                             std::chrono::milliseconds(50))).error);
    {
      std::lock_guard lock(c->shared->pending_mutex);
      errors.push_back("pending " + std::to_string(c->shared->pending.size()));
    }
    // The connection stays usable after a failure.
    auto d = co_await send_cdp_command(c, "D", Json::object());
    errors.push_back(d.ok() ? d.result().dump() : d.error);
    co_return errors;
  });
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[0], "CDP A failed (-32000): x");
  EXPECT_EQ(out[1], "CDP B failed: y");
  EXPECT_TRUE(out[2].starts_with("CDP C reply could not be decoded: ")) << out[2];
  EXPECT_NE(out[2].find(" at line 1 column "), std::string::npos) << out[2];
  EXPECT_EQ(out[3], "CDP Silent timed out after 50ms");
  EXPECT_EQ(out[4], "pending 0");
  EXPECT_EQ(out[5], R"({"late":true})");
  EXPECT_EQ(compact_duration(std::chrono::seconds(20)), "20s");
  EXPECT_EQ(compact_duration(std::chrono::seconds(2)), "2s");
  EXPECT_EQ(compact_duration(std::chrono::milliseconds(1500)), "1.5s");
}

TEST(CdpConnection, CloseWithCommandsPendingFailsEachAndLaterSendsToo) {
  std::shared_ptr<FakeDevtoolsPeer> keep;
  std::atomic<int> seen{0};
  FakeDevtools* server_ptr = nullptr;
  FakeDevtools server([&](FakeDevtoolsPeer& peer, const std::string&) {
    if (++seen == 10) peer.close();
  });
  server_ptr = &server;
  auto out = run_io([&]() -> asio::awaitable<std::vector<std::string>> {
    auto c = must_connect(co_await CdpConnection::connect(server_ptr->url()));
    std::vector<std::string> errors(10);
    if (!c) co_return errors;
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::future<std::string>> futures;
    for (int i = 0; i < 10; ++i) {
      futures.push_back(asio::co_spawn(
          ex,
          [c, i]() -> asio::awaitable<std::string> {
            auto r = co_await send_cdp_command(c, "M" + std::to_string(i), Json::object());
            co_return r.error;
          },
          asio::use_future));
    }
    asio::steady_timer t(ex);
    while (!c->shared->closed.load()) {
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
    t.expires_after(std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
    for (int i = 0; i < 10; ++i) errors[i] = futures[i].get();
    errors.push_back((co_await send_cdp_command(c, "After", Json::object())).error);
    co_return errors;
  });
  ASSERT_EQ(out.size(), 11u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(out[i], "CDP socket closed during M" + std::to_string(i));
  EXPECT_EQ(out[10], "CDP socket closed before After");
}

TEST(CdpConnection, FortyMebibyteReplyArrivesWhole) {
  const std::size_t size = std::size_t{40} << 20;
  FakeDevtools server([&](FakeDevtoolsPeer& peer, const std::string& text) {
    auto id = nlohmann::json::parse(text)["id"].get<std::uint64_t>();
    peer.send(R"({"id":)" + std::to_string(id) + R"(,"result":{"data":")" + std::string(size, 'A') + "\"}}");
  });
  auto length = run_io([&]() -> asio::awaitable<std::size_t> {
    auto c = must_connect(co_await CdpConnection::connect(server.url()));
    if (!c) co_return 0;
    auto r = co_await send_cdp_command(c, "Page.captureScreenshot", Json::object());
    EXPECT_TRUE(r.ok()) << r.error;
    co_return r.ok() ? r.result()["data"].get_ref<const std::string&>().size() : 0;
  });
  EXPECT_EQ(length, size);
}

TEST(CdpConnection, SilentListenerTimesOutAndRefusedUrlsNeverConnect) {
  FakeDevtools silent(nullptr, FakeDevtools::Mode::silent);
  auto errors = run_io([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (std::string url : {silent.url(), std::string("ws://10.0.0.1:9222/x"), std::string("http://127.0.0.1/")}) {
      auto r = co_await CdpConnection::connect_with_timeout(url, std::chrono::milliseconds(200));
      out.push_back(std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "connected");
    }
    co_return out;
  });
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0], "CDP connect to " + silent.url() + " timed out");
  EXPECT_EQ(errors[1], "endpoint host 10.0.0.1 is not loopback: ws://10.0.0.1:9222/x");
  EXPECT_EQ(errors[2], "endpoint URL must use the ws:// scheme: http://127.0.0.1/");
}

// Events the browser sends before the reply are the attachments reported;
// other sessions' events and other target types are not.
TEST(CdpTargets, AutoAttachReportsIframesOfTheTabSessionOnly) {
  FakeDevtools server([](FakeDevtoolsPeer& peer, const std::string& text) {
    auto id = nlohmann::json::parse(text)["id"].get<std::uint64_t>();
    auto attached = [](const char* on, const char* sid, const char* type, const char* tid) {
      return std::string(R"({"method":"Target.attachedToTarget","sessionId":")") + on +
             R"(","params":{"sessionId":")" + sid + R"(","targetInfo":{"type":")" + type +
             R"(","targetId":")" + tid + R"("}}})";
    };
    peer.send(attached("TAB", "F1", "iframe", "T-F1"));
    peer.send(attached("OTHER", "F2", "iframe", "T-F2"));
    peer.send(attached("TAB", "W1", "worker", "T-W1"));
    peer.send(attached("TAB", "F3", "iframe", "T-F3"));
    peer.send(R"({"id":)" + std::to_string(id) + R"(,"result":{}})");
  });
  auto got = run_io([&]() -> asio::awaitable<std::vector<std::string>> {
    auto c = must_connect(co_await CdpConnection::connect(server.url()));
    std::vector<std::string> ids;
    if (!c) co_return ids;
    auto probe = co_await enable_target_auto_attach(c, "TAB");
    if (auto* list = std::get_if<std::vector<OopifAttachment>>(&probe.value)) {
      for (const auto& a : *list) ids.push_back(a.session_id + "/" + a.target_id);
    }
    co_return ids;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"F1/T-F1", "F3/T-F3"}));
  auto sent = server.received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0],
            R"({"id":1,"method":"Target.setAutoAttach","params":{"autoAttach":true,"waitForDebuggerOnStart":false,"flatten":true},"sessionId":"TAB"})");
}

const EngineScript kProbeScript{"() => document.title"};

TEST(CdpPolicy, PersonalProfileMethodsAndParameters) {
  FakeDevtools server(echo);
  auto out = run_io([&]() -> asio::awaitable<std::vector<std::string>> {
    auto c = must_connect(co_await CdpConnection::connect(server.url()));
    std::vector<std::string> errors;
    if (!c) co_return errors;
    c->registered_shared.store(true);
    c->authorize_shared_target("T1");
    bind_session_to_target(*c->shared, "S1", "T1");
    bind_session_to_target(*c->shared, "S2", "T2");
    auto send = [&](std::string_view method, const Json& params, std::optional<std::string_view> sid,
                    CdpCaller caller = CdpCaller::engine) -> asio::awaitable<std::string> {
      auto r = co_await send_cdp_command(c, method, params, sid, caller);
      co_return r.ok() ? std::string("ok") : r.error;
    };
    // One row per case: method, params, session, caller.
    errors.push_back(co_await send("Page.enable", Json::object(), "S1"));
    errors.push_back(co_await send("page.enable", Json::object(), "S1"));
    errors.push_back(co_await send("Page.enable ", Json::object(), "S1"));
    errors.push_back(co_await send("Page", Json::object(), "S1"));
    errors.push_back(co_await send("Emulation.setEmulatedMedia", Json::object(), "S1"));
    errors.push_back(co_await send("Page.enable", Json::object(), "S2"));
    errors.push_back(co_await send("Page.navigate", J(R"({"url":"https://x.test/"})"), std::nullopt));
    errors.push_back(co_await send("Target.attachToTarget", J(R"({"targetId":"T2","flatten":true})"), std::nullopt));
    errors.push_back(co_await send("Target.attachToTarget", J(R"({"targetId":"T1","flatten":true})"), std::nullopt));
    errors.push_back(co_await send("Runtime.evaluate", J(R"({"expression":"document.cookie"})"), "S1"));
    errors.push_back(co_await send("Runtime.evaluate", J(R"({"expression":"() => document.title"})"), "S1"));
    errors.push_back(co_await send("DOM.setFileInputFiles", J(R"({"files":["/etc/shadow"]})"), "S1"));
    errors.push_back(co_await send("DOM.setFileInputFiles", J(R"({"files":["/tmp/a"]})"), "S1",
                                   CdpCaller::file_transfer));
    errors.push_back(co_await send("Target.setAutoAttach", J(R"({"autoAttach":true})"), std::nullopt));
    co_return errors;
  });
  const std::string tail = "; the reviewed personal-profile command set cannot be bypassed";
  const std::string head = "existing-profile CDP policy refused method ";
  std::vector<std::string> expected = {
      "ok",
      head + "page.enable" + tail,
      head + "Page.enable " + tail,
      head + "Page" + tail,
      head + "Emulation.setEmulatedMedia" + tail,
      head + "Page.enable on a session that belongs to no bound tab" + tail,
      head + "Page.navigate without the session of a bound tab" + tail,
      head + "Target.attachToTarget for a target that is not a bound tab" + tail,
      "ok",
      head + "Runtime.evaluate with a script that is not the engine's own" + tail,
      "ok",
      head + "DOM.setFileInputFiles outside the file-transfer tools" + tail,
      "ok",
      head + "Target.setAutoAttach without the session of a bound tab" + tail,
  };
  EXPECT_EQ(out, expected);
  // Refused commands take no number: the accepted four carry 1 to 4.
  auto received = server.received();
  ASSERT_EQ(received.size(), 4u);
  EXPECT_TRUE(received[3].starts_with(R"({"id":4,)")) << received[3];
}

TEST(CdpPolicy, DriverOwnedConnectionsSendAnyMethod) {
  FakeDevtools server(echo);
  auto r = run_io([&]() -> asio::awaitable<std::string> {
    auto c = must_connect(co_await CdpConnection::connect(server.url()));
    if (!c) co_return std::string();
    auto reply = co_await send_cdp_command(c, "Emulation.setEmulatedMedia", Json::object());
    co_return reply.ok() ? reply.result().dump() : reply.error;
  });
  EXPECT_EQ(r, R"({"echo":"Emulation.setEmulatedMedia"})");
  EXPECT_TRUE(std::is_sorted(EXISTING_PROFILE_CDP_METHODS.begin(), EXISTING_PROFILE_CDP_METHODS.end()));
}

}  // namespace
}  // namespace kiv::core
