// Whether the desktop portal denies screenshots, against a stand-in of the
// portal's permission store on a private session bus (no portal runs here),
// and what that answer does to the KWin capture set-up check; and whether
// the capture check finds a portal on the bus.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/testing/line_child.hpp"

#include "kiv/testing/scoped_env.hpp"
#include "../src/linux_health_probes.hpp"
#include "../src/linux_session.hpp"
#include "kiv/sdk/linux_health.hpp"

namespace kiv::sdk {
namespace {

namespace fs = std::filesystem;
using kiv::testing::ScopedEnv;
using namespace std::chrono_literals;

// The store answers Lookup("screenshot", "screenshot") as its argument says:
// a permission word for the empty application id, an error name, or
// "silent" (never answers).
constexpr const char* kStore = R"py(
import sys
from gi.repository import Gio, GLib
MODE = sys.argv[1]
XML = """<node><interface name="org.freedesktop.impl.portal.PermissionStore">
<method name="Lookup"><arg type="s" direction="in"/><arg type="s" direction="in"/>
<arg type="a{sas}" direction="out"/><arg type="v" direction="out"/></method></interface></node>"""
def handle(_c, _s, _p, _i, method, params, invocation):
    table, entry = params.unpack()
    if MODE == "silent":
        return
    if MODE.startswith("org."):
        invocation.return_dbus_error(MODE, "stand-in")
        return
    if (table, entry) != ("screenshot", "screenshot"):
        invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "no entry")
        return
    invocation.return_value(GLib.Variant("(a{sas}v)", ({"": [MODE], "org.other": ["yes"]}, GLib.Variant("b", True))))
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
bus.register_object("/org/freedesktop/impl/portal/PermissionStore",
                    Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0], handle, None, None)
Gio.bus_own_name_on_connection(bus, "org.freedesktop.impl.portal.PermissionStore", Gio.BusNameOwnerFlags.NONE,
                               lambda *_: print("ready", flush=True), None)
GLib.MainLoop().run()
)py";

using Child = kiv::testing::LineChild;

class PortalDenial : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kiv-denial-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    bus_ = std::make_unique<Child>(std::vector<std::string>{
        "/usr/bin/dbus-daemon", "--session", "--nofork", "--address=unix:path=" + dir_ + "/bus", "--print-address=1"});
    address_ = bus_->first_line();
    ASSERT_EQ(address_.rfind("unix:path=", 0), 0u) << address_;
  }
  void TearDown() override {
    store_.reset();
    bus_.reset();
    fs::remove_all(dir_);
  }
  void store(const std::string& mode) {
    store_.reset();
    store_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/python3.11", "-c", kStore, mode});
    ASSERT_EQ(store_->first_line(), "ready");
  }
  // The answer is reused for a second: each case waits that out first.
  static bool fresh_answer() {
    std::this_thread::sleep_for(1100ms);
    return portal_denies_screenshots();
  }

  std::string dir_, address_;
  std::unique_ptr<Child> bus_, store_;
};

TEST_F(PortalDenial, TheStoresAnswer) {
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address_.c_str());
  EXPECT_FALSE(fresh_answer()) << "no permission store on the bus";
  struct Case {
    const char* mode;
    bool denies;
  } cases[] = {
      {"no", true},
      {"yes", false},
      {"ask", false},
      {"org.freedesktop.portal.Error.NotFound", false},
      {"org.freedesktop.DBus.Error.AccessDenied", true},
  };
  for (const auto& c : cases) {
    store(c.mode);
    EXPECT_EQ(fresh_answer(), c.denies) << c.mode;
  }
  {
    ScopedEnv none("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir_ + "/nothing").c_str());
    EXPECT_FALSE(fresh_answer()) << "no session bus";
  }
  // A store that never answers counts as denying, within the limit.
  store("silent");
  std::this_thread::sleep_for(1100ms);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(portal_denies_screenshots());
  EXPECT_LT(std::chrono::steady_clock::now() - started, kPortalDenialLimit + 1s);
}

TEST_F(PortalDenial, DecidesWhetherKWinCaptureIsWanted) {
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address_.c_str());
  ScopedEnv home("HOME", dir_.c_str());
  ScopedEnv data("XDG_DATA_HOME", nullptr);
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", "KDE");
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  fs::create_directories(fs::path(dir_) / ".local/share/applications");
  std::ofstream(fs::path(dir_) / ".local/share/applications/ai.kiv.driver.desktop")
      << "[Desktop Entry]\nExec=" << exe.string()
      << " mcp\nX-KDE-Wayland-Interfaces=org_kde_plasma_window_management\n"
         "X-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2\n";
  fs::create_directories(fs::path(dir_) / ".kiv-driver");
  const fs::path switch_file = fs::path(dir_) / ".kiv-driver/kwin-window-capture";
  struct Case {
    const char* store_mode;
    const char* switch_word;
    bool wanted;
  } cases[] = {
      {"yes", "on", true},
      {"no", "on", false},  // the person refused screenshots: KWin capture is not pressed on them
      {"no", "override-portal-deny", true},
      {"yes", "off", false},
  };
  for (const auto& c : cases) {
    store(c.store_mode);
    std::ofstream(switch_file) << c.switch_word << "\n";
    std::this_thread::sleep_for(1100ms);
    auto state = kwin_capture_entry_state();
    EXPECT_EQ(state.has_value(), c.wanted) << c.store_mode << " " << c.switch_word;
    if (state && c.wanted) EXPECT_EQ(state->state, KwinCaptureEntry::State::in_order);
  }
}

// A connection that only owns the portal's name: whether a portal runs is
// whether the name has an owner.
constexpr const char* kPortalName = R"py(
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
Gio.bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE,
                               lambda *_: print("ready", flush=True), None)
GLib.MainLoop().run()
)py";

TEST_F(PortalDenial, TheCaptureCheckFallsToThePortalWhenOneRuns) {
  // A native Wayland session whose compositor cannot be reached (so no
  // capture globals) and no X server: only the portal is left.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address_.c_str());
  ScopedEnv wayland("WAYLAND_DISPLAY", (dir_ + "/no-compositor").c_str());
  ScopedEnv display("DISPLAY", nullptr);
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", "GNOME");
  auto none = run_linux_health_check("screen_capture_capability", WaylandMode::native);
  EXPECT_EQ(none.status, core::HealthStatus::failing);
  EXPECT_EQ(none.message,
            "Wayland session: no native screencopy globals, xdg-desktop-portal is not reachable on the session bus, "
            "and X11 is not reachable; screen capture will fail.");
  Child portal(std::vector<std::string>{"/usr/bin/python3.11", "-c", kPortalName});
  ASSERT_EQ(portal.first_line(), "ready");
  auto found = run_linux_health_check("screen_capture_capability", WaylandMode::native);
  EXPECT_EQ(found.status, core::HealthStatus::passing);
  EXPECT_EQ(found.message,
            "Wayland session: no native screencopy globals, but xdg-desktop-portal Screenshot is reachable; capture "
            "will go through the portal (one consent prompt per session).");
}

}  // namespace
}  // namespace kiv::sdk
