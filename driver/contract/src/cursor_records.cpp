#include "kiv/contract/cursor_records.hpp"

#include <array>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "kiv/contract/field_schemas.hpp"
#include "kiv/contract/record_builder.hpp"
#include "kiv/contract/schema.hpp"

namespace kiv::contract {
namespace {

constexpr const char kStyleDoc[] =
    "Trajectory style. `signature_arc` (default) is one arc with a small follow-through;\n"
    "`spring_settle` lands with one soft bounce; `magnetic` is pulled into the target;\n"
    "`comet_swoop` is a wide arc with a short trail; `adaptive` picks a careful approach for\n"
    "small targets and a swoop for long moves; `classic` is the previous Dubins glide. When\n"
    "the theme's reduced motion is on, every move is a short straight glide with no effects.";
constexpr const char kTimingDoc[] =
    "`steady` (default) keeps the style's timing but makes every move take at least 600 ms,\n"
    "with a gentler ease; `relaxed` and `calm` do the same with a 450 or 750 ms floor.\n"
    "`native` uses the style's own timing; `fitts` scales the move time with distance and\n"
    "target size; `deliberate` is a slower Fitts curve (450..1300 ms); `fixed` uses\n"
    "glide_duration_ms (1430 ms when 0).";
constexpr const char kEffectsFieldDoc[] = "Turn effects on or off. Omit a field to keep it; `\"default\"` restores the style default.";
constexpr const char kStartHandleDoc[] =
    "Arc control-point offset from the start, as a fraction of the distance, for\n"
    "`signature_arc`, `spring_settle` and `comet_swoop`. Clamped to 0..1 (default 0.3).";
constexpr const char kEndHandleDoc[] =
    "Arc control-point offset from the end, as a fraction of the distance, for\n"
    "`signature_arc`, `spring_settle` and `comet_swoop`. Clamped to 0..1 (default 0.3).";
constexpr const char kArcSizeDoc[] =
    "Scales the arc of `signature_arc`, `spring_settle` and `comet_swoop`: 0.25 (default)\n"
    "keeps the style's arc, 0 is a straight line, 0.5 doubles it. Clamped to 0..1.";
constexpr const char kArcFlowDoc[] =
    "Added to the arc asymmetry of `signature_arc`, `spring_settle` and `comet_swoop`:\n"
    "positive moves the apex toward the destination. Clamped to -1..1 (default 0).";
constexpr const char kSpringDoc[] =
    "Arrival spring damping for `classic`: 1 is critically damped, 0.3 is bouncy. Clamped\n"
    "to 0.3..1 (default 0.72).";
constexpr const char kGlideDurationDoc[] =
    "Move duration in milliseconds for `fixed` timing (1430 ms when 0, the default). A\n"
    "nonzero value with `native` or the default `steady` timing also fixes the duration.\n"
    "Clamped to 0..5000.";
constexpr const char kDwellAfterClickDoc[] = "Pause after a click animation, in milliseconds. Clamped to 0..5000 (default 80).";
constexpr const char kIdleHideDoc[] =
    "Hide the cursor after this many idle milliseconds; 0 never hides it. Clamped to\n"
    "0..60000 (default 15000).";
constexpr const char kTurnRadiusDoc[] =
    "Minimum turning radius of the `classic` glide path, in points; smaller turns tighter.\n"
    "Clamped to 1..1000 (default 80).";
constexpr const char kBadgeSelectionLabelDoc[] =
    "`false` hides the session label text beneath the cursor, including its initial and\n"
    "hover reveals. The cursor and its delivery and target chips still show. Omit to keep\n"
    "the current value (`true` for a new session).";
constexpr const char kOwnerSessionDoc[] = "Public label of the session that owns the cursor.";
constexpr const char kEnabledDoc[] = "`true` shows the session's agent cursor overlay; `false` hides it.";
constexpr const char kMotionSessionDoc[] =
    "Public label of the session that owns the cursor. Omitted or null motion fields keep\n"
    "their current value.";
constexpr const char kThemeIdDoc[] = "Id of an installed cursor theme (see `kiv-driver cursor-theme list`).";
constexpr const char kReducedMotionDoc[] =
    "Theme animation policy: `on` uses the theme's reduced-motion frames, `off` always\n"
    "animates, `auto` (default) leaves the choice to the host.";
constexpr const char kBadgeInputLabelDoc[] =
    "`false` hides the session label text beneath the cursor, including its initial and\n"
    "hover reveals; `true` shows it again with a fresh reveal. The cursor and its delivery\n"
    "and target chips still show. The session's name is unchanged.";
constexpr const char kInspectSessionDoc[] = "Public label of the session whose cursor to inspect.";
constexpr const char kStartSessionDoc[] =
    "Optional stable public label for this run (e.g. \"research-run-1\").\n"
    "When omitted, the authenticated transport lease's implicit session is\n"
    "created or returned.";
constexpr const char kCaptureScopeDoc[] =
    "Deprecated compatibility policy. New callers select window or desktop\n"
    "modality on each action instead of storing it on the session.";
constexpr const char kCursorThemeDoc[] =
    "Optional initial cursor theme. The host applies it before the cursor is\n"
    "first made visible, avoiding a flash of the default theme.";
constexpr const char kCursorMotionDoc[] =
    "Optional initial cursor motion (style, timing, effects and tuning). The host applies it\n"
    "before the cursor is first made visible. A later `set_agent_cursor_motion` call wins;\n"
    "this wins over the saved default (`cursor.motion.*` in the driver config) and the\n"
    "built-in `signature_arc`. Reduced motion always wins.";
constexpr const char kCursorBadgeDoc[] =
    "Optional initial cursor badge settings. The host applies them before the cursor is\n"
    "first made visible. Omitted fields keep the session's current value; a new session\n"
    "shows its label. A later `set_agent_cursor_badge` call wins.";
constexpr const char kDesktopCaptureAuthorizedDoc[] =
    "Whether this session is authorized to use desktop-scope capture and\n"
    "actions. This does not report the operating system's lock-screen state.";
constexpr const char kDesktopUnlockedDoc[] =
    "Compatibility field: this reports whether this session has unlocked\n"
    "desktop capture scope. It is not an operating-system lock-screen probe.";
constexpr const char kCursorMotionEchoDoc[] = "The `cursor_motion` this call applied, echoed as sent. Absent when the call did not set one.";
constexpr const char kCursorBadgeEchoDoc[] = "The `cursor_badge` this call applied, echoed as sent. Absent when the call did not set one.";
constexpr const char kStyleOutputDoc[] = "Trajectory style. Absent from daemons that predate motion styles.";
constexpr const char kTimingOutputDoc[] = "Move duration model. Absent from daemons that predate motion styles.";
constexpr const char kEffectsOutputFieldDoc[] =
    "Effects in use after the style defaults. Absent from daemons that\n"
    "predate motion styles.";
constexpr const char kBadgeOutputLabelDoc[] = "Whether the badge may show the session label text.";
constexpr const char kMotionSelectionDoc[] =
    "Cursor motion for a session, with the fields of `set_agent_cursor_motion` minus `session`.\n"
    "Omitted or null fields keep the saved default (`cursor.motion.*` in the driver config), then\n"
    "the built-in `signature_arc`.";
constexpr const char kBadgeSelectionDoc[] =
    "Cursor badge settings for a session, with the fields of `set_agent_cursor_badge` minus\n"
    "`session`.";
constexpr const char kStartSessionOutputDoc[] = "Successful structured result returned by `start_session`.";
constexpr const char kScopeStateDoc[] = "Capture-scope state carried by the `start_session` result.";
constexpr const char kStateBadgeDoc[] = "Badge settings. Absent from daemons that predate badge settings.";

// The twelve motion fields shared by the motion selection and the
// set_agent_cursor_motion arguments. None is written while it holds no value,
// so none carries a "default".
template <class T>
RecordBuilder<T>& add_motion_fields(RecordBuilder<T>& b) {
  auto field = [](const char* doc, SchemaFn schema = nullptr) {
    return FieldOpts{.doc = doc, .schema = schema, .omit_default = true};
  };
  return b.template dflt<&T::style>("style", field(kStyleDoc, cursor_motion_style_schema))
      .template dflt<&T::timing>("timing", field(kTimingDoc, cursor_motion_timing_schema))
      .template dflt<&T::effects>("effects", field(kEffectsFieldDoc))
      .template dflt<&T::start_handle>("start_handle", field(kStartHandleDoc))
      .template dflt<&T::end_handle>("end_handle", field(kEndHandleDoc))
      .template dflt<&T::arc_size>("arc_size", field(kArcSizeDoc))
      .template dflt<&T::arc_flow>("arc_flow", field(kArcFlowDoc))
      .template dflt<&T::spring>("spring", field(kSpringDoc))
      .template dflt<&T::glide_duration_ms>("glide_duration_ms", field(kGlideDurationDoc))
      .template dflt<&T::dwell_after_click_ms>("dwell_after_click_ms", field(kDwellAfterClickDoc))
      .template dflt<&T::idle_hide_ms>("idle_hide_ms", field(kIdleHideDoc))
      .template dflt<&T::turn_radius>("turn_radius", field(kTurnRadiusDoc));
}

// A boolean argument the tool cannot do without.
Expected<bool, std::string> required_boolean(const Json& arguments, const char* key, const char* message) {
  if (arguments.is_object())
    if (auto it = arguments.find(key); it != arguments.end() && it->is_boolean()) return it->get<bool>();
  return unexpected(std::string(message));
}

}  // namespace

// ---- Settings a caller sends ----

const RecordDesc& CursorMotionSelection::describe() {
  static const RecordDesc d = [] {
    RecordBuilder<CursorMotionSelection> b("CursorMotionSelection");
    b.deny_unknown().doc(kMotionSelectionDoc);
    return add_motion_fields(b).build();
  }();
  return d;
}

const RecordDesc& CursorThemeSelection::describe() {
  using T = CursorThemeSelection;
  static const RecordDesc d = RecordBuilder<T>("CursorThemeSelection")
                                  .req<&T::theme_id>("theme_id")
                                  .dflt<&T::reduced_motion>("reduced_motion")
                                  .build();
  return d;
}

const RecordDesc& CursorBadgeSelection::describe() {
  using T = CursorBadgeSelection;
  static const RecordDesc d =
      RecordBuilder<T>("CursorBadgeSelection")
          .deny_unknown()
          .doc(kBadgeSelectionDoc)
          .dflt<&T::show_session_label>("show_session_label", {.doc = kBadgeSelectionLabelDoc, .omit_default = true})
          .build();
  return d;
}

// ---- Cursor tool arguments ----

const RecordDesc& SetAgentCursorEnabledInput::describe() {
  using T = SetAgentCursorEnabledInput;
  static const RecordDesc d = RecordBuilder<T>("SetAgentCursorEnabledInput")
                                  .deny_unknown()
                                  .req<&T::session>("session", {.doc = kOwnerSessionDoc})
                                  .req<&T::enabled>("enabled", {.doc = kEnabledDoc})
                                  .build();
  return d;
}

const RecordDesc& SetAgentCursorMotionInput::describe() {
  static const RecordDesc d = [] {
    using T = SetAgentCursorMotionInput;
    RecordBuilder<T> b("SetAgentCursorMotionInput");
    b.deny_unknown().req<&T::session>("session", {.doc = kMotionSessionDoc});
    return add_motion_fields(b).build();
  }();
  return d;
}

const RecordDesc& SetAgentCursorThemeInput::describe() {
  using T = SetAgentCursorThemeInput;
  static const RecordDesc d =
      RecordBuilder<T>("SetAgentCursorThemeInput")
          .deny_unknown()
          .req<&T::session>("session", {.doc = kOwnerSessionDoc})
          .req<&T::theme_id>("theme_id", {.doc = kThemeIdDoc, .schema = cursor_theme_id_schema})
          .dflt<&T::reduced_motion>("reduced_motion", {.doc = kReducedMotionDoc})
          .build();
  return d;
}

const RecordDesc& SetAgentCursorBadgeInput::describe() {
  using T = SetAgentCursorBadgeInput;
  static const RecordDesc d = RecordBuilder<T>("SetAgentCursorBadgeInput")
                                  .deny_unknown()
                                  .req<&T::session>("session", {.doc = kOwnerSessionDoc})
                                  .req<&T::show_session_label>("show_session_label", {.doc = kBadgeInputLabelDoc})
                                  .build();
  return d;
}

const RecordDesc& GetAgentCursorStateInput::describe() {
  using T = GetAgentCursorStateInput;
  static const RecordDesc d = RecordBuilder<T>("GetAgentCursorStateInput")
                                  .deny_unknown()
                                  .req<&T::session>("session", {.doc = kInspectSessionDoc})
                                  .build();
  return d;
}

Expected<bool, std::string> read_agent_cursor_enabled(const Json& arguments) {
  return required_boolean(arguments, "enabled", "Missing required boolean field `enabled`.");
}

Expected<bool, std::string> read_agent_cursor_badge(const Json& arguments) {
  return required_boolean(arguments, "show_session_label", "Missing required boolean field `show_session_label`.");
}

Expected<CursorThemeSelection, std::string> read_agent_cursor_theme(const Json& arguments) {
  CursorThemeSelection out;
  if (!arguments.is_object()) return unexpected(std::string("Missing required string field `theme_id`."));
  auto id = arguments.find("theme_id");
  if (id == arguments.end() || !id->is_string()) return unexpected(std::string("Missing required string field `theme_id`."));
  out.theme_id = id->get<std::string>();
  if (auto rm = arguments.find("reduced_motion"); rm != arguments.end())
    if (auto err = Codec<CursorReducedMotion>::read(*rm, out.reduced_motion)) return unexpected(std::move(*err));
  return out;
}

Expected<CursorMotionSelection, std::string> read_agent_cursor_motion(const Json& arguments) {
  // Only the motion keys reach the selection's reader; `session` and the
  // pipeline's keys stay out of it.
  Json motion = Json::object();
  if (arguments.is_object()) {
    const auto keys = CursorMotionSelection::describe().keys();
    for (const auto& [key, value] : arguments.items())
      for (auto k : keys)
        if (k == key) motion[key] = value;
  }
  return read<CursorMotionSelection>(motion);
}

// ---- Cursor state reports ----

const RecordDesc& CursorPointOutput::describe() {
  using T = CursorPointOutput;
  static const RecordDesc d = RecordBuilder<T>("CursorPointOutput").req<&T::x>("x").req<&T::y>("y").build();
  return d;
}

const RecordDesc& CursorThemeOutput::describe() {
  using T = CursorThemeOutput;
  static const RecordDesc d = RecordBuilder<T>("CursorThemeOutput")
                                  .req<&T::id>("id")
                                  .req<&T::version>("version")
                                  .req<&T::profile>("profile")
                                  .req<&T::reduced_motion>("reduced_motion")
                                  .opt<&T::fallback>("fallback", {.schema = outputs_anyof_schema})
                                  .build();
  return d;
}

const RecordDesc& CursorVisualOutput::describe() {
  using T = CursorVisualOutput;
  static const RecordDesc d = RecordBuilder<T>("CursorVisualOutput")
                                  .req<&T::requested_action>("requested_action")
                                  .req<&T::resolved_action>("resolved_action")
                                  .req<&T::modifiers>("modifiers")
                                  .req<&T::phase>("phase")
                                  .req<&T::frame>("frame")
                                  .req<&T::preempted_count>("preempted_count")
                                  .build();
  return d;
}

const RecordDesc& CursorMotionOutput::describe() {
  using T = CursorMotionOutput;
  static const RecordDesc d =
      RecordBuilder<T>("CursorMotionOutput")
          .req<&T::start_handle>("start_handle")
          .req<&T::end_handle>("end_handle")
          .req<&T::arc_size>("arc_size")
          .req<&T::arc_flow>("arc_flow")
          .req<&T::spring>("spring")
          .req<&T::glide_duration_ms>("glide_duration_ms")
          .req<&T::dwell_after_click_ms>("dwell_after_click_ms")
          .req<&T::idle_hide_ms>("idle_hide_ms")
          .req<&T::turn_radius>("turn_radius")
          .dflt<&T::style>("style", {.doc = kStyleOutputDoc, .schema = cursor_motion_style_output_schema, .omit_default = true})
          .dflt<&T::timing>("timing", {.doc = kTimingOutputDoc, .schema = cursor_motion_timing_output_schema, .omit_default = true})
          .dflt<&T::effects>("effects", {.doc = kEffectsOutputFieldDoc, .omit_default = true})
          .build();
  return d;
}

const RecordDesc& CursorBadgeOutput::describe() {
  using T = CursorBadgeOutput;
  static const RecordDesc d = RecordBuilder<T>("CursorBadgeOutput")
                                  .req<&T::show_session_label>("show_session_label", {.doc = kBadgeOutputLabelDoc})
                                  .build();
  return d;
}

// ---- Cursor tool results ----

const RecordDesc& SetAgentCursorEnabledOutput::describe() {
  using T = SetAgentCursorEnabledOutput;
  static const RecordDesc d =
      RecordBuilder<T>("SetAgentCursorEnabledOutput").req<&T::session>("session").req<&T::enabled>("enabled").build();
  return d;
}

const RecordDesc& SetAgentCursorMotionOutput::describe() {
  using T = SetAgentCursorMotionOutput;
  static const RecordDesc d =
      RecordBuilder<T>("SetAgentCursorMotionOutput").req<&T::session>("session").req<&T::motion>("motion").build();
  return d;
}

const RecordDesc& SetAgentCursorThemeOutput::describe() {
  using T = SetAgentCursorThemeOutput;
  static const RecordDesc d =
      RecordBuilder<T>("SetAgentCursorThemeOutput").req<&T::session>("session").req<&T::theme>("theme").build();
  return d;
}

const RecordDesc& SetAgentCursorBadgeOutput::describe() {
  using T = SetAgentCursorBadgeOutput;
  static const RecordDesc d =
      RecordBuilder<T>("SetAgentCursorBadgeOutput").req<&T::session>("session").req<&T::badge>("badge").build();
  return d;
}

const RecordDesc& GetAgentCursorStateOutput::describe() {
  using T = GetAgentCursorStateOutput;
  static const RecordDesc d = RecordBuilder<T>("GetAgentCursorStateOutput")
                                  .req<&T::session>("session")
                                  .req<&T::enabled>("enabled")
                                  .opt<&T::position>("position")
                                  .req<&T::theme>("theme")
                                  .req<&T::visual_state>("visual_state")
                                  .req<&T::motion>("motion")
                                  .dflt<&T::badge>("badge", {.doc = kStateBadgeDoc, .omit_default = true})
                                  .build();
  return d;
}

ReadError check_set_agent_cursor_enabled_output(const Json& result) {
  return check_output<SetAgentCursorEnabledOutput>(result);
}
ReadError check_set_agent_cursor_motion_output(const Json& result) {
  return check_output<SetAgentCursorMotionOutput>(result);
}
ReadError check_set_agent_cursor_theme_output(const Json& result) {
  return check_output<SetAgentCursorThemeOutput>(result);
}
ReadError check_set_agent_cursor_badge_output(const Json& result) {
  return check_output<SetAgentCursorBadgeOutput>(result);
}
ReadError check_get_agent_cursor_state_output(const Json& result) {
  return check_output<GetAgentCursorStateOutput>(result);
}

// ---- Session start ----

const RecordDesc& StartSessionInput::describe() {
  using T = StartSessionInput;
  static const RecordDesc d =
      RecordBuilder<T>("StartSessionInput")
          .dflt<&T::session>("session", {.doc = kStartSessionDoc, .schema = string_schema, .omit_default = true})
          .dflt<&T::capture_scope>("capture_scope",
                                   {.doc = kCaptureScopeDoc, .schema = capture_scope_schema, .omit_default = true})
          .dflt<&T::cursor_theme>("cursor_theme", {.doc = kCursorThemeDoc, .omit_default = true})
          .dflt<&T::cursor_motion>("cursor_motion", {.doc = kCursorMotionDoc, .omit_default = true})
          .dflt<&T::cursor_badge>("cursor_badge", {.doc = kCursorBadgeDoc, .omit_default = true})
          .build();
  return d;
}

const RecordDesc& StartSessionScopeState::describe() {
  using T = StartSessionScopeState;
  static const RecordDesc d =
      RecordBuilder<T>("StartSessionScopeState")
          .doc(kScopeStateDoc)
          .req<&T::session>("session")
          .req<&T::capture_scope>("capture_scope")
          .req<&T::effective_scope>("effective_scope")
          .req<&T::desktop_capture_authorized>("desktop_capture_authorized", {.doc = kDesktopCaptureAuthorizedDoc})
          .req<&T::desktop_unlocked>("desktop_unlocked", {.doc = kDesktopUnlockedDoc})
          .build();
  return d;
}

namespace {

constexpr std::string_view kStartSessionOutputName = "StartSessionOutput";

Json start_session_output_object_schema(SchemaGen& gen) {
  Json s = StartSessionScopeState::describe().object_schema(gen);
  Json& props = s["properties"];
  props["active"] = Codec<bool>::schema(gen);
  props["revived"] = Codec<bool>::schema(gen);
  Json motion = Codec<std::optional<CursorMotionSelection>>::schema(gen);
  set_description(motion, kCursorMotionEchoDoc);
  props["cursor_motion"] = std::move(motion);
  Json badge = Codec<std::optional<CursorBadgeSelection>>::schema(gen);
  set_description(badge, kCursorBadgeEchoDoc);
  props["cursor_badge"] = std::move(badge);
  s["required"].push_back("active");
  s["required"].push_back("revived");
  set_description(s, kStartSessionOutputDoc);
  return s;
}

}  // namespace

ReadError StartSessionOutput::read_json(const Json& json, StartSessionOutput& out) {
  if (!json.is_object()) return invalid_type(json, "struct " + std::string(kStartSessionOutputName));
  bool seen_active = false, seen_revived = false, seen_motion = false, seen_badge = false;
  // The scope state's keys, and any other, wait until the result's own
  // fields are read.
  Json rest = Json::object();
  for (const auto& [key, value] : json.items()) {
    bool* seen = key == "active"          ? &seen_active
                 : key == "revived"       ? &seen_revived
                 : key == "cursor_motion" ? &seen_motion
                 : key == "cursor_badge"  ? &seen_badge
                                          : nullptr;
    if (!seen) {
      rest[key] = value;
      continue;
    }
    if (*seen) return duplicate_field(key);
    *seen = true;
    ReadError err;
    if (seen == &seen_active) err = Codec<bool>::read(value, out.active);
    else if (seen == &seen_revived) err = Codec<bool>::read(value, out.revived);
    else if (seen == &seen_motion) err = Codec<std::optional<CursorMotionSelection>>::read(value, out.cursor_motion);
    else err = Codec<std::optional<CursorBadgeSelection>>::read(value, out.cursor_badge);
    if (err) return err;
  }
  if (!seen_active) return missing_field("active");
  if (!seen_revived) return missing_field("revived");
  return StartSessionScopeState::describe().read(rest, &out.scope);
}

void StartSessionOutput::write_json(const StartSessionOutput& output, Json& out) {
  StartSessionScopeState::describe().write(&output.scope, out);
  out["active"] = output.active;
  out["revived"] = output.revived;
  if (output.cursor_motion) Codec<CursorMotionSelection>::write(*output.cursor_motion, out["cursor_motion"]);
  if (output.cursor_badge) Codec<CursorBadgeSelection>::write(*output.cursor_badge, out["cursor_badge"]);
}

Json StartSessionOutput::json_schema(SchemaGen& gen) {
  if (gen.settings().inline_subschemas) return start_session_output_object_schema(gen);
  const std::string name(kStartSessionOutputName);
  if (!gen.defs().contains(name)) gen.defs()[name] = start_session_output_object_schema(gen);
  return Json{{"$ref", "#/$defs/" + name}};
}

Expected<StartSessionOutput, std::string> read_start_session_output(const Json& json) {
  StartSessionOutput out;
  if (auto err = StartSessionOutput::read_json(json, out)) return unexpected(std::move(*err));
  return out;
}

Json to_json(const StartSessionOutput& output) {
  Json out;
  StartSessionOutput::write_json(output, out);
  return out;
}

Json start_session_output_schema(SchemaSettings settings) {
  SchemaGen gen(settings);
  Json s = start_session_output_object_schema(gen);
  s["title"] = kStartSessionOutputName;
  if (settings.meta_schema) s["$schema"] = kMetaSchemaUri;
  if (gen.has_defs()) s["$defs"] = gen.defs();
  drop_numeric_format(s);
  order_schema_keys(s);
  return s;
}

ReadError check_start_session_output(const Json& result) {
  StartSessionOutput out;
  return StartSessionOutput::read_json(result, out);
}

}  // namespace kiv::contract
