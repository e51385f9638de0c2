// The plain background pixel click on the compositor input plug-in's lane
// (Hyprland, served here by stand-ins of its IPC and lane sockets) first
// tries the accessibility action of the element under the point, looked up
// only in the proven window's own tree with the point placed in that
// window's frame. The GTK fixture's button is pressed that way (its status
// label read back over AT-SPI); where nothing accessible of the proven
// window is under the point, the lane clicks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "atspi/native/bounded.hpp"
#include "atspi/native/deadline.hpp"
#include "compositor_stand_in.hpp"
#include "desktop_support.hpp"
#include "kiv/core/pipeline/session_registry.hpp"
#include "kiv/core/sessions/session_tools.hpp"
#include "kiv/testing/scoped_env.hpp"
#include "lane_stand_in.hpp"
#include "session/wayland_session.hpp"
#include "tool_test_support.hpp"
#include "tools/pointer_tools.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using kiv::testing::ScopedEnv;

std::optional<atspi::Extents> window_reading(const AtspiObjectRef& ref) {
  auto read = atspi::atspi_block_on([&] {
    return atspi::with_operation_deadline(3s, [&]() -> std::optional<atspi::Extents> {
      auto proxies = atspi::bounded_get_proxies(atspi::AccessibleProxy{connection().bus, ref});
      if (!proxies.ok()) return std::nullopt;
      auto component = atspi::bounded_component_proxy(proxies.value());
      if (!component.ok()) return std::nullopt;
      auto e = atspi::bounded_get_extents(component.value(), atspi::CoordType::window);
      return e.ok() ? std::optional<atspi::Extents>(e.value()) : std::nullopt;
    });
  });
  if (!read || !*read) return std::nullopt;
  return **read;
}

std::string hyprland_client(std::uint64_t address, std::int32_t pid, const std::string& title) {
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(address));
  return "{\"address\":\"" + std::string(hex) + "\",\"pid\":" + std::to_string(pid) + ",\"title\":\"" + title +
         "\",\"class\":\"app\",\"xwayland\":false,\"at\":[111,222],\"size\":[800,600]}";
}

// Waits for the status label to read `text`; what it read last.
std::string label_reads(const AtspiObjectRef& label, const std::string& text) {
  std::string now;
  for (int i = 0; i < 100; ++i) {
    now = name_of(label);
    if (now == text) break;
    std::this_thread::sleep_for(20ms);
  }
  return now;
}

TEST(PluginLaneAccessibleClick, TheProvenWindowsElementIsActivatedElseTheLaneClicks) {
  ASSERT_TRUE(x11_fixture_desktop());
  session::detect_wayland_session();
  auto& desk = kiv::testing::shared_desktop();
  const auto pid = static_cast<std::int32_t>(desk.fixture_pid());
  // A status text of this test's own, to find the label and read it back.
  ASSERT_TRUE(desk.fixture_command("label lane-try-start"));
  auto label = fixture_element("label", std::string("lane-try-start"));
  ASSERT_TRUE(label);
  auto button = fixture_element("push button", std::string("Press me"));
  ASSERT_TRUE(button);
  auto b = window_reading(button->ref);
  ASSERT_TRUE(b);
  auto app = application_of(static_cast<std::uint32_t>(pid));
  ASSERT_TRUE(app && app->children && !app->children->empty());
  // The toolkit's frame reads negative margins where decorations sit; the
  // window's pixels start inside them.
  auto frame = window_reading(app->children->front());
  ASSERT_TRUE(frame);
  const double bx = b->x + (frame->x < 0 ? -frame->x : 0) + b->width / 2;
  const double by = b->y + (frame->y < 0 ? -frame->y : 0) + b->height / 2;

  // A native Hyprland session with the plug-in's lanes; Hyprland lists the
  // fixture's window as client 0xd1.
  ScopedEnv lane_protocol("KIV_DRIVER_EXPERIMENTAL_HYPRLAND_INPUT", "1");
  WaylandSessionScope scope(WaylandSessionScope::Vars{{"HYPRLAND_INSTANCE_SIGNATURE", "trysig"}});
  const std::string clients = "[" + hyprland_client(0xd1, pid, "Kiv Fixture") + "]";
  SocketServer ipc(
      scope.dir() + "/hypr/trysig/.socket.sock",
      [clients](const std::string& r) { return r == "j/clients" ? clients : std::string("unknown"); }, false);
  LaneStandIn lanes(scope.dir() + "/hypr/trysig", true, true);
  ASSERT_TRUE(session::cached_wayland_session().native());
  auto registry = core::process_session_registry();
  const Json session{{"session", "lane-try"}, {"_public_session_label", "lane-try"},
                     {"_transport_session_id", "conn:lane-try"}};
  auto started = core::start_session_call(*registry, session);
  ASSERT_FALSE(started.error()) << result_text(started);
  auto click = tools::make_click_tool(nullptr);
  auto call = [&](std::uint64_t window, double x, double y) {
    Json args{{"session", "lane-try"}, {"_transport_session_id", "conn:lane-try"}, {"pid", pid},
              {"window_id", window}, {"x", x}, {"y", y}, {"_native_window_pixels", true}};
    return call_tool(*click, args);
  };

  // The button of the proven window under the point: its action, no lane click.
  auto pressed = call(0xd1, bx, by);
  EXPECT_FALSE(pressed.error()) << result_text(pressed);
  EXPECT_EQ(result_text(pressed), "Dispatched AT-SPI click.");
  EXPECT_EQ(structured(pressed).dump(), R"({"path":"wayland_atspi","verified":false,"effect":"unverifiable"})");
  EXPECT_EQ(lanes.count("CLICK"), 0);
  const std::string first = label_reads(label->ref, "Clicked 1");
  ASSERT_EQ(first.rfind("Clicked ", 0), 0u) << first;

  // Nothing accessible under the point (inside the client Hyprland lists,
  // beyond the fixture's own widgets): the lane takes the click.
  auto beside = call(0xd1, 790, 590);
  EXPECT_FALSE(beside.error()) << result_text(beside);
  EXPECT_EQ(lanes.count("CLICK"), 1);
  // A window Hyprland does not list for the process is unproven: its tree
  // is not searched, the button is not pressed, and the lane clicks.
  auto unproven = call(0xd9, bx, by);
  EXPECT_FALSE(unproven.error()) << result_text(unproven);
  EXPECT_EQ(lanes.count("CLICK"), 2);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(name_of(label->ref), first);
  core::end_session_call(*registry, session);
  lanes.hang_up_all();
}

}  // namespace
}  // namespace kiv::platform::test
