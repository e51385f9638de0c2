// Element bounds on the X11 test desktop: asked of the cached element, found
// by a fresh walk, and the element's middle in window coordinates; all three
// agree with what the snapshot recorded.
#include <chrono>

#include "desktop_support.hpp"
#include "kiv/platform/window_snapshot.hpp"
#include "session/wayland_session.hpp"
#include "walk/element_screen_bounds.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using kiv::testing::shared_desktop;

TEST(ScreenExtentRules, Plausibility) {
  const std::pair<std::int32_t, std::int32_t> screen{1920, 1080};
  struct Case {
    std::int32_t x, y, w, h;
    bool ok;
  };
  const Case cases[] = {
      {10, 20, 50, 30, true},   {0, 0, 50, 30, false},      {5, 5, 1, 40, false}, {-20000, 0, 50, 30, false},
      {1920, 10, 50, 30, false}, {INT32_MIN, 5, 50, 30, false}, {-40, 5, 50, 30, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(walk::plausible_screen_extents(c.x, c.y, c.w, c.h, screen), c.ok) << c.x << "," << c.y;
  }
}

TEST(ElementScreenBounds, AgreeWithTheSnapshot) {
  ASSERT_TRUE(x11_fixture_desktop());
  session::detect_wayland_session();
  const auto pid = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
  const auto xid = shared_desktop().fixture_xid();
  core::SnapshotStore store("bounds-test");
  WindowReadRequest request;
  request.pid = pid;
  request.window_id = xid;
  request.timeout = 20s;
  auto read = read_window_elements(request, store, std::nullopt);
  const WindowElement* button = nullptr;
  for (const auto& e : read.elements) {
    if (e.role == "push button" && e.name == std::optional<std::string>("Press me")) button = &e;
  }
  ASSERT_TRUE(button && button->bounds) << read.text;
  auto found = fixture_element("push button", std::string("Press me"));
  ASSERT_TRUE(found);

  auto asked = walk::cached_element_bounds(found->ref, pid, xid, false);
  ASSERT_TRUE(asked) << asked.error().message();
  EXPECT_EQ(*asked, *button->bounds);
  auto walked = walk::element_bounds_by_walk(pid, xid, button->row);
  ASSERT_TRUE(walked) << walked.error().message();
  EXPECT_EQ(*walked, *button->bounds);

  auto centre = walk::element_center_point(xid, pid, static_cast<std::uint32_t>(button->row));
  auto frame = x11::x11_window_position(xid);
  ASSERT_TRUE(centre && frame);
  EXPECT_DOUBLE_EQ(centre->first, button->bounds->x - frame->x + button->bounds->width / 2.0);
  EXPECT_DOUBLE_EQ(centre->second, button->bounds->y - frame->y + button->bounds->height / 2.0);
  EXPECT_FALSE(walk::element_center_point(xid, std::uint64_t{1} << 32, 0));

  auto web = walk::cached_element_bounds(found->ref, pid, xid, true);
  ASSERT_FALSE(web);
  EXPECT_EQ(web.error().message(), "web-content bounds need the document origin; re-walk");
  auto gone = walk::cached_element_bounds({found->ref.bus_name, "/org/a11y/atspi/accessible/999999"}, pid, xid, false);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), ErrorKind::cached_element_gone) << gone.error().message();
  auto missing = walk::element_bounds_by_walk(pid, xid, 100000);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "element 100000 not found");
}

}  // namespace
}  // namespace kiv::platform::test
