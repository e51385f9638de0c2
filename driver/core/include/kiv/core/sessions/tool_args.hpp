// Readers of tool-argument values that several tools share:
//   - the cursor options of start_session (theme, motion, badge), also read
//     by the pipeline to announce them to the cursor overlay;
//   - the per-call `target` and the deprecated flat `scope` of the
//     input-action tools;
//   - the key-list reader behind key-chord announcements.
// Each reader takes one already parsed JSON value and gives the typed value
// or exactly one error text in the record readers' message forms. They have
// no state and no side effects.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/contract/cursor_records.hpp"
#include "kiv/contract/expected.hpp"
#include "kiv/contract/inputs.hpp"
#include "kiv/contract/json.hpp"

namespace kiv::core {

template <class T>
using ReadResult = Expected<T, std::string>;

// ---- Cursor options ----

// Records: an object or an array of the field values in field order.
// Unknown keys are skipped by the theme and refused by the others.
ReadResult<contract::CursorThemeSelection> deserialize_cursor_theme_selection(const Json& value);
ReadResult<contract::CursorMotionSelection> deserialize_cursor_motion_selection(const Json& value);
ReadResult<contract::CursorBadgeSelection> deserialize_cursor_badge_selection(const Json& value);
// null gives none.
ReadResult<std::optional<contract::CursorMotionEffects>> deserialize_cursor_motion_effects(const Json& value);
// null is `default`, true `on`, false `off`; the strings on, off, true,
// false and default.
ReadResult<contract::CursorEffectSetting> deserialize_cursor_effect_setting(const Json& value);
// A name as a string, or an object whose only key is the name with a null
// value. null gives none (reduced motion refuses null).
ReadResult<std::optional<contract::CursorMotionStyle>> deserialize_cursor_motion_style(const Json& value);
ReadResult<std::optional<contract::CursorMotionTiming>> deserialize_cursor_motion_timing(const Json& value);
ReadResult<contract::CursorReducedMotion> deserialize_cursor_reduced_motion(const Json& value);

// Hands the three cursor option readers to the overlay announcements of
// start_session calls (a badge is announced only when it sets
// show_session_label).
void install_cursor_option_readers();

// ---- Per-call target and desktop scope ----

// null gives none. An object tagged by `kind` ("window": `pid`, `window_id`;
// "desktop": `display_id`; other members ignored) or an array of the kind
// followed by the variant's fields.
ReadResult<std::optional<contract::ActionTarget>> deserialize_action_target(const Json& value);
// null gives none; "desktop" or {"desktop": null} give desktop.
ReadResult<std::optional<contract::DesktopScope>> deserialize_desktop_scope(const Json& value);

// ---- Contract-filtered typed input ----

// The arguments with only the keys that the published contract lists for
// the tool's input, in their received order (internal keys included in the
// removal). Arguments that are not an object are returned unchanged. A tool
// missing from the contract stops the process.
Json contract_filtered_arguments(std::string_view tool, const Json& args);

// A tool's typed input read from its contract-filtered arguments, so that
// keys the contract does not list never make the reader fail.
template <class T>
ReadResult<T> typed_tool_input(std::string_view tool, const Json& args) {
  return contract::read<T>(contract_filtered_arguments(tool, args));
}

// ---- Key lists ----

// The pieces of `text` between `separator`s, trimmed of Unicode white space;
// pieces empty after trimming are skipped.
std::vector<std::string> split_trimmed_pieces(std::string_view text, char separator);
// Absent: empty. A string: its '+'-separated pieces. An array: its string
// elements as they are (other elements skipped). Anything else: empty.
std::vector<std::string> parse_key_list(const Json* value);

}  // namespace kiv::core
