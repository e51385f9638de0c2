// Points in a zoom image's pixels need the zoom context that the zoom of
// that window stored in the calling session. Every pointer tool that takes
// `from_zoom` looks it up the same way and, without one (no zoom of the
// window, or one taken in another session or outside any session), answers
// with the one zoom_context_missing refusal, word for word and key for key,
// before any input.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop_support.hpp"
#include "drag/drag_tools.hpp"
#include "keyboard/tool_makers.hpp"
#include "kiv/core/pipeline/refusal.hpp"
#include "kiv/core/sessions/snapshot_store.hpp"
#include "tool_test_support.hpp"
#include "tools/pointer_tools.hpp"

namespace kiv::platform::test {
namespace {

using kiv::testing::shared_desktop;

TEST(ZoomContextRefusal, EveryPointerToolAnswersTheOneRefusalOutsideTheZoomsSession) {
  ASSERT_TRUE(x11_fixture_desktop());
  const auto pid = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
  const std::uint64_t window = shared_desktop().fixture_xid();
  ASSERT_NE(window, 0u);

  // The window was read and zoomed in session "a" only.
  auto context = std::make_shared<core::PlatformToolContext>();
  context->snapshots = std::make_shared<core::SnapshotStore>("zoom-refusal");
  core::ScreenshotInput shot;
  shot.captured = true;
  shot.width = 480;
  shot.height = 400;
  const core::OwnerLabel zoomed_in = std::string("a");
  ASSERT_TRUE(context->snapshots->store_snapshot(static_cast<std::int32_t>(pid), window,
                                                 std::make_shared<const core::ElementTable>(), zoomed_in, shot, true));
  auto frame = context->snapshots->resolve_window_pixel_frame(static_cast<std::int32_t>(pid), window, zoomed_in);
  ASSERT_TRUE(std::holds_alternative<core::WindowPixelFrame>(frame));
  const auto& f = std::get<core::WindowPixelFrame>(frame);
  ASSERT_TRUE(context->snapshots->record_zoom_context(
      static_cast<std::int32_t>(pid),
      core::SessionWindowFrame{static_cast<std::int32_t>(pid), window, f.frame_id, f.pixel_scale, f.snapshot_key},
      zoomed_in, 10, 10, 0.5));

  const core::ToolResult expected = core::zoom_context_missing_refusal(static_cast<std::int32_t>(pid), window);
  const Json point{{"pid", pid}, {"window_id", window}, {"x", 5}, {"y", 5}, {"from_zoom", true}};
  Json drag_args{{"pid", pid},    {"window_id", window}, {"from_x", 5},       {"from_y", 5},
                 {"to_x", 25},    {"to_y", 5},           {"from_zoom", true}};
  Json typing = point;
  typing["text"] = "q";

  auto click = tools::make_click_tool(context);
  auto right = tools::make_right_click_tool(context);
  auto twice = tools::make_double_click_tool(context);
  auto drag = drag::make_drag_tool(context);
  auto type = keyboard::make_type_text_tool(context);
  struct Case {
    const char* name;
    core::DriverTool& tool;
    Json args;
  } cases[] = {
      {"click", *click, point},       {"right_click", *right, point}, {"double_click", *twice, point},
      {"drag", *drag, drag_args},     {"type_text", *type, typing},
  };
  // Another session, and a call outside any session.
  for (const std::optional<std::string>& session : {std::optional<std::string>("b"), std::optional<std::string>()}) {
    for (auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " in session " + session.value_or("(none)"));
      Json args = c.args;
      if (session) args["_session_id"] = *session;
      auto r = call_tool(c.tool, args);
      EXPECT_TRUE(r.error());
      EXPECT_EQ(result_text(r), result_text(expected));
      EXPECT_EQ(structured(r).dump(), structured(expected).dump());
    }
  }
}

}  // namespace
}  // namespace kiv::platform::test
