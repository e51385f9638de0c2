// The built `kiv-driver mcp` with a real Chromium on the test display: a
// session prepares a driver-owned isolated browser, reuses it when asked
// again, binds its window with get_browser_state, navigates it to a page on
// a local HTTP server, clicks the page's button and reads the change back,
// and ending the session stops the browser's process group and removes its
// throwaway profile.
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

// The button presses and renames itself when clicked, so both the click's
// own read-back and a fresh snapshot can see that it landed. It is added only
// once the page has painted twice: Chromium drops input that arrives before a
// freshly loaded page's first frame, so a snapshot that lists the button
// means a click can reach it.
const char* kPage = R"HTML(<!doctype html><html><head><title>E2E page</title></head><body>
<script>
requestAnimationFrame(() => requestAnimationFrame(() => {
  const b = document.createElement('button');
  b.id = 'go';
  b.setAttribute('aria-label', 'Press me');
  b.textContent = 'Press me';
  b.onclick = () => { b.setAttribute('aria-pressed', 'true'); b.setAttribute('aria-label', 'Pressed'); };
  document.body.prepend(b);
}));
</script>
</body></html>)HTML";

// The ref of the element whose label holds `id=<id>`, or "".
std::string ref_of(const Json& state, const std::string& id) {
  for (const auto& r : state["structuredContent"].value("refs", Json::array()))
    if (r.value("label", "").find("id=" + id) != std::string::npos) return r.value("ref", "");
  return "";
}

std::string label_of(const Json& state, const std::string& ref) {
  for (const auto& r : state["structuredContent"].value("refs", Json::array()))
    if (r.value("ref", "") == ref) return r.value("label", "");
  return "";
}

// The browser and every process left in its group.
bool process_gone(const kiv::testing::SeenProcess& browser) {
  for (int i = 0; i < 100; ++i) {
    if (!kiv::testing::still_running(browser) && ::kill(-browser.pid, 0) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(BrowserSessionE2E, PreparedBrowserIsBoundAndEndsWithTheSession) {
  auto& desk = kiv::testing::shared_desktop();
  // With a session bus of its own: a browser without one autolaunches a bus
  // and aborts when that bus goes away.
  ASSERT_TRUE(desk.require(kiv::testing::Component::x11 | kiv::testing::Component::session_bus));

  char tmpl[] = "/tmp/kiv-browser-e2e-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  auto env = desk.environment(kiv::testing::Session::x11);
  env.emplace_back("HOME", root.string());
  env.emplace_back("KIV_DRIVER_BROWSER_PROFILE_ROOT", (root / "profiles").string());
  if (::geteuid() == 0) env.emplace_back("KIV_DRIVER_BROWSER_NO_SANDBOX", "1");
  // Set when debugging a test: the browser's own messages go to the test's output.
  if (::getenv("KIV_E2E_BROWSER_STDERR") != nullptr) env.emplace_back("KIV_E2E_BROWSER_STDERR", "1");

  kiv::testing::FakeDevtools pages(nullptr);
  pages.serve("/page.html", "text/html", kPage);
  const std::string page_url = "http://127.0.0.1:" + std::to_string(pages.port()) + "/page.html";

  pid_t browser_pid = -1;
  std::optional<kiv::testing::SeenProcess> browser;
  {
    kiv::tools_test::McpDriver driver(env, std::chrono::seconds(60));
    Json init = driver.request("initialize", {{"protocolVersion", "2025-06-18"},
                                              {"capabilities", Json::object()},
                                              {"clientInfo", {{"name", "e2e"}, {"version", "1"}}}});
    ASSERT_TRUE(init.contains("result")) << dump(init);
    driver.notify("notifications/initialized");
    Json started = driver.call("start_session", {{"session", "web"}});
    ASSERT_FALSE(started.value("isError", false)) << dump(started);

    Json prepared =
        driver.call("browser_prepare", {{"session", "web"}, {"allow_launch", true}, {"profile", {{"mode", "isolated_new"}}}});
    ASSERT_EQ(prepared["structuredContent"]["status"], "ok") << dump(prepared);
    ASSERT_EQ(prepared["structuredContent"]["action"], "launched_isolated_browser") << dump(prepared);
    browser_pid = prepared["structuredContent"]["prepared_pid"].get<pid_t>();
    browser = kiv::testing::see_process(browser_pid);
    // Asked again for the same live browser, the session's own is reused.
    Json again = driver.call("browser_prepare", {{"session", "web"}, {"pid", browser_pid}});
    EXPECT_EQ(again["structuredContent"]["action"], "already_prepared") << dump(again);
    EXPECT_EQ(again["structuredContent"]["prepared_pid"], browser_pid) << dump(again);
    std::vector<fs::path> profiles;
    for (const auto& e : fs::directory_iterator(root / "profiles")) profiles.push_back(e.path());
    ASSERT_EQ(profiles.size(), 1u);

    // The browser's window, once mapped.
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
    EXPECT_EQ(bound["structuredContent"]["endpoint_transport"], "spawned_exact");
    EXPECT_EQ(bound["structuredContent"]["endpoint_access_class"], "driver_owned");
    const std::string target = bound["structuredContent"]["target_id"];
    const std::string tab = bound["structuredContent"]["tabs"][0]["tab_id"];
    const Json tab_args = {{"session", "web"}, {"target_id", target}, {"tab_id", tab}};

    // The bound tab goes to the served page; its snapshot lists the button.
    Json nav = tab_args;
    nav["url"] = page_url;
    Json navigated = driver.call("browser_navigate", nav);
    ASSERT_EQ(navigated["structuredContent"]["status"], "ok") << dump(navigated);
    Json snap_args = tab_args;
    snap_args["snapshot_format"] = "dom_refs_v1";
    Json state;
    std::string button;
    for (int i = 0; i < 100 && button.empty(); ++i) {
      state = driver.call("get_browser_state", snap_args);
      ASSERT_FALSE(state.value("isError", false)) << dump(state);
      button = ref_of(state, "go");
      if (button.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(button.empty()) << dump(state);
    EXPECT_NE(label_of(state, button).find("aria-label=Press me"), std::string::npos) << dump(state);

    // A trusted click on the button's ref, confirmed by the page's own change.
    Json click = tab_args;
    click["ref"] = button;
    click["delivery_mode"] = "foreground";
    Json clicked = driver.call("browser_click", click);
    ASSERT_FALSE(clicked.value("isError", false)) << dump(clicked);
    EXPECT_NE(dump(clicked).find("confirmed a target-state change"), std::string::npos) << dump(clicked);
    Json after = driver.call("get_browser_state", snap_args);
    ASSERT_FALSE(after.value("isError", false)) << dump(after);
    const std::string pressed = ref_of(after, "go");
    EXPECT_NE(label_of(after, pressed).find("aria-label=Pressed"), std::string::npos) << dump(after);

    Json ended = driver.call("end_session", {{"session", "web"}});
    ASSERT_FALSE(ended.value("isError", false)) << dump(ended);
    ASSERT_TRUE(browser);
    EXPECT_TRUE(process_gone(*browser)) << "browser process group still alive";
    EXPECT_FALSE(fs::exists(profiles[0])) << profiles[0];
    // The ended session's binding no longer resolves.
    Json stale = driver.call("get_browser_state", {{"session", "web"}, {"target_id", target}, {"tab_id", tab}});
    EXPECT_TRUE(stale.value("isError", false)) << dump(stale);
    driver.close();
  }
  // Only the browser itself: once reaped, its pid may be another process's.
  if (browser) kiv::testing::kill_group_if_running(*browser);
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
