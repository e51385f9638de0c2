// What the pointer tools (click, right_click, double_click, scroll) share:
// argument readers and checks, the shared schema fragments, the result
// sentences and point reports, and the mapping of input-layer errors to the
// structured results an agent can act on.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "actions/background_refusal.hpp"
#include "actions/pointer_evidence.hpp"
#include "focus/focus_outcome.hpp"
#include "kiv/contract/json.hpp"
#include "kiv/core/pipeline/tool_result.hpp"
#include "kiv/platform/error.hpp"

namespace kiv::platform::pointer {

using actions::RequestedMode;

// ---- arguments ---------------------------------------------------------------

// "middle" 2, "right" 3, anything else 1.
std::uint8_t parse_mouse_button(std::string_view word);
// `delivery_mode` "background" / "foreground" in any letter case; anything else
// unspecified.
RequestedMode delivery_mode_arg(const Json& args);
// True when `coordinate_frame` is "desktop", or else `scope` is "desktop".
bool coordinate_frame_is_desktop(const Json& args);
// A key present whose value is a JSON number.
bool number_given(const Json& args, std::string_view key);
// The call's session label: `session`, else `_session_id`, when a non-empty string.
std::optional<std::string> session_arg(const Json& args);

// "{tool}: invalid arguments: {detail}. Accepted forms: ... No input was sent."
// with {"code":"invalid_arguments","tool","detail"}.
core::ToolResult pointer_invalid_arguments(std::string_view tool, std::string_view detail);
// None when x and y are both numbers; else the invalid-arguments refusal.
std::optional<core::ToolResult> check_xy_pairing(std::string_view tool, const Json& args);

bool is_value_input_role(std::string_view role);
bool is_menu_role(std::string_view role);

// A refusal: one text item, the error flag, and `code` (when given) as the
// structured content.
core::ToolResult refusal(std::string text, std::optional<std::string> code = std::nullopt);

// ---- schema fragments ----------------------------------------------------------

Json coordinate_frame_schema();
Json delivery_mode_schema();

// ---- results ------------------------------------------------------------------

// A pixel from a real coordinate, rounded half away from zero (NaN 0, saturated).
std::int32_t round_pixel(double v);
// Truncated toward zero (NaN 0, saturated).
std::int32_t truncate_pixel(double v);
// "%.1f".
std::string one_decimal(double v);

// What one delivered press train did.
struct PointerClickOutcome {
  enum class Kind { mpx_pointer, x11_atspi, x11_xtest_fg, other } kind = Kind::other;
  // mpx_pointer
  actions::MpxPointer pointer;
  // x11_atspi
  actions::AtspiHit hit;
  // x11_xtest_fg: the pid of a popup menu that kept the focus.
  std::optional<std::uint32_t> menu_open;
  std::string route;  // the path word
};

// The sentence after a press: "(delivery_mode=..., path=...); ...".
std::string pointer_click_result_text(const PointerClickOutcome& outcome, std::string_view delivery);
// The evidence object for the outcome (path, hit, popups, focus, effect).
Json pointer_click_evidence(const PointerClickOutcome& outcome, std::string_view delivery);

// Adds "window_point" (and "screen_point") to the structured content and
// " [window_point=(x, y) screen_point=(x, y)]" to the text.
core::ToolResult window_point_result(core::ToolResult result, std::pair<std::int32_t, std::int32_t> window_point,
                                     std::optional<std::pair<std::int32_t, std::int32_t>> screen_point);

inline constexpr std::string_view kNoAccessibleControl =
    "No accessible control covers this point and the toolkit drops synthetic pointer events, so a background pixel "
    "click here would change nothing. Use get_window_state and click by element_token (AT-SPI action), or retry "
    "with delivery_mode='foreground'.";

// The escalation object of a surface with no accessible control.
Json non_ax_surface_escalation();
// The background AT-SPI action that did not answer within 30 s.
core::ToolResult atspi_action_timeout_result(std::uint64_t element_index);
// An AT-SPI action that was sent but whose answer failed: its effect is
// unknown, so the result carries the accessibility route's execution record
// marked unverifiable (never a plain failure an agent would retry blindly).
core::ToolResult action_sent_unknown_result(std::string_view target, std::string_view error,
                                            RequestedMode mode = RequestedMode::background);

// ---- input-layer errors ---------------------------------------------------------

// The foreground_timeout / foreground_unavailable outcome, the uinput
// refusal, the master-pointer route's refusals, or the error's text.
core::ToolResult outcome_from_input_error(const Error& error);
// The refusal of a point covered by another application's window: the
// message with the hint, and the covering window's facts as structured content.
core::ToolResult target_occluded_result(const std::string& message, const OccludingWindow& occluding);
core::ToolResult outcome_from_input_error(const std::string& text);

// " The target was left focused because a menu is open (a new popup of pid
// {}); giving the focus back would close it." for a popup pid, else empty.
std::string menu_focus_clause(std::optional<std::uint32_t> popup_pid);
// The pid of the menu popup that a foreground run opened and that kept the
// focus (so the run left it there), from the run's focus outcome.
std::optional<std::uint32_t> menu_popup_left_open(const std::optional<focus::FocusOutcome>& focus);

// "{code}: {label} did not complete within {budget}; the X server or the
// target application may be wedged. Take a screenshot before retrying".
std::string foreground_timeout_text(std::string_view label, std::chrono::nanoseconds budget);
// Seconds with their non-zero fraction and "s"; "ms", "µs", "ns" below.
std::string format_budget(std::chrono::nanoseconds budget);

}  // namespace kiv::platform::pointer
