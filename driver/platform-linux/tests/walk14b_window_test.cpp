// The action window's pixel scale by the hidden arguments and the session
// label, the close request's sentences for a window without a title and a
// window outside X11's range, and the JSON file scan over a directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "actions/window_close.hpp"
#include "desktop_support.hpp"
#include "drag/drag_tool_support.hpp"
#include "kiv/core/sessions/snapshot_store.hpp"
#include "proc/json_files.hpp"
#include "tool_test_support.hpp"

namespace kiv::platform::test {
namespace {

std::string first_text(const core::ToolResult& r) { return r.content.empty() ? std::string() : r.content.front().text; }

TEST(Walk14bActionWindow, TheScaleComesFromTheSessionsOwnScreenshot) {
  ASSERT_TRUE(x11_fixture_desktop());  // an X11 session: the niri step is never taken
  auto context = std::make_shared<core::PlatformToolContext>();
  context->snapshots = std::make_shared<core::SnapshotStore>();
  core::ScreenshotInput shot;
  shot.captured = true;
  shot.pixel_scale = 2.0;
  ASSERT_TRUE(context->snapshots->store_snapshot(400, 7, std::make_shared<const core::ElementTable>(),
                                                 std::string("s1"), shot, false));
  struct Case {
    const char* name;
    Json args;
    std::uint64_t window;
    std::optional<double> scale;  // none: the store's refusal
  } cases[] = {
      {"own session", Json{{"_session_id", "s1"}}, 7, 2.0},
      {"another session", Json{{"_session_id", "s2"}}, 7, std::nullopt},
      {"window-own pixels need no screenshot", Json{{"_native_window_pixels", true}}, 99, 1.0},
      {"window-own pixels win over the label", Json{{"_native_window_pixels", true}, {"_session_id", "s2"}}, 7, 1.0},
      {"\"true\" as text does not count", Json{{"_native_window_pixels", "true"}, {"_session_id", "s2"}}, 7,
       std::nullopt},
      {"no screenshot of the window", Json{{"_session_id", "s1"}}, 99, std::nullopt},
      {"not an object", Json::array({1}), 99, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = drag::resolve_action_window(context, c.args, 400, c.window);
    if (c.scale) {
      ASSERT_TRUE(r) << first_text(r.error());
      EXPECT_EQ(*r, *c.scale);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().error());
    }
  }
  // A label that is not a string is no label: the answer is the unlabelled one.
  auto unlabelled = drag::resolve_action_window(context, Json::object(), 400, 7);
  auto numeric = drag::resolve_action_window(context, Json{{"_session_id", 5}}, 400, 7);
  ASSERT_EQ(static_cast<bool>(unlabelled), static_cast<bool>(numeric));
  if (unlabelled) {
    EXPECT_EQ(*unlabelled, *numeric);
  } else {
    EXPECT_EQ(first_text(unlabelled.error()), first_text(numeric.error()));
  }
}

TEST(Walk14bWindowClose, AnUntitledWindowIsNamedByItsNumberAlone) {
  auto closed = actions::window_close_result("alt+F4", 77, 9, "", true, std::nullopt);
  EXPECT_EQ(first_text(closed),
            "Pressed alt+F4 on pid 9 as a window-manager close request (_NET_CLOSE_WINDOW -> WM_DELETE_WINDOW; a "
            "virtual-keyboard Alt+F4 never reaches mutter): window 77 closed.");
  EXPECT_EQ((*closed.structured_json())["evidence"].dump(),
            R"([{"kind":"window_change","detail":"window 77 of pid 9 closed after _NET_CLOSE_WINDOW"}])");
  auto mapped = actions::window_close_result("alt+F4", 77, 9, "", false, std::nullopt);
  EXPECT_EQ(first_text(mapped),
            "Pressed alt+F4 on pid 9 as a window-manager close request (_NET_CLOSE_WINDOW -> WM_DELETE_WINDOW): window "
            "77 is still mapped after 2 s. Confirm with list_windows; kill_app force-closes the application.");
}

TEST(Walk14bWindowClose, AWindowOutsideX11sRangeIsACloseFailure) {
  ASSERT_TRUE(x11_fixture_desktop());
  const std::uint64_t window = 1ull << 32;
  auto r = actions::request_window_close("alt+F4", window, 9);
  EXPECT_TRUE(r.error());
  EXPECT_EQ(r.execution, nullptr);
  const auto& s = *r.structured_json();
  EXPECT_EQ(s["code"], "close_window_failed");
  EXPECT_EQ(s["effect"], "none");
  EXPECT_EQ(first_text(r), "alt+F4 on pid 9: could not request the window manager to close window 4294967296: " +
                               s["detail"].get<std::string>());
}

TEST(Walk14bJsonFiles, EveryEntryTypeCountsAndOnlyTheExactExtension) {
  TempDir dir;
  for (const char* name : {"policy.json", "notes.txt", ".json", "POLICY.JSON"}) {
    std::ofstream(dir.path() + "/" + name) << "{}";
  }
  std::filesystem::create_directory(dir.path() + "/x.json");
  std::filesystem::directory_iterator listing(dir.path());
  std::set<std::string> found;
  while (auto p = proc::next_json_entry(listing)) {
    EXPECT_EQ(p->parent_path(), std::filesystem::path(dir.path()));
    found.insert(p->filename().string());
  }
  EXPECT_EQ(found, (std::set<std::string>{"policy.json", "x.json"}));

  TempDir empty;
  std::filesystem::directory_iterator none(empty.path());
  EXPECT_FALSE(proc::next_json_entry(none));
}

}  // namespace
}  // namespace kiv::platform::test
