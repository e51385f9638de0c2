#include "kiv/contract/verification.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "kiv/contract/record_builder.hpp"
#include "kiv/contract/schema.hpp"

namespace kiv::contract {
namespace {

Json J(const char* text) { return Json::parse(text); }

template <class T>
std::string outcome(const Json& value) {
  auto r = read<T>(value);
  return r ? std::string("ok") : r.error();
}

struct ReadCase {
  std::string (*reader)(const Json&);
  const char* input;
  const char* expected;
};

TEST(VerificationRead, InputMessages) {
  const auto in = outcome<VerifyStateInput>;
  const auto pred = outcome<StatePredicate>;
  const auto elem = outcome<ElementPredicate>;
  const ReadCase cases[] = {
      {in, R"({"pid":1,"window_id":2,"expect":[{}]})", "ok"},
      {in, R"({"pid":-5,"window_id":2,"expect":[]})", "ok"},
      {in, R"({"pid":1.5,"window_id":2,"expect":[]})", "invalid type: floating point `1.5`, expected i64"},
      {in, R"({"pid":1,"window_id":-1,"expect":[]})", "invalid value: integer `-1`, expected u64"},
      {in, R"({"pid":1,"window_id":"2","expect":[]})", "invalid type: string \"2\", expected u64"},
      {in, R"({"pid":1,"window_id":2})", "missing field `expect`"},
      {in, R"({"pid":1,"window_id":2,"expect":[],"session":null,"timeout_ms":null,"include_screenshot":null})", "ok"},
      {in, R"({"pid":1,"window_id":2,"expect":[],"scope":"desktop"})",
       "unknown field `scope`, expected one of `pid`, `window_id`, `expect`, `session`, `timeout_ms`, "
       "`stable_samples`, `include_screenshot`"},
      {in, R"({"pid":1,"window_id":2,"expect":{}})", "invalid type: map, expected a sequence"},
      {pred, R"({"window":{"exists":true},"extra":1})", "unknown field `extra`, expected `window` or `element`"},
      {pred, R"({"window":{"bounds":{"x":1,"y":2,"width":3}}})", "missing field `height`"},
      {pred, R"({"window":{"bounds":{"x":1,"y":2,"width":3,"height":4,"tolerance":1}}})",
       "unknown field `tolerance`, expected one of `x`, `y`, `width`, `height`, `tolerance_px`"},
      {elem, R"({"exists":true})", "missing field `selector`"},
      {elem, R"({"selector":{},"exists":null})", "ok"},
      {elem, R"({"selector":{"name":"x"}})", "unknown field `name`, expected `role` or `label_contains`"},
      {elem, R"({"selector":{},"value":"x"})",
       "unknown field `value`, expected one of `selector`, `exists`, `value_equals`, `enabled`, `selected`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.reader(J(c.input)), c.expected) << c.input;
}

TEST(VerificationRead, ValuesLandInTheirFields) {
  auto in = read<VerifyStateInput>(
      J(R"({"pid":1,"window_id":2,"expect":[{"window":{"bounds":{"x":10,"y":0,"width":5,"height":5}}},)"
        R"({"element":{"selector":{"role":"button"},"exists":null,"enabled":false}}],"stable_samples":3})"));
  ASSERT_TRUE(in);
  ASSERT_EQ(in->expect.size(), 2u);
  const auto& bounds = *in->expect[0].window->bounds;
  EXPECT_EQ(bounds.x, 10.0);
  EXPECT_FALSE(bounds.tolerance_px);
  const auto& element = *in->expect[1].element;
  EXPECT_EQ(element.selector.role, "button");
  EXPECT_FALSE(element.exists);
  EXPECT_EQ(element.enabled, false);
  EXPECT_FALSE(in->timeout_ms);  // defaults are the tool's
  EXPECT_EQ(in->stable_samples, 3u);
}

TEST(VerificationRead, OutputMessages) {
  const auto out = outcome<VerifyStateOutput>;
  const auto one = outcome<PredicateOutcome>;
  const ReadCase cases[] = {
      {one, R"({"index":0,"status":"satisfied"})", "ok"},
      {one, R"({"index":0,"status":{"unknown":null},"unknown_reason":null,"observed_json":null,"extra":1})", "ok"},
      {one, R"({"status":"satisfied"})", "missing field `index`"},
      {one, R"({"index":0,"status":"done"})",
       "unknown variant `done`, expected one of `satisfied`, `unsatisfied`, `unknown`"},
      {one, R"({"index":0,"status":7})", "invalid type: integer `7`, expected string or map"},
      {one, R"({"index":0,"status":"unknown","unknown_reason":"timeout"})",
       "unknown variant `timeout`, expected one of `invalid_predicate`, `unsupported_predicate`, `untrusted_source`, "
       "`multi_match`, `target_missing`, `observation_unavailable`, `stability_unproven`"},
      {one, R"([0,"satisfied"])", "invalid length 2, expected struct PredicateOutcome with 4 elements"},
      {one, R"([0,"satisfied",null,null])", "ok"},
      {out, R"({"status":"unknown","stable":false,"elapsed_ms":5,"samples":1,"predicates":[],"more":true})", "ok"},
      {out, R"({"status":"unknown","stable":false,"elapsed_ms":5,"samples":1})", "missing field `predicates`"},
      {out, R"({"status":"unknown","stable":false,"elapsed_ms":5,"samples":1,"predicates":[{"status":"unknown"}]})",
       "missing field `index`"},
      {out, R"({"status":"unknown","stable":false,"elapsed_ms":-5,"samples":1,"predicates":[]})",
       "invalid value: integer `-5`, expected u64"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.reader(J(c.input)), c.expected) << c.input;
}

TEST(VerificationWrite, OutcomesAlwaysCarryAllFourKeys) {
  VerifyStateOutput out{VerificationStatus::unsatisfied,
                        true,
                        12,
                        3,
                        {PredicateOutcome{0, VerificationStatus::satisfied, std::nullopt, R"({"role":"button"})"},
                         PredicateOutcome{1, VerificationStatus::unknown, UnknownReason::multi_match, std::nullopt}}};
  const Json written = to_json(out);
  EXPECT_EQ(to_text(written),
            R"({"status":"unsatisfied","stable":true,"elapsed_ms":12,"samples":3,"predicates":[)"
            R"({"index":0,"status":"satisfied","unknown_reason":null,"observed_json":"{\"role\":\"button\"}"},)"
            R"({"index":1,"status":"unknown","unknown_reason":"multi_match","observed_json":null}]})");
  auto back = read<VerifyStateOutput>(written);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, out);
}

// Under the referencing settings the named records and the status become
// definitions; the outcome's reason stays inline.
TEST(VerificationSchema, ReferencedFormNamesTheDefinitions) {
  const Json input = schema_of<VerifyStateInput>(referenced_schema_settings());
  std::vector<std::string> names;
  for (const auto& [name, def] : input["$defs"].items()) names.push_back(name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"BoundsExpectation", "ElementPredicate", "ElementSelector",
                                             "StatePredicate", "WindowPredicate"}));
  EXPECT_EQ(to_text(input["properties"]["expect"]["items"]), R"({"$ref":"#/$defs/StatePredicate"})");
  EXPECT_EQ(to_text(input["$defs"]["StatePredicate"]["properties"]["window"]),
            R"({"anyOf":[{"$ref":"#/$defs/WindowPredicate"},{"type":"null"}]})");

  const Json output = schema_of<VerifyStateOutput>(referenced_schema_settings());
  EXPECT_EQ(to_text(output["properties"]["status"]), R"({"$ref":"#/$defs/VerificationStatus"})");
  EXPECT_EQ(
      to_text(output["$defs"]["PredicateOutcome"]),
      R"({"type":"object","properties":{"index":{"type":"integer","minimum":0},)"
      R"("status":{"$ref":"#/$defs/VerificationStatus"},"unknown_reason":{"anyOf":[{"type":"string","enum":[)"
      R"("invalid_predicate","unsupported_predicate","untrusted_source","multi_match","target_missing",)"
      R"("observation_unavailable","stability_unproven"]},{"type":"null"}]},"observed_json":{"description":)"
      R"("Normalized, bounded JSON projection of the matched state.","anyOf":[{"type":"string"},{"type":"null"}]}},)"
      R"("required":["index","status","unknown_reason","observed_json"]})");
}

}  // namespace
}  // namespace kiv::contract
