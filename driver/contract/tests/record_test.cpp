#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kiv/contract/field_schemas.hpp"
#include "kiv/contract/record_builder.hpp"
#include "kiv/contract/schema.hpp"

namespace kiv::contract {
namespace {

enum class Dir { up, down };
KIV_ENUM(Dir, "up", "down")

struct Inner {
  std::uint32_t pid = 0;
  KIV_RECORD(Inner);
};
const RecordDesc& Inner::describe() {
  static const RecordDesc d = RecordBuilder<Inner>("Inner").req<&Inner::pid>("pid").build();
  return d;
}

struct Sample {
  std::string text;
  std::optional<std::string> note;
  std::optional<Dir> dir;
  bool flag = false;
  std::vector<std::uint32_t> ids;
  std::optional<Inner> inner;
  KIV_RECORD(Sample);
};
const RecordDesc& Sample::describe() {
  static const RecordDesc d = RecordBuilder<Sample>("Sample")
                                  .deny_unknown()
                                  .req<&Sample::text>("text", {.doc = "The text."})
                                  .opt<&Sample::note>("note")
                                  .dflt<&Sample::dir>("dir", {.omit_default = true})
                                  .dflt<&Sample::flag>("flag")
                                  .dflt<&Sample::ids>("ids")
                                  .dflt<&Sample::inner>("inner", {.omit_default = true})
                                  .build();
  return d;
}

Json J(const char* text) { return Json::parse(text); }

std::string read_error(const char* text) {
  auto r = read<Sample>(J(text));
  return r ? std::string("ok") : r.error();
}

TEST(RecordRead, MessagesFollowTheFixedTexts) {
  struct Case {
    const char* input;
    const char* message;
  } cases[] = {
      {R"({"text":"a","note":null})", "ok"},
      {R"({"note":null})", "missing field `text`"},
      {R"({"text":null,"note":null})", "invalid type: null, expected a string"},
      {R"({"text":"a","Note":1})", "unknown field `Note`, expected one of `text`, `note`, `dir`, `flag`, `ids`, `inner`"},
      {R"({"text":"a","note":null,"dir":"Up"})", "unknown variant `Up`, expected `up` or `down`"},
      {R"({"text":"a","note":null,"dir":{"up":null}})", "ok"},
      {R"({"text":"a","note":null,"dir":{"up":null,"down":null}})", "invalid value: map, expected map with a single key"},
      {R"({"text":"a","note":null,"dir":5})", "invalid type: integer `5`, expected string or map"},
      {R"({"text":"a","note":null,"ids":[-1]})", "invalid value: integer `-1`, expected u32"},
      {R"({"text":"a","note":null,"ids":[4294967296]})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"text":"a","note":null,"ids":[2.7]})", "invalid type: floating point `2.7`, expected u32"},
      {R"({"text":"a","note":null,"ids":[2.0]})", "invalid type: floating point `2.0`, expected u32"},
      {R"({"text":"a","note":null,"flag":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"text":"a","note":null,"inner":{}})", "missing field `pid`"},
      {R"({"text":"a","note":null,"inner":7})", "invalid type: integer `7`, expected struct Inner"},
      {R"(["a"])", "invalid length 1, expected struct Sample with 6 elements"},
      {R"(["a",null])", "ok"},
      {R"(["a",null,"up",true,[],null,1])", "invalid length 7, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample"},
      {R"({"Text":"a"})", "unknown field `Text`, expected one of `text`, `note`, `dir`, `flag`, `ids`, `inner`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.input), c.message) << c.input;
}

TEST(RecordRead, OptionalNullReadsAsAbsent) {
  auto a = read<Sample>(J(R"({"text":"a","note":null})"));
  auto b = read<Sample>(J(R"({"text":"a"})"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(a->note.has_value());
}

TEST(RecordWrite, OmitsDefaultsOnlyWhereAsked) {
  Sample s;
  s.text = "a";
  EXPECT_EQ(to_text(to_json(s)), R"({"text":"a","note":null,"flag":false,"ids":[]})");
  s.dir = Dir::down;
  s.inner = Inner{7};
  EXPECT_EQ(to_text(to_json(s)), R"({"text":"a","note":null,"dir":"down","flag":false,"ids":[],"inner":{"pid":7}})");
  auto back = read<Sample>(to_json(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

TEST(RecordSchema, InlineAndReferencedForms) {
  EXPECT_EQ(to_text(schema_of<Sample>(contract_schema_settings())),
            R"({"title":"Sample","type":"object","properties":{"text":{"description":"The text.","type":"string"},)"
            R"("note":{"type":["string","null"]},"dir":{"type":["string","null"],"enum":["up","down",null]},)"
            R"("flag":{"type":"boolean","default":false},"ids":{"type":"array","items":{"type":"integer","minimum":0},"default":[]},)"
            R"("inner":{"type":["object","null"],"properties":{"pid":{"type":"integer","minimum":0}},"required":["pid"]}},)"
            R"("additionalProperties":false,"required":["text","note"]})");
  Json ref = schema_of<Sample>(referenced_schema_settings());
  EXPECT_EQ(ref["$schema"], kMetaSchemaUri);
  EXPECT_EQ(to_text(ref["properties"]["dir"]), R"({"anyOf":[{"$ref":"#/$defs/Dir"},{"type":"null"}]})");
  EXPECT_EQ(to_text(ref["$defs"]["Inner"]), R"({"type":"object","properties":{"pid":{"type":"integer","minimum":0}},"required":["pid"]})");
  EXPECT_EQ(std::prev(ref.end()).key(), "$defs");
}

struct Node {
  std::string name;
  std::vector<Node> children;
  KIV_RECORD(Node);
};
const RecordDesc& Node::describe() {
  static const RecordDesc d =
      RecordBuilder<Node>("Node").req<&Node::name>("name").dflt<&Node::children>("children", {.omit_default = true}).build();
  return d;
}

TEST(RecordSchema, RecursiveTypeIsReferencedOnce) {
  Json s = schema_of<Node>(contract_schema_settings());
  EXPECT_EQ(to_text(s["properties"]["children"]["items"]), R"({"$ref":"#/$defs/Node"})");
  ASSERT_TRUE(s.contains("$defs"));
  EXPECT_EQ(s["$defs"]["Node"]["type"], "object");
}

TEST(SchemaPasses, DropFormatMovesLastKeyIntoPlace) {
  Json s = J(R"({"type":"integer","format":"uint32","minimum":0,"maximum":9})");
  drop_numeric_format(s);
  EXPECT_EQ(to_text(s), R"({"type":"integer","maximum":9,"minimum":0})");
  Json keep = J(R"({"type":"integer","format":"int64"})");
  drop_numeric_format(keep);
  EXPECT_EQ(keep["format"], "int64");
  Json nested = J(R"({"$defs":{"A":{"properties":{"x":{"type":"number","format":"double"}}}},"dependentSchemas":{"b":{"format":"uint32"}}})");
  drop_numeric_format(nested);
  EXPECT_FALSE(nested["$defs"]["A"]["properties"]["x"].contains("format"));
  EXPECT_TRUE(nested["dependentSchemas"]["b"].contains("format"));
}

TEST(SchemaPasses, NormalizeInput) {
  Json s = J(R"({"title":"X","type":"object","properties":{"a":{"type":["string","null"],"default":null},"s":{"const":"desktop"}}})");
  ASSERT_FALSE(normalize_input_schema(s));
  // Removing "title" moves the last key ("properties") into its place.
  EXPECT_EQ(to_text(s), R"({"properties":{"a":{"type":"string"},"s":{"type":"string","enum":["desktop"]}},"type":"object","required":[],"additionalProperties":true})");
  Json bad = J(R"({"type":["integer","string","null"]})");
  EXPECT_EQ(normalize_input_schema(bad).value_or(""), R"(exactly one non-null type, got ["integer","string","null"])");
  Json c = J(R"({"const":false})");
  EXPECT_EQ(normalize_input_schema(c).value_or(""), "schema const must be a string, got false");
}

TEST(Json, Helpers) {
  EXPECT_FALSE(json_equal(J("1"), J("1.0")));
  EXPECT_TRUE(json_equal(J(R"({"a":1,"b":[1,2]})"), J(R"({"b":[1,2],"a":1})")));
  Json o = J(R"({"type":1,"format":2,"minimum":3,"maximum":4})");
  EXPECT_TRUE(swap_remove(o, "format"));
  EXPECT_EQ(to_text(o), R"({"type":1,"maximum":4,"minimum":3})");
  EXPECT_EQ(to_text(Json(std::string("a\xff"))), "\"a\xEF\xBF\xBD\"");
  EXPECT_FALSE(parse_json("1E400"));
  EXPECT_EQ(format_float(1e20), "100000000000000000000.0");
  EXPECT_EQ(format_float(1.5e-7), "0.00000015");
  EXPECT_EQ(format_float(-2.0), "-2.0");
}

}  // namespace
}  // namespace kiv::contract

namespace kiv::contract {
namespace {

struct Gapped {
  std::string a;
  bool b = false;
  std::optional<std::string> c;
  KIV_RECORD(Gapped);
};
const RecordDesc& Gapped::describe() {
  static const RecordDesc d =
      RecordBuilder<Gapped>("Gapped").req<&Gapped::a>("a").dflt<&Gapped::b>("b").opt<&Gapped::c>("c").build();
  return d;
}

TEST(RecordRead, PositionalLengthNamesTheMissingFieldsPosition) {
  // The defaulted `b` before the missing `c` counts as read.
  auto r = read<Gapped>(Json::parse(R"(["x"])"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid length 2, expected struct Gapped with 3 elements");
  EXPECT_EQ(read<Gapped>(Json::parse("[]")).error(), "invalid length 0, expected struct Gapped with 3 elements");
}

}  // namespace
}  // namespace kiv::contract
