#include <gtest/gtest.h>

#include <cstdlib>

#include "kiv/sdk/linux_health.hpp"
#include "kiv/testing/desktop.hpp"
#include "kiv/testing/scoped_env.hpp"
#include "../src/linux_session.hpp"

namespace kiv::sdk {
namespace {

using kiv::testing::Component;

using kiv::testing::ScopedEnv;

struct Outcome {
  core::HealthStatus status;
  std::string message;
  std::optional<std::string> hint;
};

Outcome check(const char* name, WaylandMode mode) {
  core::HealthCheck c = run_linux_health_check(name, mode);
  EXPECT_EQ(c.name, name);
  return {c.status, c.message, c.hint};
}

TEST(LinuxHealth, FixedChecks) {
  auto platform = linux_health_platform();
  EXPECT_EQ(platform->platform_name(), "linux");
  EXPECT_EQ(platform->check_names().size(), 9u);
  EXPECT_EQ(check("binary_version", WaylandMode::none).message, "kiv-driver 0.73.1");
  EXPECT_EQ(check("session_active", WaylandMode::none).message, "MCP session is active.");
  for (const char* n : {"bundle_identity", "tcc_accessibility", "tcc_screen_recording"}) {
    auto o = check(n, WaylandMode::none);
    EXPECT_EQ(o.status, core::HealthStatus::skipped);
    EXPECT_EQ(o.message, "not applicable on Linux");
  }
  for (const char* n : {"", "windowserver_connection"}) {
    auto o = check(n, WaylandMode::none);
    EXPECT_EQ(o.status, core::HealthStatus::skipped);
    EXPECT_EQ(o.message, "Unknown check name (not implemented on this platform).");
  }
  core::HealthCheck os = run_linux_health_check("platform_supported", WaylandMode::none);
  EXPECT_EQ(os.status, core::HealthStatus::passing);
  ASSERT_TRUE(os.details);
  EXPECT_EQ(os.details->architecture, std::optional<std::string>("x86_64"));
  EXPECT_EQ(os.message, *os.details->os_version + " (x86_64)");
}

TEST(LinuxHealth, WithoutADisplay) {
  ScopedEnv display("DISPLAY", nullptr);
  ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  auto ax = check("ax_capability", WaylandMode::none);
  EXPECT_EQ(ax.status, core::HealthStatus::failing);
  EXPECT_EQ(ax.message, "X11 is not reachable; UI inspection and event injection will fail.");
  EXPECT_EQ(ax.hint, "Set DISPLAY (X11) \xE2\x80\x94 under Wayland, run via XWayland or expose XDG_SESSION_TYPE=x11.");
  auto capture = check("screen_capture_capability", WaylandMode::none);
  EXPECT_EQ(capture.message, "X11 is not reachable; screen capture will fail.");
  EXPECT_EQ(capture.hint, "Set DISPLAY (X11). Pure Wayland sessions require an XWayland bridge for capture.");
  EXPECT_EQ(check("wayland_backend", WaylandMode::none).message,
            "No WAYLAND_DISPLAY in the environment \xE2\x80\x94 not a Wayland session.");
  // Wayland without the opt-in: X11 route, opt-in hints.
  EXPECT_EQ(check("ax_capability", WaylandMode::opt_in_missing).hint.value_or("").rfind("Pure Wayland session", 0), 0u);
  ScopedEnv optin("KIV_DRIVER_RS_ENABLE_WAYLAND", nullptr);
  EXPECT_EQ(check("wayland_backend", WaylandMode::opt_in_missing).message,
            "Wayland session detected, but the experimental backend is opt-in. Set KIV_DRIVER_RS_ENABLE_WAYLAND=1 to "
            "enable native Wayland and re-run doctor.");
}

TEST(LinuxHealth, UnreachableDisplayWithoutXAuthority) {
  ScopedEnv display("DISPLAY", ":97");
  ScopedEnv xauth("XAUTHORITY", nullptr);
  auto ax = check("ax_capability", WaylandMode::opt_in_missing);
  EXPECT_EQ(ax.status, core::HealthStatus::failing);
  EXPECT_EQ(ax.hint.value_or("").rfind("DISPLAY is set but XAUTHORITY is not", 0), 0u);
}

TEST(LinuxHealth, OnARealX11Desktop) {
  auto& desk = kiv::testing::shared_desktop();
  ASSERT_TRUE(desk.require(Component::x11 | Component::session_bus));
  ScopedEnv display("DISPLAY", desk.display().c_str());
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", desk.session_bus_address().c_str());
  ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  EXPECT_EQ(check("screen_capture_capability", WaylandMode::none).message,
            "X11 reachable and the root window is readable; screen capture path is functional.");
  auto no_a11y = check("ax_capability", WaylandMode::none);
  EXPECT_EQ(no_a11y.status, core::HealthStatus::failing);
  EXPECT_EQ(no_a11y.message.rfind("X11 is reachable but AT-SPI (org.a11y.Bus) is not", 0), 0u);
  EXPECT_EQ(no_a11y.hint.value_or("").rfind("DBUS_SESSION_BUS_ADDRESS is set but org.a11y.Bus has no owner", 0), 0u);
  {
    ScopedEnv unset("DBUS_SESSION_BUS_ADDRESS", nullptr);
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/nonexistent");
    auto unset_hint = check("ax_capability", WaylandMode::none);
    EXPECT_EQ(unset_hint.hint.value_or("").rfind("DBUS_SESSION_BUS_ADDRESS is unset and none was auto-discovered", 0), 0u);
  }
  ASSERT_TRUE(desk.require(Component::atspi));
  auto ok = check("ax_capability", WaylandMode::none);
  EXPECT_EQ(ok.status, core::HealthStatus::passing) << ok.message;
  EXPECT_EQ(ok.message,
            "X11 reachable and org.a11y.Bus is on the session bus; AT-SPI inspection + XSendEvent input will work.");
}

TEST(LinuxHealth, OnHeadlessSway) {
  auto& desk = kiv::testing::shared_desktop();
  ASSERT_TRUE(desk.require(Component::sway));
  ScopedEnv wayland("WAYLAND_DISPLAY", desk.wayland_display().c_str());
  ScopedEnv optin("KIV_DRIVER_RS_ENABLE_WAYLAND", "1");
  auto backend = check("wayland_backend", WaylandMode::native);
  EXPECT_EQ(backend.status, core::HealthStatus::passing) << backend.message;
  EXPECT_EQ(backend.message.rfind("All wlroots manager globals advertised (foreign-toplevel=true, screencopy=true", 0), 0u)
      << backend.message;
  EXPECT_EQ(check("screen_capture_capability", WaylandMode::native).message,
            "Wayland session: zwlr_screencopy_manager_v1 + wl_shm advertised; native output capture is functional.");
  ScopedEnv gone("WAYLAND_DISPLAY", "/nonexistent/wayland-9");
  auto failed = check("wayland_backend", WaylandMode::native);
  EXPECT_EQ(failed.message.rfind("Failed to connect to the Wayland compositor: ", 0), 0u);
  EXPECT_EQ(failed.hint, "Verify WAYLAND_DISPLAY points at a running compositor socket.");
}

}  // namespace
}  // namespace kiv::sdk
