// Records of the agent cursor tools and of the cursor options of
// start_session.
//
// Settings a caller sends:
//   - CursorMotionSelection, CursorThemeSelection, CursorBadgeSelection: the
//     cursor settings start_session takes before the cursor is first shown.
//     Every motion and badge field may be left out, meaning "keep what is in
//     force"; motion and badge refuse keys they do not declare.
//   - The argument records of the five cursor tools exist as their published
//     input schemas. The tools read their arguments key by key with the
//     read_agent_cursor_* functions below, which ignore the other keys of a
//     call (`session` and the pipeline's own).
// State the tools report (CursorPointOutput ... GetAgentCursorStateOutput):
// lenient readers that skip unknown keys, since older producers send fewer
// fields; each tool's output check reads its result into its record.
// Session start: StartSessionInput and StartSessionOutput with the scope
// vocabularies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kiv/contract/cursor.hpp"
#include "kiv/contract/expected.hpp"
#include "kiv/contract/record.hpp"

namespace kiv::contract {

// ---- Settings a caller sends ----

// How the cursor travels. The tuning numbers are kept as sent, out-of-range
// values included; the agent cursor limits them when it applies them.
struct CursorMotionSelection {
  std::optional<CursorMotionStyle> style;
  std::optional<CursorMotionTiming> timing;
  std::optional<CursorMotionEffects> effects;
  std::optional<double> start_handle;
  std::optional<double> end_handle;
  std::optional<double> arc_size;
  std::optional<double> arc_flow;
  std::optional<double> spring;
  std::optional<double> glide_duration_ms;
  std::optional<double> dwell_after_click_ms;
  std::optional<double> idle_hide_ms;
  std::optional<double> turn_radius;
  KIV_RECORD(CursorMotionSelection);
};

// Which installed theme the cursor wears. Unknown keys are skipped.
struct CursorThemeSelection {
  std::string theme_id;
  CursorReducedMotion reduced_motion = CursorReducedMotion::auto_;
  KIV_RECORD(CursorThemeSelection);
};

struct CursorBadgeSelection {
  std::optional<bool> show_session_label;
  KIV_RECORD(CursorBadgeSelection);
};

// ---- Cursor tool arguments (published schemas) ----

struct SetAgentCursorEnabledInput {
  std::string session;
  bool enabled = false;
  KIV_RECORD(SetAgentCursorEnabledInput);
};

struct SetAgentCursorMotionInput {
  std::string session;
  std::optional<CursorMotionStyle> style;
  std::optional<CursorMotionTiming> timing;
  std::optional<CursorMotionEffects> effects;
  std::optional<double> start_handle;
  std::optional<double> end_handle;
  std::optional<double> arc_size;
  std::optional<double> arc_flow;
  std::optional<double> spring;
  std::optional<double> glide_duration_ms;
  std::optional<double> dwell_after_click_ms;
  std::optional<double> idle_hide_ms;
  std::optional<double> turn_radius;
  KIV_RECORD(SetAgentCursorMotionInput);
};

struct SetAgentCursorThemeInput {
  std::string session;
  std::string theme_id;
  CursorReducedMotion reduced_motion = CursorReducedMotion::auto_;
  KIV_RECORD(SetAgentCursorThemeInput);
};

struct SetAgentCursorBadgeInput {
  std::string session;
  bool show_session_label = false;
  KIV_RECORD(SetAgentCursorBadgeInput);
};

struct GetAgentCursorStateInput {
  std::string session;
  KIV_RECORD(GetAgentCursorStateInput);
};

// Key-by-key argument readers of the cursor tools. Each takes the call's
// arguments object and reads only its own keys.
//
// `enabled`: a JSON boolean, else "Missing required boolean field `enabled`.".
Expected<bool, std::string> read_agent_cursor_enabled(const Json& arguments);
// `show_session_label`: a JSON boolean, else "Missing required boolean field
// `show_session_label`.".
Expected<bool, std::string> read_agent_cursor_badge(const Json& arguments);
// `theme_id` must be a string ("Missing required string field `theme_id`.");
// `reduced_motion` is `auto_` when absent and otherwise read as its word.
Expected<CursorThemeSelection, std::string> read_agent_cursor_theme(const Json& arguments);
// The twelve motion keys, by the rules of CursorMotionSelection; absent or
// null keys keep the cursor's current value.
Expected<CursorMotionSelection, std::string> read_agent_cursor_motion(const Json& arguments);

// ---- Cursor state reports ----

struct CursorPointOutput {
  double x = 0;
  double y = 0;
  KIV_RECORD(CursorPointOutput);
};

// `fallback` is always written, null when there is nothing to report.
struct CursorThemeOutput {
  std::string id;
  std::string version;
  std::string profile;
  CursorReducedMotion reduced_motion = CursorReducedMotion::auto_;
  std::optional<std::string> fallback;
  KIV_RECORD(CursorThemeOutput);
};

// The action the cursor is animating.
struct CursorVisualOutput {
  CursorAction requested_action = CursorAction::idle;
  CursorAction resolved_action = CursorAction::idle;
  std::vector<std::string> modifiers;
  std::string phase;
  std::uint64_t frame = 0;
  std::uint64_t preempted_count = 0;
  KIV_RECORD(CursorVisualOutput);
};

// The motion settings in force. `style`, `timing` and `effects` are absent
// from producers that predate them, and are not written while they hold no
// value.
struct CursorMotionOutput {
  double start_handle = 0;
  double end_handle = 0;
  double arc_size = 0;
  double arc_flow = 0;
  double spring = 0;
  double glide_duration_ms = 0;
  double dwell_after_click_ms = 0;
  double idle_hide_ms = 0;
  double turn_radius = 0;
  std::optional<CursorMotionStyle> style;
  std::optional<CursorMotionTiming> timing;
  std::optional<CursorMotionEffectsOutput> effects;
  KIV_RECORD(CursorMotionOutput);
};

struct CursorBadgeOutput {
  bool show_session_label = false;
  KIV_RECORD(CursorBadgeOutput);
};

// ---- Cursor tool results ----

struct SetAgentCursorEnabledOutput {
  std::string session;
  bool enabled = false;
  KIV_RECORD(SetAgentCursorEnabledOutput);
};

struct SetAgentCursorMotionOutput {
  std::string session;
  CursorMotionOutput motion;
  KIV_RECORD(SetAgentCursorMotionOutput);
};

struct SetAgentCursorThemeOutput {
  std::string session;
  CursorThemeOutput theme;
  KIV_RECORD(SetAgentCursorThemeOutput);
};

struct SetAgentCursorBadgeOutput {
  std::string session;
  CursorBadgeOutput badge;
  KIV_RECORD(SetAgentCursorBadgeOutput);
};

// `position` is always written (null while the cursor has none); `badge` is
// left out while it holds no value.
struct GetAgentCursorStateOutput {
  std::string session;
  bool enabled = false;
  std::optional<CursorPointOutput> position;
  CursorThemeOutput theme;
  CursorVisualOutput visual_state;
  CursorMotionOutput motion;
  std::optional<CursorBadgeOutput> badge;
  KIV_RECORD(GetAgentCursorStateOutput);
};

// Output checks of the cursor tools: nothing, or the reader's message.
ReadError check_set_agent_cursor_enabled_output(const Json& result);
ReadError check_set_agent_cursor_motion_output(const Json& result);
ReadError check_set_agent_cursor_theme_output(const Json& result);
ReadError check_set_agent_cursor_badge_output(const Json& result);
ReadError check_get_agent_cursor_state_output(const Json& result);

// ---- Session start ----

// The capture policy a session stores (deprecated: callers pick window or
// desktop modality per action).
enum class CaptureScope { auto_, window, desktop };
KIV_ENUM(CaptureScope, "auto", "window", "desktop")

enum class EffectiveScope { window, desktop };
KIV_ENUM(EffectiveScope, "window", "desktop")

// Arguments of start_session. Unknown keys are skipped; every field may be
// absent or null.
struct StartSessionInput {
  std::optional<std::string> session;
  std::optional<CaptureScope> capture_scope;
  std::optional<CursorThemeSelection> cursor_theme;
  std::optional<CursorMotionSelection> cursor_motion;
  std::optional<CursorBadgeSelection> cursor_badge;
  KIV_RECORD(StartSessionInput);
};

// The capture-scope state of a start_session result, written as keys of the
// result object itself.
struct StartSessionScopeState {
  std::string session;
  CaptureScope capture_scope = CaptureScope::auto_;
  EffectiveScope effective_scope = EffectiveScope::window;
  bool desktop_capture_authorized = false;
  bool desktop_unlocked = false;
  KIV_RECORD(StartSessionScopeState);
};

// The result of start_session: the scope state's keys, then `active`,
// `revived` and the echo of the cursor motion and badge the call applied
// (written only when the call gave them).
//
// Its reader takes `active`, `revived` and the echoes while it walks the
// keys, sets every other key aside, reports a missing `active` or `revived`,
// and only then reads the scope state from the keys set aside. That order is
// not the generic record reader's, so this type has its own codec and
// functions in place of read<T>, schema_of<T> and check_output<T>.
struct StartSessionOutput {
  StartSessionScopeState scope;
  bool active = false;
  bool revived = false;
  std::optional<CursorMotionSelection> cursor_motion;
  std::optional<CursorBadgeSelection> cursor_badge;

  static ReadError read_json(const Json& json, StartSessionOutput& out);
  static void write_json(const StartSessionOutput& output, Json& out);
  // Inline object schema, or a reference to the "StartSessionOutput"
  // definition when the generator keeps definitions.
  static Json json_schema(SchemaGen& gen);
  friend bool operator==(const StartSessionOutput&, const StartSessionOutput&) = default;
};

Expected<StartSessionOutput, std::string> read_start_session_output(const Json& json);
Json to_json(const StartSessionOutput& output);
// The root schema: title, definitions, numeric formats dropped, keywords in
// the published order (as schema_of<T> gives for other records).
Json start_session_output_schema(SchemaSettings settings);
ReadError check_start_session_output(const Json& result);

}  // namespace kiv::contract
