// KWin's workspace screenshot against a stand-in ScreenShot2 service on a
// private session bus (KWin cannot run here): the owner proof, the reply
// checks, the pixel transfer and its conversion, and the display route
// that uses it only when the desktop, the switch and the portal allow.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capture/kwin_capture.hpp"
#include "capture/window_capture.hpp"
#include "kiv/testing/line_child.hpp"
#include "kiv/testing/scoped_env.hpp"

namespace kiv::platform::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

TEST(KwinPixels, LimitsInOrder) {
  struct Case {
    KwinScreenshotMeta meta;
    const char* error;  // none: accepted
  } cases[] = {
      {{16384, 16384, 65536, 5}, "KWin screenshot exceeds 128 MiB"},
      {{16385, 1, 65540, 5}, "KWin screenshot dimensions out of range"},
      {{0, 1, 4, 5}, "KWin screenshot dimensions out of range"},
      {{1, 1, 4, 7}, "Unsupported KWin screenshot format 7"},
      {{10, 1, 39, 5}, "KWin screenshot stride is too small"},
      {{10, 1, 40, 5}, nullptr},
      {{8192, 4096, 32768, 17}, nullptr},  // exactly 128 MiB
      {{8192, 4097, 32768, 17}, "KWin screenshot exceeds 128 MiB"},
  };
  for (const auto& c : cases) {
    auto ok = check_kwin_screenshot_meta(c.meta);
    if (c.error == nullptr) {
      EXPECT_TRUE(ok) << c.meta.width << "x" << c.meta.height << ": " << ok.error();
    } else {
      ASSERT_FALSE(ok) << c.meta.width << "x" << c.meta.height;
      EXPECT_EQ(ok.error(), c.error);
    }
  }
}

TEST(KwinPixels, FormatsAndPadding) {
  struct Case {
    std::uint32_t format;
    std::array<std::uint8_t, 4> in, out;
  } cases[] = {
      {4, {0x10, 0x20, 0x30, 0x00}, {0x30, 0x20, 0x10, 0xFF}},
      {5, {0x10, 0x20, 0x30, 0x40}, {0x30, 0x20, 0x10, 0x40}},
      {16, {0x10, 0x20, 0x30, 0x00}, {0x10, 0x20, 0x30, 0xFF}},
      {17, {0x10, 0x20, 0x30, 0x40}, {0x10, 0x20, 0x30, 0x40}},
      {18, {64, 64, 64, 128}, {128, 128, 128, 128}},  // (64 x 255 + 64) / 128
      {6, {0x55, 0x66, 0x77, 0}, {0, 0, 0, 0}},     // no alpha: transparent black
      {18, {1, 2, 3, 255}, {1, 2, 3, 255}},
  };
  for (const auto& c : cases) {
    // One pixel a row, two rows, four bytes of padding after each.
    std::uint8_t buf[16] = {};
    std::copy(c.in.begin(), c.in.end(), buf);
    std::copy(c.in.begin(), c.in.end(), buf + 8);
    auto image = kwin_pixels_to_rgba({1, 2, 8, c.format}, buf);
    ASSERT_EQ(image.pixels.size(), 8u);
    EXPECT_EQ((std::array<std::uint8_t, 4>{image.pixels[0], image.pixels[1], image.pixels[2], image.pixels[3]}), c.out)
        << c.format;
    EXPECT_EQ(image.pixels[4], image.pixels[0]) << "the padding is skipped";
  }
}

class KwinWorkspace : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kiv-kwin-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    if (const char* v = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = v;
    bus_ = std::make_unique<kiv::testing::LineChild>(std::vector<std::string>{
        "/usr/bin/dbus-daemon", "--session", "--nofork", "--address=unix:path=" + dir_ + "/bus", "--print-address=1"});
    const std::string address = bus_->first_line();
    ASSERT_EQ(address.rfind("unix:path=", 0), 0u) << address;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // The session's KWin runs an executable named kwin_wayland, owned by
    // root and not writable by others: a copy of the interpreter stands in.
    ASSERT_EQ(::geteuid(), 0u) << "the stand-in KWin executable must be owned by root";
    kwin_exe_ = dir_ + "/kwin_wayland";
    fs::copy_file("/usr/bin/python3.11", kwin_exe_);
    ::chmod(kwin_exe_.c_str(), 0755);
  }
  void TearDown() override {
    kwin_.reset();
    bus_.reset();
    if (saved_) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    fs::remove_all(dir_);
  }
  void kwin(const json& spec, const std::string& exe = "") {
    kwin_.reset();
    kwin_ = std::make_unique<kiv::testing::LineChild>(std::vector<std::string>{
        exe.empty() ? kwin_exe_ : exe, std::string(KIV_PLATFORM_TEST_DIR) + "/kwin_stand_in.py", spec.dump()});
    ASSERT_EQ(kwin_->first_line(), "ready");
  }
  static json raw(std::uint32_t w, std::uint32_t h, std::uint32_t stride, std::uint32_t format) {
    return {{"type", "raw"}, {"width", w}, {"height", h}, {"stride", stride}, {"format", format}};
  }

  std::string dir_, kwin_exe_;
  std::optional<std::string> saved_;
  std::unique_ptr<kiv::testing::LineChild> bus_, kwin_;
};

TEST_F(KwinWorkspace, PixelsComeThroughTheHandedOverSocket) {
  // 3x2 pixels, rows padded to 16 bytes, in KWin's ARGB words.
  kwin({{"results", raw(3, 2, 16, 5)}, {"pixels", {0x10, 0x20, 0x30, 0x80}}, {"length", 32}});
  auto image = capture_kwin_workspace();
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 3u);
  EXPECT_EQ(image->height, 2u);
  for (std::size_t i = 0; i < image->pixels.size(); i += 4)
    EXPECT_EQ((std::array<std::uint8_t, 4>{image->pixels[i], image->pixels[i + 1], image->pixels[i + 2],
                                           image->pixels[i + 3]}),
              (std::array<std::uint8_t, 4>{0x30, 0x20, 0x10, 0x80}))
        << i;
}

TEST_F(KwinWorkspace, RepliesAndOwnersThatAreRefused) {
  json no_type = raw(3, 2, 12, 5);
  no_type.erase("type");
  json capital = raw(3, 2, 12, 5);
  capital["type"] = "Raw";
  struct Case {
    const char* name;
    json spec;
    std::string error;
  } cases[] = {
      {"half the pixels", {{"results", raw(3, 2, 12, 5)}, {"pixels", {1}}, {"length", 12}}, "early eof"},
      {"no type", {{"results", no_type}}, "KWin omitted type"},
      {"not raw", {{"results", capital}}, "KWin screenshot is not raw image data"},
      {"no stride", {{"results", json{{"type", "raw"}, {"width", 3}, {"height", 2}, {"format", 5}}}},
       "KWin omitted stride"},
      {"text width", {{"results", json{{"type", "raw"}, {"width", "3"}, {"height", 2}, {"stride", 12}, {"format", 5}}}},
       "KWin returned invalid width"},
      {"unknown format", {{"results", raw(3, 2, 12, 7)}}, "Unsupported KWin screenshot format 7"},
  };
  for (const auto& c : cases) {
    kwin(c.spec);
    auto image = capture_kwin_workspace();
    ASSERT_FALSE(image) << c.name;
    EXPECT_EQ(image.error(), c.error) << c.name;
  }

  // An answer later than the capture's time.
  kwin({{"results", raw(1, 1, 4, 5)}, {"pixels", {1}}, {"length", 4}, {"delay", 2}});
  const auto started = std::chrono::steady_clock::now();
  auto late = capture_kwin_workspace(600ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "KWin capture timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);

  // The same service from a process that is not KWin is never asked.
  kwin({{"results", raw(1, 1, 4, 5)}, {"pixels", {1}}, {"length", 4}}, "/usr/bin/python3.11");
  auto impostor = capture_kwin_workspace();
  ASSERT_FALSE(impostor);
  EXPECT_EQ(impostor.error(), "KWin D-Bus owner is not the trusted session compositor");
  // A kwin_wayland that others may rewrite is not trusted either.
  ::chmod(kwin_exe_.c_str(), 0777);
  kwin({{"results", raw(1, 1, 4, 5)}, {"pixels", {1}}, {"length", 4}});
  auto writable = capture_kwin_workspace();
  ASSERT_FALSE(writable);
  EXPECT_EQ(writable.error(), "KWin D-Bus owner is not the trusted session compositor");
  kwin_.reset();
  auto none = capture_kwin_workspace();
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("NameHasNoOwner"), std::string::npos) << none.error();
}

// The portal's permission store, saying no to screenshots for applications
// without an id (no portal runs here).
constexpr const char* kDenyingStore = R"py(
from gi.repository import Gio, GLib
XML = """<node><interface name="org.freedesktop.impl.portal.PermissionStore">
<method name="Lookup"><arg type="s" direction="in"/><arg type="s" direction="in"/>
<arg type="a{sas}" direction="out"/><arg type="v" direction="out"/></method></interface></node>"""
def handle(_c, _s, _p, _i, method, params, invocation):
    invocation.return_value(GLib.Variant("(a{sas}v)", ({"": ["no"]}, GLib.Variant("b", True))))
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
bus.register_object("/org/freedesktop/impl/portal/PermissionStore",
                    Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0], handle, None, None)
Gio.bus_own_name_on_connection(bus, "org.freedesktop.impl.portal.PermissionStore", Gio.BusNameOwnerFlags.NONE,
                               lambda *_: print("ready", flush=True), None)
GLib.MainLoop().run()
)py";

class KwinWorkspaceRoute : public KwinWorkspace {
 protected:
  void SetUp() override {
    KwinWorkspace::SetUp();
    home_ = std::make_unique<kiv::testing::ScopedEnv>("HOME", dir_.c_str());
    niri_ = std::make_unique<kiv::testing::ScopedEnv>("NIRI_SOCKET", nullptr);
    fs::create_directories(dir_ + "/.kiv-driver");
    // The portal's answer is reused for a second: one from an earlier test
    // must not decide here.
    std::this_thread::sleep_for(1100ms);
  }
  void TearDown() override {
    store_.reset();
    niri_.reset();
    home_.reset();
    KwinWorkspace::TearDown();
  }
  void switch_to(const char* word) {
    const std::string path = dir_ + "/.kiv-driver/kwin-window-capture";
    if (word == nullptr) fs::remove(path);
    else std::ofstream(path) << word << "\n";
  }
  void denying_store(bool on) {
    store_.reset();
    if (!on) return;
    store_ = std::make_unique<kiv::testing::LineChild>(
        std::vector<std::string>{"/usr/bin/python3.11", "-c", kDenyingStore});
    ASSERT_EQ(store_->first_line(), "ready");
  }
  // Two rows of two KWin ARGB pixels, which come out as this RGBA.
  void kwin_with_pixels() { kwin({{"results", raw(2, 2, 8, 5)}, {"pixels", {0x10, 0x20, 0x30, 0xFF}}, {"length", 16}}); }
  static bool kwin_pixels(const RgbaImage& image) {
    if (image.width != 2 || image.height != 2) return false;
    for (std::size_t i = 0; i < image.pixels.size(); i += 4)
      if (image.pixels[i] != 0x30 || image.pixels[i + 1] != 0x20 || image.pixels[i + 2] != 0x10 ||
          image.pixels[i + 3] != 0xFF)
        return false;
    return true;
  }

  std::unique_ptr<kiv::testing::ScopedEnv> home_, niri_;
  std::unique_ptr<kiv::testing::LineChild> store_;
};

TEST_F(KwinWorkspaceRoute, AppliesOnlyOnKdeWithTheSwitchOnAndNoPortalDenial) {
  kwin_with_pixels();
  struct Case {
    const char* desktop;  // nullptr: unset
    const char* word;     // nullptr: no switch file
    bool store_denies;
    bool captures;
  } cases[] = {
      {"GNOME", "on", false, false},
      {"KDE", nullptr, false, false},
      {"KDE", "off", false, false},
      {"KDE", "on", false, true},
      {nullptr, "on", false, true},  // an unknown desktop may be KDE
      {"ubuntu:kde", "override-portal-deny", true, true},
      {"KDE", "on", true, false},
  };
  for (const auto& c : cases) {
    const std::string name = std::string(c.desktop ? c.desktop : "(unset)") + " / " + (c.word ? c.word : "(none)") +
                             (c.store_denies ? " / portal denies" : "");
    kiv::testing::ScopedEnv desktop("XDG_CURRENT_DESKTOP", c.desktop);
    switch_to(c.word);
    denying_store(c.store_denies);
    // The portal's answer is reused for a second.
    std::this_thread::sleep_for(1100ms);
    auto answer = capture_display_route(DisplayCaptureRoute::KWinWorkspace);
    if (c.captures) {
      auto* image = std::get_if<RgbaImage>(&answer);
      ASSERT_NE(image, nullptr) << name;
      EXPECT_TRUE(kwin_pixels(*image)) << name;
    } else {
      EXPECT_TRUE(std::holds_alternative<NotApplicable>(answer)) << name;
    }
  }
}

TEST_F(KwinWorkspaceRoute, AFailedKWinCaptureOnlyMovesTheWalkOn) {
  kiv::testing::ScopedEnv desktop("XDG_CURRENT_DESKTOP", "KDE");
  switch_to("on");
  const std::vector<DisplayCaptureRoute> kwin_only{DisplayCaptureRoute::KWinWorkspace};
  // KWin absent, a service that is not KWin, and KWin's reply refused.
  kwin_.reset();
  auto none = capture_display_rgba(kwin_only);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), no_route_message("display capture"));
  kwin({{"results", raw(2, 2, 8, 5)}, {"pixels", {1}}, {"length", 16}}, "/usr/bin/python3.11");
  EXPECT_TRUE(std::holds_alternative<NotApplicable>(capture_display_route(DisplayCaptureRoute::KWinWorkspace)));
  kwin({{"results", raw(2, 2, 8, 7)}});
  EXPECT_TRUE(std::holds_alternative<NotApplicable>(capture_display_route(DisplayCaptureRoute::KWinWorkspace)));
  // The gate was open all along: a sound KWin answers.
  kwin_with_pixels();
  auto sound = capture_display_rgba(kwin_only);
  ASSERT_TRUE(sound) << sound.error();
  EXPECT_TRUE(kwin_pixels(*sound));
}

TEST_F(KwinWorkspaceRoute, TheSessionsWalkTakesTheDesktopFromKWin) {
  // A native Wayland session on a compositor other than the driver's own or
  // Hyprland: niri's and the GNOME helper's routes come first and do not
  // apply here, so KWin answers.
  kiv::testing::ScopedEnv desktop("XDG_CURRENT_DESKTOP", "KDE");
  switch_to("on");
  kwin_with_pixels();
  const auto routes =
      display_capture_routes({session::WaylandMode::native_wayland, session::Compositor::other});
  ASSERT_LT(std::find(routes.begin(), routes.end(), DisplayCaptureRoute::KWinWorkspace), routes.end());
  auto image = capture_display_rgba(routes);
  ASSERT_TRUE(image) << image.error();
  EXPECT_TRUE(kwin_pixels(*image));
}

TEST(KwinWindowRoute, NoWindowIdIsLiveForKWin) {
  for (std::uint64_t id : {std::uint64_t{0x1234}, std::uint64_t{0xE0000000}, std::uint64_t{0xE0000005}})
    EXPECT_TRUE(std::holds_alternative<NotApplicable>(capture_window_route(WindowCaptureRoute::KWinExact, id, 42)))
        << id;
}

}  // namespace
}  // namespace kiv::platform::capture
