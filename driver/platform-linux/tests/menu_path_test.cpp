// Menu paths: resolution rules on walked nodes (ambiguity, duplicates,
// disabled items, exact labels), and invoke_menu on the fixture's menu bar,
// each effect read back from the window's status label over AT-SPI.
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop_support.hpp"
#include "element/menu_path.hpp"
#include "session/wayland_session.hpp"
#include "tool_test_support.hpp"
#include "tools/linux_tools.hpp"
#include "tools/x11_ops.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using kiv::testing::shared_desktop;
using walk::SnapshotNode;

SnapshotNode node(std::string role, std::string name, std::uint64_t depth, std::uint64_t top = 0,
                  std::string path = "") {
  SnapshotNode n;
  n.role = std::move(role);
  n.name = std::move(name);
  n.depth = depth;
  n.toplevel_index = top;
  n.bus_name = ":1.5";
  n.path = path.empty() ? "/n/" + n.name + std::to_string(top) + std::to_string(depth) : path;
  n.enabled = walk::Tri::yes;
  return n;
}

TEST(MenuRules, Resolution) {
  const std::vector<std::string> copy = {"Edit", "Copy"};
  // Two windows with the same Edit > Copy.
  std::vector<SnapshotNode> nodes = {
      node("frame", "One", 0, 0),     node("menu bar", "", 1, 0), node("menu", "Edit", 2, 0),
      node("menu item", "Copy", 3, 0), node("frame", "Two", 0, 1), node("menu bar", "", 1, 1),
      node("menu", "Edit", 2, 1),     node("menu item", "Copy", 3, 1),
  };
  auto without_target = element::resolve_menu_segment(nodes, std::nullopt, copy, 2);
  ASSERT_TRUE(std::holds_alternative<Error>(without_target));
  EXPECT_EQ(std::get<Error>(without_target).message(), "menu path segment 1 is ambiguous");
  auto in_two = element::resolve_menu_segment(nodes, 1, copy, 2);
  ASSERT_TRUE(std::holds_alternative<std::size_t>(in_two));
  EXPECT_EQ(std::get<std::size_t>(in_two), 7u);
  // The prefix "Edit" alone.
  EXPECT_EQ(std::get<std::size_t>(element::resolve_menu_segment(nodes, 0, copy, 1)), 2u);

  // The same item twice in one window resolves to the first; the same
  // object reached twice counts once.
  std::vector<SnapshotNode> twice = {node("menu", "Edit", 0), node("menu item", "Copy", 1, 0, "/a"),
                                     node("menu item", "Copy", 1, 0, "/b"), node("menu item", "Copy", 1, 0, "/a")};
  EXPECT_EQ(std::get<std::size_t>(element::resolve_menu_segment(twice, std::nullopt, copy, 2)), 1u);
  // Different roles under the same chain are ambiguous.
  twice[2].role = "check menu item";
  EXPECT_TRUE(std::holds_alternative<Error>(element::resolve_menu_segment(twice, std::nullopt, copy, 2)));

  // Disabled items never match; labels are exact and case-sensitive.
  std::vector<SnapshotNode> one = {node("menu", "Edit", 0), node("menu item", " Copy ", 1)};
  EXPECT_EQ(std::get<std::size_t>(element::resolve_menu_segment(one, std::nullopt, copy, 2)), 1u);
  EXPECT_TRUE(std::holds_alternative<element::SegmentNotFound>(
      element::resolve_menu_segment(one, std::nullopt, {"edit", "Copy"}, 2)));
  one[1].enabled = walk::Tri::no;
  EXPECT_TRUE(std::holds_alternative<element::SegmentNotFound>(
      element::resolve_menu_segment(one, std::nullopt, copy, 2)));
  EXPECT_TRUE(element::is_menu_like_role(" Menu Bar"));
  EXPECT_FALSE(element::is_submenu_role("menu item"));
}

class MenuBar : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x11_fixture_desktop());
    session::detect_wayland_session();
    pid_ = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
    xid_ = open("Menus One");
  }
  void TearDown() override {
    for (const auto& t : opened_) shared_desktop().fixture_command("close " + t);
  }
  std::uint64_t open(const std::string& title) {
    opened_.push_back(title);
    return open_fixture_window("menubar", title);
  }
  // Whether a label with that text shows up within 2 s.
  bool label_reads(const std::string& text) {
    for (int i = 0; i < 20; ++i) {
      if (fixture_element("label", text)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  core::ToolResult invoke(Json path, Json extra = Json::object(), std::optional<std::uint64_t> window = {}) {
    auto tool = tools::make_invoke_menu_tool(nullptr);
    Json args = {{"pid", pid_}, {"window_id", window.value_or(xid_)}, {"path", std::move(path)}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return call_tool(*tool, args);
  }
  std::uint32_t pid_ = 0;
  std::uint64_t xid_ = 0;
  std::vector<std::string> opened_;
};

TEST_F(MenuBar, BackgroundInvocationReadsBack) {
  auto r = invoke({" File ", "Save As..."});
  EXPECT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(structured(r)["effect"], "unverifiable");
  EXPECT_EQ(structured(r)["delivery_mode"], "background");
  EXPECT_EQ(result_text(r).rfind("Resolved the live native menu path and dispatched its final accessibility action "
                                 "(delivery_mode=background, focus untouched)",
                                 0),
            0u)
      << result_text(r);
  EXPECT_TRUE(label_reads("Activated Save As..."));

  // A nested item published while its menu is closed.
  auto nested = element::invoke_menu(pid_, xid_, {"File", "Recent", "Two.txt"}, true);
  ASSERT_TRUE(std::holds_alternative<bool>(nested)) << std::get<element::MenuError>(nested).error.message();
  EXPECT_TRUE(label_reads("Activated Two.txt"));
}

TEST_F(MenuBar, Refusals) {
  // A submenu would open its menu.
  auto submenu = invoke({"File", "Recent"});
  EXPECT_TRUE(submenu.error());
  EXPECT_EQ(structured(submenu)["menu_detail"],
            "the menu item is only reachable by opening a menu (segment 1 is a submenu, and invoking it opens that "
            "menu)")
      << result_text(submenu);
  // Labels are case-sensitive.
  auto lower = invoke({"file", "Save As..."});
  EXPECT_EQ(structured(lower)["menu_detail"],
            "the menu item is only reachable by opening a menu (the app does not publish the item until its menu "
            "opens)");
  auto single = invoke({"Nowhere"});
  EXPECT_EQ(result_text(single), "invoke_menu: menu path segment 0 was not found");
  EXPECT_EQ(structured(single)["refusal"]["code"], "menu_path_unavailable");
  auto empty = invoke({"File", "   "});
  EXPECT_EQ(result_text(empty), "invoke_menu: path segment 1 is empty");
  auto foreign = invoke({"File", "New"}, Json::object(), std::uint64_t{0x7fffff});
  EXPECT_EQ(result_text(foreign), "invoke_menu: window_id does not belong to pid");
  EXPECT_FALSE(label_reads("Activated New"));
}

TEST_F(MenuBar, DuplicatesAcrossWindows) {
  auto second = open("Menus Two");
  ASSERT_NE(second, 0u);
  // Without a window the same path in two windows is ambiguous.
  auto ambiguous = element::invoke_menu(pid_, 0, {"Edit", "Paste"}, true);
  ASSERT_TRUE(std::holds_alternative<element::MenuError>(ambiguous));
  EXPECT_EQ(std::get<element::MenuError>(ambiguous).error.message(), "menu path segment 1 is ambiguous");
  // With the window it is that window's item.
  auto r = invoke({"Edit", "Paste"}, Json::object(), second);
  EXPECT_FALSE(r.error()) << result_text(r);
  EXPECT_TRUE(label_reads("Activated Paste"));
}

TEST_F(MenuBar, ForegroundGivesTheActiveWindowBack) {
  // Another window is active before the call.
  // Under load the window manager marks the activation a moment later.
  const auto fixture = shared_desktop().fixture_xid();
  ASSERT_TRUE(tools::x11_activate_window_persistent(fixture));
  auto active_is = [](std::uint64_t want) {
    for (int i = 0; i < 100; ++i) {
      if (x11::x11_active_window() == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  ASSERT_TRUE(active_is(fixture));
  auto r = invoke({"Edit", "Copy"}, {{"delivery_mode", "foreground"}});
  EXPECT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(structured(r)["delivery_mode"], "foreground");
  EXPECT_TRUE(label_reads("Activated Copy"));
  EXPECT_TRUE(active_is(fixture)) << x11::x11_active_window().value_or(0);
}

}  // namespace
}  // namespace kiv::platform::test
