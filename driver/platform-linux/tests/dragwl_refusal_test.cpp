// The toolkit refusal of background pointer input: a GTK application (the
// test desktop's fixture) on native Wayland without the driver's compositor
// and without a writable uinput device is refused with reason 3; a
// foreground call, a configured inject socket or an application of no such
// toolkit is not.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "actions/toolkit_pointer_refusal.hpp"
#include "compositor_stand_in.hpp"
#include "desktop_support.hpp"
#include "input/feeder.hpp"
#include "kiv/testing/desktop.hpp"
#include "process_probe_support.hpp"
#include "tool_test_support.hpp"

namespace kiv::platform::test {
namespace {

using actions::RequestedMode;

TEST(DragwlToolkitRefusal, OnlyBackgroundInputToARecognisedToolkitWithoutAnAgentPointer) {
  ASSERT_TRUE(x11_fixture_desktop());
  ASSERT_FALSE(input::uinput_route_usable()) << "this machine has a writable uinput device";
  const auto gtk = static_cast<std::uint32_t>(kiv::testing::shared_desktop().fixture_pid());
  ShellChild plain("sleep 60 & wait");
  ASSERT_GT(plain.pid(), 0);
  WaylandSessionScope scope;
  ASSERT_TRUE(session::cached_wayland_session().native());

  struct Case {
    const char* name;
    std::uint32_t pid;
    RequestedMode mode;
    bool refused;
  } cases[] = {
      {"GTK, background", gtk, RequestedMode::background, true},
      {"GTK, unspecified", gtk, RequestedMode::unspecified, true},
      {"GTK, foreground", gtk, RequestedMode::foreground, false},
      {"no toolkit, background", static_cast<std::uint32_t>(plain.pid()), RequestedMode::background, false},
      {"no such process", 0x7ffffff0u, RequestedMode::background, false},
  };
  for (const auto& c : cases) {
    auto refusal = actions::toolkit_pointer_refusal(c.pid, c.mode);
    EXPECT_EQ(refusal.has_value(), c.refused) << c.name;
    if (refusal) {
      EXPECT_EQ(structured(*refusal)["code"], "background_unavailable") << c.name;
      EXPECT_EQ(result_text(*refusal).rfind("Background delivery is not available: this app reads pointer and wheel "
                                            "input only from real input devices",
                                            0),
                0u)
          << c.name;
    }
  }
  // The driver's compositor carries the gesture itself.
  ScopedEnv socket("KIV_INJECT_SOCKET", (scope.dir() + "/inject.sock").c_str());
  EXPECT_FALSE(actions::toolkit_pointer_refusal(gtk, RequestedMode::background));
  // Which toolkits drop synthetic pointer input.
  for (const char* yes : {"gtk3", "gtk4", "qt5", "qt6", "libreoffice"})
    EXPECT_TRUE(actions::toolkit_drops_synthetic_pointer(std::string(yes))) << yes;
  for (const char* no : {"tk", "chromium", ""}) EXPECT_FALSE(actions::toolkit_drops_synthetic_pointer(std::string(no)));
  EXPECT_FALSE(actions::toolkit_drops_synthetic_pointer(std::nullopt));
}

}  // namespace
}  // namespace kiv::platform::test
