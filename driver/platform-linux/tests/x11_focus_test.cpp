// The X11 focus snapshot and its comparison, on Xvfb + openbox with the
// fixture: a second window opens, takes the focus and closes again.
#include <gtest/gtest.h>

#include "desktop_support.hpp"
#include "focus/x11_focus.hpp"
#include "kiv/testing/scoped_env.hpp"
#include "process_probe_support.hpp"

namespace kiv::platform::focus {
namespace {

std::uint32_t opened_window(const std::string& answer) {
  return static_cast<std::uint32_t>(std::stoul(answer.substr(answer.rfind(' ') + 1)));
}

TEST(X11FocusSnapshot, SecondWindowOpensAndCloses) {
  ASSERT_TRUE(test::x11_fixture_desktop());
  auto& desk = kiv::testing::shared_desktop();
  auto probe = X11FocusProbe::open();
  ASSERT_TRUE(probe) << probe.error().message();
  auto& p = **probe;

  auto before = p.snapshot();
  std::string answer;
  ASSERT_TRUE(desk.fixture_command("open Snapshot Second", kiv::testing::Fixture::x11, &answer));
  const auto second = opened_window(answer);
  // The new client appears in the stacking list; the window manager then activates it.
  ASSERT_TRUE(test::eventually([&] {
    auto added = p.new_stacking_windows(before);
    return std::find(added.begin(), added.end(), second) != added.end();
  }));
  ASSERT_TRUE(test::eventually([&] { return p.snapshot().active == second; }));
  auto during = p.snapshot();
  EXPECT_EQ(during.pid, static_cast<std::uint32_t>(desk.fixture_pid()));
  EXPECT_EQ(p.window_pid(second), static_cast<std::uint32_t>(desk.fixture_pid()));
  EXPECT_EQ(p.window_title(second), "Snapshot Second");
  EXPECT_TRUE(p.is_viewable(second));
  EXPECT_EQ(during.stacking.count(second), 1u);
  EXPECT_TRUE(p.diff_focus_state(during, true).empty());

  auto changes = p.diff_focus_state(before, false);
  ASSERT_FALSE(changes.empty());
  char active_change[64];
  std::snprintf(active_change, sizeof active_change, "->0x%x", second);
  bool named = false;
  for (const auto& c : changes) named = named || (c.rfind("active ", 0) == 0 && c.find(active_change) != std::string::npos);
  EXPECT_TRUE(named) << changes.front();

  ASSERT_TRUE(desk.fixture_command("close Snapshot Second"));
  ASSERT_TRUE(test::eventually([&] { return !p.is_viewable(second); }));
  ASSERT_TRUE(test::eventually([&] { return p.snapshot().active != second; }));
  EXPECT_FALSE(p.diff_focus_state(during, true).empty());
}

TEST(X11FocusSnapshot, NoDisplayIsAnError) {
  kiv::testing::ScopedEnv guard("DISPLAY", ":9999");
  auto r = read_x11_focus_state();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("focus guard: cannot open DISPLAY: ", 0), 0u);
}

}  // namespace
}  // namespace kiv::platform::focus
