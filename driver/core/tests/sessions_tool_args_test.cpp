#include "kiv/core/sessions/tool_args.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kiv::core {
namespace {

Json J(const char* text) { return *parse_json(text); }

// The reader's text: "ok <written form>" or the error.
template <class F>
std::string outcome(F&& reader, const char* input) {
  auto r = reader(J(input));
  if (!r) return r.error();
  if constexpr (requires { contract::to_json(*r); }) {
    return "ok " + to_text(contract::to_json(*r));
  } else {
    return "ok";
  }
}

struct Case {
  const char* input;
  std::string expected;
};

const std::string kStyles =
    "one of `dc-signature-arc`, `signature_arc`, `dc-spring-settle`, `spring_settle`, `dc-magnetic`, `magnetic`, "
    "`comet_swoop`, `dc-comet-swoop`, `adaptive`, `adaptive-auto`, `classic`, `dubins`, `dubins-glide`";
const std::string kMotionFields =
    "one of `style`, `timing`, `effects`, `start_handle`, `end_handle`, `arc_size`, `arc_flow`, `spring`, "
    "`glide_duration_ms`, `dwell_after_click_ms`, `idle_hide_ms`, `turn_radius`";

TEST(CursorOptions, ThemeSelection) {
  for (const Case& c : std::vector<Case>{
           {R"({"theme_id":"mint","extra":1})", R"(ok {"theme_id":"mint","reduced_motion":"auto"})"},
           {R"(["mint"])", R"(ok {"theme_id":"mint","reduced_motion":"auto"})"},
           {R"(["mint","on"])", R"(ok {"theme_id":"mint","reduced_motion":"on"})"},
           {R"(["mint","on",3])", "invalid length 3, expected fewer elements in array"},
           {R"([])", "invalid length 0, expected struct CursorThemeSelection with 2 elements"},
           {R"({"reduced_motion":"on"})", "missing field `theme_id`"},
           {R"({"theme_id":"mint","reduced_motion":null})", "invalid type: null, expected string or map"},
           {R"({"theme_id":"mint","reduced_motion":"sometimes"})",
            "unknown variant `sometimes`, expected one of `auto`, `on`, `off`"},
           {R"({"theme_id":5})", "invalid type: integer `5`, expected a string"},
           {R"("mint")", "invalid type: string \"mint\", expected struct CursorThemeSelection"},
           {R"(null)", "invalid type: null, expected struct CursorThemeSelection"},
       })
    EXPECT_EQ(outcome(deserialize_cursor_theme_selection, c.input), c.expected) << c.input;
}

TEST(CursorOptions, MotionSelection) {
  for (const Case& c : std::vector<Case>{
           {R"({"style":"dubins-glide"})", R"(ok {"style":"classic"})"},
           {R"({"style":"classic","timing":{"calm":null}})", R"(ok {"style":"classic","timing":"calm"})"},
           {R"({"style":"Classic"})", "unknown variant `Classic`, expected " + kStyles},
           {R"({"timing":{"calm":1}})", "invalid type: integer `1`, expected unit"},
           {R"({"timing":{}})", "invalid value: map, expected map with a single key"},
           {R"({"timing":3})", "invalid type: integer `3`, expected string or map"},
           {R"({"timing":"slow"})",
            "unknown variant `slow`, expected one of `native`, `fitts`, `fixed`, `relaxed`, `steady`, `calm`, "
            "`deliberate`"},
           {R"({"arc_size":0,"glide_duration_ms":-5})", R"(ok {"arc_size":0.0,"glide_duration_ms":-5.0})"},
           {R"({"arc_size":"1"})", "invalid type: string \"1\", expected f64"},
           {R"({"arc_size":null,"style":null})", "ok {}"},
           {R"({"effects":{"trail":null}})", R"(ok {"effects":{"trail":"default"}})"},
           {R"({"effects":{}})", R"(ok {"effects":{}})"},
           {R"({"effects":null})", "ok {}"},
           {R"({"effects":{"glow":"ON"}})", "expected on, off or default, got \"ON\""},
           {R"({"effects":{"glow":1}})", "expected on, off or default, got 1"},
           {R"({"effects":{"sparkle":"on"}})",
            "unknown field `sparkle`, expected one of `trail`, `glow`, `magnet`, `ripple`, `squish`"},
           {R"({"speed":1})", "unknown field `speed`, expected " + kMotionFields},
           {R"([null,null,null,1,2,3,4,5,6,7,8,9])",
            R"(ok {"start_handle":1.0,"end_handle":2.0,"arc_size":3.0,"arc_flow":4.0,"spring":5.0,"glide_duration_ms":6.0,"dwell_after_click_ms":7.0,"idle_hide_ms":8.0,"turn_radius":9.0})"},
           {R"([null,null,null,1,2,3,4,5,6,7,8,9,10])", "invalid length 13, expected fewer elements in array"},
           {R"(5)", "invalid type: integer `5`, expected struct CursorMotionSelection"},
       })
    EXPECT_EQ(outcome(deserialize_cursor_motion_selection, c.input), c.expected) << c.input;
}

TEST(CursorOptions, BadgeEffectsAndWords) {
  for (const Case& c : std::vector<Case>{
           {R"({})", "ok {}"},
           {R"({"show_session_label":false})", R"(ok {"show_session_label":false})"},
           {R"({"show_session_label":null})", "ok {}"},
           {R"({"show_session_label":"false"})", "invalid type: string \"false\", expected a boolean"},
           {R"({"label":true})", "unknown field `label`, expected `show_session_label`"},
           {R"(true)", "invalid type: boolean `true`, expected struct CursorBadgeSelection"},
       })
    EXPECT_EQ(outcome(deserialize_cursor_badge_selection, c.input), c.expected) << c.input;

  EXPECT_FALSE(deserialize_cursor_motion_effects(J("null"))->has_value());
  EXPECT_EQ(to_text(contract::to_json(**deserialize_cursor_motion_effects(J(R"([null,true])")))),
            R"({"trail":"default","glow":"on"})");

  using S = contract::CursorEffectSetting;
  for (auto [input, setting] : std::vector<std::pair<const char*, S>>{
           {"null", S::default_}, {"true", S::on}, {"false", S::off}, {R"("on")", S::on}, {R"("true")", S::on},
           {R"("off")", S::off}, {R"("false")", S::off}, {R"("default")", S::default_}})
    EXPECT_EQ(*deserialize_cursor_effect_setting(J(input)), setting) << input;
  EXPECT_EQ(deserialize_cursor_effect_setting(J(R"(" on")")).error(), "expected on, off or default, got \" on\"");

  EXPECT_FALSE(deserialize_cursor_motion_style(J("null"))->has_value());
  EXPECT_EQ(**deserialize_cursor_motion_style(J(R"({"dc-magnetic":null})")), contract::CursorMotionStyle::magnetic);
  EXPECT_FALSE(deserialize_cursor_motion_timing(J("null"))->has_value());
  EXPECT_EQ(**deserialize_cursor_motion_timing(J(R"("fitts")")), contract::CursorMotionTiming::fitts);
  EXPECT_EQ(deserialize_cursor_reduced_motion(J("null")).error(), "invalid type: null, expected string or map");
}

std::string target(const char* input) {
  auto r = deserialize_action_target(J(input));
  if (!r) return r.error();
  if (!r->has_value()) return "none";
  if (auto w = (*r)->as_window()) return "window " + std::to_string(w->pid) + " " + std::to_string(w->window_id);
  return "desktop " + (*r)->as_desktop()->display_id;
}

TEST(ActionTargetReader, FormsAndTexts) {
  for (const Case& c : std::vector<Case>{
           {"null", "none"},
           {R"({"kind":"window","pid":0,"window_id":0})", "window 0 0"},
           {R"({"window_id":9,"pid":4294967295,"kind":"window","extra":true})", "window 4294967295 9"},
           {R"({"kind":"Window","pid":1,"window_id":2})", "unknown variant `Window`, expected `window` or `desktop`"},
           {R"({"pid":1,"window_id":2})", "missing field `kind`"},
           {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier"},
           {R"({"kind":"window","window_id":2})", "missing field `pid`"},
           {R"({"kind":"window","pid":2})", "missing field `window_id`"},
           {R"({"kind":"window","pid":4294967296,"window_id":2})", "invalid value: integer `4294967296`, expected u32"},
           {R"({"kind":"window","pid":-1,"window_id":2})", "invalid value: integer `-1`, expected u32"},
           {R"({"kind":"window","pid":7.0,"window_id":2})", "invalid type: floating point `7.0`, expected u32"},
           {R"({"kind":"window","pid":"7","window_id":2})", "invalid type: string \"7\", expected u32"},
           {R"({"kind":"window","pid":7,"window_id":-2})", "invalid value: integer `-2`, expected u64"},
           {R"({"kind":"window","pid":7,"window_id":2.5})", "invalid type: floating point `2.5`, expected u64"},
           {R"({"kind":"desktop","display_id":"HDMI-1","x":1})", "desktop HDMI-1"},
           {R"({"kind":"desktop"})", "missing field `display_id`"},
           {R"({"kind":"desktop","display_id":5})", "invalid type: integer `5`, expected a string"},
           {R"(["desktop","primary"])", "desktop primary"},
           {R"(["desktop"])", "invalid length 0, expected struct variant ActionTarget::Desktop with 1 element"},
           {R"(["desktop","a","b"])", "invalid length 2, expected 1 element in sequence"},
           {R"(["window",1,2])", "window 1 2"},
           {R"(["window",1])", "invalid length 1, expected struct variant ActionTarget::Window with 2 elements"},
           {R"(["window",1,2,3])", "invalid length 3, expected 2 elements in sequence"},
           {R"([])", "missing field `kind`"},
           {R"("desktop")", "invalid type: string \"desktop\", expected internally tagged enum ActionTarget"},
       })
    EXPECT_EQ(target(c.input), c.expected) << c.input;
}

TEST(DesktopScopeReader, FormsAndTexts) {
  for (const Case& c : std::vector<Case>{
           {"null", "none"},
           {R"("desktop")", "desktop"},
           {R"({"desktop":null})", "desktop"},
           {R"("window")", "unknown variant `window`, expected `desktop`"},
           {R"({"desktop":1})", "invalid type: integer `1`, expected unit"},
           {R"({})", "invalid value: map, expected map with a single key"},
           {R"(3)", "invalid type: integer `3`, expected string or map"},
       }) {
    auto r = deserialize_desktop_scope(J(c.input));
    std::string got = !r ? r.error() : r->has_value() ? "desktop" : "none";
    EXPECT_EQ(got, c.expected) << c.input;
  }
}

TEST(KeyList, Forms) {
  using V = std::vector<std::string>;
  EXPECT_EQ(parse_key_list(nullptr), V{});
  Json chord = J(R"("Ctrl+Shift+T")");
  EXPECT_EQ(parse_key_list(&chord), (V{"Ctrl", "Shift", "T"}));
  Json spaced = J(R"("ctrl + shift+a")");
  EXPECT_EQ(parse_key_list(&spaced), (V{"ctrl", "shift", "a"}));
  Json blanks = J(R"(" + +\u00a0+ ")");
  EXPECT_EQ(parse_key_list(&blanks), V{});
  Json array = J(R"(["ctrl", 5, " a "])");
  EXPECT_EQ(parse_key_list(&array), (V{"ctrl", " a "}));
  Json number = J("5");
  EXPECT_EQ(parse_key_list(&number), V{});
  EXPECT_EQ(split_trimmed_pieces("a,, b ,", ','), (V{"a", "b"}));
}

TEST(TypedToolInput, KeepsOnlyPublishedInputKeysInOrder) {
  Json args = J(R"({"_session_id":"s","y":2,"mystery":1,"x":1,"direction":"down"})");
  EXPECT_EQ(to_text(contract_filtered_arguments("scroll", args)), R"({"y":2,"x":1,"direction":"down"})");
  EXPECT_EQ(contract_filtered_arguments("scroll", J("[1]")), J("[1]"));
  auto input = typed_tool_input<contract::ScrollInput>("scroll", args);
  ASSERT_TRUE(input) << input.error();
  EXPECT_EQ(input->x, 1);
  EXPECT_EQ(input->direction, contract::ScrollDirection::down);
  EXPECT_FALSE(typed_tool_input<contract::ScrollInput>("scroll", J("5")));
}

}  // namespace
}  // namespace kiv::core
