// The scroll tool under the driver's own compositor, against a stand-in of
// its inject socket: the pointer placed at the window point and one wheel
// line per notch, the compositor's refusal reported, and requests refused
// before anything is sent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "compositor_stand_in.hpp"
#include "pointer/compositor_scroll.hpp"
#include "tool_test_support.hpp"
#include "tools/pointer_tools.hpp"

namespace kiv::platform::test {
namespace {

TEST(CompositorScroll, LinesAndRefusalsBeforeSending) {
  struct Case {
    pointer::CompositorScrollRequest request;
    std::vector<std::string> lines;  // empty: refused with `error`
    std::string error;
  } cases[] = {
      {{"down", 10, 20.54, 2, 7}, {"m root:7 0 10.0 20.5", "a root:7 0 0 15.0", "a root:7 0 0 15.0"}, ""},
      {{"UP", -3, 4, 1, 7}, {"m root:7 0 -3.0 4.0", "a root:7 0 0 -15.0"}, ""},
      {{"Page", 0, 0, 0, 7}, {"m root:7 0 0.0 0.0", "a root:7 0 0 15.0"}, ""},
      {{"left", 1, 1, 1, 7}, {"m root:7 0 1.0 1.0", "a root:7 0 1 -15.0"}, ""},
      {{"right", 1, 1, 1, 7}, {"m root:7 0 1.0 1.0", "a root:7 0 1 15.0"}, ""},
      {{"sideways", 1, 1, 1, 7}, {}, "unsupported kiv-compositor scroll direction sideways"},
      {{"down", 1, 1, 1, 0}, {}, "kiv-compositor target pid must be positive"},
  };
  for (const auto& c : cases) {
    auto lines = pointer::compositor_scroll_lines(c.request);
    if (c.lines.empty()) {
      ASSERT_FALSE(lines) << c.request.direction;
      EXPECT_EQ(lines.error().message(), c.error);
    } else {
      ASSERT_TRUE(lines) << lines.error().message();
      EXPECT_EQ(*lines, c.lines) << c.request.direction;
    }
  }
}

TEST(CompositorScroll, TheScrollToolTurnsTheWheelThroughTheInjectSocket) {
  WaylandSessionScope scope;
  std::string refuse;  // the line the compositor refuses
  SocketServer inject(
      scope.dir() + "/inject.sock",
      [&](const std::string& line) -> std::string {
        if (line == "kiv-inject v1") return "kiv-inject v1\n";
        if (!refuse.empty() && line == refuse) return "err no such surface\n";
        return "ok\n";
      },
      true);
  ::setenv("KIV_INJECT_SOCKET", inject.path().c_str(), 1);
  session::detect_wayland_session();
  const auto pid = static_cast<std::uint32_t>(::getpid());
  const std::string target = "root:" + std::to_string(pid);
  auto tool = tools::make_scroll_tool(nullptr);

  struct Case {
    const char* name;
    Json args;
    std::vector<std::string> sent;
    std::string text;
    std::string mode;
  } cases[] = {
      {"down three in the background",
       {{"x", 10}, {"y", 20.5}, {"direction", "down"}, {"amount", 3}},
       {"m " + target + " 0 10.0 20.5", "a " + target + " 0 0 15.0", "a " + target + " 0 0 15.0",
        "a " + target + " 0 0 15.0"},
       "Scrolled down 3 ticks (focus-free via kiv-compositor).",
       "background"},
      {"left one in the foreground",
       {{"x", 5}, {"y", 6}, {"direction", "left"}, {"amount", 1}, {"delivery_mode", "foreground"}},
       {"m " + target + " 0 5.0 6.0", "a " + target + " 0 1 -15.0"},
       "Scrolled left 1 ticks (focus-free via kiv-compositor).",
       "foreground"},
  };
  for (auto& c : cases) {
    c.args["pid"] = pid;
    c.args["window_id"] = 77;
    c.args["_native_window_pixels"] = true;
    const auto before = inject.requests().size();
    auto r = call_tool(*tool, c.args);
    ASSERT_FALSE(r.error()) << c.name << ": " << result_text(r);
    EXPECT_EQ(result_text(r), c.text) << c.name;
    EXPECT_EQ(structured(r),
              (Json{{"verified", false}, {"delivery_mode", c.mode}, {"route", "kiv_compositor_inject"}}))
        << c.name;
    auto all = inject.requests();
    std::vector<std::string> sent(all.begin() + static_cast<long>(before), all.end());
    std::erase(sent, std::string("kiv-inject v1"));
    EXPECT_EQ(sent, c.sent) << c.name;
  }

  // A compositor that refuses the wheel: the call fails with its reason.
  refuse = "a " + target + " 0 0 -15.0";
  auto r = call_tool(*tool, Json{{"pid", pid}, {"window_id", 77}, {"x", 1}, {"y", 1}, {"direction", "up"}, {"_native_window_pixels", true}});
  EXPECT_TRUE(r.error());
  EXPECT_EQ(result_text(r), "kiv-compositor rejected the command: no such surface");
  ::unsetenv("KIV_INJECT_SOCKET");
}

}  // namespace
}  // namespace kiv::platform::test
