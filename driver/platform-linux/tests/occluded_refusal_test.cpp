// A background pointer press whose point lies under another application's
// window is refused before any input, and the refusal names that window:
// its id, title and pid, with the target window and the screen point. On
// Xvfb + openbox with the GTK fixture; this test process owns the cover.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "desktop_support.hpp"
#include "drag/drag_tools.hpp"
#include "input/mpx_pool.hpp"
#include "kiv/core/sessions/snapshot_store.hpp"
#include "pointer/pointer_common.hpp"
#include "process_probe_support.hpp"
#include "tool_test_support.hpp"
#include "tools/pointer_tools.hpp"
#include "x11/connection.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using kiv::testing::shared_desktop;

TEST(OccludedRefusal, TheHintNamesWhatIsKnownOfTheCover) {
  struct Case {
    OccludingWindow facts;
    std::string hint_start, act_part;
    Json pid;
  };
  for (const auto& c : {Case{{7, 99, "", std::nullopt, 3, 4}, "The point is under window 99, which belongs",
                             "(pass its window_id and click", Json(nullptr)},
                        Case{{7, 99, "Cover", 42, 3, 4}, "The point is under window 99 \"Cover\" of pid 42, which",
                             "(pass its window_id with pid 42 and click", Json(42)}}) {
    auto r = pointer::outcome_from_input_error(target_occluded_error(c.facts));
    EXPECT_TRUE(r.error());
    Json s = structured(r);
    EXPECT_EQ(s["code"], "target_occluded");
    EXPECT_EQ(s["effect"], "refused");
    EXPECT_EQ(s["path"], "mpx_pointer");
    EXPECT_EQ(s["target_window"], 7);
    EXPECT_EQ(s["covering_window"], 99);
    EXPECT_EQ(s["covering_title"], c.facts.covering_title);
    EXPECT_EQ(s["covering_pid"], c.pid);
    EXPECT_EQ(s["screen_point"], Json::array({3, 4}));
    const std::string hint = s["hint"];
    EXPECT_EQ(hint.rfind(c.hint_start, 0), 0u) << hint;
    EXPECT_NE(hint.find(c.act_part), std::string::npos) << hint;
    // The text is the message, then the hint.
    EXPECT_EQ(result_text(r), target_occluded_error(c.facts).message() + ". " + hint);
  }
  EXPECT_EQ(target_occluded_error({7, 99, "Cover", 42, 3, 4}).message(),
            "screen point (3, 4) over window 7 is covered by window 99 \"Cover\" (pid 42); a real pointer press there "
            "would land on the covering window");
  // A target_occluded error without the facts still refuses with its code.
  auto bare = pointer::outcome_from_input_error(Error("covered", ErrorKind::target_occluded));
  EXPECT_EQ(structured(bare)["code"], "target_occluded");
  EXPECT_FALSE(structured(bare).contains("covering_window"));
}

class OccludedDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x11_fixture_desktop());
    auto c = x11::XConnection::open();
    ASSERT_TRUE(c);
    conn_.emplace(std::move(*c));
    pid_ = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
    fixture_ = shared_desktop().fixture_xid();
  }
  void TearDown() override {
    if (cover_ != 0) {
      xcb_destroy_window(conn_->get(), cover_);
      (void)conn_->sync();
    }
    input::release_session_mpx("occluded");
  }

  // A window of this process, titled "Cover", over the fixture's button.
  void cover(std::int32_t x, std::int32_t y) {
    cover_ = xcb_generate_id(conn_->get());
    std::uint32_t values[] = {1};
    xcb_create_window(conn_->get(), XCB_COPY_FROM_PARENT, cover_, conn_->root(), static_cast<std::int16_t>(x - 40),
                      static_cast<std::int16_t>(y - 40), 80, 80, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, values);
    const char* title = "Cover";
    xcb_change_property(conn_->get(), XCB_PROP_MODE_REPLACE, cover_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(std::strlen(title)), title);
    xcb_map_window(conn_->get(), cover_);
    (void)conn_->sync();
  }

  std::optional<x11::XConnection> conn_;
  std::uint32_t pid_ = 0;
  std::uint64_t fixture_ = 0;
  xcb_window_t cover_ = 0;
};

TEST_F(OccludedDesktop, ACoveredPointIsRefusedWithTheCoveringWindowAndNothingIsPressed) {
  auto button = fixture_element("push button", "Press me");
  ASSERT_TRUE(button);
  auto ext = screen_extents(button->ref);
  auto pos = x11::x11_window_position(fixture_);
  ASSERT_TRUE(ext && pos);
  const int sx = ext->x + ext->width / 2, sy = ext->y + ext->height / 2;
  const int wx = sx - pos->x, wy = sy - pos->y;
  ASSERT_TRUE(shared_desktop().fixture_command("label Untouched"));
  cover(sx, sy);

  auto context = std::make_shared<core::PlatformToolContext>();
  context->snapshots = std::make_shared<core::SnapshotStore>("occluded-tests");
  auto twice = tools::make_double_click_tool(context);
  auto drag = drag::make_drag_tool(nullptr);
  const Json base{{"pid", pid_}, {"window_id", fixture_}, {"session", "occluded"}};
  Json click_args = base;
  click_args["x"] = wx;
  click_args["y"] = wy;
  Json drag_args = base;
  // Window pixels as the window's own (no screenshot of it was taken here).
  drag_args["_native_window_pixels"] = true;
  drag_args["from_x"] = wx;
  drag_args["from_y"] = wy;
  drag_args["to_x"] = wx + 30;
  drag_args["to_y"] = wy;
  drag_args["duration_ms"] = 50;
  drag_args["steps"] = 2;
  for (const auto& [tool, args] : {std::pair{twice, click_args}, std::pair{drag, drag_args}}) {
    auto r = call_tool(*tool, args);
    ASSERT_TRUE(r.error()) << result_text(r);
    Json s = structured(r);
    EXPECT_EQ(s["code"], "target_occluded") << s.dump();
    EXPECT_EQ(s["effect"], "refused");
    EXPECT_EQ(s["target_window"], fixture_);
    EXPECT_EQ(s["covering_window"], cover_);
    EXPECT_EQ(s["covering_title"], "Cover");
    EXPECT_EQ(s["covering_pid"], static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(s["screen_point"], Json::array({sx, sy}));
    EXPECT_NE(result_text(r).find("The point is under window " + std::to_string(cover_) + " \"Cover\" of pid " +
                                  std::to_string(::getpid())),
              std::string::npos)
        << result_text(r);
  }
  // The button was never pressed: the status label still reads what it was set to.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(fixture_element("label", std::string("Untouched")));
}

}  // namespace
}  // namespace kiv::platform::test
