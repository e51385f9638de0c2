// The built `kiv-driver mcp` with a real Chromium on the test display: a
// session prepares a driver-owned browser, binds its window, reads a served
// page as a semantic snapshot, clicks the button the snapshot returned and
// sees the change in a fresh semantic snapshot; the legacy page tool is
// listed beside the browser tools.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "driver_process.hpp"
#include "kiv/contract/json.hpp"
#include "kiv/testing/desktop.hpp"
#include "kiv/testing/processes.hpp"
#include "kiv/testing/fake_devtools.hpp"

namespace {

using kiv::Json;
namespace fs = std::filesystem;

std::string dump(const Json& j) { return j.dump().substr(0, 4000); }

// The button is added once the page has painted twice (Chromium drops input
// that arrives before a fresh page's first frame).
const char* kPage = R"HTML(<!doctype html><html><head><title>Semantic E2E</title></head><body>
<h1>Order form</h1>
<button id="hidden" style="display:none">Secret</button>
<script>
requestAnimationFrame(() => requestAnimationFrame(() => {
  const b = document.createElement('button');
  b.textContent = 'Place order';
  b.onclick = () => { b.setAttribute('aria-pressed', 'true'); b.textContent = 'Order placed'; };
  document.body.append(b);
}));
</script>
</body></html>)HTML";

const Json* named(const Json& state, const std::string& name) {
  auto sc = state.find("structuredContent");
  if (sc == state.end() || !sc->is_object()) return nullptr;
  for (const char* list : {"refs", "content_refs"}) {
    auto refs = sc->find(list);
    if (refs == sc->end() || !refs->is_array()) continue;
    for (const auto& r : *refs)
      if (r["name"].is_string() && r["name"].get<std::string>() == name) return &r;
  }
  return nullptr;
}

TEST(BrowserSemanticE2E, SemanticSnapshotRefsAreActedOn) {
  auto& desk = kiv::testing::shared_desktop();
  // With a session bus of its own: a browser without one autolaunches a bus
  // and aborts when that bus goes away.
  ASSERT_TRUE(desk.require(kiv::testing::Component::x11 | kiv::testing::Component::session_bus));

  char tmpl[] = "/tmp/kiv-semantic-e2e-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  auto env = desk.environment(kiv::testing::Session::x11);
  env.emplace_back("HOME", root.string());
  env.emplace_back("KIV_DRIVER_BROWSER_PROFILE_ROOT", (root / "profiles").string());
  if (::geteuid() == 0) env.emplace_back("KIV_DRIVER_BROWSER_NO_SANDBOX", "1");
  // Set when debugging a test: the browser's own messages go to the test's output.
  if (::getenv("KIV_E2E_BROWSER_STDERR") != nullptr) env.emplace_back("KIV_E2E_BROWSER_STDERR", "1");

  kiv::testing::FakeDevtools pages(nullptr);
  pages.serve("/order.html", "text/html", kPage);
  const std::string page_url = "http://127.0.0.1:" + std::to_string(pages.port()) + "/order.html";

  pid_t browser_pid = -1;
  std::optional<kiv::testing::SeenProcess> browser;
  {
    kiv::tools_test::McpDriver driver(env, std::chrono::seconds(60));
    Json init = driver.request("initialize", {{"protocolVersion", "2025-06-18"},
                                              {"capabilities", Json::object()},
                                              {"clientInfo", {{"name", "e2e"}, {"version", "1"}}}});
    ASSERT_TRUE(init.contains("result")) << dump(init);
    driver.notify("notifications/initialized");
    Json listed_tools = driver.request("tools/list", Json::object());
    bool page_listed = false;
    for (const auto& t : listed_tools["result"]["tools"]) page_listed = page_listed || t["name"] == "page";
    EXPECT_TRUE(page_listed) << "the legacy page tool is served";

    Json started = driver.call("start_session", {{"session", "web"}});
    ASSERT_FALSE(started.value("isError", false)) << dump(started);
    Json prepared =
        driver.call("browser_prepare", {{"session", "web"}, {"allow_launch", true}, {"profile", {{"mode", "isolated_new"}}}});
    ASSERT_EQ(prepared["structuredContent"]["status"], "ok") << dump(prepared);
    browser_pid = prepared["structuredContent"]["prepared_pid"].get<pid_t>();
    browser = kiv::testing::see_process(browser_pid);
    std::uint64_t window = 0;
    for (int i = 0; i < 100 && window == 0; ++i) {
      Json listed = driver.call("list_windows", {{"pid", browser_pid}});
      for (const auto& w : listed["structuredContent"]["windows"])
        if (w.value("pid", 0) == browser_pid || !w.contains("pid")) window = w["window_id"].get<std::uint64_t>();
      if (window == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_NE(window, 0u) << "no window for the launched browser";
    Json bound = driver.call("get_browser_state", {{"session", "web"}, {"pid", browser_pid}, {"window_id", window}});
    ASSERT_EQ(bound["structuredContent"]["status"], "ok") << dump(bound);
    const std::string target = bound["structuredContent"]["target_id"];
    const std::string tab = bound["structuredContent"]["tabs"][0]["tab_id"];
    const Json tab_args = {{"session", "web"}, {"target_id", target}, {"tab_id", tab}};
    Json nav = tab_args;
    nav["url"] = page_url;
    Json navigated = driver.call("browser_navigate", nav);
    ASSERT_EQ(navigated["structuredContent"]["status"], "ok") << dump(navigated);

    Json snap_args = tab_args;
    snap_args["snapshot_format"] = "semantic_v2";
    Json state;
    const Json* button = nullptr;
    // A loaded machine can answer the visibility probe too late; the
    // snapshot then says "unknown" (and offers no pointer action), so read
    // again until the page is settled.
    for (int i = 0; i < 100; ++i) {
      state = driver.call("get_browser_state", snap_args);
      ASSERT_FALSE(state.value("isError", false)) << dump(state);
      ASSERT_EQ(state["structuredContent"]["status"], "ok") << dump(state);
      button = named(state, "Place order");
      if (button != nullptr && (*button)["visibility"] != "unknown") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_NE(button, nullptr) << dump(state);
    const auto& sc = state["structuredContent"];
    EXPECT_EQ(sc["snapshot"]["format"], "semantic_v2");
    EXPECT_EQ(sc["page"]["title"], "Semantic E2E");
    EXPECT_EQ((*button)["actions"], Json::array({"click", "pointer"})) << dump(*button);
    EXPECT_EQ((*button)["visibility"], "in_viewport");
    EXPECT_EQ(named(state, "Secret"), nullptr);
    EXPECT_NE(named(state, "Order form"), nullptr) << "the heading is a content ref";
    EXPECT_NE(sc["outline"].get<std::string>().find("button \"Place order\""), std::string::npos) << dump(sc);
    const std::string ref = (*button)["ref"];
    EXPECT_EQ(state["content"][0]["text"].get<std::string>().rfind("semantic snapshot " + sc["snapshot"]["id"].get<std::string>(), 0), 0u)
        << dump(state);

    Json click = tab_args;
    click["ref"] = ref;
    click["delivery_mode"] = "foreground";
    Json clicked = driver.call("browser_click", click);
    ASSERT_FALSE(clicked.value("isError", false)) << dump(clicked);
    EXPECT_NE(dump(clicked).find("confirmed a target-state change"), std::string::npos) << dump(clicked);
    Json after = driver.call("get_browser_state", snap_args);
    const Json* placed = named(after, "Order placed");
    ASSERT_NE(placed, nullptr) << dump(after);
    // Chromium reports aria-pressed as a tristate text.
    EXPECT_TRUE((*placed)["states"].contains("pressed")) << dump(*placed);
    // The earlier snapshot's ref is stale now.
    Json stale = driver.call("browser_click", click);
    EXPECT_NE(dump(stale).find("browser_ref_stale"), std::string::npos) << dump(stale);

    Json ended = driver.call("end_session", {{"session", "web"}});
    ASSERT_FALSE(ended.value("isError", false)) << dump(ended);
    driver.close();
  }
  // Only the browser itself: once reaped, its pid may be another process's.
  if (browser) kiv::testing::kill_group_if_running(*browser);
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
