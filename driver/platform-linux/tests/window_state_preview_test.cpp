// The GNOME Shell helper preview route against an in-process stand-in of
// the helper transport.
#include <gtest/gtest.h>

#include "kiv/core/image/image.hpp"
#include "kiv/core/sessions/zoom.hpp"
#include "tools/get_window_state_preview.hpp"

namespace kiv::platform::tools {
namespace {

std::vector<std::uint8_t> png_of(std::uint32_t w, std::uint32_t h) {
  return *core::image::encode_rgba_to_png(core::image::filled(w, h, 10, 20, 30));
}

// A tEXt chunk after IHDR (which ends at byte 33).
std::vector<std::uint8_t> with_text(std::vector<std::uint8_t> png, const std::string& keyword, const std::string& value) {
  std::string data = keyword + std::string(1, '\0') + value;
  std::vector<std::uint8_t> chunk = {0, 0, 0, static_cast<std::uint8_t>(data.size()), 't', 'E', 'X', 't'};
  chunk.insert(chunk.end(), data.begin(), data.end());
  chunk.insert(chunk.end(), {1, 2, 3, 4});
  png.insert(png.begin() + 33, chunk.begin(), chunk.end());
  return png;
}

struct StandIn {
  std::uint32_t version = 10;
  std::pair<std::uint32_t, std::uint32_t> size{1280, 720};
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size_after;
  std::string reply;
  int size_calls = 0;
  ShellPreviewTransport transport() {
    ShellPreviewTransport t;
    t.api_version = [this]() -> std::optional<std::uint32_t> { return version; };
    t.window_size = [this](std::uint32_t, std::uint32_t) -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
      return ++size_calls > 1 && size_after ? *size_after : size;
    };
    t.capture_preview = [this](const std::string&, const std::string&, const std::string&) {
      return std::optional<std::string>(reply);
    };
    return t;
  }
};

std::string reply_of(const std::vector<std::uint8_t>& png, const std::string& tail) {
  return "('" + core::base64_encode(png) + "', " + tail + ")";
}

TEST(ShellPreview, AcceptsOneScaleOfAnUnchangedWindow) {
  StandIn helper;
  helper.reply = reply_of(png_of(640, 360), "uint32 640, uint32 360");
  auto out = capture_via_shell_preview(7, 9, 640, helper.transport());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->window_width, 1280u);
  EXPECT_EQ(out->window_height, 720u);
  EXPECT_EQ(*core::image::png_dimensions(out->png), (std::pair<std::uint32_t, std::uint32_t>{640, 360}));

  // A preview larger than the window is resized to exactly its size.
  helper.size_calls = 0;
  helper.reply = reply_of(png_of(2560, 1440), "uint32 2560, uint32 1440");
  out = capture_via_shell_preview(7, 9, 4000, helper.transport());
  ASSERT_TRUE(out);
  EXPECT_EQ(*core::image::png_dimensions(out->png), (std::pair<std::uint32_t, std::uint32_t>{1280, 720}));
}

TEST(ShellPreview, RefusesWhatItCannotTieToTheWindow) {
  struct Case {
    const char* what;
    std::uint32_t version;
    std::string tail;
    bool resized;
  } cases[] = {
      {"old helper", 9, "uint32 640, uint32 360", false},
      {"third value", 10, "uint32 640, uint32 360, uint32 1", false},
      {"one value", 10, "uint32 640", false},
      {"off scale", 10, "uint32 642, uint32 360", false},
      {"blank between digits", 10, "uint32 6 40, uint32 360", false},
      {"window resized", 10, "uint32 640, uint32 360", true},
  };
  for (const auto& c : cases) {
    StandIn helper;
    helper.version = c.version;
    if (c.resized) helper.size_after = std::pair<std::uint32_t, std::uint32_t>{1281, 720};
    helper.reply = reply_of(png_of(640, 360), c.tail);
    EXPECT_FALSE(capture_via_shell_preview(7, 9, 640, helper.transport())) << c.what;
  }
  EXPECT_TRUE(preview_scale_consistent(641, 360, 1280, 720));
  EXPECT_FALSE(preview_scale_consistent(640, 361, 1280, 720));
  EXPECT_EQ(trim_to_digits(" -12a3x "), "12a3");
  EXPECT_EQ(preview_frame_size("'x' uint32 +640, uint32 360)"), (std::pair<std::uint32_t, std::uint32_t>{640, 360}));
}

TEST(ShellPreview, CreationTimeChunksAreCut) {
  const auto plain = png_of(4, 4);
  const auto stamped = with_text(with_text(plain, "Creation Time", "today"), "Software", "x");
  auto stripped = strip_png_creation_time(stamped);
  ASSERT_TRUE(stripped);
  EXPECT_EQ(*stripped, with_text(plain, "Software", "x"));
  auto trailing = plain;
  trailing.push_back(0);
  EXPECT_FALSE(strip_png_creation_time(trailing));
  EXPECT_FALSE(strip_png_creation_time(std::vector<std::uint8_t>(plain.begin(), plain.end() - 4)));
}

}  // namespace
}  // namespace kiv::platform::tools
