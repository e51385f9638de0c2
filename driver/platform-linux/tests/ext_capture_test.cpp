// Capture through ext-image-copy-capture against a stand-in compositor (no
// compositor here offers the protocol): one toplevel by its identifier, the
// first output, the session's buffer constraints and the frame's endings.
#include <gtest/gtest.h>
#include <wayland-client.h>

#include <cstdlib>
#include <filesystem>

#include "capture/ext_image_capture.hpp"
#include "ext_capture_stand_in.hpp"

namespace kiv::platform::capture {
namespace {

using test::ExtStandIn;
using test::ExtStandInConfig;

class ExtCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kiv-ext-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/wayland-ext";
    if (const char* v = std::getenv("WAYLAND_DISPLAY")) saved_ = v;
  }
  void TearDown() override {
    if (saved_) ::setenv("WAYLAND_DISPLAY", saved_->c_str(), 1);
    else ::unsetenv("WAYLAND_DISPLAY");
    std::filesystem::remove_all(dir_);
  }
  Expected<RgbaImage, std::string> toplevel(const ExtStandInConfig& config, const std::string& id,
                                            CaptureDeadline deadline = std::nullopt,
                                            std::vector<std::string>* log = nullptr) {
    ExtStandIn server(path_, config);
    wl_display* display = wl_display_connect(path_.c_str());
    EXPECT_NE(display, nullptr);
    if (display == nullptr) return unexpected(std::string("no connection"));
    auto image = capture_foreign_toplevel(display, id, deadline);
    wl_display_disconnect(display);
    if (log) *log = server.log();
    return image;
  }
  static CaptureDeadline in(std::chrono::milliseconds ms) { return std::chrono::steady_clock::now() + ms; }

  std::string dir_, path_;
  std::optional<std::string> saved_;
};

std::array<std::uint8_t, 4> pixel(const RgbaImage& img, std::uint32_t x, std::uint32_t y) {
  const std::size_t i = (static_cast<std::size_t>(y) * img.width + x) * 4;
  return {img.pixels[i], img.pixels[i + 1], img.pixels[i + 2], img.pixels[i + 3]};
}

TEST_F(ExtCapture, OneToplevelByItsExactIdentifier) {
  std::vector<std::string> log;
  auto image = toplevel({}, "toplevel-2", in(std::chrono::seconds(5)), &log);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 4u);
  EXPECT_EQ(image->height, 3u);
  // XRGB8888: opaque whatever the alpha byte says; the marker is the
  // top-left pixel's blue byte.
  EXPECT_EQ(pixel(*image, 3, 2), (std::array<std::uint8_t, 4>{11, 21, 31, 255}));
  EXPECT_EQ(pixel(*image, 0, 0), (std::array<std::uint8_t, 4>{11, 21, 1, 255}));
  // The pointer is not painted into the picture, and the second toplevel's
  // source was captured.
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "create_session options=0 source=1");

  // A name that only starts like a listed one is not that toplevel.
  for (const char* id : {"toplevel-", "toplevel-2x", ""}) {
    auto missing = toplevel({}, id, in(std::chrono::seconds(5)));
    ASSERT_FALSE(missing) << id;
    EXPECT_EQ(missing.error(), std::string("the compositor no longer lists toplevel ") + id);
  }
}

TEST_F(ExtCapture, MissingGlobalsAreNamed) {
  ExtStandInConfig no_list;
  no_list.toplevel_list = false;
  no_list.toplevel_sources = false;
  auto a = toplevel(no_list, "toplevel-1", in(std::chrono::seconds(5)));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "compositor does not expose ext_foreign_toplevel_list_v1");
  ExtStandInConfig no_sources;
  no_sources.toplevel_sources = false;
  auto b = toplevel(no_sources, "toplevel-1", in(std::chrono::seconds(5)));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "compositor does not expose ext_foreign_toplevel_image_capture_source_manager_v1");
  ExtStandInConfig no_manager;
  no_manager.capture_manager = false;
  std::vector<std::string> log;
  auto c = toplevel(no_manager, "toplevel-1", in(std::chrono::seconds(5)), &log);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "compositor does not expose ext_image_copy_capture_manager_v1");
  EXPECT_TRUE(log.empty());
}

TEST_F(ExtCapture, BufferConstraints) {
  // ARGB8888 announced first: its alpha passes into the picture; no "done"
  // is needed once size and format are known.
  ExtStandInConfig argb;
  argb.formats = {0, 1};
  argb.send_done = false;
  auto a = toplevel(argb, "toplevel-1", in(std::chrono::seconds(5)));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(pixel(*a, 1, 1), (std::array<std::uint8_t, 4>{10, 20, 30, 77}));
  // Only formats this client cannot map (none at all here): the window
  // closes at the caller's deadline.
  ExtStandInConfig dmabuf_only;
  dmabuf_only.formats = {};
  auto started = std::chrono::steady_clock::now();
  auto b = toplevel(dmabuf_only, "toplevel-1", in(std::chrono::milliseconds(600)));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "ext-image-copy-capture session never reported buffer specs (w=4, h=3, fmt=None)");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  ExtStandInConfig stopped;
  stopped.stop_session = true;
  auto c = toplevel(stopped, "toplevel-1", in(std::chrono::seconds(5)));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "ext-image-copy-capture session stopped before reporting buffer specs");
}

TEST_F(ExtCapture, FrameEndings) {
  struct Case {
    std::optional<std::uint32_t> reason;
    const char* message;
  } cases[] = {{2, "ext-image-copy-capture frame failed (reason=Some(2))"},
               {0, "ext-image-copy-capture frame failed (reason=Some(0))"},
               {9, "ext-image-copy-capture frame failed (reason=None)"}};
  for (const auto& c : cases) {
    ExtStandInConfig config;
    config.fail_reason = c.reason;
    auto r = toplevel(config, "toplevel-1", in(std::chrono::seconds(5)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
  }
  ExtStandInConfig silent;
  silent.never_finish = true;
  auto r = toplevel(silent, "toplevel-1", in(std::chrono::milliseconds(700)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ext-image-copy-capture frame timed out without ready event");
}

TEST_F(ExtCapture, FirstOutput) {
  ExtStandIn server(path_, {});
  ::setenv("WAYLAND_DISPLAY", path_.c_str(), 1);
  auto image = capture_ext_first_output(in(std::chrono::seconds(5)));
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(pixel(*image, 2, 2), (std::array<std::uint8_t, 4>{200, 200, 200, 255}));
  EXPECT_EQ(server.log().front(), "create_session options=0 source=-1");
}

TEST(ExtFrame, StridePaddingIsSkipped) {
  // 1x2, stride 8: the padding bytes never reach the picture.
  const std::uint8_t buf[16] = {1, 2, 3, 4, 0xEE, 0xEE, 0xEE, 0xEE, 5, 6, 7, 8, 0xEE, 0xEE, 0xEE, 0xEE};
  auto img = ext_frame_to_rgba(buf, 1, 2, 8, 0);
  EXPECT_EQ(img.pixels, (std::vector<std::uint8_t>{3, 2, 1, 4, 7, 6, 5, 8}));
  auto opaque = ext_frame_to_rgba(buf, 1, 2, 8, 1);
  EXPECT_EQ(opaque.pixels[3], 255);
}

}  // namespace
}  // namespace kiv::platform::capture
