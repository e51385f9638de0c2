// The shared fixed texts: clips, window labels, redaction of recorded JSON,
// element predicate descriptions and the browser schema properties.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kiv/core/browser/agent_texts.hpp"

namespace kiv::core {
namespace {

Json J(std::string_view text) { return *parse_json(text); }

TEST(AgentTexts, ClipsAndWindowLabels) {
  EXPECT_EQ(single_line_clip("a\nb", 60), "a b");
  EXPECT_EQ(single_line_clip("a\r\nb", 60), "a\r b");
  EXPECT_EQ(single_line_clip("abc", 3), "abc");
  EXPECT_EQ(single_line_clip("abcd", 3), "abc\xE2\x80\xA6");
  std::string wide;
  for (int i = 0; i < 61; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(single_line_clip(wide, 60), wide.substr(0, 120) + "\xE2\x80\xA6");
  EXPECT_EQ(window_label({std::string("Files"), std::string("Home"), 1, 42}), "Files window 42 \"Home\"");
  EXPECT_EQ(window_label({std::nullopt, std::string(""), 1, 42}), "window 42");
  EXPECT_EQ(window_label({std::string(""), std::nullopt, 1, 42}), " window 42");
  EXPECT_EQ(window_ref_json({std::nullopt, std::nullopt, -3, 7}).dump(),
            R"({"pid":-3,"window_id":7,"app":null,"title":null})");
  EXPECT_EQ(jpeg_image_content("x").mime_type, "image/jpeg");
  EXPECT_EQ(png_image_content("x").mime_type, "image/png");
}

TEST(AgentTexts, RedactsStringsAndKeysAtEveryDepth) {
  RedactionSet s{"hunter2"};
  Json v = J(R"({"a":"x hunter2 y hunter2","hunter2":1,"list":[{"k":["hunter2"]},7,true]})");
  EXPECT_TRUE(redact_json_secrets(s, v));
  EXPECT_EQ(v["a"], "x [redacted] y [redacted]");
  EXPECT_EQ(v["[redacted]"], 1);
  EXPECT_EQ(v["list"][0]["k"][0], "[redacted]");
  EXPECT_EQ(v["list"][1], 7);
  Json untouched = J(R"({"n":12345})");
  EXPECT_FALSE(redact_json_secrets({"12345"}, untouched));
  EXPECT_FALSE(redact_json_secrets({}, untouched));
  // Three keys come out reordered even when nothing matched.
  Json order = J(R"({"a":1,"b":2,"c":3})");
  EXPECT_FALSE(redact_json_secrets({"zz"}, order));
  EXPECT_EQ(order.dump(), R"({"b":2,"a":1,"c":3})");
  // A later secret inside the replacement text rewrites it.
  EXPECT_EQ(redact_text({"pw", "act"}, "a pw"), std::optional<std::string>("a [red[redacted]ed]"));
  EXPECT_EQ(redact_text({"pw"}, "none"), std::nullopt);
  Json clash = J(R"({"pw":1,"[redacted]":2})");
  EXPECT_TRUE(redact_json_secrets({"pw"}, clash));
  EXPECT_EQ(clash.size(), 1u);
}

TEST(AgentTexts, DescribesElementPredicates) {
  struct Case {
    const char* predicate;
    const char* text;
  } cases[] = {
      {R"({"role":"button","element_index":3})", "[3] button"},
      {R"({"role":"button","label":"Save","value":"Save"})", "button \"Save\""},
      {R"({"role":"entry","label":"  ","value":""})", "entry value=\"\""},
      {R"({"role":"item","enabled":false,"selected":true})", "item disabled selected"},
      {R"([1])", "element"},
      {R"({"role":5,"label":"a\nb"})", "element \"a b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_element_predicate(J(c.predicate)), c.text) << c.predicate;
  EXPECT_EQ(bound_session_property()["type"], "string");
  EXPECT_NE(page_ref_property()["description"].get<std::string>().find("p<snapshot>:<index>"), std::string::npos);
}

}  // namespace
}  // namespace kiv::core
