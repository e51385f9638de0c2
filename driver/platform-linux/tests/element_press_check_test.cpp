// The checks before a real pointer press on an element and what an agent
// reads when they refuse, the agent cursor's target box, and the focused
// cell a press reports. No desktop needed: the reads are given.
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "pointer/element_press_check.hpp"
#include "pointer/focused_cell.hpp"
#include "tool_test_support.hpp"

namespace kiv::platform::test {
namespace {

using Rect = std::tuple<std::int32_t, std::int32_t, std::int32_t, std::int32_t>;

TEST(ElementPress, WhereThePressMayGo) {
  pointer::PressPlacement placed{std::nullopt, true, 0x40, {150.4, 120.6}};
  pointer::PressPlacement bound = placed;
  bound.token_window = 0x50;
  pointer::PressPlacement nowhere{std::nullopt, false, 0, {0, 0}};
  const Rect window{100, 100, 200, 100};  // x 100..299, y 100..199
  struct Case {
    const char* what;
    pointer::PressPlacement placement;
    std::optional<bool> showing;
    std::optional<std::uint64_t> first_window;
    std::optional<Rect> rect;
    bool own_surface;
    bool usable;
    std::string reason;
    std::optional<std::uint64_t> activation;
  } cases[] = {
      {"inside its window", placed, true, std::nullopt, window, false, true, "", 0x40},
      {"the token's window is activated", bound, std::nullopt, std::nullopt, window, false, true, "", 0x50},
      {"a closed menu's item", placed, false, std::nullopt, window, false, false,
       "the menu item is not showing (its menu or page is closed)", 0x40},
      {"no frame", nowhere, std::nullopt, 0x77, std::nullopt, false, false,
       "no usable on-screen bounds were resolved for it", 0x77},
      {"no frame and no window", nowhere, std::nullopt, std::nullopt, std::nullopt, false, false,
       "no usable on-screen bounds were resolved for it", std::nullopt},
      {"outside, on its own popup", {std::nullopt, true, 0x40, {400, 150}}, true, std::nullopt, window, true, true,
       "", 0x40},
      {"outside, on another application or off the screen", {std::nullopt, true, 0x40, {400.5, 150}}, true,
       std::nullopt, window, false, false, "its centre (401, 150) lies outside window 64 and every popup of pid 7", 0x40},
      {"right edge is outside", {std::nullopt, true, 0x40, {300, 150}}, true, std::nullopt, window, false, false,
       "its centre (300, 150) lies outside window 64 and every popup of pid 7", 0x40},
      {"window unreadable, on its own window", placed, true, std::nullopt, std::nullopt, true, true, "", 0x40},
      {"NaN centre is pixel 0", {std::nullopt, true, 0x40, {std::nan(""), 5}}, true, std::nullopt, window, false,
       false, "its centre (0, 5) lies outside window 64 and every popup of pid 7", 0x40},
  };
  for (const auto& c : cases) {
    auto b = pointer::decide_press_bounds(c.placement, "menu item", c.showing, c.first_window, c.rect, c.own_surface, 7);
    EXPECT_EQ(b.usable, c.usable) << c.what;
    EXPECT_EQ(b.reason, c.reason) << c.what;
    EXPECT_EQ(b.activation_window, c.activation) << c.what;
    if (c.usable) {
      EXPECT_EQ(b.window, 0x40u) << c.what;
    }
  }
}

TEST(ElementPress, RefusalsAnAgentReads) {
  EXPECT_EQ(pointer::owner_description("push button", "Over"), "push button \"Over\"");
  EXPECT_EQ(pointer::owner_description("panel", ""), "panel (unnamed)");

  auto owned = pointer::point_owned_refusal(4, 77, 10, 20, "push button \"Over\"");
  EXPECT_TRUE(owned.error());
  EXPECT_EQ(result_text(owned),
            "click: element [4] (pid 77) has a snapshot frame at (10, 20), but that screen point is owned by push "
            "button \"Over\" rather than the observed element; a real pointer click there would hit the wrong "
            "control. Re-snapshot with get_window_state, or click by pixel from a screenshot.");
  EXPECT_EQ(structured(owned).dump(),
            R"({"code":"element_bounds_unavailable","effect":"none","element_index":4,)"
            R"("reason":"point_owned_by_another_element","owner":"push button \"Over\""})");

  auto lonely = pointer::no_window_to_activate_refusal(2, 9, "no usable on-screen bounds were resolved for it");
  EXPECT_EQ(result_text(lonely),
            "click: element [2] (pid 9) has no usable on-screen bounds (no usable on-screen bounds were resolved for "
            "it) and pid 9 has no window to activate; no input was sent.");

  struct Shape {
    std::uint8_t button;
    std::uint64_t count;
    std::vector<std::string> modifiers;
    std::string shape;
  } shapes[] = {{1, 2, {}, "button 1 \xC3\x97 2"},
                {3, 1, {"ctrl"}, "button 3 \xC3\x97 1, modifiers [\"ctrl\"]"},
                {1, 1, {"ctrl", "shift"}, "button 1 \xC3\x97 1, modifiers [\"ctrl\", \"shift\"]"}};
  for (const auto& s : shapes) {
    auto r = pointer::no_action_form_refusal(3, 5, "R", s.button, s.count, s.modifiers);
    EXPECT_TRUE(r.error());
    EXPECT_EQ(result_text(r), "click: element [3] (pid 5) has no usable on-screen bounds (R); a real pointer click "
                              "cannot reach it and this click shape (" +
                                  s.shape +
                                  ") has no AT-SPI action form. No input was sent. Open the containing menu first, "
                                  "re-snapshot with get_window_state, or click by pixel from a screenshot.");
    EXPECT_EQ(structured(r)["suggestion"],
              "open the containing menu first, or re-snapshot with get_window_state and click by x/y");
  }
  auto failed = pointer::action_fallback_failed_refusal(3, 5, "R", "no action");
  EXPECT_EQ(structured(failed)["ax_error"], "no action");
  EXPECT_EQ(structured(failed)["code"], "element_bounds_unavailable");
}

TEST(ElementPress, TheCursorsTargetBox) {
  const core::ElementRect e{10, 20, 100, 50};
  struct Case {
    std::optional<core::ElementRect> extents;
    std::pair<double, double> point;
    bool box;
  } cases[] = {{e, {60, 45}, true},        {e, {110, 70}, true},  {e, {10, 20}, true},
               {e, {110.5, 70}, false},    {e, {9.9, 40}, false}, {core::ElementRect{10, 20, 0, 50}, {10, 20}, false},
               {core::ElementRect{10, 20, 5, 0}, {10, 20}, false}, {std::nullopt, {0, 0}, false}};
  for (const auto& c : cases) {
    auto box = pointer::point_in_bounds(c.extents, c.point);
    EXPECT_EQ(box.has_value(), c.box) << c.point.first << "," << c.point.second;
    if (box) {
      EXPECT_EQ(*box, (pointer::TargetBox{10, 20, 100, 50}));
    }
  }
}

TEST(ElementPress, TheFocusedCellAfterAPress) {
  using Focus = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    Focus focus;
    bool added;
  } cases[] = {{Focus{{"table cell", "B2"}}, true},          {Focus{{"Cell", "B2"}}, true},
               {Focus{{"column header cell", "Name"}}, true}, {Focus{{"table cell", "  "}}, false},
               {Focus{{"push button", "OK"}}, false},         {std::nullopt, false}};
  for (const auto& c : cases) {
    auto r = pointer::with_focused_cell(core::text_result("Clicked."), c.focus);
    if (!c.added) {
      EXPECT_EQ(r.content.size(), 1u);
      EXPECT_EQ(r.structured_json(), nullptr);
      continue;
    }
    ASSERT_EQ(r.content.size(), 2u);
    const auto& [role, name] = *c.focus;
    EXPECT_EQ(structured(r)["focused_cell"], name);
    EXPECT_EQ(structured(r)["evidence"][0]["kind"], "native_api_result");
    EXPECT_EQ(structured(r)["evidence"][0]["detail"],
              "the accessible holding the focus after the press is " + role + " \"" + name + "\"");
  }
  // Evidence already present is kept; an error result is left alone.
  auto r = core::text_result("Clicked.");
  r.set_structured(Json{{"evidence", Json::array({Json{{"kind", "window_change"}}})}});
  r = pointer::with_focused_cell(std::move(r), Focus{{"table cell", "C3"}});
  EXPECT_EQ(structured(r)["evidence"].size(), 2u);
  auto refused = core::error_result_from_string("no");
  refused = pointer::with_focused_cell(std::move(refused), Focus{{"table cell", "C3"}});
  EXPECT_EQ(refused.content.size(), 1u);
}

}  // namespace
}  // namespace kiv::platform::test
