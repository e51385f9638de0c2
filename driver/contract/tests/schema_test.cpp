// The schema passes every published schema goes through, and the window-id
// rewrites applied to JSON on the wire.
#include "kiv/contract/schema.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kiv/contract/catalogue.hpp"
#include "kiv/contract/field_schemas.hpp"
#include "kiv/contract/output_contracts.hpp"
#include "kiv/contract/record_builder.hpp"

namespace kiv::contract {
namespace {

Json J(const char* text) { return Json::parse(text); }

TEST(DropNumericFormat, RemovesOnlyTheUnsignedAndDoubleWords) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      // The last member takes the removed member's place.
      {R"({"type":"integer","format":"uint32","minimum":0,"maximum":9})",
       R"({"type":"integer","maximum":9,"minimum":0})"},
      {R"({"type":"integer","format":"uint64"})", R"({"type":"integer"})"},
      {R"({"type":"integer","format":"int64"})", R"({"type":"integer","format":"int64"})"},
      {R"({"type":"integer","format":"int32"})", R"({"type":"integer","format":"int32"})"},
      {R"({"type":"number","format":"float"})", R"({"type":"number","format":"float"})"},
      {R"({"type":"string","format":"date-time"})", R"({"type":"string","format":"date-time"})"},
      {R"({"format":7})", R"({"format":7})"},
      {R"({"$defs":{"A":{"properties":{"x":{"type":"number","format":"double"}}}}})",
       R"({"$defs":{"A":{"properties":{"x":{"type":"number"}}}}})"},
      {R"({"dependentSchemas":{"b":{"format":"uint32"}},"unevaluatedProperties":{"format":"uint32"}})",
       R"({"dependentSchemas":{"b":{"format":"uint32"}},"unevaluatedProperties":{"format":"uint32"}})"},
      {R"({"items":[{"format":"uint32"},true],"prefixItems":[{"format":"double"}],"not":{"format":"uint64"}})",
       R"({"items":[{},true],"prefixItems":[{}],"not":{}})"},
      {R"({"anyOf":[{"format":"uint32","a":1}],"additionalProperties":{"format":"double","b":2},"if":{"format":"uint64"}})",
       R"({"anyOf":[{"a":1}],"additionalProperties":{"b":2},"if":{}})"},
  };
  for (const auto& c : cases) {
    Json s = J(c.in);
    drop_numeric_format(s);
    EXPECT_EQ(to_text(s), c.out) << c.in;
  }
}

TEST(MakeNullable, FirstMatchingRule) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {R"(false)", R"({"type":"null"})"},
      {R"(true)", R"(true)"},
      {R"({"anyOf":[{"type":"string"},{"type":"null"}]})", R"({"anyOf":[{"type":"string"},{"type":"null"}]})"},
      {R"({"anyOf":[{"type":"string"},{"type":["integer","null"]}]})",
       R"({"anyOf":[{"type":"string"},{"type":["integer","null"]}]})"},
      {R"({"anyOf":[{"type":"string"},{"type":"integer"}]})",
       R"({"anyOf":[{"anyOf":[{"type":"string"},{"type":"integer"}]},{"type":"null"}]})"},
      {R"({"$ref":"#/$defs/A"})", R"({"anyOf":[{"$ref":"#/$defs/A"},{"type":"null"}]})"},
      {R"({"oneOf":[{"const":1}],"type":"object"})",
       R"({"anyOf":[{"oneOf":[{"const":1}],"type":"object"},{"type":"null"}]})"},
      {R"({"type":"string"})", R"({"type":["string","null"]})"},
      {R"({"type":["string","integer"]})", R"({"type":["string","integer","null"]})"},
      {R"({"type":["string","null"]})", R"({"type":["string","null"]})"},
      {R"({"type":"null"})", R"({"type":"null"})"},
      {R"({"type":"string","const":"x","description":"d"})",
       R"({"type":["string","null"],"description":"d","enum":["x",null]})"},
      {R"({"type":"string","enum":["a","b"]})", R"({"type":["string","null"],"enum":["a","b",null]})"},
      {R"({"enum":["a",null]})", R"({"enum":["a",null]})"},
      {R"({"const":null})", R"({"const":null})"},
      {R"({"description":"no type"})", R"({"description":"no type"})"},
  };
  for (const auto& c : cases) {
    Json s = J(c.in);
    make_nullable(s);
    EXPECT_EQ(to_text(s), c.out) << c.in;
  }
}

TEST(NormalizeInputSchema, PublishedSimpleForm) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"type":["string","null"]})", R"({"type":"string"})"},
      {R"({"type":"object","properties":{"a":{"type":"string"}}})",
       R"({"type":"object","properties":{"a":{"type":"string"}},"required":[],"additionalProperties":true})"},
      {R"({"type":"object","additionalProperties":false})",
       R"({"type":"object","additionalProperties":false,"properties":{},"required":[]})"},
      {R"({"type":"integer","default":null,"minimum":1})", R"({"type":"integer","minimum":1})"},
      {R"({"type":"integer","default":5000})", R"({"type":"integer","default":5000})"},
      {R"({"const":"desktop","description":"d"})", R"({"description":"d","type":"string","enum":["desktop"]})"},
      {R"({"type":["string","null"],"enum":["x",null]})", R"({"type":"string","enum":["x",null]})"},
      {R"({"anyOf":[{"type":"object"},{"type":"null"}]})",
       R"({"anyOf":[{"type":"object","properties":{},"required":[],"additionalProperties":true},{"type":"null"}]})"},
      {R"({"title":"T","description":"d","type":"object","properties":{},"required":["a"]})",
       R"({"required":["a"],"description":"d","type":"object","properties":{},"additionalProperties":true})"},
      // Property names are not keywords, and defaults are data.
      {R"({"properties":{"title":{"type":"string","title":"x"},"const":{"type":["integer","null"]}},"type":"object"})",
       R"({"properties":{"title":{"type":"string"},"const":{"type":"integer"}},"type":"object","required":[],"additionalProperties":true})"},
      {R"({"type":"object","properties":{},"default":{"title":"kept","type":["a","b"]}})",
       R"({"type":"object","properties":{},"default":{"title":"kept","type":["a","b"]},"required":[],"additionalProperties":true})"},
  };
  for (const auto& c : cases) {
    Json s = J(c.in);
    auto err = normalize_input_schema(s);
    EXPECT_FALSE(err) << c.in << ": " << err.value_or("");
    EXPECT_EQ(to_text(s), c.out) << c.in;
  }
  const struct {
    const char* in;
    const char* error;
  } refused[] = {
      {R"({"type":["integer","string","null"]})", R"(exactly one non-null type, got ["integer","string","null"])"},
      {R"({"properties":{"a":{"type":["null"]}}})", R"(exactly one non-null type, got ["null"])"},
      {R"({"type":[]})", R"(exactly one non-null type, got [])"},
      {R"({"const":false})", "schema const must be a string, got false"},
      {R"({"items":[{"const":{"a":1}}]})", R"(schema const must be a string, got {"a":1})"},
  };
  for (const auto& c : refused) {
    Json s = J(c.in);
    EXPECT_EQ(normalize_input_schema(s).value_or("accepted"), c.error) << c.in;
  }
}

TEST(StripSchemaAnnotations, KeepsPropertiesNamedLikeKeywords) {
  Json s = J(
      R"({"title":"T","description":"D","type":"object","properties":{"title":{"type":"string","title":"x"},)"
      R"("description":{"description":"y","type":"string"}},"patternProperties":{"^t":{"title":"z","type":"number"}},)"
      R"("items":{"anyOf":[{"description":"q","type":"null"}]}})");
  strip_schema_annotations(s);
  EXPECT_EQ(to_text(s),
            R"({"items":{"anyOf":[{"type":"null"}]},"patternProperties":{"^t":{"type":"number"}},"type":"object",)"
            R"("properties":{"title":{"type":"string"},"description":{"type":"string"}}})");
}

TEST(OrderSchemaKeys, PublishedKeywordOrder) {
  Json s = J(
      R"({"$defs":{"B":{"required":[],"type":"object"}},"required":["a"],"properties":{"z":{"minimum":0,"type":"integer"},)"
      R"("a":{"default":{"type":1,"title":2}}},"description":"d","format":"f","type":"object","title":"T","$schema":"S"})");
  order_schema_keys(s);
  EXPECT_EQ(
      to_text(s),
      R"({"$schema":"S","title":"T","description":"d","type":"object","format":"f","properties":{"z":{"type":"integer",)"
      R"("minimum":0},"a":{"default":{"type":1,"title":2}}},"required":["a"],"$defs":{"B":{"type":"object","required":[]}}})");
}

// Records of the shapes the publication rules single out.
struct Inner {
  std::uint32_t n = 0;
  KIV_RECORD(Inner);
};
const RecordDesc& Inner::describe() {
  static const RecordDesc d = RecordBuilder<Inner>("Inner").doc("Inner doc.").req<&Inner::n>("n").build();
  return d;
}

struct Shapes {
  std::string title;
  std::optional<std::string> note;
  std::optional<std::string> label;
  std::optional<Inner> inner;
  std::uint32_t count = 0;
  std::int32_t layer = 0;
  KIV_RECORD(Shapes);
};
const RecordDesc& Shapes::describe() {
  static const RecordDesc d = RecordBuilder<Shapes>("Shapes")
                                  .doc("Shapes doc.")
                                  .req<&Shapes::title>("title", {.doc = "A property named title."})
                                  .dflt<&Shapes::note>("note", {.doc = "Plain optional.", .omit_default = true})
                                  .dflt<&Shapes::label>("label", {.schema = string_schema, .omit_default = true})
                                  .dflt<&Shapes::inner>("inner", {.omit_default = true})
                                  .req<&Shapes::count>("count")
                                  .req<&Shapes::layer>("layer")
                                  .build();
  return d;
}

TEST(PublicationPaths, InputAndOutputFormsOfOneRecord) {
  EXPECT_EQ(to_text(input_schema_for(Shapes::describe())),
            R"({"required":["title","count","layer"],"description":"Shapes doc.","type":"object","properties":{)"
            R"("title":{"description":"A property named title.","type":"string"},)"
            R"("note":{"description":"Plain optional.","type":"string"},"label":{"type":"string"},)"
            R"("inner":{"description":"Inner doc.","type":"object","properties":{"n":{"type":"integer","minimum":0}},)"
            R"("required":["n"],"additionalProperties":true},"count":{"type":"integer","minimum":0},)"
            R"("layer":{"type":"integer","format":"int32"}},"additionalProperties":true})");
  // Removing "title" and then "description" moves "required" and then
  // "properties" into their places.
  EXPECT_EQ(to_text(output_schema_for(Shapes::describe(), /*open_root=*/true)),
            R"({"required":["title","count","layer"],"properties":{"title":{"type":"string"},)"
            R"("note":{"type":["string","null"]},"label":{"type":"string"},)"
            R"("inner":{"required":["n"],"type":["object","null"],"properties":{"n":{"type":"integer","minimum":0}}},)"
            R"("count":{"type":"integer","minimum":0},"layer":{"type":"integer","format":"int32"}},)"
            R"("type":"object","additionalProperties":true})");
  const Json closed = output_schema_for(Inner::describe(), /*open_root=*/false);
  EXPECT_EQ(to_text(closed), R"({"required":["n"],"properties":{"n":{"type":"integer","minimum":0}},"type":"object",)"
                             R"("additionalProperties":false})");
}

TEST(PublicationPaths, ReferencedSettingsKeepDefinitionsAndMetaSchema) {
  const Json s = schema_of<Shapes>(referenced_schema_settings());
  EXPECT_EQ(s["$schema"], kMetaSchemaUri);
  EXPECT_EQ(s.begin().key(), "$schema");
  EXPECT_EQ(to_text(s["properties"]["inner"]), R"({"anyOf":[{"$ref":"#/$defs/Inner"},{"type":"null"}]})");
  EXPECT_EQ(std::prev(s.end()).key(), "$defs");
  EXPECT_FALSE(schema_of<Shapes>(contract_schema_settings()).contains("$defs"));
}

// ---------------------------------------------------------------------------
// Window ids on the wire

TEST(WindowIds, KeyRule) {
  for (const char* key : {"window_id", "_window_id", "parent_window_id", "x_window_id"})
    EXPECT_TRUE(is_window_id_key(key)) << key;
  for (const char* key : {"window_ids", "windowid", "Window_id", "window_id_x", "indow_id", ""})
    EXPECT_FALSE(is_window_id_key(key)) << key;
}

TEST(WindowIds, WidenSchemas) {
  Json s = J(R"({"properties":{"window_id":{"type":"integer","minimum":0},)"
             R"("parent_window_id":{"type":["integer","null"],"minimum":0},)"
             R"("_window_id":{"type":["integer","string"]},)"
             R"("x_window_id":{"type":"integer","pattern":"^1"},)"
             R"("window_ids":{"type":"integer"},"windowid":{"type":"integer"},)"
             R"("y_window_id":{"type":"number"},"z_window_id":true},)"
             R"("anyOf":[{"properties":{"window_id":{"type":"integer"}}}],)"
             R"("$defs":{"W":{"properties":{"window_id":{"type":["null","integer"]}}}}})");
  widen_window_id_schemas(s);
  EXPECT_EQ(to_text(s),
            R"({"properties":{"window_id":{"type":["integer","string"],"minimum":0,"pattern":"^[0-9]+$"},)"
            R"("parent_window_id":{"type":["integer","null","string"],"minimum":0,"pattern":"^[0-9]+$"},)"
            R"("_window_id":{"type":["integer","string"]},)"
            R"("x_window_id":{"type":["integer","string"],"pattern":"^1"},)"
            R"("window_ids":{"type":"integer"},"windowid":{"type":"integer"},)"
            R"("y_window_id":{"type":"number"},"z_window_id":true},)"
            R"("anyOf":[{"properties":{"window_id":{"type":["integer","string"],"pattern":"^[0-9]+$"}}}],)"
            R"("$defs":{"W":{"properties":{"window_id":{"type":["null","integer","string"],"pattern":"^[0-9]+$"}}}}})");
}

TEST(WindowIds, CoerceDigitStringsInArguments) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"window_id":" 42 "})", R"({"window_id":42})"},
      {R"({"window_id":"007"})", R"({"window_id":7})"},
      {R"({"window_id":"\u3000 5\t"})", R"({"window_id":5})"},
      {R"({"window_id":"18446744073709551615"})", R"({"window_id":18446744073709551615})"},
      {R"({"window_id":"18446744073709551616"})", R"({"window_id":"18446744073709551616"})"},
      {R"({"window_id":"+42"})", R"({"window_id":"+42"})"},
      {R"({"window_id":"-1"})", R"({"window_id":"-1"})"},
      {R"({"window_id":"4.2"})", R"({"window_id":"4.2"})"},
      {R"({"window_id":""})", R"({"window_id":""})"},
      {R"({"window_id":"   "})", R"({"window_id":"   "})"},
      {R"({"window_id":" 4 2 "})", R"({"window_id":" 4 2 "})"},
      {R"({"steps":[{"args":{"target":{"window_id":"9"}}}],"source_window_id":"10"})",
       R"({"steps":[{"args":{"target":{"window_id":9}}}],"source_window_id":10})"},
      {R"({"window_ids":["1"],"windowid":"2","pid":"3"})", R"({"window_ids":["1"],"windowid":"2","pid":"3"})"},
      {R"({"window_id":{"window_id":"1"}})", R"({"window_id":{"window_id":1}})"},
      {R"(["1",{"window_id":"2"}])", R"(["1",{"window_id":2}])"},
  };
  for (const auto& c : cases) {
    Json v = J(c.in);
    coerce_string_window_ids(v);
    EXPECT_EQ(to_text(v), c.out) << c.in;
  }
}

TEST(WindowIds, StringifyIdsDoublesCannotHold) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"window_id":9007199254740992})", R"({"window_id":"9007199254740992"})"},
      {R"({"window_id":9007199254740991})", R"({"window_id":9007199254740991})"},
      {R"({"windows":[{"window_id":18446744073709551615,"pid":1}]})",
       R"({"windows":[{"window_id":"18446744073709551615","pid":1}]})"},
      {R"({"focused_window_id":9223372036854775807})", R"({"focused_window_id":"9223372036854775807"})"},
      {R"({"window_id":-9007199254740993,"x_window_id":1e300})",
       R"({"window_id":-9007199254740993,"x_window_id":1e+300})"},
      {R"({"window_ids":[9007199254740993]})", R"({"window_ids":[9007199254740993]})"},
  };
  for (const auto& c : cases) {
    Json v = J(c.in);
    stringify_large_window_ids(v);
    EXPECT_EQ(to_text(v), c.out) << c.in;
  }
}

}  // namespace
}  // namespace kiv::contract
