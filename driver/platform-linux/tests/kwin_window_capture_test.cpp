// One exact KWin window through KWin's ScreenShot2 service, against the
// stand-in KWin on a private session bus and a stand-in of KWin's window
// management on a Wayland socket of its own (KWin cannot run here): when the
// route applies, the pixels and size of a capture, and the refusals when the
// window cannot be tied to its pixels.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capture/kwin_capture.hpp"
#include "capture/window_capture.hpp"
#include "compositor/kwin_helper.hpp"
#include "kiv/testing/line_child.hpp"
#include "kiv/testing/scoped_env.hpp"
#include "kwin_window_management_stand_in.hpp"

namespace kiv::platform::capture {
namespace {

namespace fs = std::filesystem;
using compositor::kKwinIdBase;
using compositor::kwin_id_registry;
using kiv::testing::ScopedEnv;
using nlohmann::json;

TEST(KwinWindowSize, UuidsAndLogicalSizes) {
  struct Eq {
    const char* a;
    const char* b;
    bool equal;
  } eqs[] = {{"{1234}", "1234", true}, {"{{abc}", "abc}}", true}, {"{ABCD}", "{abcd}", false}, {"{12}3", "123", false}};
  for (const auto& c : eqs) EXPECT_EQ(kwin_uuid_eq(c.a, c.b), c.equal) << c.a << " vs " << c.b;

  struct Size {
    std::uint32_t iw, ih, ww, wh;
    double scale;
    std::uint32_t tw, th;  // 0 x 0: "KWin returned invalid scale"
  } sizes[] = {
      {200, 100, 100, 50, 2, 100, 50}, {200, 100, 200, 100, 1, 200, 100},
      {201, 101, 100, 50, 2, 100, 50},  // rounded 101 x 51: within a pixel, the window's size wins
      {201, 101, 99, 50, 2, 101, 51},   // two pixels off: the image's logical size
      {10, 10, 10, 10, 0, 0, 0},        {10, 10, 10, 10, -1, 0, 0},
      {10, 10, 10, 10, std::nan(""), 0, 0},
  };
  for (const auto& c : sizes) {
    auto size = kwin_logical_capture_size(c.iw, c.ih, c.ww, c.wh, c.scale);
    if (c.tw == 0) {
      ASSERT_FALSE(size) << c.scale;
      EXPECT_EQ(size.error(), "KWin returned invalid scale");
    } else {
      ASSERT_TRUE(size) << size.error();
      EXPECT_EQ(*size, (std::pair<std::uint32_t, std::uint32_t>(c.tw, c.th))) << c.iw << "x" << c.ih << " / " << c.scale;
    }
  }
}

constexpr const char* kTarget = "{11111111-aaaa}";

// `base` with the entries of `extra` set.
json with(json base, const json& extra) {
  base.update(extra);
  return base;
}

class KwinWindowCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kiv-kwin-window-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    bus_ = std::make_unique<kiv::testing::LineChild>(std::vector<std::string>{
        "/usr/bin/dbus-daemon", "--session", "--nofork", "--address=unix:path=" + dir_ + "/bus", "--print-address=1"});
    const std::string address = bus_->first_line();
    ASSERT_EQ(address.rfind("unix:path=", 0), 0u) << "the private session bus did not start: " << address;
    env_.push_back(std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", address.c_str()));
    env_.push_back(std::make_unique<ScopedEnv>("HOME", dir_.c_str()));
    wayland_ = dir_ + "/wayland-kwin";
    env_.push_back(std::make_unique<ScopedEnv>("WAYLAND_DISPLAY", wayland_.c_str()));
    fs::create_directories(dir_ + "/.kiv-driver");
    // The session's KWin runs a root-owned, write-protected executable
    // named kwin_wayland: a copy of the interpreter stands in.
    ASSERT_EQ(::geteuid(), 0u) << "the stand-in KWin executable must be owned by root";
    kwin_exe_ = dir_ + "/kwin_wayland";
    fs::copy_file("/usr/bin/python3.11", kwin_exe_);
    ::chmod(kwin_exe_.c_str(), 0755);
    kwin_id_registry().reset();
    target_ = *kwin_id_registry().intern(kTarget);
    // KWin's window list: the target, owned by pid 10.
    test::KwinWmConfig config;
    config.windows.push_back({kTarget, 10u, true});
    wm_ = std::make_unique<test::KwinWindowManagementStandIn>(wayland_, config);
    // The portal's answer is reused for a second: one from an earlier test
    // must not decide here.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }
  void TearDown() override {
    screenshot_.reset();
    kwin_.reset();
    wm_.reset();
    kwin_id_registry().reset();
    bus_.reset();
    env_.clear();
    fs::remove_all(dir_);
  }
  void kwin(const json& spec, const std::string& exe = "") {
    kwin_.reset();
    kwin_ = std::make_unique<kiv::testing::LineChild>(std::vector<std::string>{
        exe.empty() ? kwin_exe_ : exe, std::string(KIV_PLATFORM_TEST_DIR) + "/kwin_stand_in.py", spec.dump()});
    ASSERT_EQ(kwin_->first_line(), "ready") << "the stand-in KWin did not start";
  }
  void capture_switch(const char* word) {
    const std::string path = dir_ + "/.kiv-driver/kwin-window-capture";
    if (word == nullptr) fs::remove(path);
    else std::ofstream(path) << word << "\n";
  }
  // KWin's window information: a 2x2 window (logical), pid 10 unless left out.
  static json info(bool with_pid = true, double width = 2) {
    json i = {{"uuid", kTarget}, {"width", width}, {"height", 2.0}, {"caption", "target"}};
    if (with_pid) i["pid"] = 10;
    return i;
  }
  // The capture's reply: KWin ARGB words, `side` pixels square at `scale`.
  static json results(std::uint32_t side = 2, double scale = 1, const char* window = kTarget) {
    return {{"type", "raw"}, {"width", side},   {"height", side}, {"stride", side * 4},
            {"format", 5},   {"scale", scale}, {"windowId", window}};
  }
  static json spec(const json& info_map, const json& reply, std::uint32_t side = 2) {
    return {{"windows", {{kTarget, info_map}}},
            {"results", reply},
            {"pixels", {0x10, 0x20, 0x30, 0xFF}},
            {"length", side * side * 4}};
  }
  static bool kwin_pixels(const RgbaImage& image) {
    if (image.width != 2 || image.height != 2) return false;
    for (std::size_t i = 0; i < image.pixels.size(); i += 4)
      if (image.pixels[i] != 0x30 || image.pixels[i + 1] != 0x20 || image.pixels[i + 2] != 0x10 ||
          image.pixels[i + 3] != 0xFF)
        return false;
    return true;
  }

  std::string dir_, kwin_exe_, wayland_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::unique_ptr<test::KwinWindowManagementStandIn> wm_;
  std::unique_ptr<kiv::testing::LineChild> bus_, kwin_, screenshot_;
  std::uint64_t target_ = 0;
};

TEST_F(KwinWindowCapture, TheRouteAppliesOnlyToLiveKwinIds) {
  // No KWin answers here: a route that applies refuses, one that does not
  // leaves the window to the next route.
  struct Case {
    const char* name;
    std::uint64_t window;  // 0: the target
    const char* word;      // the capture switch; nullptr: no file
    bool applies;
  } cases[] = {
      {"registered, switch on", 0, "on", true},
      {"registered, override", 0, "override-portal-deny", true},
      {"no switch", 0, nullptr, false},
      {"switch off", 0, "off", false},
      {"below KWin's id space", 0x1234, "on", false},
      {"last id below KWin's space", kKwinIdBase - 1, "on", false},
      {"KWin id never registered", 0, "on", false},  // target + 1 below
  };
  for (auto& c : cases) {
    std::uint64_t window = c.window == 0 ? target_ : c.window;
    if (std::string(c.name) == "KWin id never registered") window = target_ + 1;
    capture_switch(c.word);
    auto answer = capture_window_route(WindowCaptureRoute::KWinExact, window, std::nullopt);
    if (!c.applies) {
      EXPECT_TRUE(std::holds_alternative<NotApplicable>(answer)) << c.name;
      continue;
    }
    auto* refusal = std::get_if<std::string>(&answer);
    ASSERT_NE(refusal, nullptr) << c.name;
    EXPECT_EQ(*refusal, (SurfaceIdentityUnproven{window, "KWin could not capture this exact window"}.message()))
        << c.name;
  }
  capture_switch("on");
  compositor::poison_kwin_id_registry_for_tests(kwin_id_registry());
  EXPECT_TRUE(std::holds_alternative<NotApplicable>(
      capture_window_route(WindowCaptureRoute::KWinExact, target_, std::nullopt)))
      << "a poisoned registry has no live ids";
}

TEST_F(KwinWindowCapture, TheWindowsPixelsAtItsLogicalSize) {
  capture_switch("override-portal-deny");
  struct Case {
    const char* name;
    json spec;
    std::optional<std::uint32_t> owner;
  } cases[] = {
      {"same size", spec(info(), results()), 10u},
      {"KWin leaves the pid out: KWin's window list gives it", spec(info(false), results()), 10u},
      {"scale 2: resampled to the logical size", spec(info(), results(4, 2), 4), std::nullopt},
  };
  for (const auto& c : cases) {
    kwin(c.spec);
    auto answer = capture_window_route(WindowCaptureRoute::KWinExact, target_, c.owner);
    auto* image = std::get_if<RgbaImage>(&answer);
    ASSERT_NE(image, nullptr) << c.name << ": "
                              << (std::holds_alternative<std::string>(answer) ? std::get<std::string>(answer) : "");
    EXPECT_TRUE(kwin_pixels(*image)) << c.name << ": " << image->width << "x" << image->height;
  }
}

TEST_F(KwinWindowCapture, PixelsThatCannotBeTiedToTheWindowAreRefused) {
  json no_pid_after = info(false);
  struct Case {
    const char* name;
    json spec;
    std::optional<std::uint32_t> fallback, expected;
    std::string error;
  } cases[] = {
      {"window gone", spec(json::object(), results()), 10u, std::nullopt, "KWin window no longer exists"},
      {"gone during the capture", with(spec(info(), results()), {{"after", {{kTarget, json::object()}}}}),
       std::nullopt, std::nullopt, "KWin omitted pid"},
      {"another process after the capture", with(spec(info(), results()), {{"after", {{kTarget, no_pid_after}}}}),
       11u, std::nullopt, "KWin window changed during capture"},
      {"another owner than asked", spec(info(), results()), std::nullopt, 11u, "KWin window PID mismatch"},
      {"no pid anywhere", spec(info(false), results()), std::nullopt, std::nullopt, "KWin omitted pid"},
      {"another uuid in KWin's answer", spec(with(info(), {{"uuid", "{11111111-AAAA}"}}), results()), std::nullopt,
       std::nullopt, "KWin window identity mismatch"},
      {"the capture names another window", spec(info(), results(2, 1, "{22222222-bbbb}")), std::nullopt,
       std::nullopt, "KWin screenshot window identity mismatch"},
      {"a window without size", spec(info(true, 0), results(4, 10), 4), std::nullopt, std::nullopt,
       "KWin window has no size"},
      {"scale 0", spec(info(), results(2, 0)), std::nullopt, std::nullopt, "KWin returned invalid scale"},
      {"fewer pixels than the size", with(spec(info(), results()), {{"length", 8}}), std::nullopt, std::nullopt,
       "early eof"},
  };
  for (const auto& c : cases) {
    kwin(c.spec);
    auto image = capture_kwin_window(kTarget, c.fallback, c.expected);
    ASSERT_FALSE(image) << c.name;
    EXPECT_EQ(image.error(), c.error) << c.name;
  }

  // A KWin slower than the capture's time: refused at the limit.
  kwin(with(spec(info(), results()), {{"delay", 2}}));
  const auto started = std::chrono::steady_clock::now();
  auto late = capture_kwin_window(kTarget, std::nullopt, std::nullopt, std::chrono::milliseconds(600));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "KWin capture timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));

  // Owners: ScreenShot2 held by another connection than KWin's, a KWin
  // that is not the trusted executable, and a kwin_wayland others may
  // rewrite.
  kwin(with(spec(info(), results()), {{"names", json::array({"org.kde.KWin"})}}));
  screenshot_ = std::make_unique<kiv::testing::LineChild>(std::vector<std::string>{
      kwin_exe_, std::string(KIV_PLATFORM_TEST_DIR) + "/kwin_stand_in.py",
      with(spec(info(), results()), {{"names", json::array({"org.kde.KWin.ScreenShot2"})}}).dump()});
  ASSERT_EQ(screenshot_->first_line(), "ready");
  auto other = capture_kwin_window(kTarget, std::nullopt, std::nullopt);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "KWin screenshot service has a different owner");
  screenshot_.reset();
  kwin(spec(info(), results()), "/usr/bin/python3.11");
  auto impostor = capture_kwin_window(kTarget, std::nullopt, std::nullopt);
  ASSERT_FALSE(impostor);
  EXPECT_EQ(impostor.error(), "KWin D-Bus owner is not the trusted session compositor");
  ::chmod(kwin_exe_.c_str(), 0777);
  kwin(spec(info(), results()));
  auto writable = capture_kwin_window(kTarget, std::nullopt, std::nullopt);
  ASSERT_FALSE(writable);
  EXPECT_EQ(writable.error(), "KWin D-Bus owner is not the trusted session compositor");

  // Through the route every one of these is the same refusal.
  capture_switch("override-portal-deny");
  auto refused = capture_window_route(WindowCaptureRoute::KWinExact, target_, 10u);
  auto* text = std::get_if<std::string>(&refused);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(*text, "surface_identity_unproven: Wayland capture cannot prove pixels belong to window " +
                       std::to_string(target_) + ": KWin could not capture this exact window");
}

}  // namespace
}  // namespace kiv::platform::capture
