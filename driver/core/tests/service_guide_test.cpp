#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kiv/core/service/guide.hpp"
#include "kiv/core/service/skill_resources.hpp"

namespace kiv::core {
namespace {

Json J(const char* text) { return *parse_json(text); }

std::string first_text(const ToolResult& r) { return r.first_text() ? r.first_text()->text : std::string(); }

TEST(GuideDescriptor, NamesTopicsAndIsReadOnly) {
  const ToolDescriptor& d = get_guide_descriptor();
  EXPECT_EQ(d.name, "get_guide");
  EXPECT_EQ(d.description,
            "Read Kiv Driver guidance on demand, taken from the guide bundled with this driver (no skill install "
            "needed). Topics: overview, drag, browser, permissions, batching, menus. Call with no topic to list "
            "them. Read-only.");
  EXPECT_EQ(to_text(d.input_schema.get()),
            R"({"type":"object","properties":{"topic":{"type":"string","description":"One of: overview, drag, )"
            R"(browser, permissions, batching, menus. Omit to list the topics."}},"additionalProperties":false})");
  EXPECT_TRUE(d.read_only);
  EXPECT_FALSE(d.destructive);
  EXPECT_TRUE(d.idempotent);
  EXPECT_FALSE(d.open_world);
}

TEST(GuideTool, ListsTopicsWithoutATopic) {
  const std::string expected =
      "Kiv Driver guide topics. Call get_guide({topic}) with one:\n"
      "- overview: the whole SKILL.md: loop, rules, failure map\n"
      "- drag: drag and drop: background limits, fallbacks, browser drags\n"
      "- browser: page-aware browser tools: bind, snapshot, act, recover\n"
      "- permissions: OS permissions and how to get them granted\n"
      "- batching: run_steps and run_script: several actions in one call\n"
      "- menus: native menu bars with invoke_menu\n";
  for (const char* args : {"{}", R"({"topic":null})", R"({"topic":""})", R"({"topic":"   "})",
                           R"({"_session_id":"x"})"}) {
    ToolResult r = run_get_guide(J(args), embedded_documents());
    EXPECT_FALSE(r.error()) << args;
    EXPECT_EQ(first_text(r), expected) << args;
    ASSERT_NE(r.structured_json(), nullptr);
    EXPECT_EQ((*r.structured_json())["topics"].size(), 6u);
    EXPECT_EQ((*r.structured_json())["topics"][1], J(R"({"name":"drag","summary":"drag and drop: background limits, fallbacks, browser drags"})"));
  }
}

TEST(GuideTool, DragOnLinuxHasTheLinuxAndBrowserSections) {
  ToolResult r = run_get_guide(J(R"({"topic":" Drag "})"), embedded_documents());
  ASSERT_FALSE(r.error());
  const std::string text = first_text(r);
  EXPECT_EQ(text.substr(0, text.find('\n')), "Kiv Driver guide: drag (Linux)");
  auto linux_at = text.find("\n=== LINUX.md ===\n\n## Delivery\n");
  auto browser_at = text.find("\n=== BROWSER.md ===\n\n## Extended pointer actions\n");
  ASSERT_NE(linux_at, std::string::npos);
  ASSERT_NE(browser_at, std::string::npos);
  EXPECT_LT(linux_at, browser_at);
  EXPECT_EQ(text.find("=== MACOS.md"), std::string::npos);
  EXPECT_EQ(text.find("=== WINDOWS.md"), std::string::npos);
  const std::string footer =
      "\nFull files: skill://kiv-driver/LINUX.md, skill://kiv-driver/BROWSER.md. Other topics: overview, browser, "
      "permissions, batching, menus.\n";
  EXPECT_EQ(text.substr(text.size() - footer.size()), footer);
  EXPECT_EQ(*r.structured_json(),
            J(R"({"topic":"drag","platform":"Linux","sources":[{"file":"LINUX.md","heading":"Delivery"},)"
              R"({"file":"BROWSER.md","heading":"Extended pointer actions"}],)"
              R"("topics":["overview","drag","browser","permissions","batching","menus"]})"));
}

TEST(GuideTool, OverviewIsSkillBodyWithoutFrontMatter) {
  ToolResult r = run_get_guide(J(R"({"topic":"overview"})"), embedded_documents());
  ASSERT_FALSE(r.error());
  const std::string text = first_text(r);
  std::string skill(embedded_document("SKILL.md")->text);
  std::string body = skill.substr(skill.find("# kiv-driver\n"));
  while (!body.empty() && (body.back() == '\n' || body.back() == ' ')) body.pop_back();
  EXPECT_EQ(text, "Kiv Driver guide: overview (Linux)\n\n=== SKILL.md ===\n\n" + body +
                      "\n\nFull files: skill://kiv-driver/SKILL.md. Other topics: drag, browser, permissions, "
                      "batching, menus.\n");
  EXPECT_EQ(text.find("name: kiv-driver"), std::string::npos);
}

TEST(GuideTool, EveryTopicFindsItsSections) {
  for (const auto& topic : guide_topics()) {
    ToolResult r = run_get_guide(Json{{"topic", std::string(topic.name)}}, embedded_documents());
    EXPECT_FALSE(r.error()) << topic.name << ": " << first_text(r);
    // The other platforms' headings are in the bundle too.
    for (const auto& s : topic.sections) {
      auto doc = embedded_document(s.file);
      ASSERT_TRUE(doc) << s.file;
      EXPECT_TRUE(extract_guide_section(doc->text, s.heading)) << s.file << ": " << s.heading;
    }
  }
}

TEST(GuideTool, RefusalsCarryTheirCodes) {
  struct Case {
    const char* args;
    const char* text;
    const char* structured;
  } cases[] = {
      {R"({"topic":"Dragging"})",
       R"(get_guide: unknown topic "Dragging". Topics: overview, drag, browser, permissions, batching, menus.)",
       R"({"code":"unknown_guide_topic","topic":"Dragging","topics":["overview","drag","browser","permissions","batching","menus"]})"},
      {R"({"topic":" say \"hi\"\n\\ "})",
       R"(get_guide: unknown topic "say \"hi\"\n\\". Topics: overview, drag, browser, permissions, batching, menus.)",
       R"({"code":"unknown_guide_topic","topic":"say \"hi\"\n\\","topics":["overview","drag","browser","permissions","batching","menus"]})"},
      {R"({"topic":5})", "get_guide: invalid arguments: invalid type: integer `5`, expected a string",
       R"({"code":"invalid_arguments","tool":"get_guide","detail":"invalid type: integer `5`, expected a string"})"},
  };
  for (const auto& c : cases) {
    ToolResult r = run_get_guide(J(c.args), embedded_documents());
    EXPECT_TRUE(r.error()) << c.args;
    EXPECT_EQ(r.content.size(), 1u);
    EXPECT_EQ(first_text(r), c.text) << c.args;
    ASSERT_NE(r.structured_json(), nullptr);
    EXPECT_EQ(*r.structured_json(), J(c.structured)) << c.args;
  }
}

TEST(GuideTool, MissingSectionNamesTheFile) {
  std::vector<EmbeddedDocument> docs = {{"LINUX.md", "# Linux\n\n## Delivery\ntext\n"}};
  ToolResult r = run_get_guide(J(R"({"topic":"drag"})"), docs);
  EXPECT_TRUE(r.error());
  EXPECT_EQ(first_text(r),
            "get_guide: this build's BROWSER.md has no section \"Extended pointer actions\". Read "
            "skill://kiv-driver/BROWSER.md instead.");
  EXPECT_EQ(*r.structured_json(),
            J(R"({"code":"guide_section_missing","file":"BROWSER.md","heading":"Extended pointer actions"})"));
}

TEST(GuideSection, CutsByLevelAndIgnoresFences) {
  const std::string doc =
      "# Top\n"
      "intro\n"
      "### Wanted\n"
      "line one\n"
      "```sh\n"
      "# a shell comment, not a heading\n"
      "~~~\n"
      "## still in the fence\n"
      "```\n"
      "#### Deeper stays\n"
      "body   \n"
      "\n"
      "### Next\n"
      "after\n";
  EXPECT_EQ(extract_guide_section(doc, "Wanted"),
            std::optional<std::string_view>("### Wanted\nline one\n```sh\n# a shell comment, not a heading\n~~~\n"
                                            "## still in the fence\n```\n#### Deeper stays\nbody"));
  // A level-two heading also ends a level-three section; the document's end
  // ends the last one.
  EXPECT_EQ(extract_guide_section("### A\nx\n## B\ny\n", "A"), std::optional<std::string_view>("### A\nx"));
  EXPECT_EQ(extract_guide_section("## B\ny\r\n\r\n", "B"), std::optional<std::string_view>("## B\ny"));
  // Not headings: indented, seven hashes, no space, inside a fence.
  for (const char* doc2 : {" # A\n", "####### A\n", "#A\n", "```\n# A\n```\n"})
    EXPECT_EQ(extract_guide_section(doc2, "A"), std::nullopt) << doc2;
  // Exact, case-sensitive text; trailing white space of the heading trimmed.
  EXPECT_EQ(extract_guide_section("## a\n## A  \nz\n", "A"), std::optional<std::string_view>("## A  \nz"));
}

}  // namespace
}  // namespace kiv::core
