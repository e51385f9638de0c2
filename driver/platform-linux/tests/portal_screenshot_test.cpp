// The desktop portal's Screenshot request against a stand-in portal on a
// private session bus (no portal backend can run here): the person's refusal
// and the portal's other endings, the file URI rules, and the checks on who
// answered and on the file before it is read or deleted.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "kiv/testing/line_child.hpp"

#include "capture/portal_screenshot.hpp"
#include "capture/window_capture.hpp"
#include "compositor_stand_in.hpp"
#include "kiv/core/image/image.hpp"

namespace kiv::platform::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Child = kiv::testing::LineChild;

class PortalScreenshot : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kiv-portal-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    if (const char* v = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = v;
    bus_ = std::make_unique<Child>(std::vector<std::string>{
        "/usr/bin/dbus-daemon", "--session", "--nofork", "--address=unix:path=" + dir_ + "/bus", "--print-address=1"});
    const std::string address = bus_->first_line();
    ASSERT_EQ(address.rfind("unix:path=", 0), 0u) << address;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  void TearDown() override {
    portal_.reset();
    bus_.reset();
    if (saved_) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    fs::remove_all(dir_);
  }
  void portal(const std::string& mode, const std::string& value = "") {
    portal_ = std::make_unique<Child>(std::vector<std::string>{
        "/usr/bin/python3.11", std::string(KIV_PLATFORM_TEST_DIR) + "/portal_stand_in.py", mode, value});
    ASSERT_EQ(portal_->first_line(), "ready");
  }
  std::string png_file(const std::string& name) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << "pixels";
    return path;
  }

  std::string dir_;
  std::optional<std::string> saved_;
  std::unique_ptr<Child> bus_, portal_;
};

std::string describe(const PortalScreenshotResult& r) {
  if (std::holds_alternative<PortalUnavailable>(r)) return "unavailable";
  if (auto* f = std::get_if<PortalFailed>(&r)) return "failed: " + f->message;
  return "image of " + std::to_string(std::get<PortalImage>(r).bytes.size()) + " bytes";
}

TEST_F(PortalScreenshot, TheFileIsReadAndDeleted) {
  // An escaped space in the path, and the host localhost.
  const std::string path = png_file("shot one.png");
  portal("uri", "file://localhost" + dir_ + "/shot%20one.png");
  auto r = portal_screenshot(10s);
  ASSERT_TRUE(std::holds_alternative<PortalImage>(r)) << describe(r);
  EXPECT_EQ(std::get<PortalImage>(r).bytes.size(), 14u);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(PortalScreenshot, RefusalsAndOtherEndings) {
  const std::string denied_cancelled =
      "failed: xdg-desktop-portal Screenshot denied: Portal request was cancelled. Grant screenshot permission for "
      "this process in the desktop's privacy settings and retry.";
  struct Case {
    std::string mode, value, expected;
  } cases[] = {
      {"code", "1", denied_cancelled},
      {"code", "2",
       "failed: xdg-desktop-portal Screenshot not granted: the portal ended the request without a screenshot and "
       "gave no reason. Check the portal backend logs or the desktop's screenshot permission."},
      {"code", "3", "unavailable"},
      {"error", "org.freedesktop.portal.Error.NotAllowed",
       "failed: xdg-desktop-portal Screenshot denied: Portal request failed: org.freedesktop.portal.Error.NotAllowed: "
       "the stand-in refuses. Grant screenshot permission for this process in the desktop's privacy settings and "
       "retry."},
      {"error", "org.freedesktop.portal.Error.Failed", "unavailable"},
      {"uri", "https://example.com/shot.png", "unavailable"},
      {"uri", "file://elsewhere/tmp/shot.png", "unavailable"},
      {"uri", "file:///no/such/file.png", "unavailable"},
  };
  for (const auto& c : cases) {
    portal(c.mode, c.value);
    EXPECT_EQ(describe(portal_screenshot(10s)), c.expected) << c.mode << " " << c.value;
    portal_.reset();
  }
  // No portal on the bus at all.
  EXPECT_EQ(describe(portal_screenshot(10s)), "unavailable");
}

TEST_F(PortalScreenshot, AvailabilityIsWhetherTheNameHasAnOwner) {
  auto none = portal_available();
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  portal("silent");  // owning the name is enough; it need not answer
  auto owned = portal_available();
  ASSERT_TRUE(owned) << owned.error();
  EXPECT_TRUE(*owned);
  portal_.reset();

  // A bus address with nothing behind it, and a socket that never speaks.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir_ + "/nothing").c_str(), 1);
  auto unreachable = portal_available();
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().rfind("xdg-desktop-portal session bus unreachable: ", 0), 0u) << unreachable.error();
  test::SocketServer mute(dir_ + "/mute", [](const std::string&) { return std::string(); }, true);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + mute.path()).c_str(), 1);
  const auto started = std::chrono::steady_clock::now();
  auto silent = portal_available(400ms);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "xdg-desktop-portal availability probe timed out");
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 2s);
}

TEST_F(PortalScreenshot, AnswersAreBoundedAndChecked) {
  // A portal that never answers: unavailable once the request's time is up.
  portal("silent");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(describe(portal_screenshot(700ms)), "unavailable");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 650ms);
  EXPECT_LT(took, 3s);
  portal_.reset();

  // Another bus peer answering on the request's path is not the portal: its
  // file is neither read nor deleted.
  const std::string bait = png_file("bait.png");
  portal("impostor", "file://" + bait);
  EXPECT_EQ(describe(portal_screenshot(1500ms)), "unavailable");
  EXPECT_TRUE(fs::exists(bait));
  portal_.reset();

  // What the portal names must be a fresh regular file of this user: a link,
  // a stale file and a folder are left alone.
  const std::string target = png_file("target.png");
  fs::create_symlink(target, dir_ + "/link.png");
  const std::string stale = png_file("stale.png");
  const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), old, 0), 0);
  fs::create_directory(dir_ + "/folder.png");
  for (const std::string name : {"link.png", "stale.png", "folder.png"}) {
    portal("uri", "file://" + dir_ + "/" + name);
    EXPECT_EQ(describe(portal_screenshot(10s)), "unavailable") << name;
    portal_.reset();
  }
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(fs::exists(stale));

  // A fresh file that is no PNG is handed back but kept on disk.
  const std::string text = dir_ + "/text.png";
  std::ofstream(text) << "not a picture";
  portal("uri", "file://" + text);
  auto r = portal_screenshot(10s);
  EXPECT_TRUE(std::holds_alternative<PortalImage>(r)) << describe(r);
  EXPECT_TRUE(fs::exists(text));
}

// On a Wayland desktop whose compositor offers no capture of its own, the
// display capture ends at the portal: its picture, or the person's refusal.
TEST_F(PortalScreenshot, IsTheDisplayCapturesLastWaylandRoute) {
  test::WaylandSessionScope session;
  // No compositor answers: the compositor routes pass at once.
  ::setenv("WAYLAND_DISPLAY", (dir_ + "/no-display").c_str(), 1);
  const std::string path = dir_ + "/desktop.png";
  auto png = core::image::encode_rgba_to_png(core::image::filled(3, 2, 10, 20, 30));
  ASSERT_TRUE(png);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png->data()),
                                              static_cast<std::streamsize>(png->size()));
  portal("write", "file://" + path);
  auto image = capture_display_rgba();
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 3u);
  EXPECT_EQ(image->pixels[2], 30);
  EXPECT_FALSE(fs::exists(path));
  portal_.reset();

  portal("code", "1");
  auto refused = capture_display_rgba();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("xdg-desktop-portal Screenshot denied: Portal request was cancelled.", 0), 0u)
      << refused.error();
  portal_.reset();

  // No portal: passed over for the next route (the X11 root here, with no
  // X server in this session).
  auto none = capture_display_rgba();
  if (!none) {
    EXPECT_EQ(none.error().find("portal"), std::string::npos) << none.error();
  }
}

TEST(PortalFileUri, Table) {
  struct Case {
    const char* uri;
    std::optional<std::string> path;
  } cases[] = {
      {"file:///tmp/a.png", "/tmp/a.png"},
      {"file://localhost/tmp/a.png", "/tmp/a.png"},
      {"FILE://LocalHost/tmp/a.png", "/tmp/a.png"},
      {"file:///tmp/a%20b.png", "/tmp/a b.png"},
      {"file:///tmp/%41.png", "/tmp/A.png"},
      {"file://host/tmp/a.png", std::nullopt},
      {"http:///tmp/a.png", std::nullopt},
      {"file:tmp/a.png", std::nullopt},
      {"file:///tmp/a%2.png", std::nullopt},
      {"file:///tmp/a%00.png", std::nullopt},
      {"file://", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(portal_file_path(c.uri), c.path) << c.uri;

  auto a = portal_handle_token(), b = portal_handle_token();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 16u);
  EXPECT_EQ(a->substr(0, 6), "kivsh_");
  for (char ch : a->substr(6)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << *a;
}

}  // namespace
}  // namespace kiv::platform::capture
