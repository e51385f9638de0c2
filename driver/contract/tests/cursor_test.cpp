#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "kiv/contract/cursor.hpp"
#include "kiv/contract/cursor_records.hpp"
#include "kiv/contract/record_builder.hpp"
#include "kiv/contract/schema.hpp"
#include "schema_check.hpp"

namespace kiv::contract {
namespace {

Json J(const std::string& text) { return Json::parse(text); }

template <class T>
std::string outcome(const std::string& text) {
  auto r = read<T>(J(text));
  return r ? "ok" : r.error();
}

template <class T>
T read_ok(const std::string& text) {
  auto r = read<T>(J(text));
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error());
  return r ? *r : T{};
}

// The published forms: inputs normalised, outputs stripped of annotations.
template <class T>
Json published_input() {
  Json s = schema_of<T>(contract_schema_settings());
  EXPECT_FALSE(normalize_input_schema(s));
  return s;
}
template <class T>
Json stripped_output() {
  Json s = schema_of<T>(contract_schema_settings());
  strip_schema_annotations(s);
  return s;
}

const char kThirteenStyles[] =
    "one of `dc-signature-arc`, `signature_arc`, `dc-spring-settle`, `spring_settle`, `dc-magnetic`, `magnetic`, "
    "`comet_swoop`, `dc-comet-swoop`, `adaptive`, `adaptive-auto`, `classic`, `dubins`, `dubins-glide`";
const char kSevenTimings[] = "one of `native`, `fitts`, `fixed`, `relaxed`, `steady`, `calm`, `deliberate`";
const char kTwelveMotionKeys[] =
    "one of `style`, `timing`, `effects`, `start_handle`, `end_handle`, `arc_size`, `arc_flow`, `spring`, "
    "`glide_duration_ms`, `dwell_after_click_ms`, `idle_hide_ms`, `turn_radius`";

// ---- Vocabularies ----

TEST(CursorWords, StyleAliasesReadAsTheirStyleAndWriteCanonically) {
  struct Case {
    const char* given;
    CursorMotionStyle style;
  } cases[] = {
      {"dc-signature-arc", CursorMotionStyle::signature_arc}, {"signature_arc", CursorMotionStyle::signature_arc},
      {"dc-spring-settle", CursorMotionStyle::spring_settle}, {"spring_settle", CursorMotionStyle::spring_settle},
      {"dc-magnetic", CursorMotionStyle::magnetic},           {"magnetic", CursorMotionStyle::magnetic},
      {"comet_swoop", CursorMotionStyle::comet_swoop},        {"dc-comet-swoop", CursorMotionStyle::comet_swoop},
      {"adaptive", CursorMotionStyle::adaptive},              {"adaptive-auto", CursorMotionStyle::adaptive},
      {"classic", CursorMotionStyle::classic},                {"dubins", CursorMotionStyle::classic},
      {"dubins-glide", CursorMotionStyle::classic},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_cursor_motion_style(c.given), c.style) << c.given;
    auto m = read<CursorMotionSelection>(Json{{"style", c.given}});
    ASSERT_TRUE(m) << c.given;
    EXPECT_EQ(m->style, c.style);
    EXPECT_EQ(to_json(*m)["style"], std::string(word(c.style))) << c.given;
    // The single-key map form takes aliases too.
    auto o = read<CursorMotionSelection>(Json{{"style", Json{{c.given, nullptr}}}});
    ASSERT_TRUE(o) << c.given;
    EXPECT_EQ(o->style, c.style);
  }
  for (const char* other : {"Classic", "signature-arc", "", "dubins ", "DUBINS"})
    EXPECT_EQ(parse_cursor_motion_style(other), std::nullopt) << other;
}

TEST(CursorWords, EffectSettingReadsWordsBooleansAndNull) {
  struct Case {
    const char* given;
    const char* result;  // the word read, or the message
  } cases[] = {
      {"null", "default"},
      {"true", "on"},
      {"false", "off"},
      {R"("on")", "on"},
      {R"("true")", "on"},
      {R"("off")", "off"},
      {R"("false")", "off"},
      {R"("default")", "default"},
      {R"("ON")", R"(expected on, off or default, got "ON")"},
      {R"("True")", R"(expected on, off or default, got "True")"},
      {"1", "expected on, off or default, got 1"},
      {"0.5", "expected on, off or default, got 0.5"},
      {R"(["on", 1])", R"(expected on, off or default, got ["on",1])"},
      {R"({"on": null})", R"(expected on, off or default, got {"on":null})"},
  };
  for (const auto& c : cases) {
    CursorEffectSetting v{};
    auto err = Codec<CursorEffectSetting>::read(J(c.given), v);
    EXPECT_EQ(err ? *err : std::string(word(v)), c.result) << c.given;
  }
}

TEST(CursorWords, PlainWordReadersListTheirWords) {
  struct Case {
    std::string message;
    std::string expected;
  } cases[] = {
      {outcome<CursorMotionSelection>(R"({"timing":"slow"})"), std::string("unknown variant `slow`, expected ") + kSevenTimings},
      {outcome<CursorMotionSelection>(R"({"timing":{"calm":null,"fitts":null}})"),
       "invalid value: map, expected map with a single key"},
      {outcome<CursorMotionSelection>(R"({"timing":5})"), "invalid type: integer `5`, expected string or map"},
      {outcome<CursorThemeSelection>(R"({"theme_id":"t","reduced_motion":"Auto"})"),
       "unknown variant `Auto`, expected one of `auto`, `on`, `off`"},
      {outcome<CursorVisualOutput>(
           R"({"requested_action":"Click","resolved_action":"idle","modifiers":[],"phase":"loop","frame":0,"preempted_count":0})"),
       "unknown variant `Click`, expected one of `idle`, `observe`, `click`, `drag`, `scroll`, `text`, `key`, "
       "`navigate`, `app`, `transfer`, `record`, `system`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.message, c.expected);
  EXPECT_EQ(read_ok<CursorMotionSelection>(R"({"timing":{"calm":null}})").timing, CursorMotionTiming::calm);
  EXPECT_FALSE(read<CursorMotionSelection>(J(R"({"timing":{"calm":1}})")));
}

// ---- CursorMotionSelection ----

TEST(CursorMotionSelection, ReaderMessages) {
  struct Case {
    const char* input;
    std::string message;
  } cases[] = {
      {R"({})", "ok"},
      {R"({"style":"Classic"})", std::string("unknown variant `Classic`, expected ") + kThirteenStyles},
      {R"({"style":"signature-arc"})", std::string("unknown variant `signature-arc`, expected ") + kThirteenStyles},
      {R"({"style":null,"timing":null,"effects":null,"start_handle":null})", "ok"},
      {R"({"start_handle":"0.5"})", "invalid type: string \"0.5\", expected f64"},
      {R"({"turn_radius":true})", "invalid type: boolean `true`, expected f64"},
      {R"({"Style":"classic"})", std::string("unknown field `Style`, expected ") + kTwelveMotionKeys},
      {R"({"session":"s"})", std::string("unknown field `session`, expected ") + kTwelveMotionKeys},
      {R"({"effects":{"sparkle":"on"}})",
       "unknown field `sparkle`, expected one of `trail`, `glow`, `magnet`, `ripple`, `squish`"},
      {R"({"effects":{"glow":"ON"}})", R"(expected on, off or default, got "ON")"},
      {R"({"effects":{"glow":1}})", "expected on, off or default, got 1"},
      {R"({"effects":5})", "invalid type: integer `5`, expected struct CursorMotionEffects"},
      {R"({"effects":["on","off","default","on","off","on"]})", "invalid length 6, expected fewer elements in array"},
      {R"(["classic"])", "ok"},
      {R"([null,null,null,null,null,null,null,null,null,null,null,null])", "ok"},
      {R"([null,null,null,null,null,null,null,null,null,null,null,null,null])",
       "invalid length 13, expected fewer elements in array"},
      {R"("classic")", "invalid type: string \"classic\", expected struct CursorMotionSelection"},
      {R"(null)", "invalid type: null, expected struct CursorMotionSelection"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<CursorMotionSelection>(c.input), c.message) << c.input;
}

TEST(CursorMotionSelection, EffectKeysHaveFourStates) {
  auto m = read_ok<CursorMotionSelection>(R"({"effects":{"trail":null,"glow":true,"magnet":"false","ripple":"default"}})");
  ASSERT_TRUE(m.effects);
  EXPECT_EQ(m.effects->trail, CursorEffectSetting::default_);
  EXPECT_EQ(m.effects->glow, CursorEffectSetting::on);
  EXPECT_EQ(m.effects->magnet, CursorEffectSetting::off);
  EXPECT_EQ(m.effects->ripple, CursorEffectSetting::default_);
  EXPECT_EQ(m.effects->squish, std::nullopt);
  EXPECT_EQ(to_text(to_json(m)), R"({"effects":{"trail":"default","glow":"on","magnet":"off","ripple":"default"}})");

  // An empty effects object is present and changes nothing; null is absent.
  auto empty = read_ok<CursorMotionSelection>(R"({"effects":{}})");
  ASSERT_TRUE(empty.effects);
  EXPECT_EQ(*empty.effects, CursorMotionEffects{});
  EXPECT_EQ(to_text(to_json(empty)), R"({"effects":{}})");
  EXPECT_EQ(read_ok<CursorMotionSelection>(R"({"effects":null})"), CursorMotionSelection{});
}

TEST(CursorMotionSelection, TuningValuesAreKeptAsSent) {
  auto m = read_ok<CursorMotionSelection>(
      R"({"idle_hide_ms":90000,"spring":0,"start_handle":1,"dwell_after_click_ms":80.5,"arc_flow":-7,"glide_duration_ms":18446744073709551615})");
  EXPECT_EQ(m.idle_hide_ms, 90000.0);
  EXPECT_EQ(m.spring, 0.0);
  EXPECT_EQ(m.start_handle, 1.0);
  EXPECT_EQ(m.dwell_after_click_ms, 80.5);
  EXPECT_EQ(m.arc_flow, -7.0);
  EXPECT_EQ(m.glide_duration_ms, 18446744073709551616.0);
  EXPECT_EQ(m.end_handle, std::nullopt);
}

TEST(CursorMotionSelection, WritesOnlyPresentFieldsInOrder) {
  EXPECT_EQ(to_text(to_json(read_ok<CursorMotionSelection>(R"({"style":"dc-magnetic","arc_size":null})"))),
            R"({"style":"magnetic"})");
  EXPECT_EQ(to_text(to_json(CursorMotionSelection{})), "{}");
  auto m = read_ok<CursorMotionSelection>(
      R"({"turn_radius":12,"effects":{"squish":"off","trail":"on"},"timing":"fixed","style":"dubins-glide","glide_duration_ms":80.5})");
  Json written = to_json(m);
  EXPECT_EQ(to_text(written),
            R"({"style":"classic","timing":"fixed","effects":{"trail":"on","squish":"off"},"glide_duration_ms":80.5,"turn_radius":12.0})");
  EXPECT_EQ(read_ok<CursorMotionSelection>(to_text(written)), m);
}

// ---- Badge and theme selections ----

TEST(CursorBadgeSelection, ReaderMessages) {
  struct Case {
    const char* input;
    std::string message;
  } cases[] = {
      {R"({})", "ok"},
      {R"({"show_session_label":null})", "ok"},
      {R"({"show_session_label":false})", "ok"},
      {R"({"show_session_label":"false"})", "invalid type: string \"false\", expected a boolean"},
      {R"({"show_session_label":true,"label":1})", "unknown field `label`, expected `show_session_label`"},
      {R"([])", "ok"},
      {R"([true])", "ok"},
      {R"([true,false])", "invalid length 2, expected fewer elements in array"},
      {R"(true)", "invalid type: boolean `true`, expected struct CursorBadgeSelection"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<CursorBadgeSelection>(c.input), c.message) << c.input;
  EXPECT_EQ(to_text(to_json(CursorBadgeSelection{})), "{}");
  EXPECT_EQ(to_text(to_json(CursorBadgeSelection{false})), R"({"show_session_label":false})");
}

TEST(CursorThemeSelection, ReaderMessages) {
  struct Case {
    const char* input;
    std::string message;
  } cases[] = {
      {R"({"theme_id":"t","note":[1]})", "ok"},
      {R"({"theme_id":"t","reduced_motion":null})", "invalid type: null, expected string or map"},
      {R"({})", "missing field `theme_id`"},
      {R"({"reduced_motion":"on"})", "missing field `theme_id`"},
      {R"({"theme_id":null})", "invalid type: null, expected a string"},
      {R"({"theme_id":7})", "invalid type: integer `7`, expected a string"},
      {R"(["t"])", "ok"},
      {R"(["t","off"])", "ok"},
      {R"([])", "invalid length 0, expected struct CursorThemeSelection with 2 elements"},
      {R"(["t","off",1])", "invalid length 3, expected fewer elements in array"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<CursorThemeSelection>(c.input), c.message) << c.input;
  EXPECT_EQ(read_ok<CursorThemeSelection>(R"({"theme_id":"t","note":1})").reduced_motion, CursorReducedMotion::auto_);
  EXPECT_EQ(read_ok<CursorThemeSelection>(R"(["t",{"on":null}])").reduced_motion, CursorReducedMotion::on);
}

// ---- Key-by-key readers of the cursor tools ----

TEST(CursorToolArguments, RequiredBooleansAndThemeId) {
  struct Case {
    Expected<bool, std::string> got;
    std::string expected;  // "true", "false" or the message
  } cases[] = {
      {read_agent_cursor_enabled(J(R"({"session":"s","enabled":true})")), "true"},
      {read_agent_cursor_enabled(J(R"({"enabled":false,"extra":1})")), "false"},
      {read_agent_cursor_enabled(J(R"({"enabled":"true"})")), "Missing required boolean field `enabled`."},
      {read_agent_cursor_enabled(J(R"({"enabled":null})")), "Missing required boolean field `enabled`."},
      {read_agent_cursor_enabled(J(R"({"session":"s"})")), "Missing required boolean field `enabled`."},
      {read_agent_cursor_enabled(J(R"([true])")), "Missing required boolean field `enabled`."},
      {read_agent_cursor_badge(J(R"({"show_session_label":false})")), "false"},
      {read_agent_cursor_badge(J(R"({"show_session_label":1})")),
       "Missing required boolean field `show_session_label`."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got ? (*c.got ? "true" : "false") : c.got.error(), c.expected);

  auto theme = [](const char* text) -> std::string {
    auto r = read_agent_cursor_theme(J(text));
    return r ? r->theme_id + "/" + std::string(word(r->reduced_motion)) : r.error();
  };
  EXPECT_EQ(theme(R"({"session":"s","theme_id":"kiv.default"})"), "kiv.default/auto");
  EXPECT_EQ(theme(R"({"theme_id":"x","reduced_motion":"on"})"), "x/on");
  EXPECT_EQ(theme(R"({"theme_id":5})"), "Missing required string field `theme_id`.");
  EXPECT_EQ(theme(R"({"reduced_motion":"on"})"), "Missing required string field `theme_id`.");
  EXPECT_EQ(theme(R"({"theme_id":"x","reduced_motion":"always"})"),
            "unknown variant `always`, expected one of `auto`, `on`, `off`");
}

TEST(CursorToolArguments, MotionReadsOnlyTheMotionKeys) {
  auto m = read_agent_cursor_motion(
      J(R"({"session":"s","_session_id":"x","style":"dubins","idle_hide_ms":90000,"effects":{"trail":null}})"));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->style, CursorMotionStyle::classic);
  EXPECT_EQ(m->idle_hide_ms, 90000.0);
  EXPECT_EQ(m->effects->trail, CursorEffectSetting::default_);
  EXPECT_EQ(m->timing, std::nullopt);

  auto bad = read_agent_cursor_motion(J(R"({"session":"s","timing":"slow"})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), std::string("unknown variant `slow`, expected ") + kSevenTimings);
  auto bad_number = read_agent_cursor_motion(J(R"({"session":"s","spring":"0.5"})"));
  ASSERT_FALSE(bad_number);
  EXPECT_EQ(bad_number.error(), "invalid type: string \"0.5\", expected f64");
  auto nothing = read_agent_cursor_motion(J(R"({"session":"s"})"));
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, CursorMotionSelection{});
}

// ---- Published input schemas ----

TEST(CursorInputSchemas, SmallToolInputsExactly) {
  EXPECT_EQ(to_text(published_input<SetAgentCursorEnabledInput>()),
            R"({"required":["session","enabled"],"type":"object","properties":{)"
            R"("session":{"description":"Public label of the session that owns the cursor.","type":"string"},)"
            R"("enabled":{"description":"`true` shows the session's agent cursor overlay; `false` hides it.","type":"boolean"}},)"
            R"("additionalProperties":false})");
  EXPECT_EQ(to_text(published_input<GetAgentCursorStateInput>()),
            R"({"required":["session"],"type":"object","properties":{)"
            R"("session":{"description":"Public label of the session whose cursor to inspect.","type":"string"}},)"
            R"("additionalProperties":false})");
  EXPECT_EQ(to_text(published_input<SetAgentCursorThemeInput>()["properties"]),
            R"({"session":{"description":"Public label of the session that owns the cursor.","type":"string"},)"
            R"("theme_id":{"description":"Id of an installed cursor theme (see `kiv-driver cursor-theme list`).",)"
            R"("type":"string","minLength":1,"maxLength":200},)"
            R"("reduced_motion":{"description":"Theme animation policy: `on` uses the theme's reduced-motion frames, `off` always\n)"
            R"(animates, `auto` (default) leaves the choice to the host.","type":"string","enum":["auto","on","off"],"default":"auto"}})");
}

TEST(CursorInputSchemas, MotionFieldsAreSharedAndPublishedPlain) {
  Json tool = published_input<SetAgentCursorMotionInput>();
  Json selection = published_input<CursorMotionSelection>();
  EXPECT_EQ(to_text(tool["required"]), R"(["session"])");
  EXPECT_EQ(tool["additionalProperties"], false);
  EXPECT_EQ(to_text(selection["required"]), "[]");
  EXPECT_EQ(selection["additionalProperties"], false);
  Json motion_props = tool["properties"];
  swap_remove(motion_props, "session");
  EXPECT_TRUE(json_equal(motion_props, selection["properties"]));
  // A tuning number loses its null and its number format.
  EXPECT_EQ(to_text(selection["properties"]["spring"]),
            R"({"description":"Arrival spring damping for `classic`: 1 is critically damped, 0.3 is bouncy. Clamped\n)"
            R"(to 0.3..1 (default 0.72).","type":"number"})");
  EXPECT_EQ(to_text(selection["properties"]["effects"]["properties"]["trail"]),
            R"({"description":"Short fading trail behind the cursor.","type":"string","enum":["on","off","default"]})");
  EXPECT_EQ(to_text(selection["properties"]["style"]["enum"]),
            R"(["signature_arc","spring_settle","magnetic","comet_swoop","adaptive","classic"])");
}

TEST(CursorInputSchemas, ReferencedFormsOfTheSelections) {
  Json motion = schema_of<CursorMotionSelection>(referenced_schema_settings());
  EXPECT_FALSE(motion.contains("required"));
  EXPECT_EQ(to_text(motion["properties"]["effects"]["anyOf"]),
            R"([{"$ref":"#/$defs/CursorMotionEffects"},{"type":"null"}])");
  EXPECT_EQ(to_text(motion["properties"]["arc_size"]["type"]), R"(["number","null"])");
  EXPECT_FALSE(motion["properties"]["style"].contains("default"));
  EXPECT_EQ(to_text(motion["properties"]["timing"]["type"]), R"("string")");
  EXPECT_EQ(motion["$defs"]["CursorMotionEffects"]["additionalProperties"], false);

  EXPECT_EQ(to_text(schema_of<CursorThemeSelection>(referenced_schema_settings())),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","title":"CursorThemeSelection","type":"object",)"
            R"("properties":{"theme_id":{"type":"string"},"reduced_motion":{"$ref":"#/$defs/CursorReducedMotion","default":"auto"}},)"
            R"("required":["theme_id"],"$defs":{"CursorReducedMotion":{"type":"string","enum":["auto","on","off"]}}})");
  EXPECT_EQ(to_text(schema_of<CursorBadgeSelection>(referenced_schema_settings())["properties"]["show_session_label"]["type"]),
            R"(["boolean","null"])");

  Json start = schema_of<StartSessionInput>(referenced_schema_settings());
  EXPECT_FALSE(start.contains("required"));
  EXPECT_FALSE(start.contains("additionalProperties"));
  EXPECT_FALSE(start.contains("description"));
  EXPECT_EQ(to_text(start["properties"]["capture_scope"]["enum"]), R"(["auto","window","desktop"])");
  EXPECT_EQ(to_text(start["properties"]["cursor_badge"]["anyOf"]),
            R"([{"$ref":"#/$defs/CursorBadgeSelection"},{"type":"null"}])");
  for (const char* def : {"CursorThemeSelection", "CursorMotionSelection", "CursorBadgeSelection", "CursorMotionEffects",
                          "CursorReducedMotion"})
    EXPECT_TRUE(start["$defs"].contains(def)) << def;
}

TEST(CursorInputSchemas, PublishedSchemasAcceptWhatTheToolsTake) {
  Json motion = published_input<SetAgentCursorMotionInput>();
  EXPECT_TRUE(schema_accepts(motion, J(R"({"session":"s","style":"classic","effects":{"glow":"on"},"spring":0.5})")));
  EXPECT_FALSE(schema_accepts(motion, J(R"({"session":"s","style":"dubins"})")));  // aliases are not advertised
  EXPECT_FALSE(schema_accepts(motion, J(R"({"session":"s","colour":"red"})")));
  EXPECT_FALSE(schema_accepts(motion, J(R"({"style":"classic"})")));

  Json theme = published_input<SetAgentCursorThemeInput>();
  EXPECT_TRUE(schema_accepts(theme, J(R"({"session":"s","theme_id":"kiv.default"})")));
  EXPECT_FALSE(schema_accepts(theme, J(R"({"session":"s","theme_id":""})")));
  EXPECT_FALSE(schema_accepts(theme, Json{{"session", "s"}, {"theme_id", std::string(201, 't')}}));

  Json start = published_input<StartSessionInput>();
  EXPECT_EQ(start["additionalProperties"], true);
  EXPECT_EQ(start["properties"]["cursor_theme"]["additionalProperties"], true);
  EXPECT_EQ(start["properties"]["cursor_motion"]["additionalProperties"], false);
  EXPECT_TRUE(schema_accepts(start, J(R"({"session":"run-1","future":1,"cursor_theme":{"theme_id":"t","x":1}})")));
  EXPECT_FALSE(schema_accepts(start, J(R"({"cursor_motion":{"colour":"red"}})")));
  EXPECT_FALSE(schema_accepts(start, J(R"({"cursor_theme":{}})")));
}

// ---- Cursor state reports ----

constexpr const char kTheme[] = R"({"id":"kiv.default","version":"2.0.0","profile":"kiv-driver-actions-v2","reduced_motion":"auto","fallback":null})";
constexpr const char kVisual[] =
    R"({"requested_action":"idle","resolved_action":"idle","modifiers":[],"phase":"loop","frame":0,"preempted_count":0})";
constexpr const char kMotion[] =
    R"({"start_handle":0.3,"end_handle":0.3,"arc_size":0.25,"arc_flow":0.0,"spring":0.72,"glide_duration_ms":0.0,)"
    R"("dwell_after_click_ms":80.0,"idle_hide_ms":15000.0,"turn_radius":80.0,"style":"signature_arc","timing":"steady",)"
    R"("effects":{"trail":false,"glow":true,"magnet":false,"ripple":true,"squish":true}})";

TEST(CursorOutputRecords, ReaderMessages) {
  struct Case {
    std::string got;
    std::string expected;
  } cases[] = {
      {outcome<CursorPointOutput>(R"({"x":10,"y":20.5})"), "ok"},
      {outcome<CursorPointOutput>(R"({"x":10})"), "missing field `y`"},
      {outcome<CursorPointOutput>(R"({"x":1,"y":2,"z":3})"), "ok"},
      {outcome<CursorPointOutput>(R"({"x":null,"y":2})"), "invalid type: null, expected f64"},
      {outcome<CursorPointOutput>(R"([1])"), "invalid length 1, expected struct CursorPointOutput with 2 elements"},
      {outcome<CursorPointOutput>(R"("1,2")"), "invalid type: string \"1,2\", expected struct CursorPointOutput"},
      {outcome<CursorThemeOutput>(R"({"id":"a","version":"1","profile":"p","reduced_motion":"on"})"), "ok"},
      {outcome<CursorThemeOutput>(R"(["a","1","p","on"])"),
       "invalid length 4, expected struct CursorThemeOutput with 5 elements"},
      {outcome<CursorThemeOutput>(R"(["a","1","p","on",null])"), "ok"},
      {outcome<CursorThemeOutput>(R"({"id":"a","version":"1","profile":"p","reduced_motion":"Auto","fallback":null})"),
       "unknown variant `Auto`, expected one of `auto`, `on`, `off`"},
      {outcome<CursorVisualOutput>(
           R"({"requested_action":"click","resolved_action":"click","modifiers":["shift"],"phase":"one_shot","frame":18446744073709551615,"preempted_count":2})"),
       "ok"},
      {outcome<CursorVisualOutput>(
           R"({"requested_action":"idle","resolved_action":"idle","modifiers":[],"phase":"loop","frame":-1,"preempted_count":0})"),
       "invalid value: integer `-1`, expected u64"},
      {outcome<CursorVisualOutput>(
           R"({"requested_action":"idle","resolved_action":"idle","modifiers":[],"phase":"loop","frame":1.5,"preempted_count":0})"),
       "invalid type: floating point `1.5`, expected u64"},
      {outcome<CursorVisualOutput>(
           R"({"requested_action":"idle","resolved_action":"idle","modifiers":[1],"phase":"loop","frame":0,"preempted_count":0})"),
       "invalid type: integer `1`, expected a string"},
      {outcome<CursorVisualOutput>(R"(["idle","idle",[],"loop",0])"),
       "invalid length 5, expected struct CursorVisualOutput with 6 elements"},
      {outcome<CursorMotionOutput>(R"([0.3,0.3,0.25,0,0.72,0,80,15000,80])"), "ok"},
      {outcome<CursorMotionOutput>(R"([0.3,0.3,0.25,0,0.72,0,80,15000,80,"dubins",null,null])"), "ok"},
      {outcome<CursorMotionOutput>(R"([0.3,0.3,0.25,0,0.72,0,80,15000])"),
       "invalid length 8, expected struct CursorMotionOutput with 12 elements"},
      {outcome<CursorMotionOutput>(R"([0.3,0.3,0.25,0,0.72,0,80,15000,80,null,null,null,null])"),
       "invalid length 13, expected fewer elements in array"},
      {outcome<CursorMotionOutput>(
           R"({"start_handle":0.3,"end_handle":0.3,"arc_size":0.25,"arc_flow":0,"spring":0.72,"glide_duration_ms":0,"dwell_after_click_ms":80,"idle_hide_ms":15000,"turn_radius":80,"style":"signature-arc"})"),
       std::string("unknown variant `signature-arc`, expected ") + kThirteenStyles},
      {outcome<CursorMotionOutput>(
           R"({"start_handle":0.3,"end_handle":0.3,"arc_size":0.25,"arc_flow":0,"spring":0.72,"glide_duration_ms":0,"dwell_after_click_ms":80,"idle_hide_ms":15000,"turn_radius":80,"timing":null,"effects":null})"),
       "ok"},
      {outcome<CursorMotionEffectsOutput>(R"({"trail":true,"glow":true,"magnet":true,"ripple":true})"),
       "missing field `squish`"},
      {outcome<CursorMotionEffectsOutput>(R"({"trail":true,"ripple":true})"), "missing field `glow`"},
      {outcome<CursorBadgeOutput>(R"([true])"), "ok"},
      {outcome<CursorBadgeOutput>(R"([])"), "invalid length 0, expected struct CursorBadgeOutput with 1 element"},
      {outcome<CursorBadgeOutput>(R"({"show_session_label":null})"), "invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(CursorOutputRecords, WritingKeepsFallbackAndDropsAbsentMotionFields) {
  auto theme = read_ok<CursorThemeOutput>(R"({"id":"a","version":"1","profile":"p","reduced_motion":"off"})");
  EXPECT_EQ(to_text(to_json(theme)), R"({"id":"a","version":"1","profile":"p","reduced_motion":"off","fallback":null})");

  auto motion = read_ok<CursorMotionOutput>(
      R"({"start_handle":0.3,"end_handle":0.3,"arc_size":0.25,"arc_flow":0,"spring":0.72,"glide_duration_ms":0,"dwell_after_click_ms":80,"idle_hide_ms":15000,"turn_radius":80})");
  EXPECT_EQ(motion.style, std::nullopt);
  EXPECT_EQ(to_text(to_json(motion)),
            R"({"start_handle":0.3,"end_handle":0.3,"arc_size":0.25,"arc_flow":0.0,"spring":0.72,"glide_duration_ms":0.0,)"
            R"("dwell_after_click_ms":80.0,"idle_hide_ms":15000.0,"turn_radius":80.0})");

  auto full = read_ok<CursorMotionOutput>(kMotion);
  EXPECT_EQ(to_text(to_json(full)), kMotion);
  for (const char* alias : {"dubins", "dubins-glide"}) {
    Json j = J(kMotion);
    j["style"] = alias;
    EXPECT_EQ(to_json(read_ok<CursorMotionOutput>(to_text(j)))["style"], "classic") << alias;
  }
}

TEST(CursorOutputRecords, SchemasOfTheReports) {
  SchemaGen gen(referenced_schema_settings());
  EXPECT_EQ(to_text(outputs_anyof_schema(gen)), R"({"anyOf":[{"type":"string"},{"type":"null"}]})");
  EXPECT_EQ(to_text(cursor_effect_setting_schema(gen)),
            R"({"type":"string","enum":["on","off","default"],"description":"One cursor effect: `on`, `off`, or `default` (the style's own setting)."})");

  Json state = schema_of<GetAgentCursorStateOutput>(referenced_schema_settings());
  EXPECT_EQ(to_text(state["properties"]["position"]), R"({"anyOf":[{"$ref":"#/$defs/CursorPointOutput"},{"type":"null"}]})");
  EXPECT_EQ(to_text(state["properties"]["badge"]),
            R"({"description":"Badge settings. Absent from daemons that predate badge settings.",)"
            R"("anyOf":[{"$ref":"#/$defs/CursorBadgeOutput"},{"type":"null"}]})");
  EXPECT_EQ(to_text(state["required"]), R"(["session","enabled","position","theme","visual_state","motion"])");
  EXPECT_FALSE(state.contains("additionalProperties"));
  const Json& defs = state["$defs"];
  EXPECT_EQ(to_text(defs["CursorPointOutput"]),
            R"({"type":"object","properties":{"x":{"type":"number"},"y":{"type":"number"}},"required":["x","y"]})");
  EXPECT_EQ(to_text(defs["CursorThemeOutput"]["properties"]["fallback"]), R"({"anyOf":[{"type":"string"},{"type":"null"}]})");
  EXPECT_EQ(to_text(defs["CursorThemeOutput"]["required"]), R"(["id","version","profile","reduced_motion","fallback"])");
  EXPECT_EQ(to_text(defs["CursorVisualOutput"]["properties"]["frame"]), R"({"type":"integer","minimum":0})");
  EXPECT_EQ(to_text(defs["CursorVisualOutput"]["properties"]["requested_action"]), R"({"$ref":"#/$defs/CursorAction"})");
  EXPECT_EQ(to_text(defs["CursorAction"]["enum"]),
            R"(["idle","observe","click","drag","scroll","text","key","navigate","app","transfer","record","system"])");
  EXPECT_EQ(to_text(defs["CursorMotionOutput"]["required"]),
            R"(["start_handle","end_handle","arc_size","arc_flow","spring","glide_duration_ms","dwell_after_click_ms","idle_hide_ms","turn_radius"])");
  EXPECT_EQ(to_text(defs["CursorMotionOutput"]["properties"]["timing"]),
            R"({"description":"Move duration model. Absent from daemons that predate motion styles.","type":"string",)"
            R"("enum":["native","fitts","fixed","relaxed","steady","calm","deliberate"]})");
  EXPECT_EQ(to_text(defs["CursorMotionOutput"]["properties"]["effects"]["anyOf"]),
            R"([{"$ref":"#/$defs/CursorMotionEffectsOutput"},{"type":"null"}])");
  EXPECT_EQ(defs["CursorMotionEffectsOutput"]["description"],
            "Effects in use after applying overrides to the style's defaults.");
  EXPECT_EQ(to_text(defs["CursorBadgeOutput"]["properties"]["show_session_label"]),
            R"({"description":"Whether the badge may show the session label text.","type":"boolean"})");

  EXPECT_EQ(to_text(stripped_output<SetAgentCursorEnabledOutput>()),
            R"({"required":["session","enabled"],"type":"object","properties":{"session":{"type":"string"},"enabled":{"type":"boolean"}}})");
}

// ---- Cursor tool results and their checks ----

TEST(CursorToolOutputs, ChecksAnswerTheReaderMessage) {
  const std::string state_head = R"({"session":"s1","enabled":true,"position":{"x":1,"y":2},"theme":)" + std::string(kTheme) +
                                 R"(,"visual_state":)" + kVisual;
  struct Case {
    OutputCheck check;
    std::string result;
    const char* expected;
  } cases[] = {
      {check_set_agent_cursor_enabled_output, R"({"session":"s1","enabled":true,"note":"x"})", "ok"},
      {check_set_agent_cursor_enabled_output, R"({"enabled":true})", "missing field `session`"},
      {check_set_agent_cursor_enabled_output, R"({"session":"s1"})", "missing field `enabled`"},
      {check_set_agent_cursor_enabled_output, R"({})", "missing field `session`"},
      {check_set_agent_cursor_enabled_output, R"({"session":"s1","enabled":1})",
       "invalid type: integer `1`, expected a boolean"},
      {check_set_agent_cursor_enabled_output, R"({"session":null,"enabled":true})",
       "invalid type: null, expected a string"},
      {check_set_agent_cursor_enabled_output, R"(["s1",false])", "ok"},
      {check_set_agent_cursor_enabled_output, R"(["s1"])",
       "invalid length 1, expected struct SetAgentCursorEnabledOutput with 2 elements"},
      {check_set_agent_cursor_enabled_output, R"(["s1",false,0])", "invalid length 3, expected fewer elements in array"},
      {check_set_agent_cursor_theme_output, R"("done")", "invalid type: string \"done\", expected struct SetAgentCursorThemeOutput"},
      {check_set_agent_cursor_theme_output, R"(true)", "invalid type: boolean `true`, expected struct SetAgentCursorThemeOutput"},
      {check_set_agent_cursor_theme_output, std::string(R"({"session":"s1","theme":)") + kTheme + "}", "ok"},
      {check_set_agent_cursor_theme_output, R"({"session":"s1","theme":null})", "invalid type: null, expected struct CursorThemeOutput"},
      {check_set_agent_cursor_motion_output, std::string(R"({"session":"s1","motion":)") + kMotion + "}", "ok"},
      {check_set_agent_cursor_motion_output, R"({"session":"s1","motion":{"start_handle":0.3}})", "missing field `end_handle`"},
      {check_set_agent_cursor_badge_output, R"({"session":"s1","badge":{"show_session_label":false}})", "ok"},
      {check_set_agent_cursor_badge_output, R"({"session":"s1","badge":{}})", "missing field `show_session_label`"},
      {check_get_agent_cursor_state_output, state_head + R"(,"motion":)" + kMotion + "}", "ok"},
      {check_get_agent_cursor_state_output, state_head + R"(,"motion":)" + kMotion + R"(,"badge":null})", "ok"},
      {check_get_agent_cursor_state_output,
       state_head + R"(,"motion":)" + kMotion + R"(,"badge":{"show_session_label":true}})", "ok"},
      {check_get_agent_cursor_state_output,
       R"({"session":"s1","enabled":true,"theme":)" + std::string(kTheme) + R"(,"visual_state":)" + kVisual +
           R"(,"motion":)" + kMotion + "}",
       "ok"},
      {check_get_agent_cursor_state_output, state_head + "}", "missing field `motion`"},
      {check_get_agent_cursor_state_output,
       R"({"session":"s1","enabled":true,"position":null,"theme":)" + std::string(kTheme) +
           R"(,"visual_state":null,"motion":)" + kMotion + "}",
       "invalid type: null, expected struct CursorVisualOutput"},
      {check_get_agent_cursor_state_output,
       std::string(R"(["s1",true,null,)") + kTheme + "," + kVisual + "," + kMotion + "]", "ok"},
      {check_get_agent_cursor_state_output, std::string(R"(["s1",true,null,)") + kTheme + "," + kVisual + "]",
       "invalid length 5, expected struct GetAgentCursorStateOutput with 7 elements"},
  };
  for (const auto& c : cases) {
    auto err = c.check(J(c.result));
    EXPECT_EQ(err.value_or("ok"), c.expected) << c.result;
  }
}

TEST(CursorToolOutputs, StateIsWrittenWithPositionAndReadBack) {
  GetAgentCursorStateOutput state;
  state.session = "s1";
  state.enabled = true;
  state.theme = read_ok<CursorThemeOutput>(kTheme);
  state.visual_state = read_ok<CursorVisualOutput>(kVisual);
  state.motion = read_ok<CursorMotionOutput>(kMotion);
  Json written = to_json(state);
  EXPECT_TRUE(written.contains("position"));
  EXPECT_TRUE(written["position"].is_null());
  EXPECT_FALSE(written.contains("badge"));
  EXPECT_EQ(read_ok<GetAgentCursorStateOutput>(to_text(written)), state);

  state.position = CursorPointOutput{10, 20.5};
  state.badge = CursorBadgeOutput{false};
  written = to_json(state);
  EXPECT_EQ(to_text(written["position"]), R"({"x":10.0,"y":20.5})");
  EXPECT_EQ(read_ok<GetAgentCursorStateOutput>(to_text(written)), state);

  // What the tool writes is what its advertised output schema admits.
  Json schema = stripped_output<GetAgentCursorStateOutput>();
  EXPECT_TRUE(schema_accepts(schema, written)) << testing::PrintToString(schema_errors(schema, written));
  Json no_position = written;
  no_position.erase("position");
  EXPECT_FALSE(schema_accepts(schema, no_position));  // the reader takes it; the schema requires the key
  EXPECT_FALSE(check_get_agent_cursor_state_output(no_position));
  Json alias = written;
  alias["motion"]["style"] = "dubins";
  EXPECT_FALSE(schema_accepts(schema, alias));
}

// ---- start_session ----

TEST(StartSessionInput, ReaderMessages) {
  struct Case {
    const char* input;
    std::string message;
  } cases[] = {
      {R"({})", "ok"},
      {R"({"session":"run-1","future_key":{"a":1}})", "ok"},
      {R"({"capture_scope":null})", "ok"},
      {R"({"capture_scope":"screen"})", "unknown variant `screen`, expected one of `auto`, `window`, `desktop`"},
      {R"({"session":5})", "invalid type: integer `5`, expected a string"},
      {R"({"cursor_motion":{"colour":"red"}})", std::string("unknown field `colour`, expected ") + kTwelveMotionKeys},
      {R"({"cursor_badge":{"show_session_label":true,"x":1}})", "unknown field `x`, expected `show_session_label`"},
      {R"({"cursor_theme":{}})", "missing field `theme_id`"},
      {R"({"cursor_theme":{"theme_id":"t","reduced_motion":null}})", "invalid type: null, expected string or map"},
      {R"(["run-1"])", "ok"},
      {R"(["run-1",null,null,null,null])", "ok"},
      {R"(["run-1",null,null,null,null,null])", "invalid length 6, expected fewer elements in array"},
      {R"("run-1")", "invalid type: string \"run-1\", expected struct StartSessionInput"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<StartSessionInput>(c.input), c.message) << c.input;

  auto in = read_ok<StartSessionInput>(
      R"({"session":"run-1","capture_scope":"window","cursor_theme":{"theme_id":"t"},"cursor_motion":{"style":"dubins-glide"},"cursor_badge":{}})");
  EXPECT_EQ(in.capture_scope, CaptureScope::window);
  EXPECT_EQ(in.cursor_theme->reduced_motion, CursorReducedMotion::auto_);
  EXPECT_EQ(in.cursor_motion->style, CursorMotionStyle::classic);
  EXPECT_EQ(in.cursor_badge->show_session_label, std::nullopt);
}

constexpr const char kScope[] =
    R"("session":"run-1","capture_scope":"auto","effective_scope":"window","desktop_capture_authorized":false,"desktop_unlocked":false)";

std::string start_output(const std::string& text) {
  auto r = read_start_session_output(J(text));
  return r ? "ok" : r.error();
}

TEST(StartSessionOutput, ReaderMessages) {
  const std::string scope = kScope;
  struct Case {
    std::string input;
    const char* message;
  } cases[] = {
      {"{" + scope + R"(,"active":true,"revived":false})", "ok"},
      {"{" + scope + R"(,"active":true})", "missing field `revived`"},
      {R"({"session":"run-1","capture_scope":"auto","effective_scope":"window","desktop_capture_authorized":false,"active":true,"revived":false})",
       "missing field `desktop_unlocked`"},
      {R"({"active":true,"revived":false})", "missing field `session`"},
      // The result's own fields are read before the scope state is looked at.
      {R"({"session":5,"revived":false})", "missing field `active`"},
      {R"({"session":5,"active":true,"revived":false})", "invalid type: integer `5`, expected a string"},
      {R"({"effective_scope":"auto","active":"yes","revived":false})", "invalid type: string \"yes\", expected a boolean"},
      {"{" + scope + R"(,"active":true,"revived":false,"trace_id":"abc"})", "ok"},
      {"{" + scope + R"(,"active":true,"revived":false,"cursor_badge":{"show_session_label":true,"x":1}})",
       "unknown field `x`, expected `show_session_label`"},
      {"{" + scope + R"(,"active":true,"revived":false,"cursor_motion":{"style":"Classic"}})",
       "unknown variant `Classic`, expected one of `dc-signature-arc`, `signature_arc`, `dc-spring-settle`, `spring_settle`, "
       "`dc-magnetic`, `magnetic`, `comet_swoop`, `dc-comet-swoop`, `adaptive`, `adaptive-auto`, `classic`, `dubins`, "
       "`dubins-glide`"},
      {"{" + scope + R"(,"active":true,"revived":false,"cursor_motion":null,"cursor_badge":null})", "ok"},
      {R"({"session":"run-1","capture_scope":"auto","effective_scope":"auto","desktop_capture_authorized":false,"desktop_unlocked":false,"active":true,"revived":false})",
       "unknown variant `auto`, expected `window` or `desktop`"},
      {R"({"session":"run-1","capture_scope":"screen","effective_scope":"window","desktop_capture_authorized":false,"desktop_unlocked":false,"active":true,"revived":false})",
       "unknown variant `screen`, expected one of `auto`, `window`, `desktop`"},
      {R"(["run-1","auto","window",false,false,true,false])", "invalid type: sequence, expected struct StartSessionOutput"},
      {R"(null)", "invalid type: null, expected struct StartSessionOutput"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(start_output(c.input), c.message) << c.input;
    EXPECT_EQ(check_start_session_output(J(c.input)).value_or("ok"), c.message) << c.input;
  }
}

TEST(StartSessionOutput, WritesFlatKeysAndEchoesCanonicalWords) {
  StartSessionOutput out;
  out.scope = {"run-1", CaptureScope::desktop, EffectiveScope::desktop, true, true};
  out.active = true;
  Json written = to_json(out);
  EXPECT_EQ(to_text(written),
            R"({"session":"run-1","capture_scope":"desktop","effective_scope":"desktop","desktop_capture_authorized":true,)"
            R"("desktop_unlocked":true,"active":true,"revived":false})");
  auto back = read_start_session_output(written);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, out);
  EXPECT_EQ(back->cursor_motion, std::nullopt);

  // The echo holds the selection as read: aliases and effect values come back
  // as their words.
  auto applied = read<StartSessionInput>(
      J(R"({"cursor_motion":{"style":"dubins-glide","effects":{"trail":true,"glow":null}},"cursor_badge":{"show_session_label":false}})"));
  ASSERT_TRUE(applied);
  out.cursor_motion = applied->cursor_motion;
  out.cursor_badge = applied->cursor_badge;
  written = to_json(out);
  EXPECT_EQ(to_text(written["cursor_motion"]), R"({"style":"classic","effects":{"trail":"on","glow":"default"}})");
  EXPECT_EQ(to_text(written["cursor_badge"]), R"({"show_session_label":false})");
  back = read_start_session_output(written);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, out);

  Json schema = start_session_output_schema(contract_schema_settings());
  strip_schema_annotations(schema);
  EXPECT_TRUE(schema_accepts(schema, written)) << testing::PrintToString(schema_errors(schema, written));
}

TEST(StartSessionOutput, Schema) {
  Json s = start_session_output_schema(referenced_schema_settings());
  EXPECT_EQ(s["title"], "StartSessionOutput");
  EXPECT_EQ(s["description"], "Successful structured result returned by `start_session`.");
  std::string keys;
  for (const auto& [k, v] : s["properties"].items()) keys += k + " ";
  EXPECT_EQ(keys,
            "session capture_scope effective_scope desktop_capture_authorized desktop_unlocked active revived cursor_motion "
            "cursor_badge ");
  EXPECT_EQ(to_text(s["required"]),
            R"(["session","capture_scope","effective_scope","desktop_capture_authorized","desktop_unlocked","active","revived"])");
  EXPECT_EQ(to_text(s["properties"]["capture_scope"]), R"({"$ref":"#/$defs/CaptureScope"})");
  EXPECT_EQ(to_text(s["$defs"]["CaptureScope"]), R"({"type":"string","enum":["auto","window","desktop"]})");
  EXPECT_EQ(to_text(s["$defs"]["EffectiveScope"]), R"({"type":"string","enum":["window","desktop"]})");
  EXPECT_EQ(to_text(s["properties"]["cursor_badge"]),
            R"({"description":"The `cursor_badge` this call applied, echoed as sent. Absent when the call did not set one.",)"
            R"("anyOf":[{"$ref":"#/$defs/CursorBadgeSelection"},{"type":"null"}]})");
  EXPECT_FALSE(s.contains("additionalProperties"));

  // The advertised form keeps no description at any depth.
  Json stripped = start_session_output_schema(contract_schema_settings());
  strip_schema_annotations(stripped);
  EXPECT_EQ(to_text(stripped).find("\"description\""), std::string::npos);
  EXPECT_EQ(to_text(stripped).find("\"title\""), std::string::npos);
}

}  // namespace
}  // namespace kiv::contract
