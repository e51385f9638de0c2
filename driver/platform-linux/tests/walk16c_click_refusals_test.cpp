// The click family's results whose effect is unknown, the twins' refusals
// before any target is resolved, and their hand-over to the click tool on
// native Hyprland.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "actions/action_frame.hpp"
#include "actions/background_refusal.hpp"
#include "compositor/niri.hpp"
#include "compositor_stand_in.hpp"
#include "desktop_support.hpp"
#include "kiv/core/pipeline/execution_record.hpp"
#include "kiv/core/sessions/snapshot_store.hpp"
#include "kiv/testing/desktop.hpp"
#include "pointer/agent_cursor.hpp"
#include "pointer/pointer_common.hpp"
#include "pointer/unmapped_point.hpp"
#include "tool_test_support.hpp"
#include "tools/pointer_tools.hpp"

namespace kiv::platform::test {
namespace {

using actions::RequestedMode;
using kiv::testing::shared_desktop;

// An action that was sent but not answered is an uncertain activation on the
// accessibility route: an execution record marked unverifiable, the error
// kept as its note, never a plain failure.
TEST(Walk16cUnknownEffect, ActionSentButUnansweredCarriesTheAccessibilityRecord) {
  struct Case {
    const char* target;
    RequestedMode mode;
    core::RequestedDelivery recorded;
  } cases[] = {
      {"element [7] (pid 4242)", RequestedMode::foreground, core::RequestedDelivery::foreground},
      {"the point (12.5, 30.0)", RequestedMode::background, core::RequestedDelivery::background},
      {"element [0] (pid 1)", RequestedMode::unspecified, core::RequestedDelivery::background},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = pointer::action_sent_unknown_result(c.target, "the reply timed out", c.mode);
    EXPECT_TRUE(r.error());
    ASSERT_EQ(r.content.size(), 1u);
    EXPECT_EQ(r.content[0].text, std::string("click: the AT-SPI action for ") + c.target +
                                     " was sent, but the reply timed out; whether it took effect is unknown. Refresh "
                                     "state (get_window_state or a screenshot) before clicking again.");
    ASSERT_NE(r.execution, nullptr);
    EXPECT_EQ(r.execution->path, core::DeliveryPath::linux_at_spi_action);
    EXPECT_EQ(r.execution->requested_delivery, c.recorded);
    EXPECT_EQ(r.execution->note, "the reply timed out");
    EXPECT_EQ(structured(r).dump(), R"({"effect":"unverifiable","route":"accessibility","delivery":{"mode":"unknown"}})");
  }
  // Without a mode it is a background action.
  auto plain = pointer::action_sent_unknown_result("x", "y");
  EXPECT_EQ(plain.execution->requested_delivery, core::RequestedDelivery::background);
}

// right_click and double_click refuse a background press that cannot land
// before the element token is even read: a token that would be refused for
// itself is never looked at.
TEST(Walk16cTwinRefusals, BackgroundRefusalsComeBeforeTheTarget) {
  ASSERT_TRUE(shared_desktop().require(kiv::testing::Component::fixture));
  const auto gtk = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
  const auto self = static_cast<std::uint32_t>(::getpid());
  auto context = std::make_shared<core::PlatformToolContext>();
  context->snapshots = std::make_shared<core::SnapshotStore>("walk16c-twins");
  const std::string unknown_token = "s0000abcd:3";

  WaylandSessionScope wayland;
  const std::string ignored =
      result_text(actions::background_unavailable_outcome(actions::BackgroundReason::synthetic_pointer_ignored));
  const std::string no_backend =
      result_text(actions::background_unavailable_outcome(actions::BackgroundReason::no_focus_free_backend));
  struct Case {
    const char* name;
    std::uint32_t pid;
    Json extra;
    std::string text;
  } cases[] = {
      // GTK reads only real devices; no device of ours reaches it here.
      {"gtk, no mode", gtk, Json::object(), ignored},
      {"gtk, background", gtk, Json{{"delivery_mode", "background"}}, ignored},
      // A process of no such toolkit: native Wayland has no focus-free route.
      {"plain process, background", self, Json{{"delivery_mode", "background"}}, no_backend},
      {"plain process, unknown mode word", self, Json{{"delivery_mode", "later"}}, no_backend},
  };
  for (auto tool : {tools::make_right_click_tool(context), tools::make_double_click_tool(context)}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(tool->definition().name + ": " + c.name);
      Json args{{"pid", c.pid}, {"element_token", unknown_token}};
      args.update(c.extra);
      auto r = call_tool(*tool, args);
      EXPECT_TRUE(r.error());
      EXPECT_EQ(result_text(r), c.text);
      EXPECT_EQ(structured(r)["code"], "background_unavailable") << structured(r).dump();
    }
    // In the foreground the token is read (and refused for itself).
    auto r = call_tool(*tool, Json{{"pid", self}, {"element_token", unknown_token}, {"delivery_mode", "foreground"}});
    EXPECT_TRUE(r.error());
    EXPECT_NE(result_text(r), no_backend);
    EXPECT_NE(result_text(r), ignored);
  }
}

// Foreground on native Hyprland the twins hand the whole call to click with
// their button and count: a double click then honours the click tool's own
// modifier rule, which its own road never reads.
TEST(Walk16cTwinRefusals, ForegroundOnHyprlandIsTheClickToolsCall) {
  WaylandSessionScope hyprland(WaylandSessionScope::Vars{{"HYPRLAND_INSTANCE_SIGNATURE", "walk16c"}});
  ASSERT_TRUE(actions::native_hyprland_session(RequestedMode::foreground));
  const auto self = static_cast<std::uint32_t>(::getpid());
  auto context = std::make_shared<core::PlatformToolContext>();
  context->snapshots = std::make_shared<core::SnapshotStore>("walk16c-handover");
  auto click = tools::make_click_tool(context);
  struct Case {
    std::shared_ptr<core::DriverTool> tool;
    const char* button;
    int count;
  } cases[] = {{tools::make_double_click_tool(context), "left", 2}, {tools::make_right_click_tool(context), "right", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool->definition().name);
    const Json args{{"pid", self},           {"window_id", 77},   {"x", 10.5},
                    {"y", 20},               {"delivery_mode", "foreground"},
                    {"modifier", Json::array({"ctrl"})}, {"_native_window_pixels", true}};
    auto twin = call_tool(*c.tool, args);
    Json as_click = args;
    as_click["button"] = c.button;
    as_click["count"] = c.count;
    auto direct = call_tool(*click, as_click);
    EXPECT_TRUE(twin.error());
    EXPECT_EQ(result_text(twin), result_text(direct));
    EXPECT_EQ(structured(twin), structured(direct));
    EXPECT_NE(result_text(twin).find("modified clicks are unsupported"), std::string::npos) << result_text(twin);
  }
  // Refused without any input, but the agent cursor is already at the point:
  // Hyprland lists no window 77 here, so the point stays as given.
  pointer::forget_agent_cursor("walk16c-hypr");
  auto r = call_tool(*click, Json{{"pid", self},
                                  {"window_id", 77},
                                  {"x", 10.5},
                                  {"y", 20},
                                  {"cursor_id", "walk16c-hypr"},
                                  {"delivery_mode", "foreground"},
                                  {"modifier", Json::array({"shift"})},
                                  {"_native_window_pixels", true}});
  EXPECT_EQ(result_text(r).find("modified clicks are unsupported") != std::string::npos, true) << result_text(r);
  auto cursor = pointer::agent_cursor_entry("walk16c-hypr");
  ASSERT_TRUE(cursor);
  EXPECT_EQ(cursor->target_window, 77u);
  ASSERT_TRUE(cursor->position);
  EXPECT_EQ(cursor->position->first, 11);
  EXPECT_EQ(cursor->position->second, 20);
  pointer::forget_agent_cursor("walk16c-hypr");
}

// The pointer sentence: the focus sentences follow the rest with one blank,
// after the retarget clause.
TEST(Walk16cPointerSentence, FocusSentencesFollowWithOneBlank) {
  pointer::PointerClickOutcome o;
  o.kind = pointer::PointerClickOutcome::Kind::mpx_pointer;
  o.pointer.focus_unchanged = true;
  o.pointer.region_diff_pct = 0.39;
  struct Case {
    const char* name;
    bool retarget;
    bool grab;
    std::string expected;
  } cases[] = {
      {"plain", false, false,
       "(delivery_mode=background, path=mpx_pointer, focus untouched); real button events were delivered but the "
       "screen around the point did not visibly change (0.39% of the region) \xE2\x80\x94 confirm with a screenshot."},
      {"popup grab", false, true,
       "(delivery_mode=background, path=mpx_pointer, focus untouched); real button events were delivered but the "
       "screen around the point did not visibly change (0.39% of the region) \xE2\x80\x94 confirm with a screenshot. "
       "A popup menu is open, so pid 42 holds a keyboard grab until it closes."},
      {"retargeted, then the grab", true, true,
       "(delivery_mode=background, path=mpx_pointer, focus untouched); real button events were delivered but the "
       "screen around the point did not visibly change (0.39% of the region) \xE2\x80\x94 confirm with a screenshot. "
       "The point was under this application's own window 9 \"Save\" (retargeted_to), so the press went to that "
       "window. A popup menu is open, so pid 42 holds a keyboard grab until it closes."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = o;
    if (c.retarget) outcome.pointer.retargeted_to = actions::RetargetedWindow{"Save", 9};
    if (c.grab) {
      focus::FocusOutcome f;
      f.grab_held_by = 42;
      outcome.pointer.focus = f;
    }
    EXPECT_EQ(pointer::pointer_click_result_text(outcome, "background"), c.expected);
  }
}

// niri moves windows without saying so: a desktop-frame point is never
// mapped into one of its windows, by any of the three tools.
TEST(Walk16cDesktopFrame, NiriWindowsRefuseDesktopFramePoints) {
  char tmpl[] = "/tmp/kiv-walk16c-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  {
    SocketServer niri(dir + "/niri.sock", [](const std::string&) { return std::string(); }, true);
    WaylandSessionScope wayland(WaylandSessionScope::Vars{{"NIRI_SOCKET", niri.path()}});
    compositor::reset_niri_connection_memory_for_tests();
    ASSERT_TRUE(compositor::wayland_native_input_active());
    const auto self = static_cast<std::uint32_t>(::getpid());
    auto context = std::make_shared<core::PlatformToolContext>();
    context->snapshots = std::make_shared<core::SnapshotStore>("walk16c-niri");
    const auto expected = pointer::unmapped_desktop_point_result(77, actions::niri_frame_mapping_refusal(77));
    for (auto tool : {tools::make_click_tool(context), tools::make_right_click_tool(context),
                      tools::make_double_click_tool(context)}) {
      SCOPED_TRACE(tool->definition().name);
      auto r = call_tool(*tool, Json{{"pid", self},
                                     {"window_id", 77},
                                     {"x", 300},
                                     {"y", 200},
                                     {"coordinate_frame", "desktop"},
                                     {"delivery_mode", "foreground"}});
      EXPECT_TRUE(r.error());
      EXPECT_EQ(result_text(r), result_text(expected));
      EXPECT_EQ(structured(r), structured(expected));
    }
  }
  compositor::reset_niri_connection_memory_for_tests();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kiv::platform::test
