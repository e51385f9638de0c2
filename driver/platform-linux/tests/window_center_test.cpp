// The X11 window centre against the window's own geometry, and the JSON
// file scan of a directory listing.
#include <fstream>
#include <set>

#include "desktop_support.hpp"
#include "proc/json_files.hpp"
#include "tool_test_support.hpp"
#include "x11/window_center.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::test {
namespace {

TEST(WindowCenter, MiddleOfTheFixtureWindow) {
  ASSERT_TRUE(x11_fixture_desktop());
  const auto xid = kiv::testing::shared_desktop().fixture_xid();
  auto centre = x11::x11_window_center(static_cast<std::uint32_t>(xid));
  ASSERT_TRUE(centre) << centre.error().message();
  auto frame = x11::x11_window_position(xid);
  ASSERT_TRUE(frame);
  EXPECT_EQ(centre->first, frame->x + frame->width / 2);
  EXPECT_EQ(centre->second, frame->y + frame->height / 2);
  EXPECT_FALSE(x11::x11_window_center(0x7ffffd));
}

TEST(JsonFiles, OnlyJsonExtensions) {
  TempDir dir;
  for (const char* name : {"a.json", "b.JSON", ".json", "c.json.bak", "d.json", "e.txt"}) {
    std::ofstream(dir.path() + "/" + name) << "{}";
  }
  std::filesystem::directory_iterator listing(dir.path());
  std::set<std::string> found;
  while (auto p = proc::next_json_entry(listing)) found.insert(p->filename().string());
  EXPECT_EQ(found, (std::set<std::string>{"a.json", "d.json"}));
  EXPECT_FALSE(proc::next_json_entry(listing));
}

}  // namespace
}  // namespace kiv::platform::test
