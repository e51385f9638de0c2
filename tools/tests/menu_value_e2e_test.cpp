// `kiv-driver mcp` serves set_value and invoke_menu: both are listed, and
// invoke_menu runs File > Save As... of the GTK fixture's menu bar window,
// whose status label then reads the activated item.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "kiv/contract/json.hpp"
#include "driver_process.hpp"
#include "kiv/testing/desktop.hpp"

namespace {

using kiv::Json;
using kiv::tools_test::McpDriver;

TEST(MenuValueE2E, InvokeMenuOverMcp) {
  auto& desk = kiv::testing::shared_desktop();
  ASSERT_TRUE(desk.require(kiv::testing::Component::fixture));
  std::string answer;
  ASSERT_TRUE(desk.fixture_command("menubar E2E Menus", kiv::testing::Fixture::x11, &answer));
  ASSERT_EQ(answer.rfind("ok menubar ", 0), 0u) << answer;
  const std::uint64_t xid = std::stoull(answer.substr(answer.rfind(' ') + 1));

  auto env = desk.environment(kiv::testing::Session::x11);
  env.emplace_back("GDK_BACKEND", "x11");
  McpDriver driver(env);
  Json init = driver.initialize();
  ASSERT_TRUE(init.contains("result")) << init.dump();
  const std::vector<std::string> names = driver.tool_names();
  for (const char* expected : {"set_value", "invoke_menu"})
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;

  Json r = driver.request("tools/call", {{"name", "invoke_menu"},
                                         {"arguments",
                                          {{"pid", desk.fixture_pid()},
                                           {"window_id", xid},
                                           {"path", Json::array({"File", "Save As..."})}}}})["result"];
  ASSERT_FALSE(r.value("isError", false)) << r.dump();
  EXPECT_EQ(r["structuredContent"]["effect"], "unverifiable") << r.dump();
  // The fixture reports its status label's text.
  std::string status;
  for (int i = 0; i < 20 && status != "ok status Activated Save As..."; ++i) {
    desk.fixture_command("status E2E Menus", kiv::testing::Fixture::x11, &status);
    if (status != "ok status Activated Save As...") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status, "ok status Activated Save As...");
  desk.fixture_command("close E2E Menus");
}

}  // namespace
