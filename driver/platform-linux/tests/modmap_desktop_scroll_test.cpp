// Wheel steps at a point of the desktop: the route the session's desktop
// pointer list picks (the driver's compositor's inject socket, against a
// stand-in, or XTest on Xvfb), its lines and words, and refusals that send
// nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "compositor_stand_in.hpp"
#include "desktop_support.hpp"
#include "modmap_press_reader.hpp"
#include "pointer/desktop_scroll.hpp"
#include "session/action_scope.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using modmap::Press;
using modmap::PressReader;

TEST(ModmapDesktopScroll, CompositorLinesOfEachDirection) {
  struct Case {
    pointer::DesktopScrollInput input;
    std::vector<std::string> lines;  // empty: refused with `error`
    std::string error;
  } cases[] = {
      {{10, -20, "down", 3}, {"e 10 -20 0 15.0", "e 10 -20 0 15.0", "e 10 -20 0 15.0"}, ""},
      {{0, 0, "UP", 1}, {"e 0 0 0 -15.0"}, ""},
      {{5, 6, "page", 0}, {"e 5 6 0 15.0"}, ""},
      {{1, 2, "Left", 1}, {"e 1 2 1 -15.0"}, ""},
      {{1, 2, "right", 2}, {"e 1 2 1 15.0", "e 1 2 1 15.0"}, ""},
      {{1, 2, "sideways", 1}, {}, "unsupported kiv-compositor scroll direction \"sideways\""},
      {{1, 2, "a\"b", 1}, {}, "unsupported kiv-compositor scroll direction \"a\\\"b\""},
  };
  for (const auto& c : cases) {
    auto lines = pointer::desktop_compositor_scroll_lines(c.input);
    if (c.lines.empty()) {
      ASSERT_FALSE(lines) << c.input.direction;
      EXPECT_EQ(lines.error().message(), c.error);
    } else {
      ASSERT_TRUE(lines) << c.input.direction << ": " << lines.error().message();
      EXPECT_EQ(*lines, c.lines) << c.input.direction;
    }
  }
}

TEST(ModmapDesktopScroll, TheDriversCompositorTakesTheStepsInOneExchange) {
  WaylandSessionScope scope;
  std::string refuse;
  SocketServer inject(
      scope.dir() + "/inject.sock",
      [&](const std::string& line) -> std::string {
        if (line == "kiv-inject v1") return "kiv-inject v1\n";
        if (!refuse.empty() && line == refuse) return "err outside every output\n";
        return "ok\n";
      },
      true);
  ::setenv("KIV_INJECT_SOCKET", inject.path().c_str(), 1);
  session::detect_wayland_session();

  auto taken = pointer::desktop_scroll_step({40, 50, "down", 3});
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(*taken, "wayland_kiv_compositor");
  EXPECT_EQ(inject.requests(), (std::vector<std::string>{"kiv-inject v1", "e 40 50 0 15.0", "e 40 50 0 15.0",
                                                         "e 40 50 0 15.0"}));

  // Words are lowered on this route; an unknown one sends nothing.
  const auto sent = inject.requests().size();
  auto unknown = pointer::desktop_scroll_step({40, 50, "sideways", 1});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unsupported kiv-compositor scroll direction \"sideways\"");
  EXPECT_EQ(inject.requests().size(), sent);

  refuse = "e 1 1 0 -15.0";
  auto refused = pointer::desktop_scroll_step({1, 1, "UP", 1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "kiv-compositor rejected the command: outside every output");

  // After the action's deadline nothing goes out.
  const auto before_late = inject.requests().size();
  {
    session::ActionScope late(0ms);
    auto timed_out = pointer::desktop_scroll_step({1, 1, "down", 1});
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().kind(), ErrorKind::foreground_timeout);
  }
  EXPECT_EQ(inject.requests().size(), before_late);

  // An empty socket setting is no setting: the virtual pointer is asked,
  // not the socket.
  ::setenv("KIV_INJECT_SOCKET", "", 1);
  const auto before_empty = inject.requests().size();
  auto virtual_pointer = pointer::desktop_scroll_step({1, 1, "down", 1});
  EXPECT_EQ(inject.requests().size(), before_empty);
  if (virtual_pointer) {
    EXPECT_EQ(*virtual_pointer, "wayland_desktop");
  } else {
    EXPECT_EQ(virtual_pointer.error().message().find("kiv-compositor"), std::string::npos)
        << virtual_pointer.error().message();
  }
  ::unsetenv("KIV_INJECT_SOCKET");
}

TEST(ModmapDesktopScroll, XTestTurnsTheWheelAtTheRootPointWithExactWords) {
  ASSERT_TRUE(x11_fixture_desktop());
  PressReader reader;
  ASSERT_TRUE(reader.ready());

  struct Case {
    const char* direction;
    std::uint32_t amount;
    std::vector<std::uint8_t> buttons;  // pressed and released in turn; empty: refused
    std::string error;
  } cases[] = {
      {"down", 0, {5}, ""},
      {"up", 3, {4, 4, 4}, ""},
      {"left", 1, {6}, ""},
      {"right", 2, {7, 7}, ""},
      {"UP", 1, {}, "unknown desktop scroll direction: UP"},
      {"page", 1, {}, "unknown desktop scroll direction: page"},
  };
  for (const auto& c : cases) {
    const std::size_t first = reader.seen();
    auto taken = pointer::desktop_scroll_step({PressReader::kInsideX, PressReader::kInsideY, c.direction, c.amount});
    if (c.buttons.empty()) {
      ASSERT_FALSE(taken) << c.direction;
      EXPECT_EQ(taken.error().message(), c.error);
      std::this_thread::sleep_for(30ms);
      EXPECT_EQ(reader.seen(), first) << c.direction << ": a refused scroll sent input";
      continue;
    }
    ASSERT_TRUE(taken) << c.direction << ": " << taken.error().message();
    EXPECT_EQ(*taken, "xtest");
    auto seen = reader.since(first, c.buttons.size());
    std::vector<Press> expected;
    for (auto b : c.buttons) {
      expected.push_back({XCB_BUTTON_PRESS, b, 0});
      expected.push_back({XCB_BUTTON_RELEASE, b, 0});
    }
    ASSERT_EQ(seen.size(), expected.size()) << c.direction;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].type, expected[i].type) << c.direction << " event " << i;
      EXPECT_EQ(seen[i].detail, expected[i].detail) << c.direction << " event " << i;
    }
  }

  // A late action sends no motion and no step.
  const std::size_t first = reader.seen();
  {
    session::ActionScope late(0ms);
    auto timed_out = pointer::desktop_scroll_step({PressReader::kInsideX, PressReader::kInsideY, "down", 2});
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().kind(), ErrorKind::foreground_timeout);
  }
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(reader.seen(), first);
  EXPECT_EQ(reader.pointer_mask() & 0x1f00, 0) << "a wheel button stayed down";
}

}  // namespace
}  // namespace kiv::platform::test
