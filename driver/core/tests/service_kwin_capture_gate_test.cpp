// The desktop and switch readings that decide whether KWin capture is used.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "kiv/core/service/kwin_capture_gate.hpp"
#include "kiv/testing/scoped_env.hpp"

namespace kiv::core {
namespace {

namespace fs = std::filesystem;
using kiv::testing::ScopedEnv;

TEST(KwinCaptureGate, DesktopIsKdeUnlessNamedOtherwise) {
  struct Case {
    const char* desktops;  // nullptr: unset
    bool kde;
  } cases[] = {
      {nullptr, true},          {"", true},          {"  \t", true},         {"\xff\xfe", true},
      {"KDE", true},            {"kde", true},       {"ubuntu:KDE", true},   {"ubuntu: Kde ", true},
      {"GNOME", false},         {"ubuntu:GNOME", false}, {"KDE-ish", false}, {"sway:", false},
  };
  for (const auto& c : cases) {
    ScopedEnv desktop("XDG_CURRENT_DESKTOP", c.desktops);
    EXPECT_EQ(xdg_desktop_kde_state(), c.kde) << (c.desktops ? c.desktops : "(unset)");
  }
}

TEST(KwinCaptureGate, SwitchFileBesideTheConfiguration) {
  char tmpl[] = "/tmp/kiv-kwin-switch-XXXXXX";
  const fs::path home = ::mkdtemp(tmpl);
  ScopedEnv h("HOME", home.c_str());
  const fs::path switch_file = home / ".kiv-driver/kwin-window-capture";
  EXPECT_EQ(kwin_capture_mode(), KwinCaptureMode::off) << "no file";
  fs::create_directories(switch_file.parent_path());
  struct Case {
    const char* content;
    KwinCaptureMode mode;
  } cases[] = {
      {"on", KwinCaptureMode::on},
      {"  on\n", KwinCaptureMode::on},
      {"override-portal-deny\r\n", KwinCaptureMode::override_portal_deny},
      {"off", KwinCaptureMode::off},
      {"ON", KwinCaptureMode::off},
      {"on please", KwinCaptureMode::off},
      {"", KwinCaptureMode::off},
  };
  for (const auto& c : cases) {
    std::ofstream(switch_file) << c.content;
    EXPECT_EQ(kwin_capture_mode(), c.mode) << '"' << c.content << '"';
  }
  // A folder where the file should be is no switch.
  fs::remove(switch_file);
  fs::create_directory(switch_file);
  EXPECT_EQ(kwin_capture_mode(), KwinCaptureMode::off);
  {
    ScopedEnv no_home("HOME", nullptr);
    ScopedEnv no_profile("USERPROFILE", nullptr);
    EXPECT_EQ(kwin_capture_mode(), KwinCaptureMode::off) << "no configuration folder";
  }
  fs::remove_all(home);
}

}  // namespace
}  // namespace kiv::core
