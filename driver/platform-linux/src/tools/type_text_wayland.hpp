// type_text on native Wayland, in the foreground: the guarded compositor
// run focuses the exact window and confirms it, the named element (if any)
// is given the keyboard focus over AT-SPI, and the text goes out through the
// Wayland keyboard back ends, all at once or one character at a time with
// the call's pause after each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "element/element_focus.hpp"
#include "keyboard/app_family.hpp"
#include "kiv/core/pipeline/tool_result.hpp"
#include "kiv/platform/error.hpp"

namespace kiv::platform::tools {

struct WaylandTypingRequest {
  std::string text;
  std::optional<element::FocusTarget> element;
  std::optional<std::uint64_t> element_index;  // names the element in the focus refusal
  std::uint64_t window = 0;
  std::uint64_t delay_ms = 0;
  std::uint32_t pid = 0;
};

struct WaylandTyping {
  // The keyboard back end that typed (0 niri's keyboard, 1 the Wayland
  // virtual keyboard or wtype, 2 libei, 3 the driver's compositor, 255 none).
  std::uint8_t backend = 255;
  std::optional<std::string> restore_warning;
};

// The body inside the run: the element focused (a point was clicked by the
// click tool before the run), then the text. The back-end marker is read
// and put back to none.
Result<std::uint8_t> type_text_wayland(const WaylandTypingRequest& request);

// The guarded compositor run around `type_text_wayland`.
Result<WaylandTyping> wayland_typing_task(const WaylandTypingRequest& request);

// The answer of a typing step that failed or ran out of time: a named
// element (its snapshot row) that left the bus is a stale token, to be
// re-snapshotted; keys that may have landed keep their unknown-effect
// outcome; anything else is the step's own error text.
core::ToolResult wayland_typing_failure(std::optional<std::uint64_t> element_row, const Error& error);

// Whether a foreground call on native Wayland first gives a named element of
// a browser-engine application the focus and types into it: such
// applications expose no text write that reaches their page.
bool wayland_element_route_applies(bool foreground, bool native_wayland, const keyboard::AppFamily& family,
                                   bool element);

}  // namespace kiv::platform::tools
