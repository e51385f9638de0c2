// Recognition of the browser's native remote-debugging alert and its
// buttons in a walked tree: structure and focus decide, labels never do.
#include <gtest/gtest.h>

#include <functional>

#include "browser/consent_ui.hpp"

namespace kiv::platform::browser {
namespace {

ConsentNode node(std::uint64_t id, std::optional<std::uint64_t> parent, std::string role, std::string name = "",
                 std::string path = "") {
  ConsentNode n;
  n.id = id;
  n.parent_id = parent;
  n.role = std::move(role);
  if (!name.empty()) n.name = name;
  n.object_path = path.empty() ? "/org/a11y/atspi/accessible/" + std::to_string(id) : path;
  return n;
}

ConsentNode button(std::uint64_t id, std::uint64_t parent) {
  auto n = node(id, parent, "push button", "label");
  n.actions = {"press"};
  return n;
}

struct Tree {
  std::vector<ConsentNode> nodes{node(0, std::nullopt, "frame", "Chromium"),
                                 node(1, 0, "alert", "Allow remote debugging?"),
                                 node(2, 1, "heading", "Allow remote debugging?"),
                                 node(3, 1, "label", "explanation"),
                                 node(4, 1, "panel"),
                                 button(5, 4),
                                 button(6, 4),
                                 button(7, 4)};
  std::vector<ConsentBounds> bounds{{5, 10, 100, 80, 30}, {6, 100, 100, 80, 30}, {7, 190, 100, 80, 30}};
};

TEST(BrowserConsentUi, RecognisesTheAlertAndOrdersItsButtons) {
  struct Case {
    const char* what;
    std::function<void(Tree&)> change;
    const char* refusal;  // null: found, approve 7 and cancel 6
    bool none = false;
  };
  const Case cases[] = {
      {"plain", [](Tree&) {}, nullptr},
      {"capitalised roles", [](Tree& t) { t.nodes[1].role = "Alert"; t.nodes[5].role = "Push Button"; }, nullptr},
      {"cancel focused", [](Tree& t) { t.nodes[6].focus = Focus::yes; }, nullptr},
      {"the walk meets the alert twice", [](Tree& t) {
         auto again = t.nodes[1];
         again.id = 8;
         t.nodes.push_back(again);
         auto heading = t.nodes[2];
         heading.id = 9;
         heading.parent_id = 8;
         t.nodes.push_back(heading);
         auto label = t.nodes[3];
         label.id = 10;
         label.parent_id = 8;
         t.nodes.push_back(label);
       }, nullptr},
      {"buttons reported twice at one place keep the heavier",
       [](Tree& t) {
         auto dup = button(11, 4);
         dup.weight = 0;
         t.nodes.push_back(dup);
         t.bounds.push_back({11, 190, 100, 80, 30});
       },
       nullptr},
      {"a second alert", [](Tree& t) {
         t.nodes.push_back(node(20, 0, "alert", "other", "/other"));
         t.nodes.push_back(node(21, 20, "heading", "h", "/other/h"));
         t.nodes.push_back(node(22, 20, "label", "m", "/other/m"));
       }, "the approved Chromium window exposed multiple native consent alerts"},
      {"inside a web page", [](Tree& t) { t.nodes[0].role = "document web"; }, nullptr, true},
      {"no heading", [](Tree& t) { t.nodes[2].role = "label"; }, nullptr, true},
      {"alert without text", [](Tree& t) { t.nodes[1].name.reset(); }, nullptr, true},
      {"two buttons", [](Tree& t) { t.nodes.pop_back(); },
       "the native Chromium consent prompt did not expose exactly three distinct dialog buttons"},
      {"a button without actions", [](Tree& t) { t.nodes[7].actions.clear(); },
       "the native Chromium consent prompt did not expose exactly three distinct dialog buttons"},
      {"a disabled button", [](Tree& t) { t.nodes[7].usable = false; },
       "the native Chromium consent prompt did not expose exactly three distinct dialog buttons"},
      {"a tiny button", [](Tree& t) { t.bounds[2].width = 1; },
       "the native Chromium consent prompt did not expose exactly three distinct dialog buttons"},
      {"split containers", [](Tree& t) { t.nodes[7].parent_id = 1; },
       "the native Chromium consent buttons did not share one exact action container"},
      {"stacked", [](Tree& t) { t.bounds[2] = {7, 100, 140, 80, 30}; },
       "the native Chromium consent buttons did not form one row with cancel between its neighbours"},
      {"cancel not in the middle", [](Tree& t) { t.bounds[1].x = 300; },
       "the native Chromium consent buttons did not form one row with cancel between its neighbours"},
      {"approve focused", [](Tree& t) { t.nodes[7].focus = Focus::yes; },
       "the native Chromium consent prompt focus contradicted its structural cancel button"},
  };
  for (const auto& c : cases) {
    Tree t;
    c.change(t);
    auto r = find_native_consent_buttons(t.nodes, t.bounds);
    if (c.refusal) {
      ASSERT_TRUE(core::refusal_of(r)) << c.what;
      EXPECT_EQ(core::refusal_of(r)->message, c.refusal) << c.what;
      EXPECT_EQ(core::refusal_of(r)->code, core::BrowserRefusalCode::browser_wrong_target_refused);
      continue;
    }
    ASSERT_FALSE(core::refusal_of(r)) << c.what << ": " << core::refusal_of(r)->message;
    const auto& b = std::get<std::optional<ConsentButtons>>(r);
    if (c.none) {
      EXPECT_FALSE(b) << c.what;
      continue;
    }
    ASSERT_TRUE(b) << c.what;
    EXPECT_EQ(b->cancel, 6u) << c.what;
    EXPECT_EQ(b->approve, 7u) << c.what;
  }
}

}  // namespace
}  // namespace kiv::platform::browser
