// The built `kiv-driver mcp` serves the pointer tools: they are listed in the
// core's order and answer over MCP (the effects on the fixture are read back
// by the platform's own tests).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "driver_process.hpp"
#include "kiv/contract/json.hpp"
#include "kiv/testing/desktop.hpp"

namespace {

using kiv::Json;
using kiv::tools_test::McpDriver;
using kiv::tools_test::text_of;

TEST(PointerToolsE2E, ListedInOrderAndRefusalsComeBeforeInput) {
  auto& desk = kiv::testing::shared_desktop();
  ASSERT_TRUE(desk.require(kiv::testing::Component::fixture));
  ASSERT_TRUE(desk.fixture_command("label Ready"));
  auto env = desk.environment(kiv::testing::Session::x11);
  env.emplace_back("GDK_BACKEND", "x11");
  McpDriver driver(env);
  Json init = driver.initialize();
  ASSERT_TRUE(init.contains("result")) << init.dump();
  const std::vector<std::string> names = driver.tool_names();
  std::vector<std::size_t> at;
  for (const char* name : {"click", "double_click", "right_click", "scroll"}) {
    auto it = std::find(names.begin(), names.end(), name);
    ASSERT_NE(it, names.end()) << name;
    at.push_back(static_cast<std::size_t>(it - names.begin()));
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));

  // Window pixels are read against the session's screenshot of the window.
  Json state = driver.call("get_window_state", {{"pid", desk.fixture_pid()}, {"window_id", desk.fixture_xid()}});
  ASSERT_FALSE(state.value("isError", false)) << state.dump().substr(0, 2000);

  // Too far right for the window: refused, nothing sent.
  Json outside = driver.call("click", {{"pid", desk.fixture_pid()},
                                       {"window_id", desk.fixture_xid()},
                                       {"x", 100000},
                                       {"y", 10},
                                       {"button", "right"}});
  EXPECT_TRUE(outside.value("isError", false)) << outside.dump();
  EXPECT_EQ(outside["structuredContent"]["code"], "point_outside_window") << outside.dump();

  Json missing = driver.call("scroll", {{"pid", desk.fixture_pid()}, {"window_id", desk.fixture_xid()},
                                        {"direction", "down"}, {"x", 5}});
  EXPECT_TRUE(missing.value("isError", false));
  EXPECT_NE(text_of(missing).find("x was given without y"), std::string::npos) << missing.dump();
}

}  // namespace
