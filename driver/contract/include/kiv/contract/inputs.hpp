// Argument records of the acting and desktop tools: the per-call action
// target, the delivery mode, the pointer inputs (click, drag, scroll,
// move_cursor) and the keyboard, window, clipboard and desktop inputs.
//
// Every record here refuses keys it does not declare. Fields that may be left
// out hold std::nullopt when absent or null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/contract/expected.hpp"
#include "kiv/contract/record.hpp"

namespace kiv::contract {

// Description texts shared by every input that carries these fields.
inline constexpr const char kSessionDoc[] =
    "For multi-call work, prefer a short public session label and repeat it on every call that\n"
    "accepts it.";
inline constexpr const char kTargetDoc[] =
    "Preferred per-call target: an exact window (`kind=\"window\"`, `pid`, `window_id`) or the\n"
    "primary desktop (`kind=\"desktop\"`, `display_id=\"primary\"`).";
inline constexpr const char kScopeDoc[] = "Deprecated flat desktop target retained for wire compatibility.";
// The description of the ActionTarget schema itself.
inline constexpr const char kActionTargetDoc[] =
    "Exact window (kind \"window\", with pid and window_id) or desktop (kind \"desktop\", with display_id). "
    "\"primary\" is the portable desktop target.";

// How an acting tool may deliver its input: background never takes the
// person's keyboard, pointer or focus; foreground is the explicit escalation.
enum class InputDeliveryMode { background, foreground };
KIV_ENUM(InputDeliveryMode, "background", "foreground")

// The deprecated flat desktop target of the older acting inputs.
enum class DesktopScope { desktop };
KIV_ENUM(DesktopScope, "desktop")

enum class MouseButton { left, right, middle };
KIV_ENUM(MouseButton, "left", "right", "middle")

enum class ScrollDirection { up, down, left, right };
KIV_ENUM(ScrollDirection, "up", "down", "left", "right")

enum class ScrollGranularity { line, page };
KIV_ENUM(ScrollGranularity, "line", "page")

// One exact top-level window: its owning process and the id list_windows
// reports.
struct WindowTarget {
  std::uint32_t pid = 0;
  std::uint64_t window_id = 0;
  friend bool operator==(const WindowTarget&, const WindowTarget&) = default;
};

// The desktop of one display; "primary" is the portable value.
struct DesktopTarget {
  std::string display_id;
  friend bool operator==(const DesktopTarget&, const DesktopTarget&) = default;
};

// The per-call target of an acting tool, written as one object tagged by
// `kind`: {"kind": "window", "pid": .., "window_id": ..} or
// {"kind": "desktop", "display_id": ".."}. The reader looks `kind` up first,
// reads the selected variant's fields and skips every other key. It accepts
// zero ids and any display text; the stricter per-call rules are
// check_action_target's.
struct ActionTarget {
  std::variant<WindowTarget, DesktopTarget> value;

  static ActionTarget window(std::uint32_t pid, std::uint64_t window_id) { return {WindowTarget{pid, window_id}}; }
  static ActionTarget desktop(std::string display_id) { return {DesktopTarget{std::move(display_id)}}; }
  const WindowTarget* as_window() const { return std::get_if<WindowTarget>(&value); }
  const DesktopTarget* as_desktop() const { return std::get_if<DesktopTarget>(&value); }

  static ReadError read_json(const Json& json, ActionTarget& out);
  static void write_json(const ActionTarget& target, Json& out);
  // Inline object schema, or a reference to the "ActionTarget" definition
  // when the generator keeps definitions.
  static Json json_schema(SchemaGen& gen);
  friend bool operator==(const ActionTarget&, const ActionTarget&) = default;
};

// Why the pipeline refuses a call's per-call `target`.
enum class TargetFault {
  not_accepted,         // the tool takes no per-call target
  legacy_fields,        // `scope`, `pid` or `window_id` given beside it
  not_object,           // the target is not a JSON object (null included)
  kind_missing,         // no `kind`, or `kind` is not a string
  kind_unknown,         // `kind` neither "window" nor "desktop"
  window_pid,           // `pid` not an integer from 1 to 4294967295
  window_id,            // `window_id` not a non-negative integer other than 0
  window_keys,          // not exactly `kind`, `pid` and `window_id`
  display_id_missing,   // `display_id` absent, not a string or empty
  desktop_keys,         // not exactly `kind` and `display_id`
  display_not_primary,  // `display_id` other than "primary"
};

// Checks the `target` member of a call's arguments object before the tool
// runs. Nothing when the arguments hold no `target` (or are not an object);
// otherwise the first rule the target breaks, or nothing when it may be
// lowered into the flat fields.
std::optional<TargetFault> check_action_target(const Json& arguments, bool tool_accepts_target);

// ---- Pointer inputs ----

struct ClickInput {
  ActionTarget target;
  InputDeliveryMode delivery_mode = InputDeliveryMode::background;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<std::string> element_token;
  std::optional<std::string> capture_id;
  std::optional<std::string> session;
  std::optional<MouseButton> button;
  std::optional<std::uint32_t> count;
  KIV_RECORD(ClickInput);
};

// The typed subset of a click's arguments that the click tool reads first.
struct LegacyClickInput {
  double x = 0;
  double y = 0;
  std::optional<ActionTarget> target;
  std::optional<DesktopScope> scope;
  std::optional<std::string> session;
  std::optional<MouseButton> button;
  std::optional<std::uint32_t> count;
  KIV_RECORD(LegacyClickInput);
};

// Reads a click's legacy subset: only `x`, `y`, `target`, `scope`, `session`,
// `button` and `count` of an arguments object reach the reader, so no other
// key can make it fail. A value that is not an object is read as it is.
Expected<LegacyClickInput, std::string> read_legacy_click_input(const Json& arguments);

struct DragInput {
  double from_x = 0;
  double from_y = 0;
  double to_x = 0;
  double to_y = 0;
  std::optional<ActionTarget> target;
  std::optional<DesktopScope> scope;
  std::optional<std::string> session;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint64_t> steps;
  std::optional<MouseButton> button;
  std::optional<std::vector<std::string>> modifier;
  KIV_RECORD(DragInput);
};

struct ScrollInput {
  double x = 0;
  double y = 0;
  ScrollDirection direction = ScrollDirection::up;
  std::optional<ActionTarget> target;
  std::optional<DesktopScope> scope;
  std::optional<std::string> session;
  std::optional<ScrollGranularity> by;
  std::optional<std::uint64_t> amount;
  std::optional<InputDeliveryMode> delivery_mode;
  KIV_RECORD(ScrollInput);
};

struct MoveCursorInput {
  double x = 0;
  double y = 0;
  std::optional<ActionTarget> target;
  std::optional<DesktopScope> scope;
  std::optional<std::string> session;
  KIV_RECORD(MoveCursorInput);
};

// ---- Keyboard inputs ----

struct TypeTextInput {
  std::string text;
  std::optional<ActionTarget> target;
  std::optional<DesktopScope> scope;
  std::optional<std::string> session;
  KIV_RECORD(TypeTextInput);
};

struct PressKeyInput {
  std::string key;
  std::optional<ActionTarget> target;
  std::optional<DesktopScope> scope;
  std::optional<std::string> session;
  std::optional<std::vector<std::string>> modifiers;
  KIV_RECORD(PressKeyInput);
};

struct HotkeyInput {
  std::vector<std::string> keys;
  std::optional<ActionTarget> target;
  std::optional<DesktopScope> scope;
  std::optional<std::string> session;
  KIV_RECORD(HotkeyInput);
};

// ---- Window inputs ----

struct InvokeMenuInput {
  std::uint32_t pid = 0;
  std::uint64_t window_id = 0;
  std::vector<std::string> path;
  // No value means the tool's default, background.
  std::optional<InputDeliveryMode> delivery_mode;
  std::optional<std::string> session;
  KIV_RECORD(InvokeMenuInput);
};

struct SetWindowFrameInput {
  std::uint32_t pid = 0;
  std::uint64_t window_id = 0;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  std::optional<std::string> session;
  KIV_RECORD(SetWindowFrameInput);
};

// ---- Clipboard inputs ----

struct ClipboardReadInput {
  bool include_text = false;
  std::optional<std::string> session;
  KIV_RECORD(ClipboardReadInput);
};

// Exactly one of text, image_path and file_path is meant to be given; the
// tool refuses other counts.
struct ClipboardWriteInput {
  std::optional<std::string> text;
  std::optional<std::string> image_path;
  std::optional<std::string> file_path;
  std::optional<std::string> session;
  KIV_RECORD(ClipboardWriteInput);
};

// ---- Desktop observation inputs ----

struct GetDesktopStateInput {
  std::optional<std::string> session;
  std::optional<std::string> screenshot_out_file;
  std::optional<std::uint32_t> max_image_dimension;
  KIV_RECORD(GetDesktopStateInput);
};

struct GetScreenSizeInput {
  std::optional<std::string> session;
  KIV_RECORD(GetScreenSizeInput);
};

struct GetCursorPositionInput {
  std::optional<std::string> session;
  KIV_RECORD(GetCursorPositionInput);
};

}  // namespace kiv::contract
