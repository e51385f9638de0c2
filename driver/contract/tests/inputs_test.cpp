#include "kiv/contract/inputs.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kiv/contract/record_builder.hpp"
#include "kiv/contract/schema.hpp"
#include "schema_check.hpp"

namespace kiv::contract {
namespace {

Json J(const std::string& text) { return Json::parse(text); }

template <class T>
std::string outcome(const Json& value) {
  auto r = read<T>(value);
  return r ? std::string("ok") : r.error();
}

using Reader = std::string (*)(const Json&);

struct ReadCase {
  Reader reader;
  const char* input;
  const char* expected;  // "ok" or the reader's message
};

void run_cases(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.reader(J(c.input)), c.expected) << c.input;
}

std::string target_outcome(const Json& value) {
  ActionTarget t;
  auto err = ActionTarget::read_json(value, t);
  return err ? *err : "ok";
}

std::string legacy_click_outcome(const Json& value) {
  auto r = read_legacy_click_input(value);
  return r ? std::string("ok") : r.error();
}

// The schema as the catalogue publishes it: inline, normalised.
template <class T>
Json published() {
  Json s = schema_of<T>(contract_schema_settings());
  auto err = normalize_input_schema(s);
  EXPECT_FALSE(err) << *err;
  return s;
}

// ---------------------------------------------------------------------------
// Action target

TEST(ActionTargetRead, KindFirstThenVariantFields) {
  run_cases({
      {target_outcome, R"({"kind":"window","pid":12,"window_id":34})", "ok"},
      {target_outcome, R"({"display_id":"primary","kind":"desktop"})", "ok"},
      {target_outcome, R"({"pid":0,"window_id":0,"kind":"window"})", "ok"},
      {target_outcome, R"({"kind":"desktop","display_id":"HDMI-1","pid":5})", "ok"},
      {target_outcome, R"({"kind":"window","pid":1,"window_id":2,"display_id":7,"extra":[]})", "ok"},
      {target_outcome, R"({"kind":"desktop","display_id":""})", "ok"},
      {target_outcome, R"({"kind":"window","pid":1})", "missing field `window_id`"},
      {target_outcome, R"({"kind":"window"})", "missing field `pid`"},
      {target_outcome, R"({"kind":"desktop","pid":1})", "missing field `display_id`"},
      {target_outcome, R"({"pid":1,"window_id":2})", "missing field `kind`"},
      {target_outcome, R"({"window_id":"x","kind":"screen"})", "unknown variant `screen`, expected `window` or `desktop`"},
      {target_outcome, R"({"kind":"Window","pid":1,"window_id":2})",
       "unknown variant `Window`, expected `window` or `desktop`"},
      {target_outcome, R"({"kind":5})", "invalid type: integer `5`, expected variant identifier"},
      {target_outcome, R"({"kind":null})", "invalid type: null, expected variant identifier"},
      {target_outcome, R"({"kind":"window","pid":-1,"window_id":2})", "invalid value: integer `-1`, expected u32"},
      {target_outcome, R"({"kind":"window","pid":4294967296,"window_id":2})",
       "invalid value: integer `4294967296`, expected u32"},
      {target_outcome, R"({"kind":"window","pid":7.0,"window_id":2})", "invalid type: floating point `7.0`, expected u32"},
      {target_outcome, R"({"kind":"window","pid":"7","window_id":2})", "invalid type: string \"7\", expected u32"},
      {target_outcome, R"({"kind":"window","pid":1,"window_id":-1})", "invalid value: integer `-1`, expected u64"},
      {target_outcome, R"({"kind":"window","pid":1,"window_id":18446744073709551615})", "ok"},
      {target_outcome, R"({"kind":"window","window_id":1.5,"pid":"x"})",
       "invalid type: floating point `1.5`, expected u64"},
      {target_outcome, R"({"kind":"desktop","display_id":1})", "invalid type: integer `1`, expected a string"},
      {target_outcome, R"("desktop")", "invalid type: string \"desktop\", expected internally tagged enum ActionTarget"},
      {target_outcome, R"(["desktop","primary"])", "invalid type: sequence, expected internally tagged enum ActionTarget"},
      {target_outcome, R"(null)", "invalid type: null, expected internally tagged enum ActionTarget"},
  });
}

TEST(ActionTargetRead, HoldsTheSelectedVariant) {
  ActionTarget t;
  ASSERT_FALSE(ActionTarget::read_json(J(R"({"window_id":18446744073709551615,"pid":4294967295,"kind":"window"})"), t));
  EXPECT_EQ(t, ActionTarget::window(4294967295u, 18446744073709551615ull));
  ASSERT_FALSE(ActionTarget::read_json(J(R"({"kind":"desktop","pid":3,"display_id":"primary"})"), t));
  ASSERT_NE(t.as_desktop(), nullptr);
  EXPECT_EQ(t.as_desktop()->display_id, "primary");
  EXPECT_EQ(t.as_window(), nullptr);
}

TEST(ActionTargetWrite, KindFirst) {
  Json out;
  ActionTarget::write_json(ActionTarget::window(7, 9), out);
  EXPECT_EQ(to_text(out), R"({"kind":"window","pid":7,"window_id":9})");
  ActionTarget::write_json(ActionTarget::desktop("primary"), out);
  EXPECT_EQ(to_text(out), R"({"kind":"desktop","display_id":"primary"})");
}

TEST(ActionTargetCheck, PerCallRules) {
  using F = TargetFault;
  struct Case {
    const char* arguments;
    bool accepts;
    std::optional<TargetFault> fault;
  } cases[] = {
      {R"({"x":1})", true, std::nullopt},
      {R"({"x":1})", false, std::nullopt},
      {R"({"scope":"desktop","pid":4})", true, std::nullopt},
      {R"({"target":{"kind":"window","pid":1,"window_id":2}})", true, std::nullopt},
      {R"({"target":{"window_id":18446744073709551615,"kind":"window","pid":4294967295}})", true, std::nullopt},
      {R"({"target":{"kind":"desktop","display_id":"primary"}})", true, std::nullopt},
      {R"({"target":{"kind":"desktop","display_id":"primary"}})", false, F::not_accepted},
      {R"({"target":null})", false, F::not_accepted},
      {R"({"target":{"kind":"desktop","display_id":"primary"},"scope":"desktop"})", true, F::legacy_fields},
      {R"({"target":{"kind":"window","pid":1,"window_id":2},"pid":1})", true, F::legacy_fields},
      {R"({"target":{"kind":"window","pid":1,"window_id":2},"window_id":2})", true, F::legacy_fields},
      {R"({"target":null})", true, F::not_object},
      {R"({"target":"desktop"})", true, F::not_object},
      {R"({"target":[]})", true, F::not_object},
      {R"({"target":{"pid":1,"window_id":2}})", true, F::kind_missing},
      {R"({"target":{"kind":1}})", true, F::kind_missing},
      {R"({"target":{"kind":"screen"}})", true, F::kind_unknown},
      {R"({"target":{"kind":"Window","pid":1,"window_id":2}})", true, F::kind_unknown},
      {R"({"target":{"kind":"window","pid":0,"window_id":2}})", true, F::window_pid},
      {R"({"target":{"kind":"window","pid":4294967296,"window_id":2}})", true, F::window_pid},
      {R"({"target":{"kind":"window","pid":-3,"window_id":2}})", true, F::window_pid},
      {R"({"target":{"kind":"window","pid":1.0,"window_id":2}})", true, F::window_pid},
      {R"({"target":{"kind":"window","pid":"1","window_id":2}})", true, F::window_pid},
      {R"({"target":{"kind":"window","window_id":2}})", true, F::window_pid},
      {R"({"target":{"kind":"window","pid":1,"window_id":0}})", true, F::window_id},
      {R"({"target":{"kind":"window","pid":1,"window_id":-2}})", true, F::window_id},
      {R"({"target":{"kind":"window","pid":1,"window_id":2.5}})", true, F::window_id},
      {R"({"target":{"kind":"window","pid":1}})", true, F::window_id},
      {R"({"target":{"kind":"window","pid":1,"window_id":2,"display_id":"primary"}})", true, F::window_keys},
      {R"({"target":{"kind":"desktop"}})", true, F::display_id_missing},
      {R"({"target":{"kind":"desktop","display_id":""}})", true, F::display_id_missing},
      {R"({"target":{"kind":"desktop","display_id":0}})", true, F::display_id_missing},
      {R"({"target":{"kind":"desktop","display_id":"primary","pid":3}})", true, F::desktop_keys},
      {R"({"target":{"kind":"desktop","display_id":"HDMI-1"}})", true, F::display_not_primary},
      {R"({"target":{"kind":"desktop","display_id":"Primary"}})", true, F::display_not_primary},
  };
  for (const auto& c : cases) {
    auto got = check_action_target(J(c.arguments), c.accepts);
    EXPECT_EQ(got, c.fault) << c.arguments << " accepts=" << c.accepts;
  }
  EXPECT_EQ(check_action_target(J(R"([{"target":1}])"), true), std::nullopt);
}

// ---------------------------------------------------------------------------
// Pointer inputs

TEST(PointerInputsRead, Messages) {
  constexpr auto click = outcome<ClickInput>;
  constexpr auto drag = outcome<DragInput>;
  constexpr auto scroll = outcome<ScrollInput>;
  constexpr auto move = outcome<MoveCursorInput>;
  run_cases({
      // click
      {click, R"({"target":{"kind":"desktop","display_id":"primary"},"delivery_mode":"foreground","x":1,"y":2.5})", "ok"},
      {click, R"({"delivery_mode":"background","target":{"kind":"window","pid":3,"window_id":4},)"
              R"("element_token":"s0123abcd:7","capture_id":"c1","session":"s","button":"middle","count":3})",
       "ok"},
      {click, R"({"target":{"kind":"window","pid":3,"window_id":4},"delivery_mode":"background","x":null,"count":null})",
       "ok"},
      {click, R"({})", "missing field `target`"},
      {click, R"({"target":{"kind":"desktop","display_id":"primary"}})", "missing field `delivery_mode`"},
      {click, R"({"target":null,"delivery_mode":"background"})",
       "invalid type: null, expected internally tagged enum ActionTarget"},
      {click, R"({"target":{"kind":"desktop"},"delivery_mode":"background"})", "missing field `display_id`"},
      {click, R"({"target":{"kind":"desktop","display_id":"primary"},"delivery_mode":"Foreground"})",
       "unknown variant `Foreground`, expected `background` or `foreground`"},
      {click, R"({"target":{"kind":"desktop","display_id":"primary"},"delivery_mode":"background","count":-1})",
       "invalid value: integer `-1`, expected u32"},
      {click, R"({"target":{"kind":"desktop","display_id":"primary"},"delivery_mode":"background","button":"Left"})",
       "unknown variant `Left`, expected one of `left`, `right`, `middle`"},
      {click, R"({"target":{"kind":"desktop","display_id":"primary"},"delivery_mode":"background","scope":"desktop"})",
       "unknown field `scope`, expected one of `target`, `delivery_mode`, `x`, `y`, `element_token`, `capture_id`, "
       "`session`, `button`, `count`"},
      {click, R"([{"kind":"desktop","display_id":"primary"}])", "invalid length 1, expected struct ClickInput with 9 elements"},
      {click, R"([{"kind":"desktop","display_id":"primary"},"background"])", "ok"},
      // drag
      {drag, R"({"from_x":0,"from_y":0,"to_x":10.5,"to_y":-3})", "ok"},
      {drag, R"({"from_x":0,"from_y":0,"to_x":1})", "missing field `to_y`"},
      {drag, R"({"from_x":0,"from_y":0,"to_x":1,"to_y":1,"duration":5})",
       "unknown field `duration`, expected one of `from_x`, `from_y`, `to_x`, `to_y`, `target`, `scope`, `session`, "
       "`duration_ms`, `steps`, `button`, `modifier`"},
      {drag, R"({"from_x":0,"from_y":0,"to_x":1,"Target":null})",
       "unknown field `Target`, expected one of `from_x`, `from_y`, `to_x`, `to_y`, `target`, `scope`, `session`, "
       "`duration_ms`, `steps`, `button`, `modifier`"},
      {drag, R"({"from_x":0,"from_y":0,"to_x":1,"to_y":1,"steps":-1})", "invalid value: integer `-1`, expected u64"},
      {drag, R"({"from_x":0,"from_y":0,"to_x":1,"to_y":1,"modifier":"shift"})",
       "invalid type: string \"shift\", expected a sequence"},
      {drag, R"({"from_x":"0","from_y":0,"to_x":1,"to_y":1})", "invalid type: string \"0\", expected f64"},
      {drag, R"([1,2,3])", "invalid length 3, expected struct DragInput with 11 elements"},
      {drag, R"([1,2,3,4])", "ok"},
      {drag, R"([1,2,3,4,null,"desktop","s",100,10,"left",["shift"]])", "ok"},
      {drag, R"([1,2,3,4,null,null,null,null,null,null,null,null])",
       "invalid length 12, expected fewer elements in array"},
      {drag, R"("drag")", "invalid type: string \"drag\", expected struct DragInput"},
      // scroll
      {scroll, R"({"x":1,"y":2,"direction":"down","by":"page","amount":3,"delivery_mode":"foreground"})", "ok"},
      {scroll, R"({"x":1,"y":2,"direction":{"left":null}})", "ok"},
      {scroll, R"({"x":1,"y":2,"direction":"sideways"})",
       "unknown variant `sideways`, expected one of `up`, `down`, `left`, `right`"},
      {scroll, R"({"x":1,"y":2})", "missing field `direction`"},
      {scroll, R"({"x":1,"y":2,"direction":"up","by":"Line"})", "unknown variant `Line`, expected `line` or `page`"},
      {scroll, R"({"x":1,"y":2,"direction":"up","delivery_mode":"Background"})",
       "unknown variant `Background`, expected `background` or `foreground`"},
      {scroll, R"({"x":1,"y":2,"direction":"up","wheel":1})",
       "unknown field `wheel`, expected one of `x`, `y`, `direction`, `target`, `scope`, `session`, `by`, `amount`, "
       "`delivery_mode`"},
      {scroll, R"([1,2])", "invalid length 2, expected struct ScrollInput with 9 elements"},
      {scroll, R"([1,2,"up"])", "ok"},
      // move_cursor
      {move, R"({"x":1,"y":2,"target":{"kind":"window","pid":1,"window_id":2},"session":"s"})", "ok"},
      {move, R"({"x":1,"y":2,"target":null,"scope":null,"session":null})", "ok"},
      {move, R"({"x":1,"y":2,"scope":"desktop"})", "ok"},
      {move, R"({"x":1,"y":2,"scope":{"desktop":null}})", "ok"},
      {move, R"({"x":1,"y":2,"scope":"window"})", "unknown variant `window`, expected `desktop`"},
      {move, R"({"x":1,"y":2,"scope":{"desktop":null,"window":null}})",
       "invalid value: map, expected map with a single key"},
      {move, R"({"x":1,"y":2,"scope":5})", "invalid type: integer `5`, expected string or map"},
      // The pipeline's lowered form is not this record's form.
      {move, R"({"x":1,"y":2,"pid":5,"window_id":6})",
       "unknown field `pid`, expected one of `x`, `y`, `target`, `scope`, `session`"},
      {move, R"({"x":null,"y":2})", "invalid type: null, expected f64"},
      {move, R"({"y":2})", "missing field `x`"},
      {move, R"({"bogus":1})", "unknown field `bogus`, expected one of `x`, `y`, `target`, `scope`, `session`"},
      {move, R"([1])", "invalid length 1, expected struct MoveCursorInput with 5 elements"},
      {move, R"([1,2,null,"desktop","s",null])", "invalid length 6, expected fewer elements in array"},
  });
}

TEST(PointerInputsRead, LegacyClickSeesOnlyItsKeys) {
  run_cases({
      {legacy_click_outcome, R"({"x":1,"y":2})", "ok"},
      // Keys the legacy subset lacks never reach its reader.
      {legacy_click_outcome,
       R"({"x":1,"y":2,"delivery_mode":"bogus","element_token":5,"capture_id":"","modifier":[],"cursor_id":1})", "ok"},
      {legacy_click_outcome, R"({"delivery_mode":"foreground","target":{"kind":"desktop","display_id":"primary"}})",
       "missing field `x`"},
      {legacy_click_outcome, R"({"x":1})", "missing field `y`"},
      {legacy_click_outcome, R"({"x":1,"y":2,"button":"Left"})",
       "unknown variant `Left`, expected one of `left`, `right`, `middle`"},
      {legacy_click_outcome, R"({"x":1,"y":2,"target":{"kind":"screen"}})",
       "unknown variant `screen`, expected `window` or `desktop`"},
      {legacy_click_outcome, R"({"x":1,"y":2,"count":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {legacy_click_outcome, R"([1])", "invalid length 1, expected struct LegacyClickInput with 7 elements"},
      {legacy_click_outcome, R"([1,2,null,"desktop"])", "ok"},
      {legacy_click_outcome, R"("click")", "invalid type: string \"click\", expected struct LegacyClickInput"},
  });
  auto r = read_legacy_click_input(
      J(R"({"count":2,"x":3.5,"delivery_mode":"foreground","y":4,"button":"right","scope":"desktop"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->x, 3.5);
  EXPECT_EQ(r->y, 4.0);
  EXPECT_EQ(r->button, MouseButton::right);
  EXPECT_EQ(r->count, 2u);
  EXPECT_EQ(r->scope, DesktopScope::desktop);
  EXPECT_FALSE(r->target);
}

TEST(PointerInputsRead, ValuesLandInTheirFields) {
  auto drag = read<DragInput>(J(R"({"from_x":1,"from_y":2,"to_x":3,"to_y":4,"target":{"kind":"window","pid":5,)"
                                R"("window_id":6},"duration_ms":250,"steps":20,"button":"right","modifier":["shift"]})"));
  ASSERT_TRUE(drag);
  DragInput want{1, 2, 3, 4, ActionTarget::window(5, 6), std::nullopt, std::nullopt, 250, 20, MouseButton::right,
                 std::vector<std::string>{"shift"}};
  EXPECT_EQ(*drag, want);

  auto scroll = read<ScrollInput>(J(R"({"x":1,"y":2,"direction":"left","scope":"desktop","by":"page","amount":5})"));
  ASSERT_TRUE(scroll);
  EXPECT_EQ(scroll->direction, ScrollDirection::left);
  EXPECT_EQ(scroll->by, ScrollGranularity::page);
  EXPECT_EQ(scroll->amount, 5u);
  EXPECT_EQ(scroll->scope, DesktopScope::desktop);
  EXPECT_FALSE(scroll->delivery_mode);

  // An optional key given null reads exactly as if it were absent.
  auto a = read<MoveCursorInput>(J(R"({"x":1,"y":2,"target":null,"scope":null,"session":null})"));
  auto b = read<MoveCursorInput>(J(R"({"x":1,"y":2})"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

TEST(PointerInputsWrite, LeftOutOrNullAsTheSchemaSays) {
  DragInput drag;
  drag.from_x = 1;
  drag.from_y = 2;
  drag.to_x = 3;
  drag.to_y = 4;
  EXPECT_EQ(to_text(to_json(drag)), R"({"from_x":1.0,"from_y":2.0,"to_x":3.0,"to_y":4.0})");
  drag.target = ActionTarget::desktop("primary");
  drag.steps = 7;
  EXPECT_EQ(to_text(to_json(drag)),
            R"({"from_x":1.0,"from_y":2.0,"to_x":3.0,"to_y":4.0,"target":{"kind":"desktop","display_id":"primary"},)"
            R"("steps":7})");

  // The click's optional fields carry "default": null, so they are written as null.
  ClickInput click;
  click.target = ActionTarget::window(3, 4);
  click.delivery_mode = InputDeliveryMode::foreground;
  EXPECT_EQ(to_text(to_json(click)),
            R"({"target":{"kind":"window","pid":3,"window_id":4},"delivery_mode":"foreground","x":null,"y":null,)"
            R"("element_token":null,"capture_id":null,"session":null,"button":null,"count":null})");
  click.element_token = "s0123abcd:5";
  click.button = MouseButton::middle;
  auto back = read<ClickInput>(to_json(click));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, click);

  ScrollInput scroll;
  scroll.x = 1;
  scroll.y = 2;
  scroll.direction = ScrollDirection::down;
  scroll.delivery_mode = InputDeliveryMode::background;
  EXPECT_EQ(to_text(to_json(scroll)), R"({"x":1.0,"y":2.0,"direction":"down","delivery_mode":"background"})");
}

// The published form of the shared fields.
constexpr const char kTargetProperty[] =
    R"({"description":"Preferred per-call target: an exact window (`kind=\"window\"`, `pid`, `window_id`) or the\n)"
    R"(primary desktop (`kind=\"desktop\"`, `display_id=\"primary\"`).","type":"object","properties":{)"
    R"("kind":{"type":"string","enum":["window","desktop"]},"pid":{"type":"integer","minimum":0},)"
    R"("window_id":{"type":"integer","minimum":0},"display_id":{"type":"string"}},"required":["kind"],)"
    R"("additionalProperties":true})";
constexpr const char kScopeProperty[] =
    R"({"description":"Deprecated flat desktop target retained for wire compatibility.","type":"string","enum":["desktop"]})";
constexpr const char kSessionProperty[] =
    R"({"description":"For multi-call work, prefer a short public session label and repeat it on every call that\n)"
    R"(accepts it.","type":"string"})";

struct PropertyCase {
  const char* property;
  const char* schema;
};

void expect_properties(const Json& schema, const std::vector<PropertyCase>& cases) {
  ASSERT_EQ(schema["properties"].size(), cases.size());
  std::size_t i = 0;
  for (const auto& [key, value] : schema["properties"].items()) {
    EXPECT_EQ(key, cases[i].property);
    EXPECT_EQ(to_text(value), cases[i].schema) << key;
    ++i;
  }
}

TEST(PointerInputsSchema, PublishedProperties) {
  Json click = published<ClickInput>();
  EXPECT_EQ(to_text(click["required"]), R"(["target","delivery_mode"])");
  EXPECT_EQ(click["additionalProperties"], false);
  expect_properties(
      click,
      {
          {"target",
           R"({"description":"Exact window (kind \"window\", with pid and window_id) or desktop (kind \"desktop\", with )"
           R"(display_id). \"primary\" is the portable desktop target.","type":"object","properties":{)"
           R"("kind":{"type":"string","enum":["window","desktop"]},"pid":{"type":"integer","minimum":0},)"
           R"("window_id":{"type":"integer","minimum":0},"display_id":{"type":"string"}},"required":["kind"],)"
           R"("additionalProperties":true})"},
          {"delivery_mode", R"({"type":"string","enum":["background","foreground"]})"},
          {"x", R"({"type":"number"})"},
          {"y", R"({"type":"number"})"},
          {"element_token", R"({"type":"string","pattern":"^s[0-9a-f]{8}:[0-9]+$"})"},
          {"capture_id", R"({"type":"string","minLength":1})"},
          {"session", kSessionProperty},
          {"button", R"({"type":"string","enum":["left","right","middle"]})"},
          {"count", R"({"type":"integer","minimum":1,"maximum":3})"},
      });

  Json drag = published<DragInput>();
  EXPECT_EQ(to_text(drag["required"]), R"(["from_x","from_y","to_x","to_y"])");
  EXPECT_EQ(drag["additionalProperties"], false);
  expect_properties(drag, {
                              {"from_x", R"({"type":"number"})"},
                              {"from_y", R"({"type":"number"})"},
                              {"to_x", R"({"type":"number"})"},
                              {"to_y", R"({"type":"number"})"},
                              {"target", kTargetProperty},
                              {"scope", kScopeProperty},
                              {"session", kSessionProperty},
                              {"duration_ms", R"({"type":"integer","minimum":0,"maximum":10000})"},
                              {"steps", R"({"type":"integer","minimum":1,"maximum":200})"},
                              {"button", R"({"type":"string","enum":["left","right","middle"]})"},
                              {"modifier", R"({"type":"array","items":{"type":"string"}})"},
                          });

  Json scroll = published<ScrollInput>();
  EXPECT_EQ(to_text(scroll["required"]), R"(["x","y","direction"])");
  expect_properties(
      scroll,
      {
          {"x", R"({"type":"number"})"},
          {"y", R"({"type":"number"})"},
          {"direction", R"({"type":"string","enum":["up","down","left","right"]})"},
          {"target", kTargetProperty},
          {"scope", kScopeProperty},
          {"session", kSessionProperty},
          {"by", R"({"type":"string","enum":["line","page"]})"},
          {"amount", R"({"type":"integer","minimum":1,"maximum":50})"},
          {"delivery_mode",
           R"({"description":"`background` keeps the user's pointer and focus; `foreground` may use the real pointer.\n)"
           R"(A desktop target scrolls with the real pointer, so it refuses `background` with\n`background_unavailable`; )"
           R"(pass `foreground` there, as for a desktop click.","type":"string","enum":["background","foreground"]})"},
      });

  // The whole published root, once: the title is gone and its place taken by
  // the root's last keyword.
  EXPECT_EQ(to_text(published<MoveCursorInput>()),
            std::string(R"({"required":["x","y"],"type":"object","properties":{"x":{"description":"Destination X: )"
                        R"(window-local screenshot pixels for a window target, native\nget_desktop_state screenshot )"
                        R"(pixels for the desktop.","type":"number"},"y":{"description":"Destination Y, in the same )"
                        R"(space as `x`.","type":"number"},"target":)") +
                kTargetProperty + R"(,"scope":)" + kScopeProperty + R"(,"session":)" + kSessionProperty +
                R"(},"additionalProperties":false})");
}

TEST(PointerInputsSchema, DefaultsBeforeNormalisation) {
  // Only the click's defaulted fields carry "default": null.
  Json click = schema_of<ClickInput>(contract_schema_settings());
  for (const char* key : {"x", "y", "element_token", "capture_id", "session", "button", "count"})
    EXPECT_EQ(to_text(click["properties"][key]["default"]), "null") << key;
  EXPECT_EQ(click["title"], "ClickInput");
  for (Json s : {schema_of<DragInput>(contract_schema_settings()), schema_of<ScrollInput>(contract_schema_settings()),
                 schema_of<MoveCursorInput>(contract_schema_settings())})
    for (const auto& [key, property] : s["properties"].items()) EXPECT_FALSE(property.contains("default")) << key;
}

TEST(PointerInputsSchema, ReferencedForm) {
  Json click = schema_of<ClickInput>(referenced_schema_settings());
  EXPECT_EQ(to_text(click["properties"]["target"]), R"({"$ref":"#/$defs/ActionTarget"})");
  EXPECT_EQ(to_text(click["properties"]["delivery_mode"]), R"({"$ref":"#/$defs/InputDeliveryMode"})");
  EXPECT_EQ(to_text(click["$defs"]["InputDeliveryMode"]), R"({"type":"string","enum":["background","foreground"]})");
  EXPECT_EQ(to_text(click["$defs"]["ActionTarget"]),
            R"({"description":"Exact window (kind \"window\", with pid and window_id) or desktop (kind \"desktop\", with )"
            R"(display_id). \"primary\" is the portable desktop target.","type":"object","properties":{)"
            R"("kind":{"type":"string","enum":["window","desktop"]},"pid":{"type":"integer","minimum":0},)"
            R"("window_id":{"type":"integer","minimum":0},"display_id":{"type":"string"}},"required":["kind"]})");

  Json scroll = schema_of<ScrollInput>(referenced_schema_settings());
  EXPECT_EQ(to_text(scroll["properties"]["target"]),
            R"({"description":"Preferred per-call target: an exact window (`kind=\"window\"`, `pid`, `window_id`) or the\n)"
            R"(primary desktop (`kind=\"desktop\"`, `display_id=\"primary\"`).","anyOf":[{"$ref":"#/$defs/ActionTarget"},)"
            R"({"type":"null"}]})");
  EXPECT_EQ(to_text(scroll["properties"]["direction"]), R"({"$ref":"#/$defs/ScrollDirection"})");
  EXPECT_EQ(to_text(scroll["$defs"]["ScrollDirection"]), R"({"type":"string","enum":["up","down","left","right"]})");
  EXPECT_EQ(to_text(scroll["properties"]["scope"]),
            R"({"description":"Deprecated flat desktop target retained for wire compatibility.","const":"desktop"})");
}

struct SchemaCase {
  Json (*schema)();
  const char* value;
  bool accepted;
};

void run_schema_cases(const std::vector<SchemaCase>& cases) {
  for (const auto& c : cases) {
    auto errors = schema_errors(c.schema(), J(c.value));
    EXPECT_EQ(errors.empty(), c.accepted) << c.value << (errors.empty() ? "" : "\n  " + errors.front());
  }
}

TEST(PointerInputsSchema, PublishedBounds) {
  constexpr auto click = published<ClickInput>;
  constexpr auto drag = published<DragInput>;
  constexpr auto scroll = published<ScrollInput>;
  constexpr auto move = published<MoveCursorInput>;
  run_schema_cases({
      {scroll, R"({"x":1,"y":2,"direction":"up","amount":1})", true},
      {scroll, R"({"x":1,"y":2,"direction":"up","amount":50})", true},
      {scroll, R"({"x":1,"y":2,"direction":"up","amount":0})", false},
      {scroll, R"({"x":1,"y":2,"direction":"up","amount":51})", false},
      {scroll, R"({"x":1,"y":2,"direction":"sideways"})", false},
      {scroll, R"({"x":1,"y":2,"direction":"up","delivery_mode":"Foreground"})", false},
      {drag, R"({"from_x":0,"from_y":0,"to_x":1,"to_y":1,"steps":1,"duration_ms":10000})", true},
      {drag, R"({"from_x":0,"from_y":0,"to_x":1,"to_y":1,"steps":0})", false},
      {drag, R"({"from_x":0,"from_y":0,"to_x":1,"to_y":1,"steps":201})", false},
      {drag, R"({"from_x":0,"from_y":0,"to_x":1,"to_y":1,"duration_ms":10001})", false},
      {drag, R"({"from_x":0,"from_y":0,"to_x":1,"to_y":1,"target":{"kind":"desktop","display_id":"primary"}})", true},
      {drag, R"({"from_x":0,"from_y":0,"to_x":1,"to_y":1,"durationms":5})", false},
      {click, R"({"target":{"kind":"window","pid":1,"window_id":2},"delivery_mode":"background","count":3})", true},
      {click, R"({"target":{"kind":"window","pid":1,"window_id":2},"delivery_mode":"background","count":4})", false},
      {click, R"({"delivery_mode":"background"})", false},
      {click, R"({"target":{"kind":"screen"},"delivery_mode":"background"})", false},
      {click, R"({"target":{"kind":"window","pid":-1},"delivery_mode":"background"})", false},
      {click, R"({"target":{"kind":"desktop"},"delivery_mode":"foreground","element_token":"s0123abcd:12"})", true},
      {click, R"({"target":{"kind":"desktop"},"delivery_mode":"foreground","element_token":"s0123ABCD:12"})", false},
      {click, R"({"target":{"kind":"desktop"},"delivery_mode":"foreground","element_token":"s0123abc:12"})", false},
      {click, R"({"target":{"kind":"desktop"},"delivery_mode":"foreground","element_token":"s0123abcd:"})", false},
      {click, R"({"target":{"kind":"desktop"},"delivery_mode":"foreground","element_token":"s0123abcd"})", false},
      {click, R"({"target":{"kind":"desktop"},"delivery_mode":"foreground","capture_id":""})", false},
      {move, R"({"x":1,"y":2,"scope":"desktop"})", true},
      {move, R"({"x":1,"y":2,"scope":"window"})", false},
      {move, R"({"x":1,"y":2,"session":null})", false},
  });
}

// ---------------------------------------------------------------------------
// Keyboard, window, clipboard and desktop inputs

TEST(OtherInputsRead, Messages) {
  constexpr auto type = outcome<TypeTextInput>;
  constexpr auto press = outcome<PressKeyInput>;
  constexpr auto hotkey = outcome<HotkeyInput>;
  constexpr auto menu = outcome<InvokeMenuInput>;
  constexpr auto frame = outcome<SetWindowFrameInput>;
  constexpr auto cread = outcome<ClipboardReadInput>;
  constexpr auto cwrite = outcome<ClipboardWriteInput>;
  constexpr auto desktop = outcome<GetDesktopStateInput>;
  constexpr auto screen = outcome<GetScreenSizeInput>;
  constexpr auto cursor = outcome<GetCursorPositionInput>;
  run_cases({
      {type, R"({"text":"hello","target":{"kind":"window","pid":1,"window_id":2}})", "ok"},
      {type, R"({"text":""})", "ok"},
      {type, R"({})", "missing field `text`"},
      {type, R"({"text":null})", "invalid type: null, expected a string"},
      {type, R"({"text":"a","delay":1})", "unknown field `delay`, expected one of `text`, `target`, `scope`, `session`"},
      {type, R"([])", "invalid length 0, expected struct TypeTextInput with 4 elements"},
      {type, R"(["a"])", "ok"},
      {press, R"({"key":"Return","modifiers":["ctrl","shift"],"scope":"desktop"})", "ok"},
      {press, R"({"key":"a","modifiers":"ctrl"})", "invalid type: string \"ctrl\", expected a sequence"},
      {press, R"({"key":"a","modifier":["ctrl"]})",
       "unknown field `modifier`, expected one of `key`, `target`, `scope`, `session`, `modifiers`"},
      {press, R"([])", "invalid length 0, expected struct PressKeyInput with 5 elements"},
      {hotkey, R"({"keys":["ctrl","c"]})", "ok"},
      {hotkey, R"({"keys":["c"]})", "ok"},  // the two-key floor is the schema's, not the reader's
      {hotkey, R"({"target":{"kind":"desktop","display_id":"primary"}})", "missing field `keys`"},
      {hotkey, R"({"keys":"ctrl+c"})", "invalid type: string \"ctrl+c\", expected a sequence"},
      {hotkey, R"({"keys":["ctrl",1]})", "invalid type: integer `1`, expected a string"},
      {hotkey, R"({"keys":["a","b"],"Keys":[]})",
       "unknown field `Keys`, expected one of `keys`, `target`, `scope`, `session`"},
      {hotkey, R"([])", "invalid length 0, expected struct HotkeyInput with 4 elements"},
      {menu, R"({"pid":10,"window_id":20,"path":["File","Save As..."],"delivery_mode":"foreground"})", "ok"},
      {menu, R"({"pid":10,"window_id":20})", "missing field `path`"},
      {menu, R"({"pid":-1,"window_id":20,"path":[]})", "invalid value: integer `-1`, expected u32"},
      {menu, R"({"pid":1,"window_id":-20,"path":[]})", "invalid value: integer `-20`, expected u64"},
      {menu, R"({"pid":1,"window_id":2,"path":[],"delivery_mode":"Background"})",
       "unknown variant `Background`, expected `background` or `foreground`"},
      {menu, R"({"pid":1,"window_id":2,"path":[],"target":null})",
       "unknown field `target`, expected one of `pid`, `window_id`, `path`, `delivery_mode`, `session`"},
      {menu, R"([1,2])", "invalid length 2, expected struct InvokeMenuInput with 5 elements"},
      {menu, R"([1,2,["File"]])", "ok"},
      {frame, R"({"pid":1,"window_id":2,"x":-10,"y":0.5,"width":640,"height":480})", "ok"},
      {frame, R"({"pid":1,"window_id":2,"x":0,"y":0,"width":640})", "missing field `height`"},
      {frame, R"({"pid":1,"window_id":2,"x":0,"y":0,"width":"640","height":1})",
       "invalid type: string \"640\", expected f64"},
      {frame, R"({"pid":1,"window_id":2,"x":0,"y":0,"width":1,"height":1,"scope":"desktop"})",
       "unknown field `scope`, expected one of `pid`, `window_id`, `x`, `y`, `width`, `height`, `session`"},
      {frame, R"([1,2,3,4,5])", "invalid length 5, expected struct SetWindowFrameInput with 7 elements"},
      {cread, R"({})", "ok"},
      {cread, R"({"include_text":true,"session":"s"})", "ok"},
      {cread, R"({"include_text":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {cread, R"({"include_text":null})", "invalid type: null, expected a boolean"},
      {cread, R"({"text":true})", "unknown field `text`, expected `include_text` or `session`"},
      {cread, R"([])", "ok"},
      {cread, R"([true,"s",1])", "invalid length 3, expected fewer elements in array"},
      {cwrite, R"({})", "ok"},  // exactly one value is the tool's check
      {cwrite, R"({"text":"a","image_path":"/tmp/a.png"})", "ok"},
      {cwrite, R"({"text":"a","html":"<b>a</b>"})",
       "unknown field `html`, expected one of `text`, `image_path`, `file_path`, `session`"},
      {cwrite, R"({"file_path":7})", "invalid type: integer `7`, expected a string"},
      {desktop, R"({"session":"s","screenshot_out_file":"/tmp/d.png","max_image_dimension":0})", "ok"},
      {desktop, R"({"max_image_dimension":4294967295})", "ok"},
      {desktop, R"({"max_image_dimension":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {desktop, R"({"max_image_dimension":-1})", "invalid value: integer `-1`, expected u32"},
      {desktop, R"({"display_id":"primary"})",
       "unknown field `display_id`, expected one of `session`, `screenshot_out_file`, `max_image_dimension`"},
      {desktop, R"("now")", "invalid type: string \"now\", expected struct GetDesktopStateInput"},
      {screen, R"({})", "ok"},
      {screen, R"({"session":"s"})", "ok"},
      {screen, R"({"session":"s","screenshot_out_file":"/tmp/x.png"})",
       "unknown field `screenshot_out_file`, expected `session`"},
      {screen, R"([])", "ok"},
      {screen, R"(["s",1])", "invalid length 2, expected fewer elements in array"},
      {screen, R"(7)", "invalid type: integer `7`, expected struct GetScreenSizeInput"},
      {cursor, R"({})", "ok"},
      {cursor, R"({"pid":1})", "unknown field `pid`, expected `session`"},
  });
}

TEST(OtherInputsRead, PositionalNames) {
  struct Case {
    const RecordDesc& desc;
    const char* text;
  } cases[] = {
      {TypeTextInput::describe(), "struct TypeTextInput with 4 elements"},
      {PressKeyInput::describe(), "struct PressKeyInput with 5 elements"},
      {HotkeyInput::describe(), "struct HotkeyInput with 4 elements"},
      {InvokeMenuInput::describe(), "struct InvokeMenuInput with 5 elements"},
      {SetWindowFrameInput::describe(), "struct SetWindowFrameInput with 7 elements"},
      {ClipboardReadInput::describe(), "struct ClipboardReadInput with 2 elements"},
      {ClipboardWriteInput::describe(), "struct ClipboardWriteInput with 4 elements"},
      {GetDesktopStateInput::describe(), "struct GetDesktopStateInput with 3 elements"},
      {GetScreenSizeInput::describe(), "struct GetScreenSizeInput with 1 element"},
      {GetCursorPositionInput::describe(), "struct GetCursorPositionInput with 1 element"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.desc.positional_text(), c.text);
}

TEST(OtherInputsRead, ValuesLandInTheirFields) {
  auto clip = read<ClipboardReadInput>(J("{}"));
  ASSERT_TRUE(clip);
  EXPECT_FALSE(clip->include_text);
  EXPECT_FALSE(clip->session);

  auto menu = read<InvokeMenuInput>(J(R"({"session":"s","path":["File","Save As..."],"window_id":20,"pid":10})"));
  ASSERT_TRUE(menu);
  EXPECT_EQ(*menu, (InvokeMenuInput{10, 20, {"File", "Save As..."}, std::nullopt, "s"}));

  auto frame = read<SetWindowFrameInput>(J("[1,2,-3.5,4,640,480.5]"));
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, (SetWindowFrameInput{1, 2, -3.5, 4, 640, 480.5, std::nullopt}));

  auto press = read<PressKeyInput>(J(R"({"key":"Tab","modifiers":["alt"],"target":{"kind":"desktop","display_id":"primary"}})"));
  ASSERT_TRUE(press);
  EXPECT_EQ(*press, (PressKeyInput{"Tab", ActionTarget::desktop("primary"), std::nullopt, std::nullopt,
                                   std::vector<std::string>{"alt"}}));
}

TEST(OtherInputsWrite, OnlyIncludeTextIsAlwaysWritten) {
  EXPECT_EQ(to_text(to_json(ClipboardReadInput{})), R"({"include_text":false})");
  EXPECT_EQ(to_text(to_json(GetScreenSizeInput{})), "{}");
  HotkeyInput hotkey;
  hotkey.keys = {"ctrl", "c"};
  EXPECT_EQ(to_text(to_json(hotkey)), R"({"keys":["ctrl","c"]})");
  InvokeMenuInput menu{1, 2, {"Edit"}, InputDeliveryMode::foreground, std::nullopt};
  EXPECT_EQ(to_text(to_json(menu)), R"({"pid":1,"window_id":2,"path":["Edit"],"delivery_mode":"foreground"})");
}

TEST(OtherInputsSchema, PublishedProperties) {
  Json type = published<TypeTextInput>();
  EXPECT_EQ(to_text(type["required"]), R"(["text"])");
  expect_properties(type, {{"text", R"({"type":"string"})"},
                           {"target", kTargetProperty},
                           {"scope", kScopeProperty},
                           {"session", kSessionProperty}});

  Json press = published<PressKeyInput>();
  EXPECT_EQ(to_text(press["required"]), R"(["key"])");
  expect_properties(press, {{"key", R"({"type":"string"})"},
                            {"target", kTargetProperty},
                            {"scope", kScopeProperty},
                            {"session", kSessionProperty},
                            {"modifiers", R"({"type":"array","items":{"type":"string"}})"}});

  Json hotkey = published<HotkeyInput>();
  EXPECT_EQ(to_text(hotkey["required"]), R"(["keys"])");
  expect_properties(hotkey, {{"keys", R"({"type":"array","items":{"type":"string"},"minItems":2})"},
                             {"target", kTargetProperty},
                             {"scope", kScopeProperty},
                             {"session", kSessionProperty}});

  Json menu = published<InvokeMenuInput>();
  EXPECT_EQ(to_text(menu["required"]), R"(["pid","window_id","path"])");
  EXPECT_EQ(menu["description"],
            "Exact, immediate-child application menu path to resolve and invoke through\n"
            "the operating system's accessibility API. Path labels are matched after\n"
            "trimming surrounding whitespace and otherwise remain case-sensitive. On\n"
            "macOS, three periods in a label also match the ellipsis character that\n"
            "native menu titles use (`Save As...` finds `Save As\xE2\x80\xA6`).");
  expect_properties(
      menu,
      {
          {"pid", R"({"description":"Process ID of the application that owns the menu.","type":"integer","minimum":1})"},
          {"window_id", R"({"description":"Window ID from list_windows whose menu is invoked.","type":"integer","minimum":1})"},
          {"path",
           R"({"description":"Menu labels from the top-level menu to the item, e.g. `[\"File\", \"Save As...\"]`\n)"
           R"((1 to 16 labels).","type":"array","minItems":1,"maxItems":16,"items":{"type":"string","minLength":1,)"
           R"("maxLength":200}})"},
          {"delivery_mode",
           R"({"description":"`background` (default) never takes the user's keyboard or pointer and refuses with\n)"
           R"(`background_unavailable` when the item can only be reached by opening a menu. `foreground`\nis the )"
           R"(explicit escalation that may activate the window and open menus. Linux honors it;\nmacOS and Windows )"
           R"(accept it and keep their existing menu behavior.","type":"string","enum":["background","foreground"]})"},
          {"session", kSessionProperty},
      });

  Json frame = published<SetWindowFrameInput>();
  EXPECT_EQ(to_text(frame["required"]), R"(["pid","window_id","x","y","width","height"])");
  expect_properties(
      frame,
      {
          {"pid", R"({"description":"Process ID that owns the window.","type":"integer","minimum":1})"},
          {"window_id", R"({"description":"Window ID from list_windows.","type":"integer","minimum":1})"},
          {"x", R"({"description":"New left edge in the desktop coordinate space reported by list_windows.","type":"number"})"},
          {"y", R"({"description":"New top edge in the desktop coordinate space reported by list_windows.","type":"number"})"},
          {"width", R"({"description":"New width, in the same units as list_windows bounds.","type":"number","minimum":1})"},
          {"height", R"({"description":"New height, in the same units as list_windows bounds.","type":"number","minimum":1})"},
          {"session", kSessionProperty},
      });

  EXPECT_EQ(to_text(published<ClipboardReadInput>()),
            std::string(R"({"additionalProperties":false,"type":"object","properties":{"include_text":{"description":)"
                        R"("Return plain-text clipboard content in addition to the available types.\nClipboard content )"
                        R"(is privacy-sensitive and is never retained in telemetry.","type":"boolean","default":false},)"
                        R"("session":)") +
                kSessionProperty + R"(},"required":[]})");

  Json cwrite = published<ClipboardWriteInput>();
  EXPECT_EQ(to_text(cwrite["required"]), "[]");
  expect_properties(
      cwrite,
      {
          {"text", R"({"description":"Plain text to place on the clipboard.","type":"string"})"},
          {"image_path", R"({"description":"Absolute path to a local image to place on the clipboard.","type":"string"})"},
          {"file_path",
           R"({"description":"Absolute path to a local file to place on the clipboard as a file URL.","type":"string"})"},
          {"session", kSessionProperty},
      });

  Json desktop = published<GetDesktopStateInput>();
  EXPECT_EQ(to_text(desktop["required"]), "[]");
  expect_properties(
      desktop,
      {
          {"session", kSessionProperty},
          {"screenshot_out_file", R"({"description":"Write the PNG here instead of returning base64.","type":"string"})"},
          {"max_image_dimension",
           R"({"description":"Optional long-edge cap for the returned PNG, in pixels. Omitted or 0\nreturns the )"
           R"(full-size capture. When the cap downsizes the image,\ndesktop-scope x/y taken from it are mapped back )"
           R"(automatically.","type":"integer","minimum":0})"},
      });

  const std::string session_only =
      std::string(R"({"additionalProperties":false,"type":"object","properties":{"session":)") + kSessionProperty +
      R"(},"required":[]})";
  EXPECT_EQ(to_text(published<GetScreenSizeInput>()), session_only);
  EXPECT_EQ(to_text(published<GetCursorPositionInput>()), session_only);

  // Fields defaulted to no value carry no "default"; only include_text does.
  for (Json s : {schema_of<TypeTextInput>(contract_schema_settings()), schema_of<PressKeyInput>(contract_schema_settings()),
                 schema_of<HotkeyInput>(contract_schema_settings()), schema_of<InvokeMenuInput>(contract_schema_settings()),
                 schema_of<SetWindowFrameInput>(contract_schema_settings()),
                 schema_of<ClipboardWriteInput>(contract_schema_settings()),
                 schema_of<GetDesktopStateInput>(contract_schema_settings()),
                 schema_of<GetScreenSizeInput>(contract_schema_settings())})
    for (const auto& [key, property] : s["properties"].items()) EXPECT_FALSE(property.contains("default")) << key;
}

TEST(OtherInputsSchema, PublishedBounds) {
  constexpr auto hotkey = published<HotkeyInput>;
  constexpr auto menu = published<InvokeMenuInput>;
  constexpr auto frame = published<SetWindowFrameInput>;
  constexpr auto cread = published<ClipboardReadInput>;
  constexpr auto desktop = published<GetDesktopStateInput>;
  constexpr auto screen = published<GetScreenSizeInput>;
  const std::string label200(200, 'a');
  const std::string sixteen = [&] {
    std::string s = "[";
    for (int i = 0; i < 16; ++i) s += (i ? ",\"" : "\"") + label200 + "\"";
    return s + "]";
  }();
  const std::string seventeen = sixteen.substr(0, sixteen.size() - 1) + ",\"Quit\"]";
  const std::string menu_with = R"({"pid":1,"window_id":2,"path":)";
  const std::string sixteen_labels = menu_with + sixteen + "}";
  const std::string seventeen_labels = menu_with + seventeen + "}";
  const std::string long_label = menu_with + "[\"" + label200 + "a\"]}";
  run_schema_cases({
      {hotkey, R"({"keys":["ctrl","c"]})", true},
      {hotkey, R"({"keys":["c"]})", false},
      {hotkey, R"({})", false},
      {menu, R"({"pid":1,"window_id":2,"path":["File"]})", true},
      {menu, sixteen_labels.c_str(), true},
      {menu, seventeen_labels.c_str(), false},
      {menu, long_label.c_str(), false},
      {menu, R"({"pid":1,"window_id":2,"path":["File",""]})", false},
      {menu, R"({"pid":1,"window_id":2,"path":[]})", false},
      {menu, R"({"pid":0,"window_id":2,"path":["File"]})", false},
      {menu, R"({"pid":1,"window_id":2,"path":["File"],"delivery_mode":"Foreground"})", false},
      {frame, R"({"pid":1,"window_id":2,"x":-5,"y":0,"width":1,"height":1})", true},
      {frame, R"({"pid":1,"window_id":2,"x":0,"y":0,"width":0.5,"height":1})", false},
      {frame, R"({"pid":0,"window_id":2,"x":0,"y":0,"width":1,"height":1})", false},
      {frame, R"({"pid":1,"window_id":0,"x":0,"y":0,"width":1,"height":1})", false},
      {cread, R"({})", true},
      {cread, R"({"include_text":true})", true},
      {desktop, R"({})", true},
      {desktop, R"({"max_image_dimension":0,"screenshot_out_file":"/tmp/a.png","session":"s"})", true},
      {desktop, R"({"max_image_dimension":-1})", false},
      {desktop, R"({"max_image_dimension":2.5})", false},
      {desktop, R"({"display_id":"primary"})", false},
      {screen, R"({"session":"s"})", true},
      {screen, R"({"screenshot_out_file":"/tmp/a.png"})", false},
  });
}

}  // namespace
}  // namespace kiv::contract
