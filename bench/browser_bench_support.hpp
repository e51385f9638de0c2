// A headless Chromium with one tab bound to the browser tools, shared by
// the browser benchmarks.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>

#include "kiv/core/browser/browser_tools.hpp"
#include "kiv/core/browser/page_input.hpp"
#include "kiv/core/sessions/driver_core_assembly.hpp"
#include "kiv/testing/chromium.hpp"
#include "kiv/testing/fake_devtools.hpp"

namespace kiv::bench {

namespace asio = boost::asio;
using namespace kiv::core;
using kiv::Json;

class Windows final : public BrowserWindowPlatform {
 public:
  NativeWindowProof proof;
  bool is_browser_process(std::int64_t) override { return true; }
  BrowserResult<NativeWindowProof> prove_native_window(std::int64_t, std::uint64_t) override { return proof; }
  bool is_sole_browser_window(std::int64_t, std::uint64_t) override { return false; }
};

// One browser on a served page, one tab bound through get_browser_state in
// session "bench", and the io_context thread their connection runs on.
struct BoundBrowser {
  kiv::testing::FakeDevtools pages{nullptr};
  kiv::testing::Chromium browser;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;
  std::shared_ptr<PlatformToolContext> context = std::make_shared<PlatformToolContext>();
  std::shared_ptr<Windows> windows = std::make_shared<Windows>();
  CdpConnection::Handle connection;
  std::string target_id, tab_id, session;
  std::string error;

  template <class F>
  auto run(F&& make) {
    return asio::co_spawn(io, make(), asio::use_future).get();
  }

  // A tool call's arguments for the bound tab: the bench session, its
  // target and tab.
  Json tab_args() const {
    Json args = Json::object();
    args["session"] = "bench";
    args["target_id"] = target_id;
    args["tab_id"] = tab_id;
    return args;
  }

  // One call of `tool` on the fixture's run-time.
  ToolResult call(DriverTool& tool, const Json& args) {
    return run([&]() -> asio::awaitable<ToolResult> {
      CallContext cc;
      auto out = co_await tool.call(args, cc);
      co_return out;
    });
  }

  BoundBrowser(const std::string& path, const std::string& page, std::chrono::milliseconds settle) {
    pages.serve(path, "text/html", page);
    if (!browser.start({}, &error)) return;
    thread = std::thread([this] { io.run(); });
    error = run([&]() -> asio::awaitable<std::string> {
      auto engine = browser_engine_of(*context);
      engine->set_window_platform(windows);
      auto opened = co_await CdpConnection::connect(browser.browser_url());
      if (auto* e = std::get_if<std::string>(&opened)) co_return *e;
      connection = std::get<CdpConnection::Handle>(opened);
      auto listed = co_await list_page_targets(connection);
      auto& targets = std::get<std::vector<PageTarget>>(listed);
      auto attached = co_await attach_tab_target(connection, targets.at(0).target_id);
      session = std::get<std::string>(attached);
      Json nav = json_member("url", "http://127.0.0.1:" + std::to_string(pages.port()) + path);
      (void)co_await send_cdp_command(connection, "Page.navigate", nav, session);
      std::this_thread::sleep_for(settle);
      listed = co_await list_page_targets(connection);
      auto& now = std::get<std::vector<PageTarget>>(listed);
      windows->proof.title = now.at(0).title;
      windows->proof.bounds = now.at(0).bounds;
      PreparedBrowser prepared;
      prepared.pid = browser.pid();
      prepared.connection = connection;
      engine->register_prepared_browser(prepared);
      Json bind = Json::object();
      bind["pid"] = browser.pid();
      bind["window_id"] = 1;
      bind["session"] = "bench";
      CallContext cc;
      auto state = make_browser_tool("get_browser_state", context);
      auto bound = co_await state->call(bind, cc);
      if (!bound.structured_json()) co_return "bind failed";
      target_id = (*bound.structured_json())["target_id"].get<std::string>();
      tab_id = (*bound.structured_json())["tabs"][0]["tab_id"].get<std::string>();
      co_return std::string();
    });
  }

  ~BoundBrowser() {
    if (auto engine = browser_engine_of(*context)) {
      engine->forget_prepared_browser(browser.pid());
      engine->remove_owner("bench");
    }
    connection.reset();
    context.reset();
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }
};

// A bound browser on a page with one button: the button's snapshot ref and
// its DOM node.
struct BoundButton : BoundBrowser {
  std::string ref;
  std::int64_t node = 0;

  BoundButton(const std::string& path, const std::string& page, std::chrono::milliseconds settle)
      : BoundBrowser(path, page, settle) {
    if (!error.empty()) return;
    error = run([this]() -> asio::awaitable<std::string> {
      auto engine = browser_engine_of(*context);
      CallContext cc;
      auto state = make_browser_tool("get_browser_state", context);
      auto shot = co_await state->call(tab_args(), cc);
      if (!shot.structured_json()) co_return "snapshot failed";
      ref = (*shot.structured_json())["refs"][0]["ref"].get<std::string>();
      auto resolved = engine->resolve_page_ref("bench", target_id, tab_id, ref);
      node = std::get<ResolvedRef>(resolved).record.backend_node_id;
      co_return std::string();
    });
  }
};

}  // namespace kiv::bench
