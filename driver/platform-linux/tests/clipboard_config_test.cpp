// The X11 clipboard service on the test desktop, and the configuration
// tools on a private HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "clipboard/x11_clipboard.hpp"
#include "desktop_support.hpp"
#include "tool_test_support.hpp"
#include "tools/config_file.hpp"
#include "tools/linux_tools.hpp"

namespace kiv::platform {
namespace {

using test::call_tool;
using test::result_text;
using test::structured;

TEST(Clipboard, TextAndFileRoundTripsThroughTheSelection) {
  ASSERT_TRUE(test::x11_fixture_desktop());
  auto service = clipboard::x11_clipboard_service();
  ASSERT_FALSE(service->write_text("h\xC3\xA9llo clipboard"));
  auto types = service->list_types();
  ASSERT_TRUE(types) << types.error();
  EXPECT_NE(std::find(types->begin(), types->end(), "UTF8_STRING"), types->end());
  auto text = service->read_text();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "h\xC3\xA9llo clipboard");

  test::TempDir dir;
  const std::string file = dir.path() + "/a file%.txt";
  std::ofstream(file) << "x";
  std::filesystem::create_symlink(file, dir.path() + "/link");
  ASSERT_FALSE(service->write_file_url(dir.path() + "/link"));
  types = service->list_types();
  ASSERT_TRUE(types);
  EXPECT_NE(std::find(types->begin(), types->end(), "text/uri-list"), types->end());
  EXPECT_EQ(*service->read_text(), file);
  EXPECT_EQ(clipboard::file_uri(file), "file://" + dir.path() + "/a%20file%25.txt");

  EXPECT_EQ(service->write_file_url("docs/a.txt"), "clipboard file paths must be absolute");
  EXPECT_EQ(service->write_file_url(dir.path()), "clipboard path must identify an existing file");
  EXPECT_TRUE(service->write_file_url(dir.path() + "/missing"));
  EXPECT_TRUE(service->write_image(file));  // not a PNG

  // The core tools over the service.
  auto write = core::make_clipboard_write_tool(service);
  auto read = core::make_clipboard_read_tool(service);
  EXPECT_FALSE(call_tool(*write, {{"text", "via tools"}}).error());
  auto r = call_tool(*read, {{"include_text", true}});
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(structured(r)["text"], "via tools");
}

class ConfigTools : public ::testing::Test {
 protected:
  test::TempDir home_;
  test::ScopedEnv env_{"HOME", home_.path().c_str()};
  std::shared_ptr<core::PlatformToolContext> context_ = [] {
    auto c = std::make_shared<core::PlatformToolContext>();
    c->settings = std::make_shared<core::CaptureSettings>();
    return c;
  }();
  std::string path() const { return home_.path() + "/.kiv-driver/config.json"; }
};

TEST_F(ConfigTools, WritesAtomicallyAndReadsBack) {
  auto set = tools::make_set_config_tool(context_);
  auto get = tools::make_get_config_tool(context_);
  auto r = call_tool(*set, {{"cursor.rotate", " Lean "},
                            {"capture_mode", "vision"},
                            {"cursor.motion.style", "magnetic"},
                            {"get_window_state.max_depth", 12},
                            {"max_image_dimension", 800}});
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(result_text(r),
            "Config updated: cursor.motion.style (applies to sessions started from now on), cursor.rotate=lean "
            "(applies now), get_window_state.max_depth=12 (applies now), capture_mode=vision, "
            "max_image_dimension=800");
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Json doc = tools::load_config_document(path());
  EXPECT_EQ(doc["cursor"]["rotate"], "lean");
  EXPECT_EQ(doc["cursor"]["motion"]["style"], "magnetic");
  EXPECT_EQ(doc["get_window_state"]["max_depth"], 12);

  auto g = structured(call_tool(*get, Json::object()));
  EXPECT_EQ(g["capture_mode"], "vision");
  EXPECT_EQ(g["max_image_dimension"], 800);
  EXPECT_EQ(g["cursor"]["rotate"], "lean");
  EXPECT_EQ(g["cursor"]["motion"]["style"], "magnetic");
  EXPECT_EQ(g["cursor"]["motion"]["timing"], "steady");
  EXPECT_EQ(g["get_window_state"]["max_depth"], 12);
  EXPECT_EQ(g["get_window_state"]["max_elements"], 250);

  // Defaults remove members and emptied sections.
  r = call_tool(*set, {{"cursor.rotate", "default"}, {"cursor.motion", "default"}, {"get_window_state.max_depth", 0}});
  ASSERT_FALSE(r.error()) << result_text(r);
  doc = tools::load_config_document(path());
  EXPECT_FALSE(doc.contains("cursor")) << doc.dump();
  EXPECT_FALSE(doc.contains("get_window_state")) << doc.dump();
  EXPECT_EQ(doc["capture_mode"], "vision");
}

TEST_F(ConfigTools, RefusalsInStepOrder) {
  auto set = tools::make_set_config_tool(context_);
  struct Case {
    Json args;
    std::string text;
  };
  const Case cases[] = {
      {{{"capture_scope", "window"}, {"capture_mode", "ax"}},
       "config key 'capture_scope' is retired; select a window or desktop target on each action"},
      {{{"get_window_state.max_elements", 6000}, {"cursor.badges", "verbose"}},
       "get_window_state.max_elements must be a whole number from 1 to 5000, or 0 or default to clear it; got 6000"},
      {{{"cursor.marks", "sometimes"}}, "cursor.marks must be on, off or default, got \"sometimes\""},
      {{{"fast_path", "fastest"}}, "fast_path must be one of off, shadow, guard, on (got \"fastest\")"},
  };
  for (const auto& c : cases) {
    auto r = call_tool(*set, c.args);
    EXPECT_TRUE(r.error()) << c.args.dump();
    EXPECT_EQ(result_text(r), c.text);
  }
  EXPECT_FALSE(std::filesystem::exists(path()));
  EXPECT_EQ(result_text(call_tool(*set, Json::object())), "Config unchanged (no known parameters).");
  auto note = call_tool(*set, {{"get_window_state.max_depth", " Default "}, {"cursor.badges", "default"}});
  EXPECT_EQ(result_text(note),
            "Config updated: cursor.badges=minimal (applies now), get_window_state.max_depth=default (applies now)");
}

TEST_F(ConfigTools, ConcurrentWritersLoseNothing) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([i] {
      for (int j = 0; j < 10; ++j)
        ASSERT_FALSE(tools::update_config_document(
            [&](Json& doc) { doc["k" + std::to_string(i) + "_" + std::to_string(j)] = j; }));
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(tools::load_config_document(path()).size(), 80u);
  for (const auto& entry : std::filesystem::directory_iterator(home_.path() + "/.kiv-driver"))
    EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
}

TEST(CheckPermissions, ReportsTheDesktop) {
  ASSERT_TRUE(test::x11_fixture_desktop());
  test::ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  auto tool = tools::make_check_permissions_tool(nullptr);
  auto r = call_tool(*tool, {{"prompt", true}});
  EXPECT_FALSE(r.error());
  Json s = structured(r);
  EXPECT_EQ(s["x11"], true);
  EXPECT_EQ(s["atspi"], true);
  EXPECT_EQ(s["wayland"], false);
  EXPECT_EQ(s["xsend_event"], true);
  EXPECT_EQ(result_text(r).rfind("X11 display: \xE2\x9C\x85 connected\nWayland: \xE2\x9D\x8C not a Wayland session\n", 0),
            0u);
}

}  // namespace
}  // namespace kiv::platform
