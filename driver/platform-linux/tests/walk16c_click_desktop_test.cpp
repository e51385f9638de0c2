// Pixel clicks on the X11 test desktop: a fractional window point presses
// the pixel that holds it, through the session's own master pointer, while
// the person's pointer and focused window stay where they were.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "atspi/native/element_ops.hpp"
#include "desktop_support.hpp"
#include "input/mpx_actions.hpp"
#include "kiv/core/sessions/snapshot_store.hpp"
#include "kiv/platform/window_snapshot.hpp"
#include "kiv/testing/desktop.hpp"
#include "person_window_support.hpp"
#include "process_probe_support.hpp"
#include "tool_test_support.hpp"
#include "tools/pointer_tools.hpp"
#include "x11/activation.hpp"
#include "x11/connection.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::test {
namespace {

using kiv::testing::shared_desktop;

// The fixture's press counter ("Clicked N"), read over AT-SPI; -1 unread.
int press_count(const AtspiObjectRef& root, int depth = 0) {
  if (depth > 30) return -1;
  auto children = atspi::read_children(connection(), root);
  if (!children.ok()) return -1;
  static const std::regex kClicked("Clicked ([0-9]+)");
  for (const auto& child : children.value()) {
    std::smatch m;
    const std::string name = name_of(child);
    if (std::regex_match(name, m, kClicked)) return std::stoi(m[1]);
    if (int n = press_count(child, depth + 1); n >= 0) return n;
  }
  return -1;
}

int fixture_presses() {
  auto app = application_of(static_cast<std::uint32_t>(shared_desktop().fixture_pid()));
  return app ? press_count(app->app.ref) : -1;
}

// What a short command (xdotool) prints.
std::string shell_output(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  return out;
}

std::string pointer_position() {
  auto s = shell_output("xdotool getmouselocation 2>/dev/null");
  auto at = s.find(" screen:");
  return at == std::string::npos ? s : s.substr(0, at);
}

TEST(Walk16cPixelClick, AFractionalPointPressesThePixelThatHoldsIt) {
  ASSERT_TRUE(x11_fixture_desktop());
  auto c = x11::XConnection::open();
  ASSERT_TRUE(c);
  const auto pid = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
  const std::uint64_t fixture = shared_desktop().fixture_xid();
  auto button = fixture_element("push button", "Press me");
  ASSERT_TRUE(button);
  auto ext = screen_extents(button->ref);
  auto pos = x11::x11_window_position(fixture);
  ASSERT_TRUE(ext && pos);
  const int wx = ext->x + ext->width / 2 - pos->x, wy = ext->y + ext->height / 2 - pos->y;

  xcb_window_t person = open_person_window(*c, {1200, 700}, [](xcb_window_t w) {
    (void)shell_output("xdotool windowmove " + std::to_string(w) + " 700 500 2>/dev/null");
  });
  const std::string pointer_before = pointer_position();
  ASSERT_NE(pointer_before.find("x:1200 y:700"), std::string::npos) << pointer_before;

  auto context = std::make_shared<core::PlatformToolContext>();
  context->snapshots = std::make_shared<core::SnapshotStore>("walk16c-pixel");
  auto click = tools::make_click_tool(context);
  // Two presses: a press train of the session's own master pointer (a
  // single left click would be answered by the button's accessible).
  // The counter shows once the button was pressed; one press through
  // accessibility shows where it stands.
  ASSERT_TRUE(atspi::perform_action(button->ref));
  int before = -1;
  ASSERT_TRUE(eventually([&] { return (before = fixture_presses()) > 0; }));
  auto r = call_tool(*click, Json{{"pid", pid},
                                  {"window_id", fixture},
                                  {"x", wx + 0.9},
                                  {"y", wy + 0.6},
                                  {"count", 2},
                                  {"session", "walk16c"},
                                  {"_native_window_pixels", true}});
  ASSERT_FALSE(r.error()) << result_text(r);
  const Json s = structured(r);
  EXPECT_EQ(s["path"], "mpx_pointer") << s.dump();
  EXPECT_EQ(s["window_point"], Json::array({wx, wy})) << s.dump();
  EXPECT_EQ(s["screen_point"], Json::array({pos->x + wx, pos->y + wy})) << s.dump();
  EXPECT_EQ(result_text(r).rfind("Clicked at (" + std::to_string(wx) + ".9, " + std::to_string(wy) + ".6) \xC3\x97 2 ",
                                 0),
            0u)
      << result_text(r);
  EXPECT_TRUE(eventually([&] { return fixture_presses() == before + 2; })) << fixture_presses();

  // A modified press in the background would press keys the person may be
  // holding: refused, nothing pressed, and the refusal names the point.
  for (const char* tool : {"click", "right_click"}) {
    SCOPED_TRACE(tool);
    auto t = std::string(tool) == "click" ? click : tools::make_right_click_tool(context);
    auto refused = call_tool(*t, Json{{"pid", pid},
                                      {"window_id", fixture},
                                      {"x", wx + 0.4},
                                      {"y", wy},
                                      {"modifier", Json::array({"ctrl"})},
                                      {"session", "walk16c"},
                                      {"_native_window_pixels", true}});
    EXPECT_TRUE(refused.error());
    const Json rs = structured(refused);
    EXPECT_EQ(rs["code"], "background_unavailable") << rs.dump();
    EXPECT_EQ(rs["window_point"], Json::array({wx, wy})) << rs.dump();
    EXPECT_EQ(rs["screen_point"], Json::array({pos->x + wx, pos->y + wy})) << rs.dump();
    EXPECT_NE(result_text(refused).find(" [window_point=(" + std::to_string(wx) + ", " + std::to_string(wy) + ")"),
              std::string::npos)
        << result_text(refused);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(fixture_presses(), before + 2);

  // Pixels of a screenshot at half the window's size map back through its
  // scale: the same button, pressed twice more.
  {
    WindowReadRequest request;
    request.pid = pid;
    request.window_id = fixture;
    auto read = read_window_elements(request, *context->snapshots, std::nullopt);
    ASSERT_TRUE(read.snapshot_key) << read.error.value_or("");
    core::ScreenshotInput shot;
    shot.captured = true;
    shot.pixel_scale = 2.0;
    shot.width = pos->width / 2;
    shot.height = pos->height / 2;
    ASSERT_TRUE(context->snapshots->refresh_screenshot_frame(static_cast<std::int32_t>(pid), fixture, std::nullopt,
                                                             shot));
    auto scaled = call_tool(*click, Json{{"pid", pid},
                                         {"window_id", fixture},
                                         {"x", wx / 2.0},
                                         {"y", wy / 2.0},
                                         {"count", 2},
                                         {"session", "walk16c"}});
    ASSERT_FALSE(scaled.error()) << result_text(scaled);
    EXPECT_EQ(structured(scaled)["window_point"], Json::array({wx, wy})) << structured(scaled).dump();
    EXPECT_TRUE(eventually([&] { return fixture_presses() == before + 4; })) << fixture_presses();
  }

  EXPECT_EQ(pointer_position(), pointer_before);
  auto focus = x11::input_focus_window(*c);
  ASSERT_TRUE(focus);
  EXPECT_TRUE(x11::focus_within_window(*c, *focus, person));
  (void)shared_desktop().fixture_command("close Person");
  input::release_session_mpx("walk16c");
}

}  // namespace
}  // namespace kiv::platform::test
