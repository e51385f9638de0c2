// The agent cursor's vocabularies and its effect records.
//
// The words here are shared by the cursor settings a caller sends, the
// session-start options and the cursor state the tools report:
//   - CursorMotionStyle: trajectory styles; the reader also takes older
//     aliases ("dubins" for classic, "dc-magnetic" for magnetic, ...) and
//     keeps only the style, so an alias is never written back.
//   - CursorMotionTiming: move duration models.
//   - CursorEffectSetting: one effect override; null, true and false, and the
//     strings "true" and "false", are read too.
//   - CursorReducedMotion: a theme's animation policy.
//   - CursorAction: the agent action a cursor animates.
// Tuning values are never range-checked here: the agent cursor limits them
// when it applies them.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "kiv/contract/record.hpp"

namespace kiv::contract {

enum class CursorMotionStyle { signature_arc, spring_settle, magnetic, comet_swoop, adaptive, classic };
KIV_ENUM(CursorMotionStyle, "signature_arc", "spring_settle", "magnetic", "comet_swoop", "adaptive", "classic")

// The style of a style word or alias (exact, case-sensitive); nothing for any
// other text.
std::optional<CursorMotionStyle> parse_cursor_motion_style(std::string_view text);
// Every word the style reader accepts, each style's words together, in the
// order the reader's unknown-word message lists them.
const std::vector<std::string_view>& cursor_motion_style_accepted_words();

enum class CursorMotionTiming { native, fitts, fixed, relaxed, steady, calm, deliberate };
KIV_ENUM(CursorMotionTiming, "native", "fitts", "fixed", "relaxed", "steady", "calm", "deliberate")

// `default_` (the word "default") hands the effect back to the style.
enum class CursorEffectSetting { on, off, default_ };
KIV_ENUM(CursorEffectSetting, "on", "off", "default")

// The field schema of one effect override: the three words and a description
// that a field's own description replaces. Always inline.
Json cursor_effect_setting_schema(SchemaGen& gen);

enum class CursorReducedMotion { auto_, on, off };
KIV_ENUM(CursorReducedMotion, "auto", "on", "off")

enum class CursorAction { idle, observe, click, drag, scroll, text, key, navigate, app, transfer, record, system };
KIV_ENUM(CursorAction, "idle", "observe", "click", "drag", "scroll", "text", "key", "navigate", "app", "transfer",
         "record", "system")

// A text that is always written but may be null: exactly
// {"anyOf": [{"type": "string"}, {"type": "null"}]}.
Json outputs_anyof_schema(SchemaGen& gen);

// Per-effect overrides a caller sends. An absent field keeps the effect as it
// is; a field given null means `default_`, not "absent".
struct CursorMotionEffects {
  std::optional<CursorEffectSetting> trail;
  std::optional<CursorEffectSetting> glow;
  std::optional<CursorEffectSetting> magnet;
  std::optional<CursorEffectSetting> ripple;
  std::optional<CursorEffectSetting> squish;
  KIV_RECORD(CursorMotionEffects);
};

// The effects in use once overrides are applied to the style's defaults.
struct CursorMotionEffectsOutput {
  bool trail = false;
  bool glow = false;
  bool magnet = false;
  bool ripple = false;
  bool squish = false;
  KIV_RECORD(CursorMotionEffectsOutput);
};

// Codecs of the two words whose readers differ from the plain word rule. They
// are declared with the types so that every record holding one uses them.
template <class T, class>
struct Codec;

template <>
struct Codec<CursorMotionStyle, void> {
  static ReadError read(const Json& j, CursorMotionStyle& out);
  static void write(CursorMotionStyle v, Json& out);
  static Json schema(SchemaGen& g);
};

template <>
struct Codec<CursorEffectSetting, void> {
  static ReadError read(const Json& j, CursorEffectSetting& out);
  static void write(CursorEffectSetting v, Json& out);
  static Json schema(SchemaGen& g);
};

// A present effect key given null is the setting `default_`.
template <>
struct Codec<std::optional<CursorEffectSetting>, void> {
  static ReadError read(const Json& j, std::optional<CursorEffectSetting>& out);
  static void write(const std::optional<CursorEffectSetting>& v, Json& out);
  static Json schema(SchemaGen& g);
};

}  // namespace kiv::contract
