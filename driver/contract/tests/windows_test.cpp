#include "kiv/contract/windows.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kiv/contract/schema.hpp"
#include "schema_check.hpp"

namespace kiv::contract {
namespace {

Json J(const char* text) { return Json::parse(text); }

template <class T>
std::string read_msg(const Json& value) {
  auto r = read<T>(value);
  return r ? std::string("ok") : r.error();
}

struct ReadCase {
  const char* input;
  const char* message;
};

template <class T>
void expect_reads(std::initializer_list<ReadCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(read_msg<T>(J(c.input)), c.message) << c.input;
}

// The schemas as the catalogue publishes them.
template <class T>
Json published_input_schema() {
  Json s = schema_of<T>(contract_schema_settings());
  EXPECT_FALSE(normalize_input_schema(s));
  return s;
}
template <class T>
Json published_output_schema() {
  Json s = schema_of<T>(contract_schema_settings());
  strip_schema_annotations(s);
  s["additionalProperties"] = true;
  if (!s.contains("properties")) s["properties"] = Json::object();
  return s;
}

// ---------------------------------------------------------------------------
// Observation records

TEST(WindowObservationRead, Messages) {
  expect_reads<WindowObservation>({
      {R"({"role":"text","depth":2})", "ok"},
      {R"({"role":"text","depth":2,"description":"extra"})", "ok"},
      {R"({"role":"text","depth":2,"label":null,"value":null,"frame":null,"parent_index":null,"in_web_content":null})",
       "ok"},
      {R"({"role":"text"})", "missing field `depth`"},
      {R"({"depth":1})", "missing field `role`"},
      {R"({"role":"text","depth":4294967295})", "ok"},
      {R"({"role":"text","depth":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"role":"text","depth":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"role":"text","depth":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"role":"text","depth":1,"parent_index":-3})", "invalid value: integer `-3`, expected u64"},
      {R"({"role":"text","depth":1,"parent_index":"2"})", "invalid type: string \"2\", expected u64"},
      {R"({"role":7,"depth":1})", "invalid type: integer `7`, expected a string"},
      {R"({"role":"text","depth":1,"label":false})", "invalid type: boolean `false`, expected a string"},
      {R"({"role":"text","depth":1,"in_web_content":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"role":"text","depth":1,"frame":{"x":0,"y":0,"width":5,"height":5}})", "missing field `w`"},
      {R"({"role":"text","depth":1,"frame":[0,0,5]})", "invalid length 3, expected struct ElementFrame with 4 elements"},
      {R"({"role":"text","depth":1,"frame":"0,0,5,5"})", "invalid type: string \"0,0,5,5\", expected struct ElementFrame"},
      {R"(["text",3])", "ok"},
      {R"(["text"])", "invalid length 1, expected struct WindowObservation with 7 elements"},
      {R"(["text",3,null,null,null,null,null,null])", "invalid length 8, expected fewer elements in array"},
      {R"("text")", "invalid type: string \"text\", expected struct WindowObservation"},
  });
}

TEST(WindowObservationRead, DuplicateKeyIsRefused) {
  // A parser that keeps repeated keys hands them to the reader in order.
  Json v = Json::object();
  v["role"] = "text";
  v["depth"] = 1;
  auto& obj = v.get_ref<Json::object_t&>();
  obj.emplace_back("role", "again");
  EXPECT_EQ(read_msg<WindowObservation>(v), "duplicate field `role`");
}

TEST(WindowObservationRead, PositionalAndAbsentFields) {
  auto r = read<WindowObservation>(J(R"(["text",3])"));
  ASSERT_TRUE(r);
  WindowObservation want;
  want.role = "text";
  want.depth = 3;
  EXPECT_EQ(*r, want);
  auto full = read<WindowObservation>(J(R"(["text",3,"L","V",[1,2,3,4],9,true])"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->frame, (ElementFrame{1, 2, 3, 4}));
  EXPECT_EQ(full->parent_index, 9u);
  EXPECT_EQ(full->in_web_content, true);
}

TEST(WindowObservationWrite, OnlyKnownValues) {
  auto minimal = read<WindowObservation>(J(R"({"role":"text","depth":2,"label":null,"description":"x"})"));
  ASSERT_TRUE(minimal);
  EXPECT_EQ(to_text(to_json(*minimal)), R"({"role":"text","depth":2})");

  WindowObservation o;
  o.role = "label";
  o.depth = 4;
  o.value = "42";
  o.frame = ElementFrame{1, 2, 30, 4.5};
  o.parent_index = 7;
  o.in_web_content = false;
  EXPECT_EQ(to_text(to_json(o)),
            R"({"role":"label","depth":4,"value":"42","frame":{"x":1.0,"y":2.0,"w":30.0,"h":4.5},"parent_index":7,)"
            R"("in_web_content":false})");
  auto back = read<WindowObservation>(to_json(o));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, o);
}

TEST(FrameRecords, ReadAndWrite) {
  expect_reads<WindowBounds>({
      {R"({"x":0,"y":-20,"width":800,"height":600.5})", "ok"},
      {R"({"x":0,"y":0,"height":1,"w":3})", "missing field `width`"},
      {R"({"x":0,"y":0,"width":"1","height":1})", "invalid type: string \"1\", expected f64"},
      {R"([1,2,3])", "invalid length 3, expected struct WindowBounds with 4 elements"},
      {R"([1,2,3,4,5])", "invalid length 5, expected fewer elements in array"},
      {R"(null)", "invalid type: null, expected struct WindowBounds"},
  });
  expect_reads<ElementFrame>({
      {R"({"x":1,"y":2,"w":3,"h":4,"width":3})", "ok"},
      {R"({"h":1,"w":1,"y":1})", "missing field `x`"},
      {R"(true)", "invalid type: boolean `true`, expected struct ElementFrame"},
  });
  auto f = read<ElementFrame>(J(R"({"x":1,"y":2,"w":3,"h":4})"));
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (ElementFrame{1.0, 2.0, 3.0, 4.0}));
  EXPECT_EQ(to_text(to_json(*f)), R"({"x":1.0,"y":2.0,"w":3.0,"h":4.0})");
  EXPECT_EQ(to_text(to_json(WindowBounds{0, 0, 800, 600})), R"({"x":0.0,"y":0.0,"width":800.0,"height":600.0})");
}

// ---------------------------------------------------------------------------
// Element records

TEST(WindowElementRead, Messages) {
  expect_reads<WindowElement>({
      {R"({"element_index":0,"role":"button","depth":1})", "ok"},
      {R"({"role":"button","depth":1})", "missing field `element_index`"},
      {R"({})", "missing field `element_index`"},
      {R"({"element_index":3,"depth":1})", "missing field `role`"},
      {R"({"element_index":3,"role":"button"})", "missing field `depth`"},
      {R"({"element_index":1.0,"role":"b","depth":1})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"element_index":-1,"role":"b","depth":1})", "invalid value: integer `-1`, expected u64"},
      {R"({"element_index":18446744073709551615,"role":"b","depth":1})", "ok"},
      {R"({"element_index":1,"role":"b","depth":1,"actions":["press",5]})", "invalid type: integer `5`, expected a string"},
      {R"({"element_index":1,"role":"b","depth":1,"actions":"press"})", "invalid type: string \"press\", expected a sequence"},
      {R"({"element_index":1,"role":"b","depth":1,"custom_actions":[{"name":"Pin"}]})", "missing field `raw`"},
      {R"({"element_index":1,"role":"b","depth":1,"custom_actions":[["Pin"]]})",
       "invalid length 1, expected struct ElementCustomAction with 2 elements"},
      {R"({"element_index":1,"role":"b","depth":1,"custom_actions":{}})", "invalid type: map, expected a sequence"},
      {R"({"element_index":1,"role":"b","depth":1,"min":"0"})", "invalid type: string \"0\", expected f64"},
      {R"({"element_index":1,"role":"b","depth":1,"enabled":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"element_index":1,"role":"b","depth":1,"frame":{"x":1,"y":1,"w":1}})", "missing field `h`"},
      {R"([4,"button",2])", "ok"},
      {R"([4,"button"])", "invalid length 2, expected struct WindowElement with 18 elements"},
      {R"([4,"b",2,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])",
       "invalid length 19, expected fewer elements in array"},
      {R"(5)", "invalid type: integer `5`, expected struct WindowElement"},
  });
  expect_reads<ElementCustomAction>({
      {R"({"name":"Pin","raw":"AXPin"})", "ok"},
      {R"({"raw":"AXPin"})", "missing field `name`"},
      {R"(["Pin","AXPin"])", "ok"},
      {R"(["Pin","AXPin","x"])", "invalid length 3, expected fewer elements in array"},
      {R"("Pin")", "invalid type: string \"Pin\", expected struct ElementCustomAction"},
  });
}

TEST(WindowElementRead, DuplicateKeyIsRefusedEvenWhenEqual) {
  Json v = J(R"({"element_index":1,"role":"b","depth":1,"enabled":true})");
  v.get_ref<Json::object_t&>().emplace_back("enabled", true);
  EXPECT_EQ(read_msg<WindowElement>(v), "duplicate field `enabled`");
}

TEST(WindowElementRead, ValuesAndAbsence) {
  auto minimal = read<WindowElement>(J(R"({"element_index":0,"role":"window","depth":0})"));
  ASSERT_TRUE(minimal);
  WindowElement want;
  want.role = "window";
  EXPECT_EQ(*minimal, want);

  // A row as the Linux tool writes it: its extra keys are skipped.
  auto linux_row = read<WindowElement>(
      J(R"({"element_index":5,"role":"push button","depth":3,"element_token":"s0000abcd:5","unlabelled":true,)"
        R"("enabled":true,"selected":false,"actions":["click"],"parent_index":2,"frame":{"x":10,"y":20,"w":30,"h":40},)"
        R"("description":"Saves the file","min":0})"));
  ASSERT_TRUE(linux_row);
  EXPECT_EQ(linux_row->element_token, "s0000abcd:5");
  EXPECT_FALSE(linux_row->label);
  EXPECT_EQ(linux_row->selected, false);
  EXPECT_EQ(linux_row->actions, std::vector<std::string>{"click"});
  EXPECT_EQ(linux_row->frame, (ElementFrame{10, 20, 30, 40}));
  ASSERT_TRUE(linux_row->min);
  EXPECT_EQ(*linux_row->min, 0.0);
  EXPECT_EQ(to_text(to_json(*linux_row)),
            R"({"element_index":5,"role":"push button","depth":3,"element_token":"s0000abcd:5","enabled":true,)"
            R"("selected":false,"actions":["click"],"parent_index":2,"frame":{"x":10.0,"y":20.0,"w":30.0,"h":40.0},)"
            R"("min":0.0})");

  // is_password: absent, null, false, true give no value, no value, false, true.
  const char* base = R"({"element_index":1,"role":"entry","depth":1)";
  struct {
    const char* tail;
    std::optional<bool> want;
  } tri[] = {{"}", std::nullopt}, {R"(,"is_password":null})", std::nullopt},
             {R"(,"is_password":false})", false}, {R"(,"is_password":true})", true}};
  for (const auto& c : tri) {
    auto r = read<WindowElement>(Json::parse(std::string(base) + c.tail));
    ASSERT_TRUE(r) << c.tail;
    EXPECT_EQ(r->is_password, c.want) << c.tail;
  }

  auto null_actions = read<WindowElement>(J(R"({"element_index":1,"role":"b","depth":1,"actions":null})"));
  auto empty_actions = read<WindowElement>(J(R"({"element_index":1,"role":"b","depth":1,"actions":[]})"));
  ASSERT_TRUE(null_actions && empty_actions);
  EXPECT_FALSE(null_actions->actions);
  ASSERT_TRUE(empty_actions->actions);
  EXPECT_TRUE(empty_actions->actions->empty());
  EXPECT_EQ(to_text(to_json(*empty_actions)), R"({"element_index":1,"role":"b","depth":1,"actions":[]})");

  auto custom = read<WindowElement>(
      J(R"({"element_index":1,"role":"b","depth":1,"custom_actions":[{"name":"Pin","raw":"AXPin"}],"url":"u"})"));
  ASSERT_TRUE(custom);
  EXPECT_EQ(to_text(to_json(*custom)),
            R"({"element_index":1,"role":"b","depth":1,"custom_actions":[{"name":"Pin","raw":"AXPin"}],"url":"u"})");
}

// ---------------------------------------------------------------------------
// Schemas of the observation and element records

TEST(WindowRecordSchemas, FramesAndObservation) {
  EXPECT_EQ(to_text(schema_of<WindowBounds>(contract_schema_settings())),
            R"({"title":"WindowBounds","type":"object","properties":{"x":{"type":"number"},"y":{"type":"number"},)"
            R"("width":{"type":"number"},"height":{"type":"number"}},"required":["x","y","width","height"]})");
  EXPECT_EQ(to_text(schema_of<ElementFrame>(contract_schema_settings())),
            R"({"title":"ElementFrame","type":"object","properties":{"x":{"type":"number"},"y":{"type":"number"},)"
            R"("w":{"type":"number"},"h":{"type":"number"}},"required":["x","y","w","h"]})");

  const std::string doc =
      "A readable native row with no action handle: static text, a label, a\n"
      "read-only value. It comes from the same walk as `elements`, carries no\n"
      "`element_index` or `element_token`, and no action tool accepts it.\n"
      "`parent_index` names the nearest addressable ancestor in `elements`.";
  Json ref = schema_of<WindowObservation>(referenced_schema_settings());
  EXPECT_EQ(ref["description"], doc);
  EXPECT_EQ(to_text(ref["properties"]),
            R"({"role":{"type":"string"},"depth":{"type":"integer","minimum":0},"label":{"type":["string","null"]},)"
            R"("value":{"type":["string","null"]},"frame":{"anyOf":[{"$ref":"#/$defs/ElementFrame"},{"type":"null"}]},)"
            R"("parent_index":{"type":["integer","null"],"minimum":0},"in_web_content":{"type":["boolean","null"]}})");
  EXPECT_EQ(to_text(ref["required"]), R"(["role","depth"])");
  EXPECT_FALSE(ref.contains("additionalProperties"));
  EXPECT_EQ(to_text(ref["$defs"]["ElementFrame"]),
            R"({"type":"object","properties":{"x":{"type":"number"},"y":{"type":"number"},"w":{"type":"number"},)"
            R"("h":{"type":"number"}},"required":["x","y","w","h"]})");
}

TEST(WindowRecordSchemas, Element) {
  Json ref = schema_of<WindowElement>(referenced_schema_settings());
  EXPECT_FALSE(ref.contains("description"));
  EXPECT_FALSE(ref.contains("additionalProperties"));
  EXPECT_EQ(to_text(ref["required"]), R"(["element_index","role","depth"])");
  const Json& p = ref["properties"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : p.items()) {
    keys.push_back(k);
    EXPECT_FALSE(v.contains("default")) << k;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"element_index", "role", "depth", "element_token", "label", "value",
                                            "value_description", "enabled", "selected", "is_password",
                                            "in_web_content", "actions", "custom_actions", "parent_index", "frame",
                                            "min", "max", "url"}));
  EXPECT_EQ(to_text(p["element_index"]), R"({"type":"integer","minimum":0})");
  EXPECT_EQ(to_text(p["value_description"]), R"({"type":["string","null"]})");
  EXPECT_EQ(to_text(p["selected"]), R"({"type":["boolean","null"]})");
  EXPECT_EQ(to_text(p["actions"]), R"({"type":["array","null"],"items":{"type":"string"}})");
  EXPECT_EQ(to_text(p["custom_actions"]["items"]), R"({"$ref":"#/$defs/ElementCustomAction"})");
  EXPECT_EQ(p["custom_actions"]["type"], J(R"(["array","null"])"));
  EXPECT_EQ(to_text(p["frame"]), R"({"anyOf":[{"$ref":"#/$defs/ElementFrame"},{"type":"null"}]})");
  EXPECT_EQ(to_text(p["max"]), R"({"type":["number","null"]})");
  EXPECT_EQ(p["is_password"]["description"],
            "Whether the element is a password field. Windows reports it from UIA\n"
            "`IsPassword`: `false` only on `Edit` controls, absent when unknown.");
  EXPECT_EQ(p["custom_actions"]["description"],
            "macOS only: application-defined actions, with a readable name and the\n"
            "exact action envelope accepted by `click`. Windows and Linux omit this.");
  EXPECT_EQ(p["url"]["description"],
            "macOS only: a link's navigation target, from `AXURL`. Windows and\nLinux omit this.");
  EXPECT_EQ(to_text(ref["$defs"]["ElementCustomAction"]),
            R"({"type":"object","properties":{"name":{"type":"string"},"raw":{"type":"string"}},"required":["name","raw"]})");
}

// ---------------------------------------------------------------------------
// Window-state request

TEST(GetWindowStateInputSchema, BuiltForm) {
  EXPECT_EQ(
      to_text(schema_of<GetWindowStateInput>(contract_schema_settings())),
      R"({"title":"GetWindowStateInput","type":"object","properties":{)"
      R"("pid":{"type":"integer","minimum":1,"maximum":4294967295},"window_id":{"type":"integer","minimum":1},)"
      R"("session":{"type":"string"},"query":{"type":"string"},"include_accessibility_tree":{"type":"boolean"},)"
      R"("include_screenshot":{"type":"boolean"},"screenshot_out_file":{"type":"string"},)"
      R"("max_elements":{"type":"integer","minimum":1},"max_depth":{"type":"integer","minimum":1},)"
      R"("max_dimension":{"type":"integer","minimum":1},)"
      R"("max_image_dimension":{"description":"Optional per-call long-edge ceiling. Zero requests native resolution;\n)"
      R"(omit it to preserve the configured session or global behavior.","type":"integer","minimum":0},)"
      R"("timeout_ms":{"description":"Wall-clock budget for the accessibility walk in milliseconds\n(default 1000 on )"
      R"(every platform). A walk that runs out returns a\npartial tree flagged `truncated` rather than failing.",)"
      R"("type":"integer","minimum":100,"maximum":120000},)"
      R"("tree_format":{"description":"Tree representation to return: `markdown` (default), `elements`, or\n`both`.",)"
      R"("type":"string","enum":["markdown","elements","both"]},)"
      R"("since":{"description":"Return only what changed since this earlier `snapshot_id`.","type":"string"},)"
      R"("verbose":{"description":"Include `_note` and the full `background_input` report.","type":"boolean"},)"
      R"("full_output":{"description":"Restore the previous full response (both representations, all\nmetadata, )"
      R"(platform walk limits).","type":"boolean"}},"additionalProperties":false,"required":["pid","window_id"]})");
}

TEST(GetWindowStateInputSchema, PublishedFormChecksCalls) {
  Json s = published_input_schema<GetWindowStateInput>();
  EXPECT_FALSE(s.contains("title"));
  EXPECT_FALSE(s.contains("$defs"));
  EXPECT_EQ(s["additionalProperties"], false);
  EXPECT_EQ(to_text(s["required"]), R"(["pid","window_id"])");
  struct {
    const char* call;
    bool ok;
  } cases[] = {
      {R"({"pid":42,"window_id":7})", true},
      {R"({"pid":42,"window_id":7,"tree_format":"both","since":"s0000abcd","timeout_ms":100,"max_image_dimension":0,)"
       R"("include_accessibility_tree":false,"include_screenshot":true,"max_elements":1,"verbose":true})",
       true},
      {R"({"pid":42})", false},
      {R"({"window_id":7})", false},
      {R"({"pid":42,"window_id":7,"display_only":true})", false},
      {R"({"pid":0,"window_id":7})", false},
      {R"({"pid":4294967296,"window_id":7})", false},
      {R"({"pid":42,"window_id":0})", false},
      {R"({"pid":42,"window_id":7,"timeout_ms":50})", false},
      {R"({"pid":42,"window_id":7,"timeout_ms":120001})", false},
      {R"({"pid":42,"window_id":7,"tree_format":"Markdown"})", false},
      {R"({"pid":42,"window_id":7,"since":null})", false},
      {R"({"pid":42,"window_id":7,"max_elements":0})", false},
      {R"({"pid":42,"window_id":7,"include_screenshot":"false"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(schema_accepts(s, J(c.call)), c.ok) << c.call;
}

TEST(WindowStateViewOptions, Reading) {
  using TF = TreeFormat;
  struct {
    const char* args;
    std::optional<std::string> since;
    bool verbose, full_output, tree;
    TF format;
  } cases[] = {
      {R"({})", {}, false, false, true, TF::markdown},
      {R"([1,2])", {}, false, false, true, TF::markdown},
      {R"({"full_output":true})", {}, false, true, true, TF::both},
      {R"({"full_output":"true"})", {}, false, false, true, TF::markdown},
      {R"({"tree_format":null,"full_output":true})", {}, false, true, true, TF::both},
      {R"({"tree_format":"elements","full_output":true})", {}, false, true, true, TF::elements},
      {R"({"since":"  NONE "})", {}, false, false, true, TF::markdown},
      {R"({"since":"Null"})", {}, false, false, true, TF::markdown},
      {R"({"since":" \t "})", {}, false, false, true, TF::markdown},
      {R"({"since":null})", {}, false, false, true, TF::markdown},
      {R"({"since":" s0000abcd \n"})", "s0000abcd", false, false, true, TF::markdown},
      {"{\"since\":\"\\u00a0s1\\u3000\"}", "s1", false, false, true, TF::markdown},
      {R"({"since":"nones"})", "nones", false, false, true, TF::markdown},
      {R"({"since":"s0000abcd","full_output":true})", {}, false, true, true, TF::both},
      {R"({"verbose":true,"include_accessibility_tree":false})", {}, true, false, false, TF::markdown},
      {R"({"verbose":1,"include_accessibility_tree":"false"})", {}, false, false, true, TF::markdown},
  };
  for (const auto& c : cases) {
    auto r = read_window_state_view_options(J(c.args));
    ASSERT_TRUE(r) << c.args;
    EXPECT_EQ(*r, (WindowStateViewOptions{c.since, c.verbose, c.full_output, c.tree, c.format})) << c.args;
  }
}

TEST(WindowStateViewOptions, Refusals) {
  const std::string long_msg = R"(tree_format must be one of "markdown", "elements", "both"; got ")";
  const std::string short_msg = R"(tree_format must be one of "markdown", "elements", "both".)";
  const std::string since_msg = "since must be a snapshot_id string from an earlier get_window_state.";
  struct {
    const char* args;
    std::string message;
  } cases[] = {
      {R"({"tree_format":"Markdown"})", long_msg + "Markdown\"."},
      {R"({"tree_format":" both"})", long_msg + " both\"."},
      {R"({"tree_format":""})", long_msg + "\"."},
      {R"({"tree_format":3})", short_msg},
      {R"({"tree_format":false})", short_msg},
      {R"({"tree_format":{"both":null}})", short_msg},
      {R"({"since":7})", since_msg},
      {R"({"since":["s1"],"full_output":true})", since_msg},
      {R"({"since":7,"tree_format":"xml"})", long_msg + "xml\"."},
  };
  for (const auto& c : cases) {
    auto r = read_window_state_view_options(J(c.args));
    ASSERT_FALSE(r) << c.args;
    EXPECT_EQ(r.error(), (WindowStateRefusal{c.message, ""})) << c.args;
  }
}

TEST(WindowStateRequest, WalkBudgets) {
  struct {
    const char* args;
    bool full_output;
    std::optional<std::uint64_t> saved;
    bool observation_only;
    std::uint64_t budget;
    std::optional<std::uint64_t> depth;
  } cases[] = {
      {R"({})", false, {}, false, 250, {}},
      {R"({})", false, 400, false, 400, 400},
      {R"({"max_elements":0,"max_depth":0})", false, {}, false, 1, 1},
      {R"({"max_elements":7000,"max_depth":12})", true, 400, true, 7000, 12},
      {R"({"max_elements":-1,"max_depth":2.0})", false, {}, false, 250, {}},
      {R"({"max_elements":"10","max_depth":"3"})", false, 400, false, 400, 400},
      {R"({"query":"   "})", false, {}, false, 250, {}},
      {R"({"query":"   "})", false, 400, false, 400, 400},
      {R"({"query":"Save"})", false, 400, false, 5000, {}},
      {R"({"query":3})", false, 400, false, 400, 400},
      {R"({})", true, 400, false, 5000, {}},
      {R"({})", false, 400, true, 5000, {}},
      {R"("not an object")", false, {}, false, 250, {}},
  };
  for (const auto& c : cases) {
    Json args = J(c.args);
    EXPECT_EQ(window_state_element_budget(c.full_output, args, c.saved, c.observation_only), c.budget) << c.args;
    EXPECT_EQ(window_state_depth_cap(c.full_output, args, c.saved, c.observation_only), c.depth) << c.args;
  }
}

TEST(WindowStateRequest, TimeBudget) {
  struct {
    const char* args;
    bool earlier;
    std::uint64_t ms;
  } cases[] = {
      {R"({})", false, 2000},
      {R"({})", true, 1000},
      {R"({"timeout_ms":50})", false, 100},
      {R"({"timeout_ms":0})", false, 100},
      {R"({"timeout_ms":500000})", false, 120000},
      {R"({"timeout_ms":18446744073709551615})", false, 120000},
      {R"({"timeout_ms":3000})", true, 3000},
      {R"({"timeout_ms":"3000"})", false, 1000},
      {R"({"timeout_ms":null})", false, 1000},
      {R"({"timeout_ms":-5})", false, 1000},
      {R"({"timeout_ms":1500.5})", false, 1000},
  };
  for (const auto& c : cases) EXPECT_EQ(window_state_timeout_ms(J(c.args), c.earlier), c.ms) << c.args;
}

TEST(WindowStateRequest, ImageDimensions) {
  const WindowStateRefusal refusal{
      "get_window_state.max_image_dimension must be an integer from 0 through 4294967295.", "invalid_arguments"};
  struct {
    const char* args;
    bool ok;
    std::optional<std::uint32_t> value;
  } cases[] = {
      {R"({})", true, {}},
      {R"({"max_image_dimension":0})", true, 0},
      {R"({"max_image_dimension":1568})", true, 1568},
      {R"({"max_image_dimension":4294967295})", true, 4294967295u},
      {R"({"max_image_dimension":4294967296})", false, {}},
      {R"({"max_image_dimension":-1})", false, {}},
      {R"({"max_image_dimension":null})", false, {}},
      {R"({"max_image_dimension":800.0})", false, {}},
      {R"({"max_image_dimension":"800"})", false, {}},
  };
  for (const auto& c : cases) {
    auto r = read_max_image_dimension(J(c.args));
    ASSERT_EQ(r.has_value(), c.ok) << c.args;
    if (c.ok) EXPECT_EQ(*r, c.value) << c.args;
    else EXPECT_EQ(r.error(), refusal) << c.args;
  }

  struct {
    const char* args;
    std::optional<std::uint32_t> value;
  } legacy[] = {
      {R"({})", {}},
      {R"({"max_dimension":0})", 1},
      {R"({"max_dimension":4000})", 4000},
      {R"({"max_dimension":99999999999})", 4294967295u},
      {R"({"max_dimension":-2})", {}},
      {R"({"max_dimension":"4000"})", {}},
  };
  for (const auto& c : legacy) EXPECT_EQ(window_state_max_dimension(J(c.args)), c.value) << c.args;
}

TEST(WindowStateRequest, LenientFieldsAndNothingToReturn) {
  Json args = J(R"({"window_id":0,"include_screenshot":false,"query":"Save","screenshot_out_file":7})");
  EXPECT_EQ(window_state_window_id(args), 0u);
  EXPECT_EQ(window_state_include_screenshot(args), false);
  EXPECT_EQ(window_state_query(args), "Save");
  EXPECT_EQ(window_state_screenshot_out_file(args), std::nullopt);
  for (const char* w : {R"({"window_id":-1})", R"({"window_id":"7"})", R"({"window_id":null})", R"({})"})
    EXPECT_EQ(window_state_window_id(J(w)), std::nullopt) << w;
  EXPECT_EQ(window_state_window_id(J(R"({"window_id":18446744073709551615})")), 18446744073709551615ull);
  EXPECT_EQ(window_state_include_screenshot(J(R"({"include_screenshot":"false"})")), std::nullopt);

  const WindowStateRefusal nothing{
      "Nothing to return: both include_accessibility_tree:false and include_screenshot:false. Set at least one to "
      "true, or pass screenshot_out_file to force a capture.",
      ""};
  EXPECT_EQ(nothing_to_return(false, false, false), nothing);
  EXPECT_EQ(nothing_to_return(false, false, true), std::nullopt);
  EXPECT_EQ(nothing_to_return(false, std::nullopt, false), std::nullopt);
  EXPECT_EQ(nothing_to_return(true, false, false), std::nullopt);

  // A tree flag given as the text "false" still walks the tree.
  Json text_false = J(R"({"include_accessibility_tree":"false","include_screenshot":false})");
  auto view = read_window_state_view_options(text_false);
  ASSERT_TRUE(view);
  EXPECT_EQ(nothing_to_return(view->include_accessibility_tree, window_state_include_screenshot(text_false),
                              window_state_screenshot_out_file(text_false).has_value()),
            std::nullopt);
}

// ---------------------------------------------------------------------------
// Window-state result

TEST(WindowStateOutputCheck, Cases) {
  const char* dims = "screenshot dimensions must be a positive width/height pair";
  const char* scale = "screenshot_scale must be finite and positive";
  const char* count = "returned_element_count does not match elements";
  const char* total = "returned_element_count exceeds total_element_count";
  const char* rows3 =
      R"([{"element_index":0,"role":"window","depth":0},{"element_index":4,"role":"b","depth":1},)"
      R"({"element_index":9,"role":"b","depth":1}])";
  struct {
    std::string input;
    std::string message;
  } cases[] = {
      {R"({"pid":42,"window_id":7})", "ok"},
      {R"({"window_id":7})", "missing field `pid`"},
      {R"({})", "missing field `pid`"},
      {R"({"pid":42})", "missing field `window_id`"},
      {R"({"pid":-1,"window_id":7})", "invalid value: integer `-1`, expected u32"},
      {R"({"pid":4294967296,"window_id":7})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"pid":4294967295,"window_id":7})", "ok"},
      {R"({"pid":42,"window_id":7,"nodes_visited":120,"walk_ms":3})", "ok"},
      {R"({"pid":42,"window_id":7,"snapshot_id":null,"app_name":null,"window_title":null,"tree_markdown":null,)"
       R"("elements":null,"observations":null,"observations_truncated":null,"element_count":null,)"
       R"("total_element_count":null,"returned_element_count":null,"filtered_element_count":null,)"
       R"("elements_complete":null,"degraded":null,"degraded_reason":null,"truncated":null,)"
       R"("truncation_reason":null,"truncation_hint":null,"tree_format":null,"since":null,"since_status":null,)"
       R"("tree_diff":null,"screenshot_width":null,"screenshot_height":null,"screenshot_scale":null,)"
       R"("screenshot_mime_type":null,"screenshot_file_path":null,"screenshot_frame_valid":null,"window_bounds":null})",
       "ok"},
      {R"({"pid":42,"window_id":7,"snapshot_id":""})", "ok"},
      {R"({"pid":42,"window_id":7,"screenshot_width":800})", dims},
      {R"({"pid":42,"window_id":7,"screenshot_height":600})", dims},
      {R"({"pid":42,"window_id":7,"screenshot_width":0,"screenshot_height":600})", dims},
      {R"({"pid":42,"window_id":7,"screenshot_width":800,"screenshot_height":0})", dims},
      {R"({"pid":42,"window_id":7,"screenshot_width":800,"screenshot_height":600})", "ok"},
      {R"({"pid":42,"window_id":7,"screenshot_scale":0})", scale},
      {R"({"pid":42,"window_id":7,"screenshot_scale":-0.0})", scale},
      {R"({"pid":42,"window_id":7,"screenshot_scale":-0.5})", scale},
      {R"({"pid":42,"window_id":7,"screenshot_scale":1})", "ok"},
      {R"({"pid":42,"window_id":7,"screenshot_scale":5e-324})", "ok"},
      {std::string(R"({"pid":42,"window_id":7,"returned_element_count":2,"elements":)") + rows3 + "}", count},
      {std::string(R"({"pid":42,"window_id":7,"returned_element_count":3,"total_element_count":3,"elements":)") +
           rows3 + "}",
       "ok"},
      {R"({"pid":42,"window_id":7,"returned_element_count":5,"total_element_count":4})", total},
      {R"({"pid":42,"window_id":7,"returned_element_count":5})", "ok"},
      {R"({"pid":42,"window_id":7,"elements":[],"returned_element_count":0})", "ok"},
      {std::string(R"({"pid":42,"window_id":7,"screenshot_width":800,"returned_element_count":1,"elements":)") +
           rows3 + "}",
       dims},
      {R"({"pid":42,"window_id":7,"elements":[{"element_index":0,"role":"b"}]})", "missing field `depth`"},
      {R"({"pid":42,"window_id":7,"elements":{}})", "invalid type: map, expected a sequence"},
      {R"({"pid":42,"window_id":7,"observations":[{"role":"text","depth":-1}]})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"pid":42,"window_id":7,"window_bounds":{"x":0,"y":0,"width":10}})", "missing field `height`"},
      {R"({"pid":42,"window_id":7,"element_count":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"pid":42,"window_id":7,"degraded":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"pid":42,"window_id":7,"screenshot_scale":"1"})", "invalid type: string \"1\", expected f64"},
      {R"([42,7])", "ok"},
      {R"([42])", "invalid length 1, expected struct WindowStateOutput with 30 elements"},
      {R"([])", "invalid length 0, expected struct WindowStateOutput with 30 elements"},
      {R"([42,7,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,)"
       R"(null,null,null,null,null,null,null,null,null])",
       "invalid length 31, expected fewer elements in array"},
      {R"(null)", "invalid type: null, expected struct WindowStateOutput"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_window_state_output(Json::parse(c.input)).value_or("ok"), c.message) << c.input;
}

TEST(WindowStateOutputCheck, NonFiniteScale) {
  // Values built in memory can hold what JSON text cannot.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    Json v = J(R"({"pid":42,"window_id":7})");
    v["screenshot_scale"] = bad;
    EXPECT_EQ(check_window_state_output(v).value_or("ok"), "screenshot_scale must be finite and positive");
  }
}

TEST(WindowStateOutputCheck, EmptyListsDifferFromAbsent) {
  auto absent = read<WindowStateOutput>(J(R"({"pid":1,"window_id":2,"observations":null})"));
  auto empty = read<WindowStateOutput>(J(R"({"pid":1,"window_id":2,"observations":[],"elements":[]})"));
  ASSERT_TRUE(absent && empty);
  EXPECT_FALSE(absent->observations);
  ASSERT_TRUE(empty->observations && empty->elements);
  EXPECT_TRUE(empty->observations->empty());
}

TEST(WindowStateOutputSchema, BuiltAndPublished) {
  Json ref = schema_of<WindowStateOutput>(referenced_schema_settings());
  EXPECT_EQ(ref["title"], "WindowStateOutput");
  EXPECT_EQ(ref["$schema"], kMetaSchemaUri);
  EXPECT_FALSE(ref.contains("additionalProperties"));
  EXPECT_EQ(to_text(ref["required"]), R"(["pid","window_id"])");
  const Json& p = ref["properties"];
  EXPECT_EQ(p.size(), 30u);
  EXPECT_EQ(to_text(p["pid"]), R"({"type":"integer","minimum":0})");
  EXPECT_EQ(to_text(p["window_id"]), R"({"type":"integer","minimum":0})");
  EXPECT_EQ(to_text(p["filtered_element_count"]), R"({"type":["integer","null"],"minimum":0})");
  EXPECT_EQ(to_text(p["screenshot_height"]), R"({"type":["integer","null"],"minimum":0})");
  EXPECT_EQ(to_text(p["screenshot_scale"]), R"({"type":["number","null"]})");
  EXPECT_EQ(to_text(p["screenshot_frame_valid"]), R"({"type":["boolean","null"]})");
  EXPECT_EQ(to_text(p["elements"]), R"({"type":["array","null"],"items":{"$ref":"#/$defs/WindowElement"}})");
  EXPECT_EQ(p["observations"]["items"], J(R"({"$ref":"#/$defs/WindowObservation"})"));
  EXPECT_EQ(to_text(p["window_bounds"]), R"({"anyOf":[{"$ref":"#/$defs/WindowBounds"},{"type":"null"}]})");
  EXPECT_EQ(p["since_status"]["description"],
            "`diff`, `no_change`, or the reason a full read was returned instead\n"
            "(`unknown_snapshot`, `other_window`, `view_changed`, `too_much_changed`,\n"
            "`diff_too_large`, `no_snapshot`).");
  EXPECT_EQ(p["tree_format"], J(R"({"description":"Which representation this response carries.","type":["string","null"]})"));
  int described = 0;
  for (const auto& [k, v] : p.items()) described += v.contains("description") ? 1 : 0;
  EXPECT_EQ(described, 7);
  for (const char* def : {"WindowElement", "WindowObservation", "WindowBounds", "ElementFrame", "ElementCustomAction"})
    EXPECT_TRUE(ref["$defs"].contains(def)) << def;

  Json pub = published_output_schema<WindowStateOutput>();
  EXPECT_EQ(to_text(pub).find("\"description\""), std::string::npos);
  EXPECT_EQ(to_text(pub).find("\"title\""), std::string::npos);
  EXPECT_EQ(pub["additionalProperties"], true);
  EXPECT_EQ(pub["properties"]["elements"]["type"], J(R"(["array","null"])"));

  const char* produced =
      R"({"pid":42,"window_id":7,"snapshot_id":"s0000abcd","app_name":"gedit","window_title":"Untitled",)"
      R"("tree_markdown":"- [0] window \"Untitled\"","elements":[{"element_index":0,"role":"frame","depth":0,)"
      R"("element_token":"s0000abcd:0","unlabelled":true,"description":"x","frame":{"x":0,"y":0,"w":10,"h":10}}],)"
      R"("observations":[{"role":"label","depth":1,"label":"Hi","parent_index":0}],"element_count":1,)"
      R"("returned_element_count":1,"total_element_count":1,"tree_format":"markdown","screenshot_width":800,)"
      R"("screenshot_height":600,"screenshot_mime_type":"image/png","window_bounds":{"x":0,"y":0,"width":800,"height":600},)"
      R"("nodes_visited":3,"degraded_reason":null})";
  struct {
    std::string value;
    bool ok;
  } cases[] = {
      {produced, true},
      {R"({"pid":42,"window_id":7})", true},
      {R"({"pid":42})", false},
      {R"({"pid":42,"window_id":7,"elements":[{"element_index":0,"role":"b"}]})", false},
      {R"({"pid":42,"window_id":7,"window_bounds":{"x":0,"y":0,"w":1,"h":1}})", false},
      {R"({"pid":42,"window_id":7,"observations":[{"role":"t","depth":1,"frame":null}]})", true},
  };
  Json inline_form = pub;
  Json referenced = ref;
  strip_schema_annotations(referenced);
  referenced["additionalProperties"] = true;
  for (const auto& c : cases) {
    EXPECT_EQ(schema_accepts(inline_form, Json::parse(c.value)), c.ok) << c.value;
    EXPECT_EQ(schema_accepts(referenced, Json::parse(c.value)), c.ok) << c.value;
    EXPECT_EQ(!check_window_state_output(Json::parse(c.value)), c.ok) << c.value;
  }
}

// ---------------------------------------------------------------------------
// Listings

TEST(WindowListingRead, WindowInfo) {
  const std::string row_head = R"({"window_id":7,"app_name":"gedit","title":"Untitled",)"
                               R"("bounds":{"x":0,"y":0,"width":800,"height":600},"is_on_screen":true)";
  auto row = [&](const char* tail) { return Json::parse(row_head + tail); };
  struct {
    const char* tail;
    const char* message;
  } cases[] = {
      {R"(,"pid":42,"z_index":3})", "ok"},
      {R"(,"z_index":3})", "missing field `pid`"},
      {R"(,"pid":null,"z_index":3})", "ok"},
      {R"(,"pid":42})", "missing field `z_index`"},
      {R"(,"pid":42,"z_index":null})", "ok"},
      {R"(,"pid":42,"z_index":-5})", "ok"},
      {R"(,"pid":4294967296,"z_index":1})", "invalid value: integer `4294967296`, expected u32"},
      {R"(,"pid":-1,"z_index":1})", "invalid value: integer `-1`, expected u32"},
      {R"(,"pid":1,"z_index":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"(,"pid":1,"z_index":1,"layer":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"(,"pid":1,"z_index":1,"layer":-1})", "ok"},
      {R"(,"pid":1,"z_index":1,"space_ids":[]})", "ok"},
      {R"(,"pid":1,"z_index":1,"space_ids":[3,-1]})", "invalid value: integer `-1`, expected u64"},
      {R"(,"pid":1,"z_index":1,"kind":"window_sharing_indicator","minimized":null,"on_current_space":true})", "ok"},
      {R"(,"pid":1,"z_index":1,"kind":5})", "invalid type: integer `5`, expected a string"},
      {R"(,"pid":1,"z_index":1,"windows":[1,2],"class":"Gedit"})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_msg<WindowInfo>(row(c.tail)), c.message) << c.tail;

  expect_reads<WindowInfo>({
      {R"({"pid":1,"app_name":"a","title":"t","bounds":{"x":0,"y":0,"width":1,"height":1},"is_on_screen":true,"z_index":1})",
       "missing field `window_id`"},
      {R"({"window_id":1,"pid":1,"app_name":"a","title":"t","is_on_screen":true})", "missing field `bounds`"},
      {R"({"window_id":1,"pid":1,"app_name":"a","title":"t","bounds":{"x":0,"y":0,"width":1,"height":1},"is_on_screen":"yes","z_index":1})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"([1,null,"a","t",[0,0,1,1],true,null])", "ok"},
      {R"([1,null,"a","t",[0,0,1,1],true])", "invalid length 6, expected struct WindowInfo with 13 elements"},
      {R"([1,null,"a","t",[0,0,1,1],true,null,null,null,null,null,null,null,null])",
       "invalid length 14, expected fewer elements in array"},
      {R"("w")", "invalid type: string \"w\", expected struct WindowInfo"},
  });
}

TEST(WindowListingRead, Outputs) {
  const char* row =
      R"({"window_id":7,"pid":null,"app_name":"a","title":"t","bounds":{"x":0,"y":0,"width":1,"height":1},)"
      R"("is_on_screen":false,"z_index":null})";
  struct {
    std::string input;
    const char* message;
  } windows[] = {
      {R"({"windows":[]})", "ok"},
      {std::string(R"({"windows":[)") + row + "]}", "ok"},
      {R"({"windows":[],"current_space_id":null})", "ok"},
      {R"({"windows":[],"current_space_id":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({})", "missing field `windows`"},
      {R"({"windows":null})", "invalid type: null, expected a sequence"},
      {R"({"windows":[{"window_id":7}]})", "missing field `pid`"},
      {R"([[]])", "ok"},
      {R"([])", "invalid length 0, expected struct ListWindowsOutput with 2 elements"},
      {R"([[],1,2])", "invalid length 3, expected fewer elements in array"},
      {R"(7)", "invalid type: integer `7`, expected struct ListWindowsOutput"},
  };
  for (const auto& c : windows)
    EXPECT_EQ(check_list_windows_output(Json::parse(c.input)).value_or("ok"), c.message) << c.input;

  const char* app = R"({"pid":42,"name":"Text Editor","running":true,"active":false})";
  struct {
    std::string input;
    const char* message;
  } apps[] = {
      {R"({"apps":[]})", "ok"},
      {std::string(R"({"apps":[)") + app + "]}", "ok"},
      {R"({"apps":[{"pid":42,"bundle_id":"org.gnome.TextEditor","name":"Text Editor","running":true,"active":true,)"
       R"("kind":"desktop","launch_path":"/usr/share/applications/org.gnome.TextEditor.desktop","last_used":null,)"
       R"("windows":[{"window_id":7}]}]})",
       "ok"},
      {R"({"apps":[{"pid":null,"name":"a","running":true,"active":true}]})", "invalid type: null, expected u32"},
      {R"({"apps":[{"pid":4294967296,"name":"a","running":true,"active":true}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"apps":[{"pid":1,"name":"a","running":true}]})", "missing field `active`"},
      {R"({"apps":[{"active":true,"running":true}]})", "missing field `pid`"},
      {R"({"apps":[{"pid":1,"active":true}]})", "missing field `name`"},
      {R"({"apps":[{"pid":1,"name":"a","running":true,"active":true,"kind":3}]})",
       "invalid type: integer `3`, expected a string"},
      {R"({"apps":[[1,"a",true,true]]})", "ok"},
      {R"({"apps":[[1,"a",true]]})", "invalid length 3, expected struct AppInfo with 8 elements"},
      {R"({"apps":["a"]})", "invalid type: string \"a\", expected struct AppInfo"},
      {R"({})", "missing field `apps`"},
      {R"([[]])", "ok"},
      {R"([])", "invalid length 0, expected struct ListAppsOutput with 1 element"},
      {R"([[],[]])", "invalid length 2, expected fewer elements in array"},
      {R"(true)", "invalid type: boolean `true`, expected struct ListAppsOutput"},
  };
  for (const auto& c : apps)
    EXPECT_EQ(check_list_apps_output(Json::parse(c.input)).value_or("ok"), c.message) << c.input;
}

TEST(WindowListingWrite, RequiredNullsAndOmittedOptionals) {
  WindowInfo w;
  w.window_id = 0x3a00007;
  w.app_name = "gedit";
  w.title = "Untitled";
  w.bounds = WindowBounds{10, 20, 800, 600};
  w.is_on_screen = true;
  EXPECT_EQ(to_text(to_json(w)),
            R"({"window_id":60817415,"pid":null,"app_name":"gedit","title":"Untitled",)"
            R"("bounds":{"x":10.0,"y":20.0,"width":800.0,"height":600.0},"is_on_screen":true,"z_index":null})");
  w.pid = 42;
  w.z_index = -2;
  w.space_ids = std::vector<std::uint64_t>{};
  EXPECT_EQ(to_text(to_json(ListWindowsOutput{{w}, std::nullopt})),
            R"({"windows":[{"window_id":60817415,"pid":42,"app_name":"gedit","title":"Untitled",)"
            R"("bounds":{"x":10.0,"y":20.0,"width":800.0,"height":600.0},"is_on_screen":true,"z_index":-2,)"
            R"("space_ids":[]}]})");
  auto back = read<WindowInfo>(to_json(w));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, w);

  AppInfo a{42, "Text Editor", true, false, std::nullopt, "/usr/bin/gnome-text-editor", std::nullopt, std::nullopt};
  EXPECT_EQ(to_text(to_json(ListAppsOutput{{a}})),
            R"({"apps":[{"pid":42,"name":"Text Editor","running":true,"active":false,)"
            R"("launch_path":"/usr/bin/gnome-text-editor"}]})");
}

TEST(WindowListingSchemas, BuiltForms) {
  EXPECT_EQ(to_text(schema_of<ListWindowsInput>(contract_schema_settings())),
            R"({"title":"ListWindowsInput","type":"object","properties":{)"
            R"("pid":{"type":"integer","minimum":1,"maximum":4294967295},"on_screen_only":{"type":"boolean"}},)"
            R"("additionalProperties":false})");
  EXPECT_EQ(to_text(schema_of<ListAppsInput>(contract_schema_settings())),
            R"({"title":"ListAppsInput","type":"object","additionalProperties":false})");

  Json ref = schema_of<ListWindowsOutput>(referenced_schema_settings());
  EXPECT_EQ(to_text(ref["properties"]),
            R"({"windows":{"type":"array","items":{"$ref":"#/$defs/WindowInfo"}},)"
            R"("current_space_id":{"type":["integer","null"],"minimum":0}})");
  EXPECT_EQ(to_text(ref["required"]), R"(["windows"])");
  EXPECT_EQ(
      to_text(ref["$defs"]["WindowInfo"]),
      R"({"type":"object","properties":{"window_id":{"type":"integer","minimum":0},)"
      R"("pid":{"type":["integer","null"],"minimum":0,"maximum":4294967295},"app_name":{"type":"string"},)"
      R"("title":{"type":"string"},"bounds":{"$ref":"#/$defs/WindowBounds"},"is_on_screen":{"type":"boolean"},)"
      R"("z_index":{"description":"Higher values are closer to the front. Null means stacking order is unavailable; )"
      R"(callers must not infer an order from array position.","type":["integer","null"]},)"
      R"("layer":{"type":["integer","null"],"format":"int32"},"minimized":{"type":["boolean","null"]},)"
      R"("current_space_id":{"type":["integer","null"],"minimum":0},"on_current_space":{"type":["boolean","null"]},)"
      R"("space_ids":{"type":["array","null"],"items":{"type":"integer","minimum":0}},)"
      R"("kind":{"description":"What the window is when it is not an ordinary application window.\n`\"window_sharing_)"
      R"(indicator\"` marks the indicator macOS attaches to an\napp while something captures it: it is listed so )"
      R"(callers can see the\ncapture, but it is not one of the app's windows. Omitted for ordinary\nwindows.",)"
      R"("type":["string","null"]}},"required":["window_id","pid","app_name","title","bounds","is_on_screen","z_index"]})");

  Json apps = schema_of<ListAppsOutput>(referenced_schema_settings());
  EXPECT_EQ(to_text(apps["properties"]), R"({"apps":{"type":"array","items":{"$ref":"#/$defs/AppInfo"}}})");
  EXPECT_EQ(to_text(apps["$defs"]["AppInfo"]),
            R"({"type":"object","properties":{"pid":{"type":"integer","minimum":0},"name":{"type":"string"},)"
            R"("running":{"type":"boolean"},"active":{"type":"boolean"},"bundle_id":{"type":["string","null"]},)"
            R"("launch_path":{"type":["string","null"]},"kind":{"type":["string","null"]},)"
            R"("last_used":{"type":["string","null"]}},"required":["pid","name","running","active"]})");
}

TEST(WindowListingSchemas, PublishedFormsCheckValues) {
  Json list_windows_in = published_input_schema<ListWindowsInput>();
  Json list_apps_in = published_input_schema<ListAppsInput>();
  EXPECT_EQ(list_apps_in["properties"], Json::object());
  EXPECT_EQ(list_apps_in["additionalProperties"], false);
  struct {
    const Json* schema;
    const char* value;
    bool ok;
  } inputs[] = {
      {&list_windows_in, R"({})", true},
      {&list_windows_in, R"({"pid":42,"on_screen_only":true})", true},
      {&list_windows_in, R"({"pid":0})", false},
      {&list_windows_in, R"({"app":"gedit"})", false},
      {&list_apps_in, R"({})", true},
      {&list_apps_in, R"({"all":true})", false},
  };
  for (const auto& c : inputs) EXPECT_EQ(schema_accepts(*c.schema, J(c.value)), c.ok) << c.value;

  Json windows_out = published_output_schema<ListWindowsOutput>();
  Json apps_out = published_output_schema<ListAppsOutput>();
  // Stripping leaves the row property called "title" alone.
  EXPECT_TRUE(windows_out["properties"]["windows"]["items"]["properties"].contains("title"));
  EXPECT_EQ(to_text(windows_out).find("\"description\""), std::string::npos);
  const char* row =
      R"({"window_id":7,"pid":null,"app_name":"a","title":"t","bounds":{"x":0,"y":0,"width":1,"height":1},)"
      R"("is_on_screen":false,"z_index":null})";
  struct {
    const Json* schema;
    std::string value;
    bool ok;
  } outputs[] = {
      {&windows_out, std::string(R"({"windows":[)") + row + "]}", true},
      {&windows_out, R"({"windows":[],"current_space_id":null,"extra":1})", true},
      {&windows_out, R"({"windows":[{"window_id":7,"app_name":"a"}]})", false},
      {&windows_out, R"({"windows":[]})", true},
      {&windows_out, R"({})", false},
      {&apps_out, R"({"apps":[{"pid":1,"name":"a","running":true,"active":true,"kind":null,"windows":[]}]})", true},
      {&apps_out, R"({"apps":[{"pid":null,"name":"a","running":true,"active":true}]})", false},
  };
  for (const auto& c : outputs) EXPECT_EQ(schema_accepts(*c.schema, Json::parse(c.value)), c.ok) << c.value;
}

}  // namespace
}  // namespace kiv::contract
