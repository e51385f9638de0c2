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
#include "kiv/core/pipeline/argument_normalization.hpp"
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
  // The record's requested delivery is the exact reading of delivery_mode,
  // then of scope.
  struct Asked {
    const char* mode;
    core::RequestedDelivery recorded;
  } asked[] = {{"background", core::RequestedDelivery::background},
               {"foreground", core::RequestedDelivery::foreground},
               {"Foreground", core::RequestedDelivery::not_applicable}};
  for (const auto& a : asked) {
    SCOPED_TRACE(a.mode);
    auto r = call_tool(*tool, Json{{"scope", "desktop"}, {"x", 40}, {"y", 9}, {"delivery_mode", a.mode}});
    ASSERT_FALSE(r.error()) << result_text(r);
    ASSERT_TRUE(r.execution);
    EXPECT_EQ(r.execution->requested_delivery, a.recorded);
    EXPECT_EQ(real_pointer(), std::make_pair(40, 9));
  }
  ASSERT_FALSE(call_tool(*tool, Json{{"scope", "desktop"}, {"x", 41}, {"y", 10}}).error());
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
      {"foreground asked in capitals: no hover either, and the record reads the word exactly",
       {{"session", "walk14-mc"}, {"pid", pid}, {"window_id", window}, {"x", 30.25}, {"y", 40.75},
        {"delivery_mode", "FOREGROUND"}, {"_native_window_pixels", true}},
       "Agent cursor 'walk14-mc' moved over window " + w + " at (30, 41)" + kNoHover,
       core::RequestedDelivery::background},
      {"foreground in the exact word is recorded as asked",
       {{"session", "walk14-mc"}, {"pid", pid}, {"window_id", window}, {"x", 30.25}, {"y", 40.75},
        {"delivery_mode", "foreground"}, {"_native_window_pixels", true}},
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

// The route by the arguments: only integer pid and window_id together take
// the window path; everything else moves the overlay alone, with one decimal
// and the cursor key's fallbacks. The window path checks pid's range, then x,
// then y, before it asks for a screenshot.
TEST(WalkMoveCursor, RouteChoiceAndTheOverlayPath) {
  ASSERT_TRUE(x11_fixture_desktop());
  auto tool = drag::make_move_cursor_tool(nullptr);
  ASSERT_FALSE(call_tool(*tool, Json{{"scope", "desktop"}, {"x", 7}, {"y", 8}}).error());
  const std::string unchanged = "; the user pointer was unchanged.";
  struct Case {
    const char* name;
    Json args;
    std::string key;
    std::string text;
    bool error;
  } cases[] = {
      {"no target, no names", {{"x", 10.26}, {"y", 5}}, "default",
       "Agent cursor 'default' moved to (10.3, 5.0)" + unchanged, false},
      {"pid without window_id", {{"pid", 12}, {"x", 1}, {"y", 2}, {"cursor_id", "walk14-c"}}, "walk14-c",
       "Agent cursor 'walk14-c' moved to (1.0, 2.0)" + unchanged, false},
      {"negative window_id", {{"pid", 12}, {"window_id", -3}, {"x", 1}, {"y", 2}, {"_session_id", "walk14-s"}},
       "walk14-s", "Agent cursor 'walk14-s' moved to (1.0, 2.0)" + unchanged, false},
      {"fractional pid", {{"pid", 12.5}, {"window_id", 3}, {"session", "walk14-s"}, {"cursor_id", "walk14-c"}},
       "walk14-s", "Agent cursor 'walk14-s' moved to (0.0, 0.0)" + unchanged, false},
      {"pid past 32 bits", {{"pid", 4294967296ull}, {"window_id", 3}}, "", "move_cursor: pid out of range", true},
      {"x missing on the window path", {{"pid", 12}, {"window_id", 3}, {"y", "two"}}, "",
       "Missing required number field: x", true},
      {"y not a number on the window path", {{"pid", 12}, {"window_id", 3}, {"x", 1}, {"y", "two"}}, "",
       "Missing required number field: y", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<CursorRecorder> updates;
    if (!c.key.empty()) {
      pointer::forget_agent_cursor(c.key);
      updates.emplace(c.key);
    }
    auto r = call_tool(*tool, c.args);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(result_text(r), c.text);
    if (updates) {
      EXPECT_EQ(updates->rows(), (std::vector<std::string>{
                                     "window 0", cursor_row(pointer::GlideFrameUpdate{
                                                     {c.args.value("x", 0.0), c.args.value("y", 0.0)}, kRest})}));
      ASSERT_TRUE(r.execution);
      EXPECT_EQ(r.execution->path, core::DeliveryPath::agent_cursor_overlay);
      pointer::forget_agent_cursor(c.key);
    }
    EXPECT_EQ(real_pointer(), std::make_pair(7, 8));
  }
}

// The published descriptor says what the tool does by default (only the
// drawn cursor moves) and lists what it reads: cursor_id and both scopes
// pass the pipeline's unknown-argument check, the shared target too.
TEST(WalkMoveCursor, DescriptorPublishesTheAgentCursorMove) {
  auto tool = drag::make_move_cursor_tool(nullptr);
  const auto& d = tool->definition();
  EXPECT_EQ(d.name, "move_cursor");
  EXPECT_EQ(d.description,
            "Move the synthetic agent cursor without changing the user's pointer. With target {kind: \"window\", "
            "pid, window_id}, x/y are window screenshot pixels (as for click); on Hyprland the background app is "
            "also hovered through Kiv's own input seat, so hover styles, hover-only controls and tooltips appear "
            "while the user's pointer stays put, and the result says whether the app saw the hover "
            "(hover_delivered). Without a target, x/y are screen coordinates for the overlay only. Only an explicit "
            "scope=desktop request moves the real OS pointer in get_desktop_state coordinates.");
  EXPECT_EQ(d.description.size(), 568u);
  EXPECT_EQ(
      d.input_schema.get().dump(),
      R"({"type":"object","required":["x","y"],"properties":{"x":{"type":"number","description":"Destination X. )"
      R"(Window target: window screenshot pixels. No target: screen coordinates of the agent cursor overlay. )"
      R"(Desktop scope: get_desktop_state screenshot pixels."},"y":{"type":"number","description":"Destination )"
      R"(Y, in the same space as x."},"session":{"type":"string","description":"For multi-call work, prefer a )"
      R"(short public session label and repeat it on every call that accepts it."},"cursor_id":{"type":)"
      R"("string","description":"Cursor instance to move. Default: 'default'."},"scope":{"type":"string",)"
      R"("enum":["window","desktop"],"default":"window","description":"\"window\" (default) moves only the )"
      R"(agent cursor overlay; \"desktop\" moves the real OS pointer."}},"additionalProperties":false})");
  EXPECT_FALSE(d.read_only);
  EXPECT_FALSE(d.destructive);
  EXPECT_TRUE(d.idempotent);
  EXPECT_FALSE(d.open_world);

  struct Case {
    const char* name;
    Json args;
    bool accepted;
  } cases[] = {
      {"cursor_id", {{"x", 1}, {"y", 2}, {"cursor_id", "c"}}, true},
      {"window scope", {{"x", 1}, {"y", 2}, {"scope", "window"}}, true},
      {"desktop scope and session", {{"x", 1}, {"y", 2}, {"scope", "desktop"}, {"session", "s"}}, true},
      {"shared target", {{"x", 1}, {"y", 2}, {"target", {{"kind", "window"}, {"pid", 1}, {"window_id", 2}}}}, true},
      {"unlisted member", {{"x", 1}, {"y", 2}, {"speed", 3}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!core::unknown_arguments_message("move_cursor", d, c.args).has_value(), c.accepted);
  }
}

}  // namespace
}  // namespace kiv::platform::test
