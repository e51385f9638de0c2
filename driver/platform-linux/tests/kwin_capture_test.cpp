// KWin's workspace screenshot against a stand-in ScreenShot2 service on a
// private session bus (KWin cannot run here): the owner proof, the reply
// checks, the pixel transfer and its conversion.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capture/kwin_capture.hpp"
#include "kiv/testing/line_child.hpp"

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

}  // namespace
}  // namespace kiv::platform::capture
