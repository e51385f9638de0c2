// health_report through the built `kiv-driver mcp` on a native Wayland
// session whose desktop is KDE with KWin capture switched on but no desktop
// entry: the capture check says so, and a compositor that cannot be reached
// fails the back-end check without the niri sentence.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "driver_process.hpp"

namespace {

using kiv::Json;
using kiv::tools_test::DriverEnvironment;
using kiv::tools_test::DriverProcess;
namespace fs = std::filesystem;

TEST(KivDriverHealth, KwinCaptureWithoutADesktopEntryOnANativeWaylandSession) {
  std::string tmpl = (fs::temp_directory_path() / "kiv_health_e2e_XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path home = tmpl;
  fs::create_directories(home / ".kiv-driver");
  std::ofstream(home / ".kiv-driver/kwin-window-capture") << "on\n";
  {
    DriverEnvironment env;
    env.set = {"HOME=" + home.string(), "XDG_CURRENT_DESKTOP=KDE", "KIV_DRIVER_RS_ENABLE_WAYLAND=1",
               "WAYLAND_DISPLAY=" + (home / "wayland-absent").string(),
               "NIRI_SOCKET=" + (home / "niri-absent.sock").string(), "XDG_DATA_HOME=" + (home / "data").string()};
    DriverProcess driver({"mcp"}, env);
    driver.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})");
    ASSERT_EQ(driver.receive()["id"], 1);
    driver.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    driver.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"health_report","arguments":{}}})");
    Json health = driver.receive(std::chrono::seconds(40));
    ASSERT_EQ(health["id"], 2);
    const Json& checks = health["result"]["structuredContent"]["checks"];
    ASSERT_EQ(checks.size(), 9u) << health.dump();

    const Json& capture = checks[7];
    EXPECT_EQ(capture["name"], "screen_capture_capability");
    EXPECT_EQ(capture["status"], "pass");
    EXPECT_EQ(capture["message"],
              "KWin capture is on (`kiv-driver kwin-capture on`): screenshots go through KWin ScreenShot2 first, "
              "with no portal request; the native tiers and the Screenshot portal are the fallback. There is no "
              "desktop entry for it, so KWin 6.7 and older refuse this executable and capture falls back; run "
              "`kiv-driver kwin-capture on` again.");

    const Json& backend = checks[8];
    EXPECT_EQ(backend["name"], "wayland_backend");
    EXPECT_EQ(backend["status"], "fail");
    const std::string message = backend["message"];
    EXPECT_EQ(message.rfind("Failed to connect to the Wayland compositor: ", 0), 0u) << message;
    EXPECT_EQ(message.find("niri"), std::string::npos) << "a failed connection gets no niri sentence: " << message;
    EXPECT_EQ(backend["hint"], "Verify WAYLAND_DISPLAY points at a running compositor socket.");
  }
  fs::remove_all(home);
}

}  // namespace
