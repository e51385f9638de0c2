// move_cursor on the X11 test desktop, read back from the X server: a
// desktop-scope move puts the real pointer at the rounded point; a window
// move only glides the agent's cursor to the window's screen point (its
// fractions kept) and leaves the real pointer where it was. The window-local
// to screen mapping itself keeps fractions and refuses unknown windows.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <nlohmann/json.hpp>

#include "cursor_recorder.hpp"
#include "desktop_support.hpp"
#include "drag/drag_tools.hpp"
#include "kiv/core/pipeline/execution_record.hpp"
#include "kiv/testing/desktop.hpp"
#include "tool_test_support.hpp"
#include "x11/connection.hpp"
#include "x11/translate_to_root.hpp"

namespace kiv::platform::test {
namespace {

using kiv::testing::shared_desktop;

constexpr double kRest = 0.7853981633974483;

std::pair<int, int> real_pointer() {
  auto conn = x11::XConnection::open();
  if (!conn) return {-99999, -99999};
  auto p = conn->reply(xcb_query_pointer(conn->get(), conn->root()), xcb_query_pointer_reply, "QueryPointer");
  if (!p) return {-99999, -99999};
  return {(*p)->root_x, (*p)->root_y};
}

const char* const kNoHover =
    "; the user's pointer did not move. The app saw no hover: only the drawn agent cursor moved. To reveal "
    "hover-only controls, read them with get_window_state and act on their element tokens; for a web page use the "
    "browser tools. A desktop-scope move_cursor moves the user's real pointer, so use it only when nobody is using "
    "this screen.";

TEST(WalkMoveCursor, TranslateToRootKeepsFractions) {
  ASSERT_TRUE(x11_fixture_desktop());
  const auto window = static_cast<std::uint32_t>(shared_desktop().fixture_xid());
  auto origin = x11::x11_translate_to_root(window, 0, 0);
  ASSERT_TRUE(origin) << origin.error().message();
  auto point = x11::x11_translate_to_root(window, 10.5, 20);
  ASSERT_TRUE(point) << point.error().message();
  EXPECT_EQ(*point, std::make_pair(origin->first + 10.5, origin->second + 20));
  // A window the server does not know is an error, not a guess.
  EXPECT_FALSE(x11::x11_translate_to_root(0x1fffffff, 1, 1));
}

TEST(WalkMoveCursor, X11DesktopMovesTheRealPointer) {
  ASSERT_TRUE(x11_fixture_desktop());
  auto tool = drag::make_move_cursor_tool(nullptr);
  struct Case {
    const char* name;
    Json args;
    std::string text;
    std::pair<int, int> pointer;
  } cases[] = {
      {"half away from zero", {{"scope", "desktop"}, {"x", 123.5}, {"y", 77.49}},
       "Moved the real desktop pointer to (124, 77).", {124, 77}},
      {"integers", {{"scope", "desktop"}, {"x", 301}, {"y", 202}}, "Moved the real desktop pointer to (301, 202).",
       {301, 202}},
      {"halves on both axes", {{"scope", "desktop"}, {"x", 40.5}, {"y", 9.5}},
       "Moved the real desktop pointer to (41, 10).", {41, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call_tool(*tool, c.args);
    ASSERT_FALSE(r.error()) << result_text(r);
    EXPECT_EQ(result_text(r), c.text);
    EXPECT_FALSE(r.structured);
    ASSERT_TRUE(r.execution);
    EXPECT_EQ(r.execution->path, core::DeliveryPath::linux_x_test);
    EXPECT_EQ(r.execution->requested_delivery, core::RequestedDelivery::not_applicable);
    EXPECT_EQ(r.execution->delivery_mode, contract::ActionDeliveryMode::not_applicable);
    EXPECT_EQ(r.execution->effect, contract::ActionEffect::unverifiable);
    EXPECT_EQ(real_pointer(), c.pointer);
  }
  // Members the published input does not list are dropped, not refused;
  // a wrong type is refused before anything moves.
  auto refused = call_tool(*tool, Json{{"scope", "desktop"}, {"x", "ten"}, {"y", 1}});
  EXPECT_TRUE(refused.error());
  EXPECT_EQ(real_pointer(), std::make_pair(41, 10));
}

TEST(WalkMoveCursor, X11WindowMoveLeavesTheRealPointer) {
  ASSERT_TRUE(x11_fixture_desktop());
  const std::uint64_t window = shared_desktop().fixture_xid();
  const auto pid = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
  auto origin = x11::x11_translate_to_root(static_cast<std::uint32_t>(window), 0, 0);
  ASSERT_TRUE(origin);
  auto tool = drag::make_move_cursor_tool(nullptr);
  // A known place for the real pointer first.
  ASSERT_FALSE(call_tool(*tool, Json{{"scope", "desktop"}, {"x", 5}, {"y", 6}}).error());
  ASSERT_EQ(real_pointer(), std::make_pair(5, 6));

  const std::string w = std::to_string(window);
  struct Case {
    const char* name;
    Json args;
    std::string text;
    core::RequestedDelivery requested;
  } cases[] = {
      {"background",
       {{"session", "walk14-mc"}, {"pid", pid}, {"window_id", window}, {"x", 30.25}, {"y", 40.75},
        {"_native_window_pixels", true}},
       "Agent cursor 'walk14-mc' moved over window " + w + " at (30, 41)" + kNoHover,
       core::RequestedDelivery::background},
      {"foreground asked: no hover either",
       {{"session", "walk14-mc"}, {"pid", pid}, {"window_id", window}, {"x", 30.25}, {"y", 40.75},
        {"delivery_mode", "FOREGROUND"}, {"_native_window_pixels", true}},
       "Agent cursor 'walk14-mc' moved over window " + w + " at (30, 41)" + kNoHover,
       core::RequestedDelivery::foreground},
      {"scope is case-sensitive",
       {{"session", "walk14-mc"}, {"scope", "Desktop"}, {"pid", pid}, {"window_id", window}, {"x", 30.25},
        {"y", 40.75}, {"_native_window_pixels", true}},
       "Agent cursor 'walk14-mc' moved over window " + w + " at (30, 41)" + kNoHover,
       core::RequestedDelivery::background},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pointer::forget_agent_cursor("walk14-mc");
    CursorRecorder updates("walk14-mc");
    auto r = call_tool(*tool, c.args);
    ASSERT_FALSE(r.error()) << result_text(r);
    EXPECT_EQ(result_text(r), c.text);
    EXPECT_EQ(updates.rows(), (std::vector<std::string>{
                                  "window " + w,
                                  cursor_row(pointer::GlideFrameUpdate{
                                      {origin->first + 30.25, origin->second + 40.75}, kRest})}));
    ASSERT_TRUE(r.execution);
    EXPECT_EQ(r.execution->path, core::DeliveryPath::agent_cursor_overlay);
    EXPECT_EQ(r.execution->requested_delivery, c.requested);
    EXPECT_EQ(real_pointer(), std::make_pair(5, 6));
  }
  pointer::forget_agent_cursor("walk14-mc");
}

}  // namespace
}  // namespace kiv::platform::test
