// Right and double clicks by element token on a row scrolled out of its X11
// window's view: the element's centre lies outside the window, so the bounds
// step fails with the point-outside-window refusal, nothing is pressed and
// the agent cursor does not go there.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "desktop_support.hpp"
#include "kiv/core/sessions/snapshot_store.hpp"
#include "kiv/platform/window_snapshot.hpp"
#include "pointer/agent_cursor.hpp"
#include "tool_test_support.hpp"
#include "tools/pointer_tools.hpp"

namespace kiv::platform::test {
namespace {

TEST(ElroadTwinOutside, ARowOutOfViewIsRefusedByTheBoundsStep) {
  ASSERT_TRUE(x11_fixture_desktop());
  auto context = std::make_shared<core::PlatformToolContext>();
  context->snapshots = std::make_shared<core::SnapshotStore>("elroad-twin-outside");
  const auto pid = static_cast<std::uint32_t>(kiv::testing::shared_desktop().fixture_pid());
  const std::uint64_t large = open_fixture_window("large", "Elroad Rows", " 60");
  ASSERT_NE(large, 0u);
  struct Close {
    ~Close() { (void)kiv::testing::shared_desktop().fixture_command("close Elroad Rows"); }
  } close;
  std::map<std::string, std::string> rows;
  for (int i = 0; i < 40 && !rows.count("push button/Open 60"); ++i) {
    WindowReadRequest request;
    request.pid = pid;
    request.window_id = large;
    auto read = read_window_elements(request, *context->snapshots, std::nullopt);
    for (const auto& e : read.elements) rows.emplace(e.role + "/" + e.name.value_or(""), e.token);
    if (!rows.count("push button/Open 60")) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(rows.count("push button/Open 60"));
  auto right = tools::make_right_click_tool(context);
  auto twice = tools::make_double_click_tool(context);
  for (auto* tool : {right.get(), twice.get()}) {
    const std::string cursor = "elroad-outside-" + tool->definition().name;
    pointer::forget_agent_cursor(cursor);
    auto r = call_tool(*tool,
                       Json{{"pid", pid}, {"element_token", rows["push button/Open 60"]}, {"cursor_id", cursor}});
    // Refused before the agent cursor glided to the element.
    auto glided = pointer::agent_cursor_entry(cursor);
    EXPECT_FALSE(glided && glided->position) << glided->position->first << "," << glided->position->second;
    EXPECT_TRUE(r.error()) << result_text(r);
    EXPECT_EQ(result_text(r).rfind("AT-SPI bounds failed: window-local point (", 0), 0u) << result_text(r);
    EXPECT_NE(result_text(r).find("of window " + std::to_string(large) + " resolves to screen ("), std::string::npos)
        << result_text(r);
    EXPECT_EQ(structured(r).value("code", ""), "point_outside_window") << structured(r).dump();
  }
}

}  // namespace
}  // namespace kiv::platform::test
