// The page tool's Linux back end: text lines and selector queries over a
// window's accessibility rows, and both read from the GTK fixture.
#include <gtest/gtest.h>

#include "kiv/testing/desktop.hpp"
#include "tools/page_backend.hpp"

namespace kiv::platform::tools {
namespace {

TEST(PageBackend, TextLinesDropIndentationDashesAndTags) {
  EXPECT_EQ(page_text_lines("  - [3] push button \"OK\"\n- window \"Main\"\n"), "push button \"OK\"\nwindow \"Main\"");
  EXPECT_EQ(page_text_lines("- [4]\r\n-\n[unclosed row\n"), "[unclosed row");
  EXPECT_EQ(page_text_lines(""), "");
}

TEST(PageBackend, SelectorsMapToRoles) {
  std::vector<PageRow> rows = {{3, "push button", "OK", std::nullopt},
                               {std::nullopt, "entry", "Name", ""},
                               {5, "Push Button", std::nullopt, "x"}};
  EXPECT_EQ(*page_query_rows("Button.primary", rows), "- [3] push button \"OK\"\n- [5] Push Button \"\" = \"x\"");
  EXPECT_EQ(*page_query_rows(" * ", rows),
            "- [3] push button \"OK\"\n- entry \"Name\"\n- [5] Push Button \"\" = \"x\"");
  EXPECT_EQ(*page_query_rows("", rows), *page_query_rows("*", rows));
  EXPECT_EQ(*page_query_rows("a", rows), "No elements found.");
  struct Refused {
    const char* selector;
    const char* starts;
  } refused[] = {{"div", "Selector 'div' is not supported"},
                 {"#main", "Selector '#main' is not supported"},
                 {"ul li", "Selector 'ul li' is not supported"},
                 {"input[data-id=x]", "`[data-*]` selectors"}};
  for (const auto& r : refused) {
    auto out = page_query_rows(r.selector, rows);
    ASSERT_FALSE(out) << r.selector;
    EXPECT_EQ(out.error().rfind(r.starts, 0), 0u) << out.error();
  }
  EXPECT_EQ(selector_role("H3"), "heading");
  EXPECT_FALSE(selector_role("h7"));
}

TEST(PageBackend, ReadsTheFixture) {
  auto& desk = kiv::testing::shared_desktop();
  ASSERT_TRUE(desk.require(kiv::testing::Component::fixture));
  desk.export_environment(kiv::testing::Session::x11);
  auto text = linux_page_get_text(desk.fixture_pid(), desk.fixture_xid());
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("push button \"Press me\""), std::string::npos) << *text;
  auto buttons = linux_page_query_dom(desk.fixture_pid(), desk.fixture_xid(), "button");
  ASSERT_TRUE(buttons);
  EXPECT_NE(buttons->find("push button \"Press me\""), std::string::npos) << *buttons;
  EXPECT_EQ(buttons->find("check box"), std::string::npos);
}

}  // namespace
}  // namespace kiv::platform::tools
