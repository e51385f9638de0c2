// set_value's keyboard fallback on X11, for an element without an
// accessibility write route: click the element, then pick the option of a
// combo box (through the popup's own options) or replace the field's text
// (select all, type, Tab). Foreground forms go through the guarded
// foreground run and XTest; focus-free forms through the session's own
// master pointer and keys sent to the window.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "atspi/native/connection.hpp"
#include "focus/focus_outcome.hpp"
#include "kiv/core/pipeline/tool_result.hpp"
#include "kiv/core/sessions/cached_element.hpp"
#include "kiv/platform/error.hpp"

namespace kiv::platform::tools {

struct FallbackInput {
  std::uint32_t pid = 0;
  std::uint64_t window_id = 0;
  core::CachedElement element;
  std::string value;
  bool combo_box = false;
  bool foreground = false;
  std::string session_key;
  // Set once select-all is about to go out: from then on the field's text may
  // have changed, so a failure (a time-out included) has an unknown effect.
  std::shared_ptr<std::atomic<bool>> typing_started = std::make_shared<std::atomic<bool>>(false);
};

// The fallback's failure as the tool reports it: once typing started, a plain
// failure or a time-out may have changed the field (input_may_have_landed).
Error fallback_failure(const Error& error, bool typing_started);

struct FallbackOutcome {
  std::optional<focus::FocusOutcome> focus;
  std::optional<std::string> warning;
};

struct FallbackAnswer {
  std::optional<FallbackOutcome> outcome;
  std::string error;
  ErrorKind kind = ErrorKind::plain;
};

// Keys sent to one window of the process without its focus (key name as in
// press_key, modifier names). The keyboard tools provide it; until one is
// installed, the focus-free forms are not offered.
using WindowKeySender = std::function<Result<Done>(const std::string& session_key, std::uint32_t pid,
                                                   std::uint64_t window, const std::string& key,
                                                   const std::vector<std::string>& modifiers)>;
void install_window_key_sender(WindowKeySender sender);
bool window_key_sender_installed();

// The outcome's warning: the combo-box pick's and the focus restore's, both
// when both happened (a failed restore is always reported).
std::optional<std::string> fallback_warning(const std::optional<std::string>& pick,
                                            const std::optional<std::string>& restore);

// Runs inside the caller's action scope.
Result<FallbackOutcome> set_value_keyboard_fallback(const FallbackInput& input);

// "click_type_mpx", "click_type_fg", "click_select_mpx" or "click_select_fg".
std::string fallback_path(bool combo_box, bool foreground);

// The combo-box pick after the click that opened the popup: waits up to
// 1.5 s for the options, activates the matching one, and closes a popup that
// is still shown with `escape`. A warning when only the Escape failed.
Result<std::optional<std::string>> pick_combo_option(const atspi::AtspiObjectRef& combo, const std::string& option,
                                                     const std::function<Result<Done>()>& escape);

// The fallback's focus outcome, merged into the result.
core::ToolResult attach_fallback_focus(core::ToolResult result, const std::optional<focus::FocusOutcome>& focus);

// The element's centre in window-local pixels, from where the element is
// now (asked of its accessible object; the bounds of the read only for an
// element without one) and the window's position; it must lie inside the
// window.
struct WindowPoint {
  double x = 0, y = 0;            // window-local
  double screen_x = 0, screen_y = 0;
};
Result<WindowPoint> element_point_in_window(const core::CachedElement& element, std::uint32_t pid,
                                            std::uint64_t window);

}  // namespace kiv::platform::tools
