// invoke_menu: its refusals before any accessibility call, compared whole,
// and a foreground walk down three menu levels on the test desktop's GTK
// menu bar, read back by the label the item sets, with the window that was
// active before the call active again.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "atspi/native/bounded.hpp"
#include "desktop_support.hpp"
#include "session/wayland_session.hpp"
#include "tool_test_support.hpp"
#include "tools/linux_tools.hpp"
#include "tools/x11_ops.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using kiv::testing::shared_desktop;

Json refused(const std::string& message) {
  return Json{{"status", "refused"}, {"refusal", {{"code", "menu_path_unavailable"}, {"message", message}}}};
}

Json invalid(const std::string& detail) {
  return Json{{"code", "invalid_arguments"}, {"tool", "invoke_menu"}, {"detail", detail}};
}

TEST(Walk17tMenu, RefusalsBeforeTheWalk) {
  struct Case {
    const char* args;
    std::string text;
    Json structured;
  };
  const std::string seventeen =
      R"({"pid":1,"window_id":2,"path":["a","b","c","d","e","f","g","h","i","j","k","l","m","n","o","p","q"]})";
  const Case cases[] = {
      {R"({})", "invoke_menu: invalid arguments: missing field `pid`", invalid("missing field `pid`")},
      {R"({"pid":1,"window_id":2})", "invoke_menu: invalid arguments: missing field `path`",
       invalid("missing field `path`")},
      {R"({"pid":1,"window_id":2,"path":["File"],"extra":true})",
       "invoke_menu: invalid arguments: unknown field `extra`, expected one of `pid`, `window_id`, `path`, "
       "`delivery_mode`, `session`",
       invalid("unknown field `extra`, expected one of `pid`, `window_id`, `path`, `delivery_mode`, `session`")},
      {R"({"pid":1,"window_id":2,"path":[]})", "invoke_menu: path must contain between 1 and 16 segments",
       refused("invoke_menu: path must contain between 1 and 16 segments")},
      {seventeen.c_str(), "invoke_menu: path must contain between 1 and 16 segments",
       refused("invoke_menu: path must contain between 1 and 16 segments")},
      {R"({"pid":1,"window_id":2,"path":[" File ","   "]})", "invoke_menu: path segment 1 is empty",
       refused("invoke_menu: path segment 1 is empty")},
      {R"({"pid":1,"window_id":2,"path":["\u00a0","Save As..."],"_session_id":"s"})",
       "invoke_menu: path segment 0 is empty", refused("invoke_menu: path segment 0 is empty")},
  };
  auto tool = tools::make_invoke_menu_tool(nullptr);
  for (const auto& c : cases) {
    auto r = call_tool(*tool, Json::parse(c.args));
    EXPECT_TRUE(r.error()) << c.args;
    EXPECT_EQ(r.content.size(), 1u) << c.args;
    EXPECT_EQ(result_text(r), c.text) << c.args;
    EXPECT_EQ(structured(r).dump(), c.structured.dump()) << c.args;
    EXPECT_FALSE(r.execution) << c.args;
  }
}

TEST(Walk17tMenu, ForegroundWalkDownThreeLevelsGivesTheActiveWindowBack) {
  ASSERT_TRUE(x11_fixture_desktop());
  session::detect_wayland_session();
  const auto pid = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
  const std::string title = "Walk Menus";
  const auto xid = open_fixture_window("menubar", title);
  ASSERT_NE(xid, 0u);
  struct Closer {
    std::string title;
    ~Closer() { shared_desktop().fixture_command("close " + title); }
  } closer{title};
  auto label_reads = [](const std::string& text) {
    for (int i = 0; i < 30; ++i) {
      if (fixture_element("label", text)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  auto active_is = [](std::uint64_t want) {
    for (int i = 0; i < 100; ++i) {
      if (x11::x11_active_window() == want) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  const auto fixture = shared_desktop().fixture_xid();
  ASSERT_TRUE(tools::x11_activate_window_persistent(fixture));
  ASSERT_TRUE(active_is(fixture));

  auto tool = tools::make_invoke_menu_tool(nullptr);
  Json args = {{"pid", pid},
               {"window_id", xid},
               {"path", {" File ", "Recent", "Two.txt"}},
               {"delivery_mode", "foreground"},
               {"_session_id", "walk17t"}};
  auto r = call_tool(*tool, args);
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(structured(r).dump(),
            R"({"path":"ax","verified":false,"effect":"unverifiable","delivery_mode":"foreground"})");
  EXPECT_EQ(result_text(r).rfind("Resolved the live native menu path and dispatched its final accessibility action "
                                 "(delivery_mode=foreground)",
                                 0),
            0u)
      << result_text(r);
  EXPECT_NE(result_text(r).find("; verify the command's semantic effect from fresh state."), std::string::npos);
  EXPECT_TRUE(label_reads("Activated Two.txt"));
  EXPECT_TRUE(active_is(fixture)) << x11::x11_active_window().value_or(0);
}

// A foreground walk that opened a menu and then did not find the next label
// closes the menu it opened: an open menu would keep the person's keyboard
// and pointer.
TEST(Walk17tMenu, AFailedForegroundWalkClosesTheMenuItOpened) {
  ASSERT_TRUE(x11_fixture_desktop());
  session::detect_wayland_session();
  const auto pid = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
  const std::string title = "Walk Closing Menus";
  const auto xid = open_fixture_window("menubar", title);
  ASSERT_NE(xid, 0u);
  struct Closer {
    std::string title;
    ~Closer() { shared_desktop().fixture_command("close " + title); }
  } closer{title};
  auto frame = fixture_element("frame", title);
  ASSERT_TRUE(frame);
  auto item = find_element(frame->ref, "menu item", std::string("Save As..."));
  ASSERT_TRUE(item);
  auto showing = [&] {
    auto proxy = atspi::bounded_accessible_proxy(connection(), item->ref);
    if (!proxy.ok()) return false;
    auto states = atspi::bounded_get_state(proxy.value());
    return states.ok() && states.value().has(atspi::state::showing);
  };
  ASSERT_FALSE(showing());
  auto tool = tools::make_invoke_menu_tool(nullptr);
  auto r = call_tool(*tool, Json{{"pid", pid},
                                 {"window_id", xid},
                                 {"path", {"File", "Nope"}},
                                 {"delivery_mode", "foreground"}});
  EXPECT_TRUE(r.error());
  EXPECT_EQ(result_text(r), "invoke_menu: menu path segment 1 was not found");
  EXPECT_EQ(structured(r).dump(), refused("invoke_menu: menu path segment 1 was not found").dump());
  // The File menu was opened on the way (its items showed), and is closed.
  bool closed = false;
  for (int i = 0; i < 20 && !closed; ++i) {
    closed = !showing();
    if (!closed) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(closed) << "the File menu was left open";
}

}  // namespace
}  // namespace kiv::platform::test
