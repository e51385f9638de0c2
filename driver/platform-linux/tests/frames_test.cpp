// Tying accessibility frames to screen windows: the X11 choice rules, the
// compositor title rules, and both against the fixture's real windows.
#include <xcb/xcb.h>

#include <cstring>

#include "atspi/native/frame_correlation.hpp"
#include "atspi/native/frame_origin.hpp"
#include "desktop_support.hpp"
#include "session/wayland_session.hpp"

namespace kiv::platform::test {
namespace {

using atspi::Extents;
using atspi::FrameGeometry;
using kiv::testing::shared_desktop;

TEST(X11FrameChoice, ScoresAndTies) {
  const x11::Rect window{100, 100, 400, 300};
  auto at = [](std::size_t index, std::int32_t dx, std::int32_t w = 400, std::int32_t h = 300) {
    return FrameGeometry{index, Extents{100 + dx, 100, w, h}};
  };
  struct Case {
    const char* name;
    std::vector<FrameGeometry> frames;
    std::optional<std::size_t> chosen;
  };
  const Case cases[] = {
      {"exact and far", {at(0, 30, 200, 100), at(1, 0)}, 1},
      {"scores 10 and 25", {at(0, 10), at(1, 25)}, std::nullopt},
      {"scores 10 and 33", {at(0, 10), at(1, 33)}, std::nullopt},
      {"scores 10 and 34", {at(0, 10), at(1, 34)}, 0},
      {"best 160", {at(0, 160)}, 0},
      {"best 161", {at(0, 161)}, std::nullopt},
      {"exact and 5 px off, same size", {at(0, 0), at(1, 5)}, 0},
      {"exact and 5 px off, other size", {at(0, 0), at(1, 3, 402, 300)}, std::nullopt},
      {"two exact", {at(0, 0), at(1, 0)}, std::nullopt},
      {"no size", {at(0, 0, 0, 300)}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto chosen = atspi::choose_x11_frame(c.frames, window);
    EXPECT_EQ(chosen ? std::optional(chosen->first) : std::nullopt, c.chosen) << c.name;
  }
}

TEST(TitleMatching, FramesAndWindows) {
  using atspi::FrameTitle;
  using atspi::WindowSummary;
  FrameTitle root_view{"Docs - Chromium", true, true, 800, 600};
  WindowSummary docs{"Docs", 800, 600, false};
  EXPECT_TRUE(atspi::frame_matches_window({"Docs", false, false, 0, 0}, docs));
  EXPECT_TRUE(atspi::frame_matches_window(root_view, docs));
  EXPECT_FALSE(atspi::frame_matches_window({"Docs - \x01", true, true, 800, 600}, docs));
  EXPECT_FALSE(atspi::frame_matches_window({"Docs - Chromium", false, true, 800, 600}, docs));
  EXPECT_FALSE(atspi::frame_matches_window({"Docs - Chromium", true, true, 801, 600}, docs));
  EXPECT_TRUE(atspi::frame_matches_window({"Mail", true, true, 800, 600}, {"Inbox - Mail", 800, 600, true}));
  EXPECT_FALSE(atspi::frame_matches_window({"Mail", true, true, 800, 600}, {"Inbox - Mail", 800, 600, false}));

  std::vector<std::pair<std::size_t, FrameTitle>> frames = {{0, {"Editor", false, false, 0, 0}},
                                                            {2, {"Notes", false, false, 0, 0}}};
  EXPECT_EQ(atspi::match_frame_by_title(frames, {{"Editor"}, {"Notes"}}, 1), 2u);
  EXPECT_EQ(atspi::match_frame_by_title(frames, {{"Editor"}, {"Editor"}}, 0), std::nullopt);  // titles repeat
  EXPECT_EQ(atspi::match_frame_by_title(frames, {{""}}, 0), std::nullopt);
  EXPECT_EQ(atspi::match_frame_by_title(frames, {{"Editor"}}, 3), std::nullopt);
  std::vector<std::pair<std::size_t, FrameTitle>> twice = {{0, {"Editor", false, false, 0, 0}},
                                                           {1, {"Editor", false, false, 0, 0}}};
  EXPECT_EQ(atspi::match_frame_by_title(twice, {{"Editor"}}, 0), std::nullopt);
}

class FixtureFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x11_fixture_desktop());
    session::detect_wayland_session();
    pid_ = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
  }
  std::uint32_t pid_ = 0;
};

TEST_F(FixtureFrames, X11WindowsAreTiedToTheirFrames) {
  auto app = application_of(pid_);
  ASSERT_TRUE(app && app->children);
  // One frame on X11: frame 0 at once.
  EXPECT_EQ(atspi::correlate_window_frame(connection(), pid_, shared_desktop().fixture_xid(), *app->children), 0u);

  std::string answer;
  ASSERT_TRUE(shared_desktop().fixture_command("open Drafts", kiv::testing::Fixture::x11, &answer));
  std::uint64_t second_xid = std::strtoull(answer.c_str() + std::strlen("ok open "), nullptr, 10);
  auto both = application_of(pid_);
  ASSERT_TRUE(both && both->children);
  ASSERT_EQ(both->children->size(), 2u);
  auto first = atspi::correlate_window_frame(connection(), pid_, shared_desktop().fixture_xid(), *both->children);
  auto second = atspi::correlate_window_frame(connection(), pid_, second_xid, *both->children);
  auto unknown = atspi::correlate_window_frame(connection(), pid_, 0x7fffff, *both->children);
  ASSERT_TRUE(shared_desktop().fixture_command("close Drafts"));
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(second, 1u);
  EXPECT_EQ(unknown, std::nullopt);
}

// Sets (or, without margins, removes) _GTK_FRAME_EXTENTS on a window, as
// client-side decorations do.
void set_frame_extents(std::uint32_t window, const std::uint32_t* margins) {
  xcb_connection_t* c = xcb_connect(shared_desktop().display().c_str(), nullptr);
  auto reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 18, "_GTK_FRAME_EXTENTS"), nullptr);
  if (margins != nullptr) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, reply->atom, XCB_ATOM_CARDINAL, 32, 4, margins);
  } else {
    xcb_delete_property(c, window, reply->atom);
  }
  std::free(reply);
  // A round trip, so the change is made before the next reader looks.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
}

TEST_F(FixtureFrames, X11FrameOriginIsInsideTheShadowMargins) {
  std::uint32_t xid = shared_desktop().fixture_xid();
  auto pos = x11::x11_window_position(xid);
  ASSERT_TRUE(pos.has_value());
  // Server-side decorations: no margins, no origin.
  EXPECT_EQ(atspi::window_frame_origin(pid_, xid, std::nullopt), std::nullopt);
  const std::uint32_t margins[4] = {26, 26, 23, 29};
  set_frame_extents(xid, margins);
  auto origin = atspi::window_frame_origin(pid_, xid, std::nullopt);
  // Window id 0: the process's first client window.
  auto by_pid = atspi::window_frame_origin(pid_, 0, std::nullopt);
  set_frame_extents(xid, nullptr);
  EXPECT_EQ(origin, atspi::Origin(pos->x + 26, pos->y + 23));
  EXPECT_EQ(by_pid, origin);
  auto outer = x11::x11_outer_frame_geometry(xid);
  ASSERT_TRUE(outer.has_value());
  EXPECT_LE(outer->x, pos->x);
  EXPECT_LE(outer->y, pos->y);
}

}  // namespace
}  // namespace kiv::platform::test
