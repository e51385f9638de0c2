// The content size of a window on sway is window_rect's size: sway's rect
// also holds the borders right of and below the content. Checked against
// the GTK window's own size, read over AT-SPI, on real headless sway, and
// on a tree whose borders are known.
//
// Sway's IPC admits only its own user: the measurement runs in a child of
// this test binary that connects to the accessibility bus first, then gives
// up root.
#include <gtest/gtest.h>
#include <grp.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "compositor/sway_ipc.hpp"
#include "desktop_support.hpp"
#include "kiv/testing/desktop.hpp"
#include "pointer/wayland_element_step.hpp"
#include "session/wayland_session.hpp"
#include "sway_child.hpp"

namespace kiv::platform {
namespace {

TEST(SmallfixSwayContentSize, TreeGivesWindowRectSize) {
  // A tiled window under a 25-pixel title bar with 2-pixel borders: rect
  // 804x577, the content 800x575 two pixels in from the left.
  const std::string tree = R"({"id":1,"nodes":[{"id":7,"pid":42,"name":"Typing","app_id":"fixture",
      "rect":{"x":0,"y":25,"width":804,"height":577},
      "window_rect":{"x":2,"y":0,"width":800,"height":575},"nodes":[]}]})";
  auto windows = compositor::parse_sway_tree(tree);
  ASSERT_TRUE(windows) << windows.error().message();
  ASSERT_EQ(windows->size(), 1u);
  EXPECT_EQ((*windows)[0].content_x, 2);
  EXPECT_EQ((*windows)[0].content_y, 0);
  EXPECT_EQ((*windows)[0].content_width, 800);
  EXPECT_EQ((*windows)[0].content_height, 575);
}

TEST(SmallfixSwayContentSizeChild, Measure) {
  const char* args = std::getenv("KIV_SMALLFIX_CONTENT");
  if (args == nullptr) GTEST_SKIP() << "run by SmallfixSwayContentSize as sway's user";
  std::istringstream in(args);
  pid_t fixture = 0;
  uid_t uid = 0;
  in >> fixture >> uid;
  ASSERT_TRUE(atspi::atspi_connection()) << "the accessibility bus is out of reach";
  ASSERT_EQ(::setgroups(0, nullptr), 0);
  ASSERT_EQ(::setresgid(uid, uid, uid), 0);
  ASSERT_EQ(::setresuid(uid, uid, uid), 0);
  session::detect_wayland_session();
  auto window = test::sway_window_of(fixture);
  ASSERT_TRUE(window) << "the fixture's window is not in sway's tree";
  auto app = test::application_of(static_cast<std::uint32_t>(fixture));
  ASSERT_TRUE(app);
  auto frame = test::find_element(app->app.ref, "frame", window->name);
  ASSERT_TRUE(frame) << "no frame named " << window->name;
  auto own = test::screen_extents(frame->ref);
  ASSERT_TRUE(own);
  auto size = pointer::wayland_window_content_size(static_cast<std::uint32_t>(fixture),
                                                   static_cast<std::uint64_t>(window->id));
  ASSERT_TRUE(size);
  EXPECT_EQ(size->first, static_cast<std::uint32_t>(own->width));
  EXPECT_EQ(size->second, static_cast<std::uint32_t>(own->height));
  // Sway draws borders: the rect is larger than the content.
  EXPECT_GT(window->height, own->height);
  // Another process's window is not measured.
  EXPECT_FALSE(pointer::wayland_window_content_size(static_cast<std::uint32_t>(fixture) + 1,
                                                    static_cast<std::uint64_t>(window->id)));
}

TEST(SmallfixSwayContentSize, ContentSizeIsTheApplicationsOwnSize) {
  auto& desk = kiv::testing::shared_desktop();
  ASSERT_TRUE(desk.require(kiv::testing::Component::sway_fixture));
  desk.export_environment(kiv::testing::Session::wayland);
  std::ostringstream args;
  args << desk.sway_fixture_pid() << ' ' << desk.sway_uid();
  std::vector<std::string> env = {"XDG_SESSION_TYPE=wayland", "KIV_SMALLFIX_CONTENT=" + args.str()};
  for (const auto& [k, v] : desk.environment(kiv::testing::Session::wayland))
    if (k == "AT_SPI_BUS_ADDRESS" || k == "DBUS_SESSION_BUS_ADDRESS") env.push_back(k + "=" + v);
  auto [status, output] = test::run_self_in_sway_session("SmallfixSwayContentSizeChild.Measure", std::move(env), false);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
}  // namespace kiv::platform
