// The invalid-arguments answer of the pointer tools: one sentence naming the
// forms a call may take, and the same forms listed in the structured content
// (code, tool, effect, detail, accepted_forms, in that order), from every
// tool that refuses a point it cannot read. Nothing is sent.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "actions/held_buttons.hpp"
#include "drag/drag_tool_support.hpp"
#include "drag/drag_tools.hpp"
#include "keyboard/chord_road.hpp"
#include "kiv/core/sessions/driver_core_assembly.hpp"
#include "pointer/pointer_common.hpp"
#include "tool_test_support.hpp"
#include "tools/pointer_tools.hpp"

namespace kiv::platform::test {
namespace {

std::int64_t free_pid() {
  std::int64_t limit = 32768;
  if (std::ifstream in("/proc/sys/kernel/pid_max"); in) in >> limit;
  for (std::int64_t pid = limit - 1; pid > 2; --pid) {
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return pid;
  }
  return limit - 1;
}

const char* const kForms[] = {
    "pid + element_token from get_window_state",
    "pid/window_id + x + y (window-local pixels of window_id; coordinate_frame:\"desktop\" for screen pixels)",
    "x + y + scope:\"desktop\" (screen pixels, no pid)"};

std::string expected_text(const std::string& tool, const std::string& detail) {
  return tool + ": invalid arguments: " + detail + ". Accepted forms: " + kForms[0] + "; " + kForms[1] + "; " +
         kForms[2] + ". No input was sent.";
}

// Compared as text so the key order counts.
std::string expected_structured(const std::string& tool, const std::string& detail) {
  Json s = Json::object();
  s["code"] = "invalid_arguments";
  s["tool"] = tool;
  s["effect"] = "refused";
  s["detail"] = detail;
  s["accepted_forms"] = Json::array({kForms[0], kForms[1], kForms[2]});
  return s.dump();
}

TEST(DragrestInvalidArguments, EveryPointerToolGivesTheFormsInTextAndStructure) {
  auto context = std::make_shared<core::PlatformToolContext>();
  const std::int64_t pid = free_pid();
  // A held button for the middle tool of the trio to move.
  auto table = drag::held_button_table(context);
  table->record("dragrest-held", actions::HeldButton{7, 10, 20, static_cast<std::uint32_t>(pid)});

  auto drag = drag::make_drag_tool(context);
  auto mouse_drag = drag::make_mouse_drag_tool(context);
  auto scroll = tools::make_scroll_tool(context);
  auto right_click = tools::make_right_click_tool(context);
  const std::string kNoPoint = "no element_token and no x/y were given (a `target_id` is not an element handle)";
  struct Case {
    std::string tool, detail;
    std::function<core::ToolResult()> run;
  };
  const Json window{{"pid", pid}, {"window_id", 7}};
  auto with = [&](Json extra) {
    Json a = window;
    a.update(extra);
    return a;
  };
  const std::vector<Case> cases{
      // Desktop pixels with a window: the frame needs no window lookup, so
      // the missing start point is what answers.
      {"drag", "from_x is missing (from_x/from_y/to_x/to_y are all required)",
       [&] { return call_tool(*drag, with({{"scope", "desktop"}, {"from_y", 1}, {"to_x", 2}, {"to_y", 3}})); }},
      {"drag", "from_y is missing (from_x/from_y/to_x/to_y are all required)",
       [&] { return call_tool(*drag, with({{"coordinate_frame", "desktop"}, {"from_x", 1}, {"from_y", "1"}, {"to_x", 2}, {"to_y", 3}})); }},
      {"mouse_drag", "x was given without y", [&] { return call_tool(*mouse_drag, {{"session", "dragrest-held"}, {"x", 1}}); }},
      {"mouse_drag", "y was given without x",
       [&] { return call_tool(*mouse_drag, {{"session", "dragrest-held"}, {"x", "1"}, {"y", 2}}); }},
      {"mouse_drag", kNoPoint, [&] { return call_tool(*mouse_drag, {{"session", "dragrest-held"}}); }},
      {"scroll", "x was given without y", [&] { return call_tool(*scroll, with({{"direction", "down"}, {"x", 1}})); }},
      {"scroll", "y was given without x", [&] { return call_tool(*scroll, with({{"direction", "down"}, {"y", 1}})); }},
      {"right_click", "x was given without y", [&] { return call_tool(*right_click, Json{{"pid", pid}, {"x", 3}}); }},
      {"click", kNoPoint, [&] { return *pointer::check_xy_pairing("click", Json::object()); }},
      {"hotkey", "x and y must be passed together (a pixel focus point), or neither",
       [&] { return std::get<core::ToolResult>(keyboard::pixel_point_arg("hotkey", Json{{"y", 4}}, false)); }},
      {"type_text", "x and y must be passed together (a pixel focus point), or neither",
       [&] { return std::get<core::ToolResult>(keyboard::pixel_point_arg("type_text", Json{{"x", 4}}, false)); }},
  };
  for (const auto& c : cases) {
    auto r = c.run();
    EXPECT_TRUE(r.error()) << c.tool << " " << c.detail;
    EXPECT_EQ(result_text(r), expected_text(c.tool, c.detail));
    EXPECT_EQ(structured(r).dump(), expected_structured(c.tool, c.detail));
    EXPECT_FALSE(r.execution) << c.tool;
  }
  // The refused move left the held button where it was.
  ASSERT_TRUE(table->find("dragrest-held"));
  EXPECT_EQ(table->find("dragrest-held")->x, 10);
  table->forget("dragrest-held");
}

}  // namespace
}  // namespace kiv::platform::test
