#include "kiv/contract/cursor.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "kiv/contract/record_builder.hpp"

namespace kiv::contract {
namespace {

// Each accepted style word with the style it reads as, in the order the
// unknown-word message lists them.
constexpr std::array<std::pair<std::string_view, CursorMotionStyle>, 13> kStyleWords{{
    {"dc-signature-arc", CursorMotionStyle::signature_arc},
    {"signature_arc", CursorMotionStyle::signature_arc},
    {"dc-spring-settle", CursorMotionStyle::spring_settle},
    {"spring_settle", CursorMotionStyle::spring_settle},
    {"dc-magnetic", CursorMotionStyle::magnetic},
    {"magnetic", CursorMotionStyle::magnetic},
    {"comet_swoop", CursorMotionStyle::comet_swoop},
    {"dc-comet-swoop", CursorMotionStyle::comet_swoop},
    {"adaptive", CursorMotionStyle::adaptive},
    {"adaptive-auto", CursorMotionStyle::adaptive},
    {"classic", CursorMotionStyle::classic},
    {"dubins", CursorMotionStyle::classic},
    {"dubins-glide", CursorMotionStyle::classic},
}};

// The style reader follows the plain word rule over all accepted words.
const EnumDesc& accepted_style_desc() {
  static const EnumDesc d{"CursorMotionStyle", cursor_motion_style_accepted_words()};
  return d;
}

constexpr const char kEffectSettingDoc[] = "One cursor effect: `on`, `off`, or `default` (the style's own setting).";

constexpr const char kEffectsDoc[] =
    "Per-effect overrides for the agent cursor. An omitted field keeps the current setting.\n"
    "`on` and `off` set it; `default` restores the style default.";
constexpr const char kTrailDoc[] = "Short fading trail behind the cursor.";
constexpr const char kGlowDoc[] = "Soft glow around the cursor that grows with speed.";
constexpr const char kMagnetDoc[] = "Target glow when the `magnetic` style locks on.";
constexpr const char kRippleDoc[] = "Ring that expands from the hotspot on click.";
constexpr const char kSquishDoc[] = "Brief scale-down of the cursor on click.";

constexpr const char kEffectsOutputDoc[] = "Effects in use after applying overrides to the style's defaults.";

}  // namespace

std::optional<CursorMotionStyle> parse_cursor_motion_style(std::string_view text) {
  for (const auto& [w, style] : kStyleWords)
    if (w == text) return style;
  return std::nullopt;
}

const std::vector<std::string_view>& cursor_motion_style_accepted_words() {
  static const std::vector<std::string_view> words = [] {
    std::vector<std::string_view> out;
    for (const auto& entry : kStyleWords) out.push_back(entry.first);
    return out;
  }();
  return words;
}

Json cursor_effect_setting_schema(SchemaGen&) {
  return Json{{"type", "string"}, {"enum", Json::array({"on", "off", "default"})}, {"description", kEffectSettingDoc}};
}

Json outputs_anyof_schema(SchemaGen&) {
  return Json{{"anyOf", Json::array({Json{{"type", "string"}}, Json{{"type", "null"}}})}};
}

ReadError Codec<CursorMotionStyle, void>::read(const Json& j, CursorMotionStyle& out) {
  std::size_t i = 0;
  if (auto err = read_enum_word(accepted_style_desc(), j, i)) return err;
  out = kStyleWords[i].second;
  return std::nullopt;
}
void Codec<CursorMotionStyle, void>::write(CursorMotionStyle v, Json& out) { out = std::string(word(v)); }
Json Codec<CursorMotionStyle, void>::schema(SchemaGen& g) { return enum_field_schema(enum_desc<CursorMotionStyle>(), g); }

ReadError Codec<CursorEffectSetting, void>::read(const Json& j, CursorEffectSetting& out) {
  if (j.is_null()) {
    out = CursorEffectSetting::default_;
    return std::nullopt;
  }
  if (j.is_boolean()) {
    out = j.get<bool>() ? CursorEffectSetting::on : CursorEffectSetting::off;
    return std::nullopt;
  }
  if (j.is_string()) {
    const auto& s = j.get_ref<const std::string&>();
    if (s == "on" || s == "true") {
      out = CursorEffectSetting::on;
      return std::nullopt;
    }
    if (s == "off" || s == "false") {
      out = CursorEffectSetting::off;
      return std::nullopt;
    }
    if (s == "default") {
      out = CursorEffectSetting::default_;
      return std::nullopt;
    }
  }
  return "expected on, off or default, got " + to_text(j);
}
void Codec<CursorEffectSetting, void>::write(CursorEffectSetting v, Json& out) { out = std::string(word(v)); }
Json Codec<CursorEffectSetting, void>::schema(SchemaGen& g) { return cursor_effect_setting_schema(g); }

ReadError Codec<std::optional<CursorEffectSetting>, void>::read(const Json& j, std::optional<CursorEffectSetting>& out) {
  CursorEffectSetting v{};
  if (auto err = Codec<CursorEffectSetting>::read(j, v)) return err;
  out = v;
  return std::nullopt;
}
void Codec<std::optional<CursorEffectSetting>, void>::write(const std::optional<CursorEffectSetting>& v, Json& out) {
  if (v) Codec<CursorEffectSetting>::write(*v, out);
  else out = nullptr;
}
Json Codec<std::optional<CursorEffectSetting>, void>::schema(SchemaGen& g) { return cursor_effect_setting_schema(g); }

const RecordDesc& CursorMotionEffects::describe() {
  using T = CursorMotionEffects;
  auto effect = [](const char* doc) {
    return FieldOpts{.doc = doc, .schema = cursor_effect_setting_schema, .omit_default = true};
  };
  static const RecordDesc d = RecordBuilder<T>("CursorMotionEffects")
                                  .deny_unknown()
                                  .doc(kEffectsDoc)
                                  .dflt<&T::trail>("trail", effect(kTrailDoc))
                                  .dflt<&T::glow>("glow", effect(kGlowDoc))
                                  .dflt<&T::magnet>("magnet", effect(kMagnetDoc))
                                  .dflt<&T::ripple>("ripple", effect(kRippleDoc))
                                  .dflt<&T::squish>("squish", effect(kSquishDoc))
                                  .build();
  return d;
}

const RecordDesc& CursorMotionEffectsOutput::describe() {
  using T = CursorMotionEffectsOutput;
  static const RecordDesc d = RecordBuilder<T>("CursorMotionEffectsOutput")
                                  .doc(kEffectsOutputDoc)
                                  .req<&T::trail>("trail")
                                  .req<&T::glow>("glow")
                                  .req<&T::magnet>("magnet")
                                  .req<&T::ripple>("ripple")
                                  .req<&T::squish>("squish")
                                  .build();
  return d;
}

}  // namespace kiv::contract
