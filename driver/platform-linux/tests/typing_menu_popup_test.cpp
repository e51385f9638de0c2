// Foreground typing on X11 whose key opens a menu of the target: the guard
// leaves the focus on the target (giving it back would close the menu) and
// the result says so, naming the popup's process. On Xvfb + openbox with a
// small GTK window that pops a menu up on any key.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "desktop_support.hpp"
#include "keyboard/key_outcomes.hpp"
#include "keyboard/tool_makers.hpp"
#include "kiv/core/sessions/snapshot_store.hpp"
#include "kiv/testing/line_child.hpp"
#include "pointer/pointer_common.hpp"
#include "process_probe_support.hpp"
#include "tools/linux_tools.hpp"
#include "tool_test_support.hpp"
#include "tools/x11_ops.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using kiv::testing::shared_desktop;

TEST(MenuFocusClause, OnlyAPopupThatKeptTheFocusIsNamed) {
  EXPECT_EQ(pointer::menu_focus_clause(std::nullopt), "");
  EXPECT_EQ(pointer::menu_focus_clause(42u),
            " The target was left focused because a menu is open (a new popup of pid 42); giving the focus back "
            "would close it.");
  focus::FocusOutcome held;
  held.focus_changed = true;
  held.grab_held_by = 42u;
  EXPECT_EQ(pointer::menu_popup_left_open(held), 42u);
  focus::FocusOutcome restored = held;
  restored.focus_restored = true;
  EXPECT_EQ(pointer::menu_popup_left_open(restored), std::nullopt);
  EXPECT_EQ(pointer::menu_popup_left_open(std::nullopt), std::nullopt);

  // The typing result carries the clause after the unverified note.
  focus::GuardedOutcome outcome;
  outcome.focus = held;
  auto r = keyboard::foreground_typing_result(5, outcome);
  const std::string text = result_text(r);
  const std::string tail = "; not verified \xE2\x80\x94 confirm with a screenshot." + pointer::menu_focus_clause(42u);
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
  outcome.focus = restored;
  EXPECT_EQ(result_text(keyboard::foreground_typing_result(5, outcome)).find("a menu is open"), std::string::npos);
}

TEST(TypingMenuPopup, AKeyThatOpensAMenuLeavesTheTargetFocusedAndSaysWhy) {
  ASSERT_TRUE(x11_fixture_desktop());
  kiv::testing::LineChild app({"/usr/bin/python3", std::string(KIV_PLATFORM_TEST_DIR) + "/menu_key_fixture.py"});
  const std::string line = app.first_line();
  ASSERT_EQ(line.rfind("ready ", 0), 0u) << line;
  const std::uint64_t window = std::stoull(line.substr(6));
  const auto pid = static_cast<std::uint32_t>(app.pid());

  // The person works in the fixture's main window.
  const std::uint64_t person = shared_desktop().fixture_xid();
  ASSERT_TRUE(tools::x11_activate_window_persistent(person));
  ASSERT_TRUE(eventually([&] { return x11::x11_active_window() == person; }));

  // type_text's X11 foreground route: the window is activated, the key goes
  // out, the application opens its menu.
  auto context = std::make_shared<core::PlatformToolContext>();
  context->snapshots = std::make_shared<core::SnapshotStore>("typing-menu-popup");
  auto type = keyboard::make_type_text_tool(context);
  auto r = call_tool(*type, Json{{"pid", pid}, {"window_id", window}, {"text", "m"}, {"delivery_mode", "foreground"}});
  ASSERT_FALSE(r.error()) << result_text(r);
  const std::string text = result_text(r);
  EXPECT_EQ(text.rfind("Typed 1 character(s) as real key events (delivery_mode=foreground, focus_after=", 0), 0u)
      << text;
  EXPECT_NE(text.find("; not verified \xE2\x80\x94 confirm with a screenshot." + pointer::menu_focus_clause(pid)),
            std::string::npos)
      << text;
  EXPECT_EQ(structured(r)["path"], "key_events_fg") << structured(r).dump();
  EXPECT_EQ(structured(r)["grab_held_by"], pid) << structured(r).dump();
  EXPECT_EQ(structured(r)["foreground"]["focus_outcome"], "menu_open") << structured(r).dump();
  EXPECT_EQ(structured(r)["foreground"]["grab_held_by"], pid) << structured(r).dump();
  // The person's window was not activated again: the menu stays open.
  std::this_thread::sleep_for(300ms);
  EXPECT_NE(x11::x11_active_window(), person);
}

}  // namespace
}  // namespace kiv::platform::test
