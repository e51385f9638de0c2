// Attaching to "the person's own browser": Debian's Chromium headful on the
// test desktop with a profile made for the test, remote debugging off. The
// driver switches it on through the browser's own inspect page (over AT-SPI
// and guarded keys), answers the browser's "Allow remote debugging?" prompt
// only for its own connection, leaves a competing one to the person, and
// undoes what it changed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "actions/consent_allow_click.hpp"
#include "browser/browser_platform.hpp"
#include "browser/browser_prepare_tool.hpp"
#include "browser/browser_proc.hpp"
#include "browser/existing_profile.hpp"
#include "browser/setup_ui.hpp"
#include "kiv/core/browser/cdp_connection.hpp"
#include "kiv/core/authz/protected_consent.hpp"
#include "kiv/core/browser/browser_engine.hpp"
#include "kiv/core/browser/prepare.hpp"
#include "kiv/core/browser/prepare_existing.hpp"
#include "kiv/testing/desktop.hpp"
#include "kiv/testing/person_browser.hpp"
#include "tools/linux_tools.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::browser {
namespace {

using namespace std::chrono_literals;

// The embedding host's confirmation: approves and keeps what it was asked.
class ApprovingHost final : public core::ConfirmationProvider {
 public:
  std::string_view provider_id() const override { return "test-host"; }
  core::Task<kiv::Expected<core::ConfirmationResponse, std::string>> confirm_request(
      const core::ProtectedConsentRequest& r) override {
    seen.push_back(r);
    co_return core::ConfirmationResponse{r.digest, core::ConfirmationDecision::approved};
  }
  std::vector<core::ProtectedConsentRequest> seen;
};

class Io {
 public:
  Io() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~Io() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  template <class T>
  T run(core::Task<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// The browser's main window, once it is mapped and its UI tree is on the bus.
std::uint64_t wait_for_browser_window(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& w : x11::x11_list_windows(static_cast<std::uint32_t>(pid))) {
      if (w.title.find("Chromium") == std::string::npos) continue;
      auto walked = trusted_window_walk(static_cast<std::uint32_t>(pid), w.window_id);
      if (auto* ok = std::get_if<UiWalk>(&walked); ok && candidate_address_fields(*ok).size() == 1) return w.window_id;
    }
    std::this_thread::sleep_for(250ms);
  }
  return 0;
}

bool alert_shown(std::uint32_t pid, std::uint64_t window) {
  auto walked = trusted_window_walk(pid, window);
  auto* w = std::get_if<UiWalk>(&walked);
  if (w == nullptr) return false;
  auto alert = find_native_consent_alert(consent_nodes(*w));
  auto* found = std::get_if<std::optional<std::uint64_t>>(&alert);
  return found != nullptr && found->has_value();
}

bool port_listening(pid_t pid, std::uint16_t port) {
  auto ports = listening_loopback_ports(static_cast<std::uint64_t>(pid));
  auto* list = std::get_if<std::vector<std::uint16_t>>(&ports);
  return list != nullptr && std::find(list->begin(), list->end(), port) != list->end();
}

template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return f();
}

// Another local program opening a DevTools connection: curl sending the
// WebSocket opening handshake, which the browser holds pending behind its
// prompt. Its output is the browser's answer.
struct CompetingClient {
  pid_t pid = -1;
  std::string out_path;
  CompetingClient(std::uint16_t port, const std::string& path, const std::string& folder) {
    out_path = folder + "/curl.out";
    std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    std::vector<std::string> args = {"/usr/bin/curl", "-s", "-i", "--max-time", "30", "--http1.1",
                                     "-H", "Connection: Upgrade", "-H", "Upgrade: websocket",
                                     "-H", "Sec-WebSocket-Version: 13", "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                                     "-o", out_path, url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    char* envp[] = {nullptr};
    ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&fa);
  }
  std::string finish() {
    if (pid > 0) {
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      int status = 0;
      while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ::kill(pid, SIGKILL);
          ::waitpid(pid, &status, 0);
          break;
        }
        std::this_thread::sleep_for(50ms);
      }
      pid = -1;
    }
    std::ifstream in(out_path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  ~CompetingClient() { (void)finish(); }
};

TEST(PersonBrowser, SetupConsentAttachAndCleanUpOnRealChromium) {
  auto& desk = kiv::testing::shared_desktop();
  ASSERT_TRUE(desk.require(kiv::testing::Component::x11 | kiv::testing::Component::atspi));
  desk.export_environment(kiv::testing::Session::x11);
  kiv::testing::PersonBrowser person;
  std::string error;
  ASSERT_TRUE(person.start(desk.environment(kiv::testing::Session::x11), "about:blank", &error)) << error;
  const auto pid = static_cast<std::uint32_t>(person.pid());
  const std::uint64_t window = wait_for_browser_window(person.pid());
  ASSERT_NE(window, 0u) << "the person's browser showed no window with a UI tree";

  auto platform = make_linux_browser_platform();
  Io io;
  const core::SetupTarget target{pid, window, core::BrowserProduct::chromium};

  // The window is proven from the X server's client record.
  auto owner = io.run(platform->prove_window_owner(pid, window));
  ASSERT_FALSE(core::refusal_of(owner)) << core::refusal_of(owner)->message;
  auto wrong = io.run(platform->prove_window_owner(pid + 1, window));
  EXPECT_TRUE(core::refusal_of(wrong));

  // 1. The setup opens the inspect page in a new tab and ticks the setting;
  //    the browser then listens and writes DevToolsActivePort.
  auto setup = io.run(platform->setup_existing_profile(target));
  ASSERT_FALSE(core::refusal_of(setup)) << core::refusal_of(setup)->message;
  const auto& record = std::get<core::BrowserSetupRecord>(setup);
  EXPECT_TRUE(record.effects.opened_setup_page);
  EXPECT_TRUE(record.effects.enabled_remote_debugging);
  EXPECT_TRUE(record.effects.injected_global_input);
  ASSERT_TRUE(record.endpoint && record.endpoint->port);
  const std::uint16_t port = *record.endpoint->port;
  EXPECT_EQ(record.endpoint->owner_pid, pid);
  EXPECT_TRUE(port_listening(person.pid(), port));
  EXPECT_TRUE(existing_setup_pending(pid, window));
  auto port_file = parse_devtools_active_port([&] {
    std::ifstream in(person.profile_dir() + "/DevToolsActivePort");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }());
  ASSERT_TRUE(port_file);

  // 2. A competing connection from another program: the prompt appears,
  //    but Allow would approve that program, so the driver leaves it.
  {
    CompetingClient other(port, port_file->path, person.profile_dir());
    ASSERT_TRUE(eventually([&] { return alert_shown(pid, window); }, 10s)) << "no prompt for the pending connection";
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto attempt = io.run(platform->attempt_native_consent_action(flag, pid, window, core::ConsentPromptMode::first_claim));
    ASSERT_TRUE(core::refusal_of(attempt));
    EXPECT_EQ(core::refusal_of(attempt)->code, core::BrowserRefusalCode::browser_consent_required);
    EXPECT_FALSE(flag->load());
    EXPECT_TRUE(alert_shown(pid, window));
    // The foreground click's proofs hold on the real alert: its Allow button
    // is recognised and its middle lies on a window of the browser (nothing
    // is clicked here: Allow would approve the other program).
    {
      auto walked = trusted_window_walk(pid, window);
      ASSERT_TRUE(std::holds_alternative<UiWalk>(walked));
      auto point = actions::consent_allow_point(std::get<UiWalk>(walked));
      ASSERT_TRUE(point) << point.error().message();
      EXPECT_TRUE(actions::x11_point_on_process_window(pid, window, point->first, point->second));
    }
    // The driver then closes the prompt it gave up on: the browser refuses
    // the pending connection.
    auto closed = io.run(platform->close_abandoned_consent_prompt(pid, window));
    ASSERT_FALSE(core::refusal_of(closed)) << core::refusal_of(closed)->message;
    EXPECT_TRUE(std::get<bool>(closed));
    auto answer = other.finish();
    EXPECT_EQ(answer.find("101"), std::string::npos) << answer;
    EXPECT_FALSE(alert_shown(pid, window));
  }

  // 3. Rolling the setup back unticks the setting and closes the tab.
  core::BrowserRefusal why(core::BrowserRefusalCode::browser_consent_required, "not approved");
  auto rolled = io.run(platform->roll_back_browser_setup(target, why));
  ASSERT_TRUE(rolled.detail);
  const auto& effects = rolled.detail->get()["setup_side_effects"];
  EXPECT_EQ(effects["restored_remote_debugging"], true) << rolled.detail->get().dump();
  EXPECT_EQ(effects["closed_setup_page"], true) << rolled.detail->get().dump();
  EXPECT_FALSE(existing_setup_pending(pid, window));
  EXPECT_TRUE(eventually([&] { return !port_listening(person.pid(), port); }, 10s));

  // 4. The whole attachment through the runtime's wiring, in standard mode:
  //    the runtime's confirmation provider is asked (no launch-grant
  //    refusal), then setup, the driver's own connection approved at the
  //    browser's prompt, the setup tab closed, the socket live.
  auto tool_context = std::make_shared<core::PlatformToolContext>();
  core::ProtectedConsentService::Options consent_options;
  consent_options.daemon_instance = "person-test";
  auto consent = std::make_shared<core::ProtectedConsentService>(std::move(consent_options));
  auto host = std::make_shared<ApprovingHost>();
  consent->set_confirmation_provider(host);
  tool_context->state["consent_service"] = consent;
  auto ctx = shared_prepare_context(tool_context);
  ASSERT_TRUE(ctx->engine);
  ctx->claim_timings.approval_window = 20s;
  auto session = std::make_shared<core::AuthorizationContext>();
  session->mode = core::PermissionMode::standard;
  core::PrepareBrowserRequest request;
  request.context = ctx;
  request.pid = pid;
  request.window_id = window;
  request.session_label = "person";
  request.existing_profile = true;
  request.authorization = session;
  auto attached = io.run([&]() -> core::Task<core::BrowserResult<core::PrepareOutcome>> {
    auto r = co_await core::attach_existing_profile(request, false);
    co_return r;
  }());
  ASSERT_FALSE(core::refusal_of(attached)) << core::refusal_of(attached)->message << " "
                                           << (core::refusal_of(attached)->detail
                                                   ? core::refusal_of(attached)->detail->get().dump()
                                                   : std::string());
  ASSERT_EQ(host->seen.size(), 1u);
  EXPECT_EQ(host->seen[0].operation, "browser_prepare.existing_profile");
  EXPECT_EQ(host->seen[0].daemon_instance, "person-test");
  const auto& outcome = std::get<core::PrepareOutcome>(attached);
  EXPECT_EQ(outcome.action, core::PrepareAction::attached_existing_profile);
  EXPECT_TRUE(outcome.side_effects.displayed_consent_prompt);
  EXPECT_TRUE(outcome.side_effects.enabled_remote_debugging);
  EXPECT_TRUE(outcome.side_effects.closed_setup_page);
  EXPECT_FALSE(alert_shown(pid, window));
  auto engine = ctx->engine;
  auto grant = engine->grant_store()->find(core::existing_profile_grant_key("person", std::nullopt, pid));
  ASSERT_TRUE(grant);
  EXPECT_TRUE(grant->cleanup_duty);
  EXPECT_TRUE(grant->approval);
  auto held = io.run([&]() -> core::Task<core::CdpConnection::OrError> {
    auto r = co_await core::check_grant_owned_socket(*engine->socket_registry(), grant->endpoint_url,
                                                     grant->attachment_generation);
    co_return r;
  }());
  ASSERT_TRUE(std::holds_alternative<core::CdpConnection::Handle>(held)) << std::get<std::string>(held);
  auto socket = std::get<core::CdpConnection::Handle>(held);

  // get_browser_state binds the approved window over that socket (the
  // browser shows no second prompt).
  auto state_tool = tools::make_get_browser_state_tool(tool_context);
  ASSERT_TRUE(state_tool);
  Json args = Json::object();
  args["pid"] = pid;
  args["window_id"] = window;
  args["session"] = "person";
  auto bound = io.run([&]() -> core::Task<core::ToolResult> {
    core::CallContext call;
    auto r = co_await state_tool->call(args, call);
    co_return r;
  }());
  ASSERT_TRUE(!bound.error() && bound.structured_json())
      << (bound.structured_json() ? bound.structured_json()->dump() : std::string("no structured result"));
  const Json state = *bound.structured_json();
  EXPECT_EQ(state["status"], "ok");
  EXPECT_EQ(state["endpoint_access_class"], "existing_profile_approved");
  EXPECT_FALSE(state["tabs"].empty());
  auto binding = engine->lookup_browser_binding("person", state["target_id"].get<std::string>());
  ASSERT_FALSE(core::refusal_of(binding));
  EXPECT_EQ(std::get<core::BrowserBinding>(binding).connection, socket);
  EXPECT_FALSE(alert_shown(pid, window));
  socket.reset();

  // 5. The session's end turns remote debugging off again through a fresh
  //    tab, and leaves no grant or socket behind.
  const std::uint16_t attached_port = outcome.endpoint_port.value_or(port);
  EXPECT_TRUE(port_listening(person.pid(), attached_port));
  core::end_browser_session(*tool_context, "person");
  EXPECT_EQ(engine->grant_store()->with_tables([](auto& g, auto&) { return g.size(); }), 0u);
  EXPECT_EQ(engine->binding_count(), 0u);
  EXPECT_TRUE(eventually([&] { return !port_listening(person.pid(), attached_port); }, 10s));
  // A second clean-up finds the setting off and changes nothing.
  auto again = platform->start_existing_profile_cleanup(target);
  EXPECT_FALSE(again) << again->message;
}

}  // namespace
}  // namespace kiv::platform::browser
