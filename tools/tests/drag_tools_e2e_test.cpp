// The drag tools as `kiv-driver mcp` serves them on the shared test desktop:
// listed in the core's order, a desktop-scope drag and pointer move, and the
// held-button state on every answer of the trio.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "driver_process.hpp"
#include "kiv/contract/json.hpp"
#include "kiv/testing/desktop.hpp"

namespace {

using kiv::Json;
using kiv::tools_test::McpDriver;
using kiv::tools_test::text_of;

// The core pointer's position, read by xdotool on the test display.
std::string pointer_location(const std::string& display) {
  std::string out;
  if (FILE* p = ::popen(("DISPLAY=" + display + " xdotool getmouselocation 2>/dev/null").c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out.substr(0, out.find(" screen:"));
}

TEST(DragToolsE2E, ServedListedAndAnsweringOverMcp) {
  auto& desk = kiv::testing::shared_desktop();
  ASSERT_TRUE(desk.require(kiv::testing::Component::fixture));
  McpDriver driver(desk.environment(kiv::testing::Session::x11));
  Json init = driver.initialize();
  ASSERT_TRUE(init.contains("result")) << init.dump();

  const std::vector<std::string> names = driver.tool_names();
  std::vector<std::size_t> at;
  for (const char* name : {"drag", "mouse_button_down", "mouse_drag", "mouse_button_up", "parallel_mouse_drag",
                           "move_cursor"}) {
    auto it = std::find(names.begin(), names.end(), name);
    ASSERT_NE(it, names.end()) << name;
    at.push_back(static_cast<std::size_t>(it - names.begin()));
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));

  Json moved = driver.call("move_cursor", {{"scope", "desktop"}, {"x", 1111}, {"y", 77}});
  ASSERT_FALSE(moved.value("isError", false)) << moved.dump();
  EXPECT_EQ(text_of(moved), "Moved the real desktop pointer to (1111, 77).");
  EXPECT_EQ(pointer_location(desk.display()), "x:1111 y:77");

  Json dragged = driver.call("drag", {{"scope", "desktop"},
                                      {"from_x", 1100},
                                      {"from_y", 60},
                                      {"to_x", 1150},
                                      {"to_y", 90},
                                      {"duration_ms", 50},
                                      {"steps", 5}});
  ASSERT_FALSE(dragged.value("isError", false)) << dragged.dump();
  EXPECT_EQ(text_of(dragged), "Dragged on the desktop.");
  EXPECT_EQ(pointer_location(desk.display()), "x:1150 y:90");

  Json up = driver.call("mouse_button_up", {{"session", "e2e"}});
  EXPECT_TRUE(up.value("isError", false));
  EXPECT_EQ(up["structuredContent"]["held"], false) << up.dump();

  // A duration past the schema's bound that reaches the handler is cut at
  // 10 s there: the button is never held for the hour asked.
  const auto start = std::chrono::steady_clock::now();
  Json long_drag = driver.call("drag", {{"scope", "desktop"},
                                        {"from_x", 1100},
                                        {"from_y", 60},
                                        {"to_x", 1101},
                                        {"to_y", 61},
                                        {"steps", 1},
                                        {"duration_ms", 3600000}});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(long_drag.value("isError", false)) << long_drag.dump();
  EXPECT_LT(took, std::chrono::seconds(13));
}

}  // namespace
