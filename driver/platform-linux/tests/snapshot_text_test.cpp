// The snapshot's text form, rows, element query and the pure rules of the
// bounds pass, on hand-built node lists.
#include <gtest/gtest.h>

#include "walk/element_bounds.hpp"
#include "walk/element_query.hpp"
#include "walk/snapshot_entry.hpp"
#include "walk/snapshot_text.hpp"
#include "walk/walk_driver.hpp"

namespace kiv::platform::test {
namespace {

using walk::SnapshotNode;
using walk::Tri;

SnapshotNode node(std::string role, std::string name, std::uint64_t depth, bool actionable = false,
                  std::uint64_t top = 0) {
  SnapshotNode n;
  n.role = std::move(role);
  n.name = std::move(name);
  n.depth = depth;
  n.toplevel_index = top;
  n.enabled = Tri::yes;
  n.has_component = true;
  if (actionable) n.actions = {"click"};
  return n;
}

std::vector<std::optional<std::size_t>> parents_of(const std::vector<SnapshotNode>& nodes) {
  std::vector<std::optional<std::size_t>> parents(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    for (std::size_t j = i; j-- > 0;) {
      if (nodes[j].depth + 1 == nodes[i].depth) {
        parents[i] = j;
        break;
      }
      if (nodes[j].depth < nodes[i].depth) break;
    }
  }
  return parents;
}

TEST(SnapshotText, RendersElementRows) {
  std::vector<SnapshotNode> nodes{node("push button", "OK", 0)};
  nodes[0].actions = {"click", "press"};
  auto p = parents_of(nodes);
  EXPECT_EQ(walk::render_element_row(nodes, p, 0, 7, true).line, "- [7] push button \"OK\" [actions=[click,press]]");
  nodes[0].enabled = Tri::no;
  EXPECT_EQ(walk::render_element_row(nodes, p, 0, 7, true).line,
            "- [7] push button \"OK\" [enabled=false actions=[click,press]]");
  nodes[0].name = "";
  nodes[0].enabled = Tri::yes;
  auto nameless = walk::render_element_row(nodes, p, 0, 1, true);
  EXPECT_EQ(nameless.line, "- [1] push button \"\" [actions=[click,press]]");
  EXPECT_FALSE(nameless.unlabelled_note);

  SnapshotNode menu = node("menu", "File", 0, true);
  menu.closed_menu_items = 3;
  menu.value = "a\nb";
  menu.description = "the file menu";
  std::vector<SnapshotNode> m{menu};
  EXPECT_EQ(walk::render_element_row(m, parents_of(m), 0, 2, true).line,
            "- [2] menu \"File\" (description \"the file menu\") value=\"a\nb\" [actions=[click]] (closed menu, 3 "
            "items; click it to open)");
}

TEST(SnapshotText, LabelsNamelessFieldsFromSiblingsAndNotesTheRest) {
  std::vector<SnapshotNode> nodes{node("panel", "", 0), node("label", "Email", 1), node("entry", "", 1, true),
                                  node("entry", "", 1, true), node("entry", "", 1, true)};
  auto p = parents_of(nodes);
  auto first = walk::render_element_row(nodes, p, 2, 0, true);
  EXPECT_EQ(first.display_name, "Email");
  EXPECT_FALSE(first.unlabelled_note);
  auto second = walk::render_element_row(nodes, p, 3, 1, true);
  EXPECT_EQ(second.display_name, "");
  EXPECT_EQ(second.unlabelled_note, "unlabelled entry; 2nd of 3 entrys in this window");
  EXPECT_EQ(second.line, "- [1] entry \"\" [actions=[click]] (unlabelled entry; 2nd of 3 entrys in this window)");
  // The short form keeps the whole line, closing parenthesis included.
  EXPECT_EQ(walk::render_element_row(nodes, p, 3, 1, false).line,
            "- [1] entry \"\" [actions=[click]] (unlabelled entry; 2nd)");
  nodes[3].description = " Home ";
  auto described = walk::render_element_row(nodes, p, 3, 1, true);
  EXPECT_EQ(described.display_name, "Home");
  EXPECT_EQ(described.line, "- [1] entry \"Home\" (description \" Home \") [actions=[click]]");
}

TEST(SnapshotText, Ordinals) {
  const std::pair<std::uint64_t, const char*> cases[] = {{1, "1st"},   {2, "2nd"},   {3, "3rd"},   {4, "4th"},
                                                         {11, "11th"}, {12, "12th"}, {13, "13th"}, {21, "21st"},
                                                         {22, "22nd"}, {23, "23rd"}, {111, "111th"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(walk::ordinal(n), text);
}

TEST(SnapshotText, ActionableElements) {
  EXPECT_TRUE(walk::is_actionable_element("Push Button ", false, false, false, false, true, Tri::yes));
  EXPECT_FALSE(walk::is_actionable_element("label", true, false, false, false, true, Tri::yes));
  EXPECT_FALSE(walk::is_actionable_element("link", true, false, false, false, true, Tri::unknown));
  EXPECT_TRUE(walk::is_actionable_element("link", true, false, false, false, true, Tri::no));
}

TEST(WalkRows, RowNumbersCountEveryFrameButOnlyTheWindowGetsRows) {
  std::vector<SnapshotNode> nodes{node("frame", "A", 0, false, 0), node("push button", "A1", 1, true, 0),
                                  node("push button", "A2", 1, true, 0), node("frame", "B", 0, false, 1),
                                  node("label", "Hello", 1, false, 1), node("push button", "B1", 1, true, 1),
                                  node("frame", "C", 0, false, 2), node("push button", "C1", 1, true, 2),
                                  node("push button", "B2?", 1, true, 1)};
  nodes[8].toplevel_index = 2;
  auto built = walk::build_rows(nodes, 1);
  EXPECT_EQ(built.text,
            "- frame = \"B\"\n"
            "  - label = \"Hello\"\n"
            "  - [2] push button \"B1\" [actions=[click]]\n");
  ASSERT_EQ(built.elements.size(), 1u);
  EXPECT_EQ(built.elements[0].row, 2u);
  EXPECT_EQ(built.elements[0].key, 2u);
  EXPECT_FALSE(built.elements[0].parent_row);
  ASSERT_EQ(built.info_rows.size(), 2u);
  EXPECT_EQ(built.info_rows[1].role, "label");

  nodes[2].offscreen = true;
  nodes[2].description = "second";
  auto all = walk::build_rows(nodes, std::nullopt);
  ASSERT_EQ(all.elements.size(), 5u);
  EXPECT_EQ(all.elements[1].notes,
            "second; off-screen: scroll it into view before a pixel action; element actions still reach it");
}

walk::WalkOutput dialog_walk() {
  walk::WalkOutput w;
  w.rows = {{0, "- dialog = \"Quit?\""},
            {1, "- [0] push button \"Save\" [actions=[click]]"},
            {1, "- [1] push button \"Cancel\" [actions=[click]]"}};
  w.text = "- dialog = \"Quit?\"\n  - [0] push button \"Save\" [actions=[click]]\n  - [1] push button \"Cancel\" "
           "[actions=[click]]\n";
  w.elements.resize(2);
  w.elements[0].row = 0;
  w.elements[1].row = 1;
  return w;
}

TEST(ElementQuery, KeepsMatchesWithTheirAncestorsOnce) {
  auto s = walk::apply_element_query(dialog_walk(), std::string("save|cancel"), std::nullopt);
  EXPECT_EQ(s.tree_markdown, dialog_walk().text);
  EXPECT_FALSE(s.truncated);
  EXPECT_EQ(s.nodes_visited, 2u);

  auto limited = walk::apply_element_query(dialog_walk(), std::string("save|cancel"), 1);
  EXPECT_EQ(limited.tree_markdown, "- dialog = \"Quit?\"\n  - [0] push button \"Save\" [actions=[click]]\n");
  EXPECT_TRUE(limited.truncated);
  EXPECT_EQ(limited.truncation_reason, "node_budget");
  EXPECT_EQ(limited.nodes_pending, 0u);

  auto timed = dialog_walk();
  timed.truncation = walk::Truncation{"timeout", 9, 4};
  auto kept = walk::apply_element_query(std::move(timed), std::string("save|cancel"), 1);
  EXPECT_EQ(kept.truncation_reason, "timeout");
  EXPECT_EQ(kept.nodes_visited, 9u);
  EXPECT_EQ(kept.nodes_pending, 4u);

  auto none = walk::apply_element_query(dialog_walk(), std::string("nothing"), std::nullopt);
  EXPECT_EQ(none.tree_markdown, "");
  EXPECT_EQ(none.elements.size(), 2u);

  walk::WalkOutput multi;
  multi.rows = {{1, "- [0] text \"a\" value=\"one\ntwo\nthree\" [actions=[]]"}};
  EXPECT_EQ(walk::apply_element_query(std::move(multi), std::string("three"), std::nullopt).tree_markdown,
            "  - [0] text \"a\" value=\"one\nthree\" [actions=[]]\n");
}

TEST(ElementQuery, AlternativesAndLines) {
  EXPECT_EQ(walk::query_alternatives(" Save | |CANCEL "), (std::vector<std::string>{"save", "cancel"}));
  EXPECT_EQ(walk::query_alternatives(" | "), (std::vector<std::string>{" | "}));
  EXPECT_EQ(walk::text_lines("a\r\nb\n"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_TRUE(walk::text_lines("").empty());
  EXPECT_EQ(walk::filter_text_by_query("- a\n  - b\n    - c\n  - d\n", walk::query_alternatives("c|d")),
            "- a\n  - b\n    - c\n  - d\n");
  EXPECT_EQ(walk::filter_text_by_query("- a\n  - b\n", walk::query_alternatives("zzz")), "");
  auto row = walk::window_row_from(42, "Title", "inst.Class", std::string("nothing"));
  EXPECT_EQ(row.tree_markdown, "");
  ASSERT_EQ(row.elements.size(), 1u);
  EXPECT_EQ(row.elements[0].key, 42u);
  EXPECT_EQ(row.elements[0].notes, "inst.Class");
  EXPECT_EQ(walk::window_row_from(42, "", "", std::nullopt).tree_markdown, "- [0] window \"\" [actions=[activate]]\n");
}

TEST(BoundsRules, X11FrameRebase) {
  using atspi::Extents;
  const Extents client{100, 50, 800, 600};
  const Extents outer{90, 20, 820, 640};
  struct Case {
    Extents toolkit;
    std::optional<Extents> outer;
    std::optional<std::pair<std::int32_t, std::int32_t>> rebase;
  };
  const Case cases[] = {
      {{0, 0, 800, 600}, outer, std::make_pair(100, 50)},
      {{2, -2, 800, 600}, outer, std::make_pair(98, 52)},
      {{3, 0, 800, 600}, outer, std::nullopt},
      {{0, 0, 801, 600}, outer, std::nullopt},
      {{90, 20, 820, 640}, outer, std::nullopt},
      {{0, 0, 800, 600}, std::nullopt, std::make_pair(100, 50)},
      {{0, 0, 800, 1}, outer, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(walk::frame_rebase({c.toolkit, client, c.outer}), c.rebase) << c.toolkit.x << "," << c.toolkit.y;
  }
  EXPECT_EQ(walk::frame_rebase({Extents{0, 0, 800, 600}, std::nullopt, outer}), std::nullopt);
}

TEST(BoundsRules, ScreenOffsetAddsNegativeMargins) {
  using atspi::Extents;
  EXPECT_EQ(walk::screen_offset({100, 200}, Extents{-26, -23, 500, 400}), std::make_pair(126, 223));
  EXPECT_EQ(walk::screen_offset({100, 200}, Extents{5, -7, 500, 400}), std::make_pair(100, 207));
  const std::int32_t big = std::numeric_limits<std::int32_t>::max() - 50;
  EXPECT_EQ(walk::screen_offset({big, 0}, Extents{-100, 0, 1, 1}).first, std::numeric_limits<std::int32_t>::max());
}

TEST(SnapshotEntry, BridgeDisabledOnlyByTheExactEntry) {
  using namespace std::string_literals;
  EXPECT_TRUE(walk::environment_disables_bridge("A=1\0NO_AT_BRIDGE=1\0"s));
  EXPECT_TRUE(walk::environment_disables_bridge("A=1\0NO_AT_BRIDGE=1"s));
  EXPECT_FALSE(walk::environment_disables_bridge("NO_AT_BRIDGE=0\0NO_AT_BRIDGE=true\0NO_AT_BRIDGE=1 \0"s));
  EXPECT_FALSE(walk::check_at_bridge_disabled(0xFFFFFFF0u));
}

TEST(SnapshotEntry, ApplicationStateJson) {
  auto s = walk::window_row_from(7, "T", "", std::nullopt);
  EXPECT_EQ(walk::app_state_json(s, 42, 7, 500),
            "{\"pid\":42,\"window_id\":7,\"element_count\":1,\"tree_markdown\":\"- [0] window \\\"T\\\" "
            "[actions=[activate]]\\n\",\"truncated\":false,\"nodes_visited\":0,\"nodes_pending\":0,"
            "\"walk_elapsed_ms\":0,\"timeout_ms\":500}");
  s.truncation_reason = "timeout";
  EXPECT_NE(walk::app_state_json(s, 42, 7, 500)->find(",\"truncation_reason\":\"timeout\"}"), std::string::npos);
  s.tree_markdown = "  \n";
  EXPECT_FALSE(walk::app_state_json(s, 42, 7, 500));
  EXPECT_FALSE(walk::app_state_snapshot_json(std::nullopt, 1ull << 32, 500));
}

}  // namespace
}  // namespace kiv::platform::test
