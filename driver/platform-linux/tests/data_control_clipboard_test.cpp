// The Wayland clipboard over the standard data-control protocol, against a
// stand-in compositor (no compositor that runs here offers the protocol):
// the protocol is preferred over the wlroots one, what one clipboard client
// writes is pasted by another through the compositor, and a replaced owner
// gives way.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "clipboard/wayland_clipboard.hpp"
#include "clipboard/x11_clipboard.hpp"
#include "data_control_stand_in.hpp"
#include "kiv/core/image/image.hpp"
#include "kiv/testing/scoped_env.hpp"

namespace kiv::platform::test {
namespace {

using kiv::testing::ScopedEnv;

class DataControlClipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kiv-ext-clip-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    socket_ = (dir_ / "wayland-ext").string();
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  void serve(DataControlStandInConfig config) {
    server_.reset();
    server_ = std::make_unique<DataControlStandIn>(socket_, config);
  }
  int count(const std::string& line) const {
    const auto log = server_->log();
    return static_cast<int>(std::count(log.begin(), log.end(), line));
  }
  std::filesystem::path dir_;
  std::string socket_;
  std::unique_ptr<DataControlStandIn> server_;
};

TEST_F(DataControlClipboard, WritesThroughTheStandardProtocolAndPastesInAnotherClient) {
  serve({.wlr_manager = true});
  ScopedEnv display("WAYLAND_DISPLAY", socket_.c_str());
  ASSERT_EQ(clipboard::wayland_clipboard_unavailable(), std::nullopt);
  auto writer = clipboard::make_wayland_clipboard_service();
  auto reader = clipboard::make_wayland_clipboard_service();

  const auto file = dir_ / "a b.txt";
  std::ofstream(file) << "x";
  const auto png_path = dir_ / "dot.png";
  std::string png_bytes;
  {
    auto png = core::image::encode_rgba_to_png(core::image::RgbaImage{1, 1, std::vector<std::uint8_t>(4, 200)});
    ASSERT_TRUE(png);
    png_bytes.assign(png->begin(), png->end());
    std::ofstream(png_path, std::ios::binary) << png_bytes;
  }

  struct Case {
    const char* what;
    std::function<std::optional<std::string>()> write;
    std::vector<std::string> types;
    std::optional<std::string> text;  // none: the reader finds no text
  };
  const std::vector<Case> cases = {
      {"text", [&] { return writer->write_text("caf\xC3\xA9\nline two"); },
       {"STRING", "TEXT", "UTF8_STRING", "text/plain", "text/plain;charset=utf-8"}, "caf\xC3\xA9\nline two"},
      {"empty text", [&] { return writer->write_text(""); },
       {"STRING", "TEXT", "UTF8_STRING", "text/plain", "text/plain;charset=utf-8"}, ""},
      {"file", [&] { return writer->write_file_url(file.string()); }, {"text/uri-list"}, std::nullopt},
      {"image", [&] { return writer->write_image(png_path.string()); }, {"image/png"}, std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.write(), std::nullopt) << c.what;
    // The types and text are read on the other client's connections: the
    // transfer goes writer -> compositor -> reader.
    auto types = reader->list_types();
    ASSERT_TRUE(types) << c.what << ": " << types.error();
    std::sort(types->begin(), types->end());
    EXPECT_EQ(*types, c.types) << c.what;
    auto text = reader->read_text();
    if (c.text) {
      ASSERT_TRUE(text) << c.what << ": " << text.error();
      EXPECT_EQ(*text, c.text) << c.what;
    } else {
      ASSERT_FALSE(text) << c.what;
      EXPECT_EQ(text.error(), "the clipboard holds no text") << c.what;
    }
  }
  EXPECT_GE(count("receive text/plain;charset=utf-8"), 2);

  // The other client's copy replaces the first's, whose source is cancelled;
  // then the first takes it back.
  const int cancelled = count("cancelled");
  ASSERT_EQ(reader->write_text("from the reader"), std::nullopt);
  EXPECT_EQ(count("cancelled"), cancelled + 1);
  auto back = writer->read_text();
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, "from the reader");
  ASSERT_EQ(writer->write_text("mine again"), std::nullopt);
  back = reader->read_text();
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, "mine again");

  // The wlroots protocol, also offered, is never used.
  EXPECT_EQ(count("bind zwlr_data_control_manager_v1"), 0);
  EXPECT_GT(count("bind ext_data_control_manager_v1"), 0);
}

TEST_F(DataControlClipboard, AnUnusableCompositorIsReportedAndADroppedSelectionIsNotAWrite) {
  struct Case {
    DataControlStandInConfig config;
    std::string why;
  } cases[] = {
      {{.seat = false}, "the Wayland compositor offers no seat"},
      {{.ext_manager = false}, "the Wayland compositor does not offer the data-control protocol"},
  };
  for (const auto& c : cases) {
    serve(c.config);
    ScopedEnv display("WAYLAND_DISPLAY", socket_.c_str());
    EXPECT_EQ(clipboard::wayland_clipboard_unavailable(), c.why);
    auto cb = clipboard::make_wayland_clipboard_service();
    EXPECT_EQ(cb->write_text("x"), c.why);
    auto types = cb->list_types();
    ASSERT_FALSE(types);
    EXPECT_EQ(types.error(), c.why);
  }

  // The compositor takes the request but never makes this process the owner.
  serve({.ignore_selections = true});
  ScopedEnv display("WAYLAND_DISPLAY", socket_.c_str());
  auto cb = clipboard::make_wayland_clipboard_service();
  EXPECT_EQ(cb->write_text("x"), "the compositor did not make this process the clipboard owner");
  EXPECT_EQ(count("set_selection"), 1);
  auto text = cb->read_text();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "the clipboard is empty");
}

}  // namespace
}  // namespace kiv::platform::test
