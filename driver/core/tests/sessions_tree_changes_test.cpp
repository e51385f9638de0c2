// Change reports between rendered trees, and the revisions of window reads.
#include <gtest/gtest.h>

#include "kiv/core/pipeline/runtime_services.hpp"
#include "kiv/core/sessions/tree_changes.hpp"

namespace kiv::core {
namespace {

using namespace std::chrono_literals;

std::string tree_of(int rows, int inserted_after = -1, const std::string& extra = "") {
  std::string t = "- [0] frame \"Main\"\n";
  int index = 1;
  for (int i = 0; i < rows; ++i) {
    t += "  - [" + std::to_string(index++) + "] push button \"Button " + std::to_string(i) + "\"\n";
    if (i == inserted_after) t += "  - [" + std::to_string(index++) + "] " + extra + "\n";
  }
  return t;
}

struct FakeClock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 10000s;
};

struct Reads {
  FakeClock clock;
  RenderedTreeStore store{[this] { return clock.now; }};
  RenderedTreeRead read{10, 20, ReadShape{std::nullopt, std::nullopt, 250}};
  SinceOutcome since(const std::string& since, const std::string& snapshot, const std::string& tree,
                     bool truncated = false) {
    auto out = since_change_report(store, since, snapshot, read, tree, truncated);
    store.record(read, snapshot, tree);
    return out;
  }
};

const TreeChangeReport& report_of(const SinceOutcome& o) {
  static const TreeChangeReport none;
  auto* r = std::get_if<TreeChangeReport>(&o.result);
  EXPECT_TRUE(r) << "status " << (r ? "" : since_status_word(std::get<SinceStatus>(o.result)));
  return r ? *r : none;
}

SinceStatus status_of(const SinceOutcome& o) {
  auto* s = std::get_if<SinceStatus>(&o.result);
  EXPECT_TRUE(s);
  return s ? *s : SinceStatus::no_snapshot;
}

TEST(TreeRows, SplitsIndicesBodiesKeysAndContinuations) {
  auto rows = split_tree_rows(
      "header line\n- [0] frame \"Main\"\r\n    - [+7]   push button \"OK\" enabled\n  - [] label \"x\"\n"
      "  continued text\n\n  - [-3] text id=name-field value\n  - [x] cell\n  -nope\n");
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_TRUE(rows[0].has_index);
  EXPECT_EQ(rows[0].key, "0|frame|Main");
  EXPECT_EQ(rows[1].index, 7u);
  EXPECT_EQ(rows[1].indent, 4u);
  EXPECT_EQ(rows[1].body, "push button \"OK\" enabled");
  EXPECT_EQ(rows[1].key, "4|push|");  // the second word is no quoted name
  EXPECT_FALSE(rows[2].has_index);
  EXPECT_EQ(rows[2].body, "[] label \"x\"\n  continued text");
  EXPECT_EQ(rows[2].row_text, rows[2].body);
  EXPECT_FALSE(rows[3].has_index);
  EXPECT_EQ(rows[3].key, "2|[-3]|name-field");
  EXPECT_FALSE(rows[4].has_index);
  EXPECT_EQ(highest_row_index(rows), 7u);
  EXPECT_FALSE(highest_row_index(split_tree_rows("- plain\n")));
  // Unicode white space counts as indentation.
  auto nbsp = split_tree_rows("\xC2\xA0\xC2\xA0- [1] label \"a\"");
  ASSERT_EQ(nbsp.size(), 1u);
  EXPECT_EQ(nbsp[0].indent, 4u);
}

TEST(TreeChanges, ReportsCases) {
  Reads r;
  const std::string base = tree_of(200);
  ASSERT_TRUE(std::holds_alternative<SinceStatus>(r.since("latest", "s00000001", base).result));

  // Unchanged window.
  auto same = r.since("s00000001", "s00000002", base);
  EXPECT_EQ(same.label, "s00000001");
  EXPECT_EQ(report_of(same).text,
            "no change since s00000001. Rows and indices are as before; use snapshot_id s00000002 in element_tokens "
            "(s00000002:N).");
  EXPECT_EQ(report_of(same).added + report_of(same).changed + report_of(same).removed, 0u);

  // A focused-element source is named in a report of no change only.
  int asked = 0;
  struct FocusCase {
    const char* what;
    std::optional<std::string> focused;
    std::string tree;
    std::string text_start;
  } focus_cases[] = {
      {"named", "[5] entry \"Name\"", base, "no change since s00000001; focused element is [5] entry \"Name\". Rows"},
      {"source without text", std::nullopt, base, "no change since s00000001. Rows"},
      {"changed tree", "[5] entry \"Name\"", tree_of(200, 2, "label \"x\""), "since s00000001: 1 added"},
  };
  for (const auto& c : focus_cases) {
    const int before = asked;
    auto out = since_change_report(r.store, "s00000001", std::string("s0000000f"), r.read, c.tree, false, [&] {
      ++asked;
      return c.focused;
    });
    const auto& rep = report_of(out);
    EXPECT_EQ(rep.text.rfind(c.text_start, 0), 0u) << c.what << ": " << rep.text;
    const bool unchanged = rep.added + rep.changed + rep.removed == 0;
    EXPECT_EQ(rep.focused_element, unchanged ? c.focused : std::nullopt) << c.what;
    EXPECT_EQ(asked - before, unchanged ? 1 : 0) << c.what;
  }

  // One row inserted near the top: one + line and one shifted run.
  auto grown = r.since("s00000002", "s00000003", tree_of(200, 2, "check box \"New\""));
  const auto& g = report_of(grown);
  EXPECT_EQ(g.added, 1u);
  EXPECT_EQ(g.changed + g.removed, 0u);
  EXPECT_EQ(g.text,
            "since s00000002: 1 added, 0 changed, 0 removed. Use element_tokens s00000003:N for + and ~ rows and "
            "unchanged rows; - ids are from s00000002.\n+ [4] check box \"New\"\nreindexed: [4-200] -> [5-201]");
  EXPECT_EQ(g.indices, std::vector<std::uint64_t>{4});

  // "latest" in any case picks the newest earlier read of the shape.
  auto latest = r.since("LATEST", "s00000004", tree_of(200, 2, "check box \"New\""));
  EXPECT_EQ(latest.label, "s00000003");
  EXPECT_EQ(report_of(latest).added, 0u);
}

TEST(TreeChanges, ChangedRemovedAndIndentation) {
  struct Case {
    const char* what;
    std::string before, after;
    std::uint64_t added, changed, removed;
  };
  const std::string pad(400, 'p');
  const std::string tail = "  - [3] label \"" + pad + "\"\n";
  const std::vector<Case> cases = {
      {"value change keeps role and name: changed", "- [0] frame \"W\"\n  - [1] entry \"Name\" value=a\n" + tail,
       "- [0] frame \"W\"\n  - [1] entry \"Name\" value=b\n" + tail, 0, 1, 0},
      {"renamed row: removed and added", "- [0] frame \"W\"\n  - [1] label \"Save\"\n" + tail,
       "- [0] frame \"W\"\n  - [1] label \"Keep\"\n" + tail, 1, 0, 1},
      // A role of two words leaves no quoted name to tell rows apart.
      {"two-word role: changed", "- [0] frame \"W\"\n  - [1] push button \"Save\"\n" + tail,
       "- [0] frame \"W\"\n  - [1] push button \"Keep\"\n" + tail, 0, 1, 0},
      {"id= identity survives a value change", "- [0] frame \"W\"\n  - [1] text id=name value=a\n" + tail,
       "- [0] frame \"W\"\n  - [1] text id=name value=b\n" + tail, 0, 1, 0},
      {"deeper indentation is another row", "- [0] frame \"W\"\n  - [1] push button \"Save\"\n" + tail,
       "- [0] frame \"W\"\n    - [1] push button \"Save\"\n" + tail, 1, 0, 1},
  };
  for (const auto& c : cases) {
    Reads r;
    r.since("latest", "s00000010", c.before);
    auto out = r.since("s00000010", "s00000011", c.after);
    const auto& rep = report_of(out);
    EXPECT_EQ(rep.added, c.added) << c.what;
    EXPECT_EQ(rep.changed, c.changed) << c.what;
    EXPECT_EQ(rep.removed, c.removed) << c.what;
  }
}

TEST(TreeChanges, StatusWordsWhenNoReportIsMade) {
  Reads r;
  const std::string base = tree_of(20);
  r.since("latest", "s00000001", base);
  // Another window and another shape of the same window.
  r.store.record(RenderedTreeRead{10, 21, r.read.shape}, "s00000002", base);
  r.store.record(RenderedTreeRead{10, 20, ReadShape{std::nullopt, std::nullopt, 500}}, "s00000003", base);
  std::string fresh;
  for (int i = 0; i < 3000; ++i) fresh += "- [" + std::to_string(i) + "] label \"other " + std::to_string(i) + "\"\n";
  std::string big;
  for (int i = 0; i < 3000; ++i) big += "- [" + std::to_string(i) + "] label \"first " + std::to_string(i) + "\"\n";
  r.store.record(r.read, "s00000004", big);

  struct Case {
    const char* since;
    std::optional<std::string> current;
    std::string tree;
    SinceStatus status;
    const char* label;
  };
  const std::vector<Case> cases = {
      {"s00000001", std::nullopt, base, SinceStatus::no_snapshot, "s00000001"},
      {"s000000ff", "s00000010", base, SinceStatus::unknown_snapshot, "s000000ff"},
      {"s00000002", "s00000010", base, SinceStatus::other_window, "s00000002"},
      {"s00000003", "s00000010", base, SinceStatus::view_changed, "s00000003"},
      {"s00000004", "s00000010", fresh, SinceStatus::diff_too_large, "s00000004"},
  };
  for (const auto& c : cases) {
    auto out = since_change_report(r.store, c.since, c.current, r.read, c.tree, false);
    EXPECT_EQ(status_of(out), c.status) << c.since;
    EXPECT_EQ(out.label, c.label) << c.since;
  }
  // Most of the tree changed.
  std::string renamed = "- [0] frame \"Main\"\n";
  for (int i = 0; i < 20; ++i) renamed += "  - [" + std::to_string(i + 1) + "] push button \"Other " + std::to_string(i) + "\"\n";
  EXPECT_EQ(status_of(since_change_report(r.store, "s00000001", "s00000011", r.read, renamed, false)),
            SinceStatus::too_much_changed);
  EXPECT_EQ(since_status_reason(SinceStatus::unknown_snapshot), "unknown or expired snapshot_id");

  // No earlier read of the shape: the label is the since text itself.
  Reads empty;
  auto none = empty.since("Latest", "s00000020", base);
  EXPECT_EQ(status_of(none), SinceStatus::no_baseline);
  EXPECT_EQ(none.label, "Latest");
}

TEST(TreeChanges, BaselinesExpireAfter900Seconds) {
  Reads r;
  const std::string base = tree_of(10);
  r.since("latest", "s00000001", base);
  r.clock.now += 900s;
  EXPECT_TRUE(std::holds_alternative<TreeChangeReport>(
      since_change_report(r.store, "s00000001", "s00000002", r.read, base, false).result));
  r.clock.now += 1s;
  EXPECT_EQ(status_of(since_change_report(r.store, "latest", "s00000002", r.read, base, false)),
            SinceStatus::no_baseline);
  EXPECT_EQ(status_of(since_change_report(r.store, "s00000001", "s00000002", r.read, base, false)),
            SinceStatus::unknown_snapshot);
  EXPECT_EQ(r.store.size(), 0u);  // the id lookup dropped it
}

TEST(TreeChanges, ManyShiftedRangesAndTheStopNote) {
  // 25 runs: each of 25 blocks gains one row at its start, shifting the
  // block's rows by a growing amount.
  std::string before = "- [0] frame \"W\"\n", after = before;
  std::uint64_t old_index = 1, new_index = 1;
  for (int b = 0; b < 25; ++b) {
    after += "  - [" + std::to_string(new_index++) + "] label \"added " + std::to_string(b) + "\"\n";
    for (int k = 0; k < 8; ++k) {
      const std::string name = "\"row " + std::to_string(b) + "-" + std::to_string(k) + " " + std::string(40, 'x') + "\"";
      before += "  - [" + std::to_string(old_index++) + "] push button " + name + "\n";
      after += "  - [" + std::to_string(new_index++) + "] push button " + name + "\n";
    }
  }
  Reads r;
  r.since("latest", "s00000001", before);
  auto out = r.since("s00000001", "s00000002", after, true);
  const auto& rep = report_of(out);
  EXPECT_EQ(rep.added, 25u);
  std::size_t lines = 0, at = 0;
  while ((at = rep.text.find("\nreindexed: [", at)) != std::string::npos) ++lines, ++at;
  EXPECT_EQ(lines, 20u);
  EXPECT_NE(rep.text.find("reindexed: [1-8] -> [2-9]\nreindexed: [9-16] -> [11-18]"), std::string::npos);
  EXPECT_TRUE(rep.text.ends_with(
      "reindexed: more shifted ranges not listed; pass full_output or omit since for a fresh index."));
  ASSERT_TRUE(rep.stop_note);
  EXPECT_EQ(*rep.stop_note, "\nthis read stops at row [225]: rows past it from a larger read are not in s00000002");
}

TEST(RenderedTreeStore, CapsAndReplacement) {
  Reads r;
  for (int i = 1; i <= 9; ++i) r.store.record(r.read, "s0000000" + std::to_string(i), tree_of(3));
  EXPECT_FALSE(r.store.find("s00000001"));  // the window's ninth read pushed out its oldest
  EXPECT_TRUE(r.store.find("s00000002"));
  for (int i = 0; i < 30; ++i) r.store.record(RenderedTreeRead{99, static_cast<std::uint64_t>(i), {}}, "t" + std::to_string(i), "- x");
  EXPECT_EQ(r.store.size(), 32u);
  EXPECT_FALSE(r.store.find("s00000002"));
  EXPECT_TRUE(r.store.find("s00000009"));
  // A blank re-read under a kept id keeps the tree; a real one replaces it.
  r.store.record(r.read, "s00000009", "  \n");
  EXPECT_EQ(r.store.find("s00000009")->tree, tree_of(3));
  r.store.record(r.read, "s00000009", tree_of(4));
  EXPECT_EQ(r.store.find("s00000009")->tree, tree_of(4));
}

TEST(UiTreeRevision, ChangesOnlyWhenTheSameShapeReadsAnotherTree) {
  auto published = std::make_shared<RevisionStore>();
  UiTreeRevisionRegistry store(published);
  const WindowRef w{5, 6};
  const ReadShape shape{std::nullopt, std::nullopt, 250};
  const auto first = store.record(w, shape, ui_tree_hash("a"), "s00000001");
  EXPECT_EQ(store.record(w, shape, ui_tree_hash("a"), "s00000002"), first);
  const auto changed = store.record(w, shape, ui_tree_hash("b"), "s00000003");
  EXPECT_GT(changed, first);
  // New shapes keep the revision; a fifth pushes out the oldest, so coming
  // back to it counts as new.
  for (std::uint64_t m : {1, 2, 3, 4}) EXPECT_EQ(store.record(w, ReadShape{std::nullopt, std::nullopt, m}, ui_tree_hash("z"), std::nullopt), changed);
  EXPECT_EQ(store.record(w, shape, ui_tree_hash("c"), std::nullopt), changed);
  EXPECT_EQ(store.window_of_snapshot("s00000003"), w);
  EXPECT_EQ(published->window_of_snapshot("s00000003"), w);  // what the action pre-check reads
  EXPECT_EQ(published->revision(w), changed);
  // Two windows read at once get different, increasing revisions.
  const auto x = store.record(WindowRef{7, 1}, shape, 1, std::nullopt);
  const auto y = store.record(WindowRef{7, 2}, shape, 1, std::nullopt);
  EXPECT_GT(y, x);
  // The 65th window evicts the least recently read one.
  for (std::uint64_t i = 0; i < 62; ++i) store.record(WindowRef{8, i}, shape, 1, std::nullopt);
  EXPECT_FALSE(store.revision(w));
  EXPECT_TRUE(store.revision(WindowRef{7, 1}));
  EXPECT_GT(store.record(w, shape, ui_tree_hash("c"), std::nullopt), changed);
  // SipHash-1-3 with keys 0 over the text and 0xFF.
  EXPECT_NE(ui_tree_hash("a"), ui_tree_hash("a\xFF"));
  EXPECT_EQ(ui_tree_hash("tree"), ui_tree_hash("tree"));
}

}  // namespace
}  // namespace kiv::core
