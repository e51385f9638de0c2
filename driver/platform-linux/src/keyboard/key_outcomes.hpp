// The results the keyboard tools answer with: a key chord sent as real key
// events (foreground under the focus guard, background on the session's
// master keyboard, a line feed into a terminal), text typed or written
// through AT-SPI. Every result says how the input travelled and whether its
// effect was read back; key events are never reported as verified.
// Input-layer failures go through pointer::outcome_from_input_error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "actions/background_refusal.hpp"
#include "focus/focus_guard.hpp"
#include "input/key_delivery.hpp"
#include "kiv/contract/json.hpp"
#include "kiv/contract/action_result.hpp"
#include "kiv/core/pipeline/execution_record.hpp"
#include "kiv/core/pipeline/tool_result.hpp"
#include "kiv/platform/error.hpp"

namespace kiv::platform::keyboard {

using actions::RequestedMode;

// `delivery_mode`: "background" or "foreground", ASCII case-insensitive;
// anything else is unspecified.
RequestedMode delivery_mode_arg(const Json& args);
inline std::string_view delivery_word(RequestedMode mode) {
  return mode == RequestedMode::foreground ? "foreground" : "background";
}

// How a chord reached its target. `other`: a route that reports no
// details (the compositor keyboard on native Wayland), answered with the
// delivery word alone.
struct KeyDelivery {
  enum class Kind { foreground, master_keyboard, pty, synthetic, other } kind = Kind::master_keyboard;
  std::optional<focus::GuardedOutcome> guarded;  // foreground; other: a focus-restore warning
  bool focus_restored = false;                   // background: the WM moved the focus, given back
  std::optional<input::VirtualKeyReport> keys;   // background: what the server confirmed
  RequestedMode other_mode = RequestedMode::foreground;  // other: the delivery word
};

// The evidence of a virtual keyboard delivery, in this order: path,
// virtual_focus_held, core_focus_unchanged, delivery_confirmed, key_events,
// skipped_characters (joined); with a focus report, its focus outcome
// members and the window change as "evidence"; released_stuck_input when
// anything was let go; grab_popup when the keys went into a grabbing popup.
Json virtual_key_evidence(const input::VirtualKeyReport& report);

// How the keys travelled: "through a virtual master keyboard (path={},
// focus untouched)", or, into the target's own grabbing popup, "on the core
// keyboard, which the target's own {popup} holds grabbed (path={}; core
// focus and active window verified {unchanged|CHANGED ...})".
std::string describe_virtual_key_delivery(const input::VirtualKeyReport& report);

core::ToolResult key_action_result(const std::string& action_text, const KeyDelivery& delivery);

// The execution record the pipeline publishes an action's outcome from:
// which path carried the input, the delivery asked for and made, the effect
// and, for a confirmed effect, the read-back that proves it.
core::ToolResult with_execution(core::ToolResult result, core::DeliveryPath path, RequestedMode requested,
                                contract::ActionDeliveryMode delivered, contract::ActionEffect effect,
                                std::optional<std::string> readback = std::nullopt);

// {"path", "characters", "verified": false, "effect": "unverifiable"}.
Json unverified_typing_evidence(std::string_view path, std::size_t characters);

// "Typed {} character(s) ({label})." with unverified "ax" evidence; the
// Chromium family is told the write may not have reached the renderer.
core::ToolResult accessibility_typing_result(std::uint32_t pid, std::size_t characters, const std::string& label);
// The same with the family already known (`chromium`).
core::ToolResult accessibility_typing_result(bool chromium, std::size_t characters, const std::string& label);

// The answer of a targeted write after its read-back (none: nothing read).
core::ToolResult verified_typing_result(bool chromium, const std::string& text, std::uint64_t row,
                                        const std::string& label, const std::optional<std::string>& readback);

// Text typed as real key events through the session's master keyboard.
core::ToolResult background_key_events_result(std::size_t characters);

// Text typed through the session's master devices into a guessed entry,
// confirmed when the entry reads the text back.
struct EntryGuessTyping;
core::ToolResult entry_guess_typing_result(std::size_t characters, const EntryGuessTyping& typed);

// Text typed on the core keyboard under the focus guard.
core::ToolResult foreground_typing_result(std::size_t characters, const focus::GuardedOutcome& outcome);

// Writes the foreground evidence of a guarded run into `s` ("foreground",
// "focus_after", the verdict and its evidence item); returns the focus-after
// word.
std::string foreground_evidence(Json& s, const focus::GuardedOutcome& outcome);

// The first `n` Unicode characters of `text`.
std::string first_chars(const std::string& text, std::size_t n);
// Unicode scalar values of UTF-8 text.
std::size_t count_characters(std::string_view text);

// Text the keyboard cannot type and no field should receive: control
// characters other than tab, line feed and carriage return, and invalid
// UTF-8. The refusal detail, or none.
std::optional<std::string> untypeable_text(std::string_view text);

// The text to act on: unchanged with `literal` true; else a trailing run
// of closing tags of the agent's call syntax (and the blanks before them)
// is dropped.
std::string sanitize_tool_text(const std::string& text, const Json& args);

}  // namespace kiv::platform::keyboard
