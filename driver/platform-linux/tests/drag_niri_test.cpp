// The drag tool's window points on niri, against a stand-in of niri's IPC
// socket that keeps a focused window and obeys FocusWindow: both the
// foreground gesture and the lane's start point are placed by the layout
// niri reports (one output), and layouts the mapping cannot place (several
// outputs, a window on no output) end the drag before any pointer input,
// with the person's focus given back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "compositor/niri.hpp"
#include "compositor_stand_in.hpp"
#include "drag/drag_tools.hpp"
#include "lane/admitted_route.hpp"
#include "tool_test_support.hpp"

namespace kiv::platform::test {
namespace {

// Window 5 (pid 500) holds the focus; window 7 belongs to this process and
// sits at (100 + 2, 50 + 3) on its workspace; window 8 is on a workspace no
// output shows.
struct NiriLayout {
  std::mutex mutex;
  std::string outputs;
  std::uint64_t focused = 5;
  std::vector<std::string> requests;

  std::string answer(const std::string& request) {
    std::lock_guard lock(mutex);
    requests.push_back(request);
    const auto self = static_cast<int>(::getpid());
    auto window = [&](std::uint64_t id, int pid, int workspace, nlohmann::json layout) {
      return nlohmann::json{{"id", id},         {"pid", pid},
                            {"workspace_id", workspace}, {"is_focused", focused == id},
                            {"layout", std::move(layout)}};
    };
    const nlohmann::json placed = {
        {"window_size", {640, 480}}, {"tile_pos_in_workspace_view", {100, 50}}, {"window_offset_in_tile", {2, 3}}};
    const nlohmann::json tile = {{"window_size", {640, 480}}, {"tile_pos_in_workspace_view", {0, 0}}};
    nlohmann::json windows = nlohmann::json::array(
        {window(5, 500, 1, tile), window(7, self, 1, placed), window(8, self, 2, tile)});
    nlohmann::json ok;
    if (request == "\"Windows\"") {
      ok = {{"Windows", windows}};
    } else if (request == "\"FocusedWindow\"") {
      nlohmann::json current = nullptr;
      for (const auto& w : windows)
        if (w["id"] == focused) current = w;
      ok = {{"FocusedWindow", current}};
    } else if (request == "\"Workspaces\"") {
      ok = {{"Workspaces", nlohmann::json::array({{{"id", 1},
                                                   {"idx", 1},
                                                   {"output", "HDMI-1"},
                                                   {"is_active", true},
                                                   {"is_focused", true},
                                                   {"active_window_id", focused}},
                                                  {{"id", 2},
                                                   {"idx", 2},
                                                   {"output", "HDMI-1"},
                                                   {"is_active", false},
                                                   {"is_focused", false},
                                                   {"active_window_id", 8}}})}};
    } else if (request == "\"Outputs\"") {
      ok = {{"Outputs", nlohmann::json::parse(outputs)}};
    } else if (request == "\"OverviewState\"") {
      ok = {{"OverviewState", {{"is_open", false}}}};
    } else {
      auto body = nlohmann::json::parse(request, nullptr, false);
      if (body.is_object() && body.contains("Action") && body["Action"].contains("FocusWindow")) {
        focused = body["Action"]["FocusWindow"]["id"].get<std::uint64_t>();
        return "{\"Ok\":\"Handled\"}\n";
      }
      return "{\"Err\":\"unknown request\"}\n";
    }
    return nlohmann::json{{"Ok", ok}}.dump() + "\n";
  }
};

class NiriDrag : public ::testing::Test {
 protected:
  void use_outputs(std::string outputs) {
    layout_.outputs = std::move(outputs);
    server_ = std::make_unique<SocketServer>(
        scope_.dir() + "/niri.sock", [this](const std::string& r) { return layout_.answer(r); }, true);
    ::setenv("NIRI_SOCKET", server_->path().c_str(), 1);
    session::detect_wayland_session();
    compositor::reset_niri_connection_memory_for_tests();
  }
  void TearDown() override {
    server_.reset();
    compositor::reset_niri_connection_memory_for_tests();
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(layout_.mutex);
    return layout_.requests;
  }

  WaylandSessionScope scope_;
  NiriLayout layout_;
  std::unique_ptr<SocketServer> server_;
};

const char* kOneOutput = R"({"HDMI-1":{"logical":{"x":1920,"y":0,"width":1280,"height":800}}})";
const char* kTwoOutputs = R"({"HDMI-1":{"logical":{"x":0,"y":0,"width":1280,"height":800}},
                              "DP-2":{"logical":{"x":1280,"y":0,"width":1280,"height":800}}})";

TEST_F(NiriDrag, TheLaneStartPointIsPlacedByNirisLayout) {
  use_outputs(kOneOutput);
  ASSERT_TRUE(compositor::wayland_native_input_active());
  // Rounded half away from zero, then placed at the window's origin on the
  // one output: (1920 + 100 + 2, 0 + 50 + 3).
  auto p = lane::drag_point_to_global(7, 10.5, -2.5);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, std::make_pair(2022 + 11, 53 - 3));
  auto nowhere = lane::drag_point_to_global(8, 1, 1);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message(), "niri window 8 is not placed on any output");
  auto gone = lane::drag_point_to_global(9, 1, 1);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "niri window 9 no longer exists");
}

TEST_F(NiriDrag, UnplaceableWindowsEndTheForegroundDragBeforeAnyInput) {
  struct Case {
    const char* name;
    const char* outputs;
    std::uint64_t window;
    std::string error;
  } cases[] = {
      {"two outputs", kTwoOutputs, 7,
       "niri window-coordinate pointer input supports a single output; this layout has 2"},
      {"window on no output", kOneOutput, 8, "niri window 8 is not placed on any output"},
  };
  auto tool = drag::make_drag_tool(nullptr);
  for (const auto& c : cases) {
    use_outputs(c.outputs);
    layout_.focused = 5;
    ASSERT_TRUE(compositor::wayland_native_input_active()) << c.name;
    Json args{{"pid", ::getpid()},  {"window_id", c.window}, {"from_x", 10},
              {"from_y", 20},       {"to_x", 200},           {"to_y", 20},
              {"duration_ms", 0},   {"steps", 2},            {"delivery_mode", "foreground"},
              {"session", "niri"},  {"_native_window_pixels", true}};
    auto r = call_tool(*tool, args);
    EXPECT_TRUE(r.error()) << c.name;
    EXPECT_NE(result_text(r).find(c.error), std::string::npos) << c.name << ": " << result_text(r);
    // The layout was read for the drag, and the person's window has the
    // focus again.
    auto seen = requests();
    EXPECT_NE(std::find(seen.begin(), seen.end(), "\"Outputs\""), seen.end()) << c.name;
    EXPECT_EQ(layout_.focused, 5u) << c.name;
    server_.reset();
  }
}

TEST_F(NiriDrag, ModifiedDragsAreRefusedBeforeAnyCompositorRequest) {
  use_outputs(kOneOutput);
  auto tool = drag::make_drag_tool(nullptr);
  for (const char* mode : {"foreground", "background"}) {
    Json args{{"pid", ::getpid()}, {"window_id", 7},   {"from_x", 10},     {"from_y", 20},
              {"to_x", 200},       {"to_y", 20},        {"delivery_mode", mode}, {"modifier", Json::array({"shift"})}};
    const auto before = requests().size();
    auto r = call_tool(*tool, args);
    EXPECT_TRUE(r.error()) << mode;
    EXPECT_EQ(result_text(r),
              "modified drags are unavailable on native Wayland: the pointer route cannot carry keyboard modifier "
              "state")
        << mode;
    EXPECT_EQ(structured(r), (Json{{"code", "modified_pointer_unavailable"},
                                   {"effect", "refused"},
                                   {"verified", false},
                                   {"detail", "the pointer route cannot carry keyboard modifier state"}}))
        << mode;
    EXPECT_EQ(requests().size(), before) << mode;
  }
}

}  // namespace
}  // namespace kiv::platform::test
