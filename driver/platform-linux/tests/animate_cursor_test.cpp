// The agent cursor's lead-in before an action: where it glides (the
// action's point, the cursor's last position, the window's centre, the
// real pointer), when it does not, and the window it is told, on the test
// desktop's fixture window.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "cursor_recorder.hpp"
#include "desktop_support.hpp"
#include "drag/gestures.hpp"
#include "pointer/animate_cursor.hpp"
#include "tool_test_support.hpp"
#include "x11/connection.hpp"
#include "x11/window_center.hpp"

namespace kiv::platform::test {
namespace {

using kiv::testing::shared_desktop;
using pointer::ScreenPoint;

constexpr double kRest = 0.7853981633974483;

void run_void(core::Task<void> task) {
  boost::asio::io_context io;
  std::exception_ptr fault;
  boost::asio::co_spawn(io, std::move(task), [&fault](std::exception_ptr e) { fault = e; });
  io.run();
  if (fault) std::rethrow_exception(fault);
}

TEST(AgentCursorDestination, TheFirstFinitePointWins) {
  const std::optional<ScreenPoint> none, a = ScreenPoint{1, 2}, b = ScreenPoint{3, 4}, bad = ScreenPoint{NAN, 1};
  const pointer::CursorFallback anchor{ScreenPoint{5, 6}, std::nullopt}, real{std::nullopt, ScreenPoint{7, 8}};
  struct Case {
    std::optional<ScreenPoint> target, last;
    pointer::CursorFallback fallback;
    std::optional<ScreenPoint> destination;
  } cases[] = {
      {a, b, anchor, a},           {none, b, anchor, b},        {bad, b, anchor, b},
      {none, bad, anchor, anchor.anchor}, {none, none, real, real.pointer}, {none, none, {}, none},
      {bad, bad, {bad, bad}, none},
  };
  for (const auto& c : cases) EXPECT_EQ(pointer::cursor_destination(c.target, c.last, c.fallback), c.destination);
}

TEST(AgentCursorLeadIn, GlidesToTheActionPointOrAFallbackAndNamesTheWindow) {
  ASSERT_TRUE(x11_fixture_desktop());
  const std::uint64_t window = shared_desktop().fixture_xid();
  const auto pid = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
  auto local = drag::window_point_to_root(window, 30, 40).value();
  auto centre = x11::x11_window_center(static_cast<std::uint32_t>(window)).value();
  auto conn = x11::XConnection::open().value();
  auto real = conn.reply(xcb_query_pointer(conn.get(), conn.root()), xcb_query_pointer_reply, "QueryPointer").value();
  const std::string window_row = "window " + std::to_string(window);
  auto glide = [](double x, double y) { return cursor_row(pointer::GlideFrameUpdate{{x, y}, kRest}); };
  actions::TargetDescription element_at;
  element_at.cached_bounds = core::ElementRect{100, 200, 40, 20};
  actions::TargetDescription unreadable;  // no bounds and no element to ask

  struct Case {
    const char* name;
    Json args;
    pointer::CursorActionTarget target;
    std::optional<ScreenPoint> last;  // recorded before the call
    std::vector<std::string> rows;
  } cases[] = {
      {"an element's centre", {{"session", "lead-a"}}, {window, pid, element_at, std::nullopt, false}, std::nullopt,
       {window_row, glide(120, 210)}},
      {"a window point on the screen", {{"_session_id", "lead-b"}}, {window, pid, std::nullopt, ScreenPoint{30, 40}, false},
       std::nullopt, {window_row, glide(local.first, local.second)}},
      {"unplaceable: stays where it is", {{"session", "lead-c"}}, {window, pid, unreadable, std::nullopt, false},
       ScreenPoint{9, 9}, {window_row, glide(9, 9)}},
      {"unplaceable: the window's centre", {{"session", "lead-d"}}, {window, pid, unreadable, std::nullopt, false},
       std::nullopt, {window_row, glide(centre.first, centre.second)}},
      {"no window: the real pointer", {{"session", "lead-e"}}, {0, pid, std::nullopt, std::nullopt, false},
       std::nullopt, {glide(real->root_x, real->root_y)}},
      {"no session: nothing", {{"cursor_id", "lead-f"}}, {window, pid, element_at, std::nullopt, false}, std::nullopt,
       {}},
      {"no session, asked to: the cursor_id", {{"cursor_id", "lead-g"}}, {window, pid, element_at, std::nullopt, true},
       std::nullopt, {window_row, glide(120, 210)}},
      {"no session, no element: nothing", {{"cursor_id", "lead-h"}},
       {window, pid, std::nullopt, ScreenPoint{30, 40}, true}, std::nullopt, {}},
      {"no session, unplaceable: no fallback", {{"cursor_id", "lead-i"}}, {window, pid, unreadable, std::nullopt, true},
       std::nullopt, {}},
  };
  for (const auto& c : cases) {
    const std::string key = core::cursor_session_key(c.args);
    pointer::forget_agent_cursor(key);
    if (c.last) pointer::record_cursor_position(key, c.last->first, c.last->second);
    CursorRecorder updates(key);
    run_void(pointer::animate_agent_cursor(c.args, c.target));
    EXPECT_EQ(updates.rows(), c.rows) << c.name;
    pointer::forget_agent_cursor(key);
  }
}

}  // namespace
}  // namespace kiv::platform::test
