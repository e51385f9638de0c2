// niri's layout report (niri cannot run here): decoding, where each window
// is shown or why not, and the capture sample's checks and physical crop.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "capture/niri_window_capture.hpp"
#include "compositor/niri_layout.hpp"

namespace kiv::platform::capture {
namespace {

using compositor::NiriLayoutSnapshot;
using compositor::NiriPlacement;
using nlohmann::json;

json tiled(std::uint64_t id, double x, double y, int w = 100, int h = 50, std::uint64_t workspace = 1) {
  return {{"id", id},
          {"pid", 400},
          {"workspace_id", workspace},
          {"is_focused", false},
          {"layout",
           {{"pos_in_scrolling_layout", {1, 1}},
            {"tile_size", {w, h}},
            {"window_size", {w, h}},
            {"tile_pos_in_workspace_view", {x, y}},
            {"window_offset_in_tile", {0, 0}}}}};
}

json floating(std::uint64_t id, double x, double y, double w, double h) {
  json win = tiled(id, x, y, static_cast<int>(w), static_cast<int>(h));
  win["layout"].erase("pos_in_scrolling_layout");
  win["layout"]["tile_size"] = {w, h};
  return win;
}

struct Layout {
  json windows = json::array();
  json workspaces = json::parse(R"([{"id":1,"output":"DP-1","is_active":true,"is_focused":true}])");
  json outputs = json::parse(R"({"DP-1":{"name":"DP-1","modes":[{"width":1920,"height":1080}],"current_mode":0,
      "logical":{"x":0,"y":0,"width":1920,"height":1080,"scale":1.0,"transform":"Normal"}}})");
  bool overview = false;

  Result<NiriLayoutSnapshot> parse() const {
    return compositor::parse_niri_layout_snapshot(windows.dump(), workspaces.dump(), outputs.dump(),
                                                  json{{"is_open", overview}}.dump());
  }
  NiriLayoutSnapshot snapshot() const {
    auto s = parse();
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : NiriLayoutSnapshot{};
  }
};

TEST(NiriLayout, DecodingRefusesMalformedReplies) {
  struct Case {
    const char* name;
    std::function<void(Layout&)> change;
    const char* error;
  } cases[] = {
      {"window without is_focused", [](Layout& l) { l.windows = json::array({{{"id", 1}}}); },
       "invalid niri Windows reply: missing field `is_focused`"},
      {"workspace without is_focused",
       [](Layout& l) { l.workspaces = json::parse(R"([{"id":1,"is_active":true}])"); },
       "invalid niri Workspaces reply: missing field `is_focused`"},
      {"negative mode", [](Layout& l) { l.outputs["DP-1"]["modes"][0]["width"] = -1; },
       "invalid niri Outputs reply: invalid value for `width`: out of range"},
      {"layout without tile size", [](Layout& l) { l.windows = json::array({tiled(1, 0, 0)}); l.windows[0]["layout"].erase("tile_size"); },
       "invalid niri Windows reply: missing field `tile_size`"},
  };
  for (const auto& c : cases) {
    Layout l;
    c.change(l);
    auto s = l.parse();
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), c.error) << c.name;
  }
  // A null layout is no layout; duplicate ids discard the whole list.
  Layout l;
  l.windows = json::array({tiled(1, 0, 0), tiled(2, 0, 0)});
  l.windows[1]["layout"] = nullptr;
  auto states = compositor::niri_window_states(l.snapshot());
  ASSERT_TRUE(states);
  EXPECT_EQ(std::get<NiriPlacement>((*states)[1].placement), NiriPlacement::NoLayout);
  l.windows[1] = tiled(1, 5, 5);
  auto duplicate = compositor::niri_window_states(l.snapshot());
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().message(), "duplicate niri window id 1");
}

TEST(NiriLayout, WhereEachWindowIsShown) {
  struct Case {
    const char* name;
    std::function<void(Layout&)> change;
    std::variant<compositor::NiriRect, NiriPlacement> placement;  // of window 1
    bool visible;
  } cases[] = {
      {"tiled with offset on a right-hand output",
       [](Layout& l) {
         l.outputs["DP-1"]["logical"]["x"] = 1920;
         l.windows = json::array({tiled(1, 100, 50)});
         l.windows[0]["layout"]["window_offset_in_tile"] = {2, 3};
       },
       compositor::NiriRect{2022, 53, 100, 50}, true},
      {"halves round away from zero", [](Layout& l) { l.windows = json::array({tiled(1, 10.5, -10.5)}); },
       compositor::NiriRect{11, -11, 100, 50}, true},
      {"overview open", [](Layout& l) { l.overview = true; l.windows = json::array({tiled(1, 0, 0)}); },
       NiriPlacement::NotShown, false},
      {"inactive workspace",
       [](Layout& l) {
         l.workspaces[0]["is_active"] = false;
         l.windows = json::array({tiled(1, 0, 0)});
       },
       NiriPlacement::NotShown, false},
      {"disabled output",
       [](Layout& l) {
         l.outputs["DP-1"]["logical"] = nullptr;
         l.windows = json::array({tiled(1, 0, 0)});
       },
       NiriPlacement::NotShown, false},
      {"zero-sized window", [](Layout& l) { l.windows = json::array({tiled(1, 0, 0, 0, 50)}); }, NiriPlacement::NotShown,
       false},
      {"no view positions anywhere: the active window is still visible",
       [](Layout& l) {
         l.windows = json::array({tiled(1, 0, 0)});
         l.windows[0]["layout"].erase("tile_pos_in_workspace_view");
         l.workspaces[0]["active_window_id"] = 1;
       },
       NiriPlacement::PositionUnreported, true},
      {"another tiled window has a view position",
       [](Layout& l) {
         l.windows = json::array({tiled(1, 0, 0), tiled(2, 0, 0)});
         l.windows[0]["layout"].erase("tile_pos_in_workspace_view");
       },
       NiriPlacement::NotShown, false},
      {"floating under a full-output active tile",
       [](Layout& l) {
         l.windows = json::array({floating(1, 10, 10, 50, 50), tiled(2, 0, 0, 1919, 1079)});
         l.workspaces[0]["active_window_id"] = 2;
       },
       NiriPlacement::CoveredByActiveTile, false},
      {"floating beside a smaller active tile",
       [](Layout& l) {
         l.windows = json::array({floating(1, 10, 10, 50, 50), tiled(2, 0, 0, 1918, 1079)});
         l.workspaces[0]["active_window_id"] = 2;
       },
       compositor::NiriRect{10, 10, 50, 50}, true},
  };
  for (const auto& c : cases) {
    Layout l;
    c.change(l);
    auto w = compositor::niri_window_by_id(l.snapshot(), 1);
    ASSERT_TRUE(w) << c.name << ": " << w.error().message();
    EXPECT_EQ(w->visible, c.visible) << c.name;
    if (const auto* rect = std::get_if<compositor::NiriRect>(&c.placement)) {
      ASSERT_TRUE(std::holds_alternative<compositor::NiriWindowGeometry>(w->placement)) << c.name;
      EXPECT_EQ(std::get<compositor::NiriWindowGeometry>(w->placement).frame, *rect) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<NiriPlacement>(w->placement)) << c.name;
      EXPECT_EQ(std::get<NiriPlacement>(w->placement), std::get<NiriPlacement>(c.placement)) << c.name;
    }
  }
  Layout l;
  auto gone = compositor::niri_window_by_id(l.snapshot(), 42);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "niri window 42 no longer exists; refresh list_windows");
}

TEST(NiriLayout, TransformNames) {
  const char* names[] = {"Normal", "90", "180", "270", "Flipped", "Flipped90", "Flipped180", "Flipped270"};
  for (std::uint32_t code = 0; code < 8; ++code) EXPECT_EQ(compositor::parse_niri_transform(names[code]).value(), code);
  auto lower = compositor::parse_niri_transform("flipped");
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().message(), "unknown niri output transform flipped");
}

TEST(NiriSample, RefusalsAndPhysicalCrop) {
  struct Case {
    const char* name;
    std::function<void(Layout&)> change;
    std::optional<std::uint32_t> pid;
    std::string error;  // empty: a sample
  } refusals[] = {
      {"one pixel left of its output",
       [](Layout& l) {
         l.outputs["DP-1"]["logical"]["x"] = 100;
         l.windows = json::array({tiled(1, -1, 0)});
       },
       std::nullopt, "the window extends past its output's edge"},
      {"ends on the right edge", [](Layout& l) { l.windows = json::array({tiled(1, 1820, 0)}); }, std::nullopt, ""},
      {"floating neighbour sharing an edge",
       [](Layout& l) { l.windows = json::array({tiled(1, 0, 0), floating(2, 100, 0, 40, 40)}); }, std::nullopt, ""},
      {"floating neighbour a fraction over",
       [](Layout& l) { l.windows = json::array({tiled(1, 0, 0), floating(2, 99.5, 0, 40, 40)}); }, std::nullopt,
       "another floating window overlaps it, and niri reports no stacking order"},
      {"another process", [](Layout& l) { l.windows = json::array({tiled(1, 0, 0)}); }, 401,
       "niri reports the window belongs to a different process"},
      {"no such window", [](Layout&) {}, std::nullopt, "niri reports no such window; refresh list_windows"},
      {"not showing",
       [](Layout& l) {
         l.overview = true;
         l.windows = json::array({tiled(1, 0, 0)});
       },
       std::nullopt, compositor::niri_placement_text(NiriPlacement::NotShown)},
      {"no current mode",
       [](Layout& l) {
         l.outputs["DP-1"]["current_mode"] = 1;
         l.windows = json::array({tiled(1, 0, 0)});
       },
       std::nullopt, "niri reports no current mode for the output"},
      {"unknown transform",
       [](Layout& l) {
         l.outputs["DP-1"]["logical"]["transform"] = "sideways";
         l.windows = json::array({tiled(1, 0, 0)});
       },
       std::nullopt, "unknown niri output transform"},
      {"more than 64 Mi physical pixels",
       [](Layout& l) {
         l.outputs["DP-1"]["logical"]["scale"] = 8193.0 / 4096;
         l.outputs["DP-1"]["logical"]["width"] = 4096;
         l.outputs["DP-1"]["logical"]["height"] = 4096;
         l.windows = json::array({tiled(1, 0, 0, 4096, 4096)});
       },
       std::nullopt, "invalid niri window geometry"},
  };
  for (const auto& c : refusals) {
    Layout l;
    c.change(l);
    auto s = sample_from_snapshot(l.snapshot(), 1, c.pid);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.name << ": " << s.error();
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error(), c.error) << c.name;
    }
  }
  // Scale 1.5, rotated a quarter: the crop rounds away from zero and the
  // expected copy is the mode turned on its side.
  Layout l;
  l.outputs["DP-1"]["logical"] = {{"x", 1000}, {"y", 0},       {"width", 720},
                                  {"height", 1280}, {"scale", 1.5}, {"transform", "90"}};
  l.windows = json::array({tiled(1, 101, 0, 401, 10)});
  auto s = sample_from_snapshot(l.snapshot(), 1, 400);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->crop, (PixelRect{152, 0, 602, 15}));
  EXPECT_EQ(s->expected_width, 1080u);
  EXPECT_EQ(s->expected_height, 1920u);
  EXPECT_EQ(s->transform, 1u);
  EXPECT_EQ(s->window_width, 401u);
  EXPECT_EQ(s->output_rect, (PixelRect{1000, 0, 720, 1280}));
}

}  // namespace
}  // namespace kiv::platform::capture
