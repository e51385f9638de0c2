// Window snapshots of the fixture application on the X11 test desktop: the
// snapshot text, budgets and truncation, closed menus, element frames, the
// snapshot store's tokens, and the read-ahead walk against the plain one.
#include <chrono>
#include <cstdio>

#include "desktop_support.hpp"
#include "kiv/platform/window_snapshot.hpp"
#include "session/wayland_session.hpp"
#include "walk/snapshot_entry.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using kiv::testing::shared_desktop;

class WindowSnapshots : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x11_fixture_desktop());
    session::detect_wayland_session();
    pid_ = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
  }
  void TearDown() override {
    for (const auto& title : opened_) shared_desktop().fixture_command("close " + title);
  }
  std::uint64_t open(const std::string& command, const std::string& title, const std::string& extra = "") {
    opened_.push_back(title);
    return open_fixture_window(command, title, extra);
  }
  walk::WindowSnapshot snapshot(std::uint64_t window, std::optional<std::string> query = std::nullopt,
                                std::optional<std::uint64_t> max_elements = std::nullopt, bool read_ahead = true) {
    walk::SnapshotRequest r;
    r.pid = pid_;
    r.window_id = window;
    r.query = std::move(query);
    r.max_elements = max_elements;
    r.timeout = 20s;
    r.read_ahead = read_ahead;
    return walk::walk_tree_with_retry(r);
  }
  std::uint32_t pid_ = 0;
  std::vector<std::string> opened_;
};

TEST_F(WindowSnapshots, MainWindowText) {
  ASSERT_TRUE(shared_desktop().fixture_command("label Ready"));
  auto s = snapshot(shared_desktop().fixture_xid());
  EXPECT_TRUE(s.walked);
  EXPECT_TRUE(s.frame_correlated);
  EXPECT_FALSE(s.error);
  // GTK lists a grid's children last attached first.
  const std::string expected_end =
      "    - [43] check box \"Remember me\" [actions=[click]]\n"
      "    - [44] text \"hello\" value=\"hello\" [actions=[activate]]\n"
      "    - label = \"Name\"\n"
      "    - [45] push button \"Press me\" [actions=[click]]\n"
      "    - label = \"Ready\"\n";
  EXPECT_EQ(s.tree_markdown.rfind("- frame = \"Kiv Fixture\"\n", 0), 0u) << s.tree_markdown;
  ASSERT_GE(s.tree_markdown.size(), expected_end.size());
  EXPECT_EQ(s.tree_markdown.substr(s.tree_markdown.size() - expected_end.size()), expected_end) << s.tree_markdown;
  EXPECT_NE(s.tree_markdown.find("          - [0] list item \"\" [actions=[]]\n            - label = \"Row 1\"\n"),
            std::string::npos);
  auto q = snapshot(shared_desktop().fixture_xid(), std::string("press|REMEMBER"));
  EXPECT_EQ(q.tree_markdown,
            "- frame = \"Kiv Fixture\"\n"
            "    - [43] check box \"Remember me\" [actions=[click]]\n"
            "    - [45] push button \"Press me\" [actions=[click]]\n");
  EXPECT_EQ(q.elements.size(), s.elements.size());
}

TEST_F(WindowSnapshots, BudgetsAndHugeContainers) {
  auto budget = snapshot(shared_desktop().fixture_xid(), std::nullopt, 1);
  EXPECT_TRUE(budget.truncated);
  EXPECT_EQ(budget.truncation_reason, "node_budget");
  EXPECT_EQ(budget.elements.size(), 1u);
  EXPECT_GT(budget.nodes_pending, 0u);

  auto wide = open("wide", "Wide", " 2100");
  auto s = snapshot(wide);
  EXPECT_EQ(s.truncation_reason, "huge_container") << s.tree_markdown;
  EXPECT_EQ(s.nodes_pending, 0u);
  EXPECT_EQ(s.tree_markdown.find("Cell 1\""), std::string::npos);
}

TEST_F(WindowSnapshots, ControlsWindow) {
  auto xid = open("controls", "Controls");
  auto s = snapshot(xid);
  EXPECT_TRUE(s.frame_correlated);
  // Menus of a menu bar that are not open are recorded with their item count, not walked.
  EXPECT_NE(s.tree_markdown.find("menu \"File\" [actions=[click]] (closed menu, 3 items; click it to open)"),
            std::string::npos);
  EXPECT_EQ(s.tree_markdown.find("One.txt"), std::string::npos);
  // A password field never shows its text.
  EXPECT_EQ(s.tree_markdown.find("hunter2"), std::string::npos);
  // A nameless spin button whose label is a later sibling gets the unlabelled note.
  EXPECT_NE(s.tree_markdown.find("spin button \"\" value=\"3.0\" [actions=[activate]] (unlabelled spin button; 1st of "
                                 "1 spin button in this window)"),
            std::string::npos)
      << s.tree_markdown;
  EXPECT_EQ(s.tree_markdown.find("Kiv Fixture"), std::string::npos);
}

TEST_F(WindowSnapshots, FramesLieInsideTheWindowAndTokensResolve) {
  auto xid = shared_desktop().fixture_xid();
  auto store = std::make_shared<core::SnapshotStore>("i14-test");
  WindowReadRequest req;
  req.pid = pid_;
  req.window_id = xid;
  req.timeout = 20000ms;
  auto read = read_window_elements(req, *store, std::nullopt);
  ASSERT_TRUE(read.snapshot_key.has_value()) << read.text;
  auto rect = x11::x11_window_position(xid);
  ASSERT_TRUE(rect.has_value());
  bool button_seen = false;
  for (const auto& e : read.elements) {
    EXPECT_EQ(e.token, core::element_token_text(*read.snapshot_key, e.row));
    if (e.role != "push button") continue;
    button_seen = true;
    ASSERT_TRUE(e.bounds.has_value());
    EXPECT_GE(e.bounds->x, rect->x);
    EXPECT_GE(e.bounds->y, rect->y);
    EXPECT_LE(e.bounds->x + static_cast<std::int32_t>(e.bounds->width), rect->x + rect->width);
    EXPECT_LE(e.bounds->y + static_cast<std::int32_t>(e.bounds->height), rect->y + rect->height);
  }
  EXPECT_TRUE(button_seen);
  auto current = store->find_current_snapshot(static_cast<std::int32_t>(pid_), xid, std::nullopt);
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->row_count(), read.elements.size());
}

TEST_F(WindowSnapshots, ReadAheadWalkEqualsThePlainWalk) {
  // The values window's list box manages its descendants: the cache leaves its rows out.
  const std::uint64_t windows[] = {open("large", "Large", " 300"), open("controls", "Controls"),
                                   open("values", "Values")};
  for (auto xid : windows) {
    auto walk_nodes = [&](bool ahead) {
      return atspi::atspi_block_on([&] {
        return atspi::with_operation_deadline(20s, [&] {
          walk::WalkLimits limits;
          limits.read_ahead = ahead;
          return walk::collect_visited(connection(), pid_, xid, limits);
        });
      });
    };
    auto fast = walk_nodes(true);
    auto plain = walk_nodes(false);
    ASSERT_TRUE(fast && plain);
    ASSERT_TRUE(std::holds_alternative<walk::WalkResult>(*fast));
    ASSERT_TRUE(std::holds_alternative<walk::WalkResult>(*plain));
    const auto& a = std::get<walk::WalkResult>(*fast);
    const auto& b = std::get<walk::WalkResult>(*plain);
    EXPECT_EQ(a.frame_index, b.frame_index);
    EXPECT_FALSE(a.truncation);
    ASSERT_EQ(a.nodes.size(), b.nodes.size());
    EXPECT_GT(a.nodes.size(), 100u);
    for (std::size_t i = 0; i < a.nodes.size(); ++i) {
      const auto& x = a.nodes[i];
      const auto& y = b.nodes[i];
      auto same = x.role == y.role && x.name == y.name && x.description == y.description && x.actions == y.actions &&
                  x.bus_name == y.bus_name && x.path == y.path && x.value == y.value && x.depth == y.depth &&
                  x.toplevel_index == y.toplevel_index && x.shown == y.shown && x.offscreen == y.offscreen &&
                  x.enabled == y.enabled && x.selectable == y.selectable && x.editable_text == y.editable_text &&
                  x.has_value == y.has_value && x.has_component == y.has_component &&
                  x.closed_menu_items == y.closed_menu_items && x.checked == y.checked &&
                  x.checked_or_selected == y.checked_or_selected && x.resolved_ref == y.resolved_ref;
      ASSERT_TRUE(same) << "node " << i << ": " << x.role << " " << x.name << " vs " << y.role << " " << y.name;
    }
  }
}

}  // namespace
}  // namespace kiv::platform::test
