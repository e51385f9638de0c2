// What the keyboard tools read from a call before they act: the typed input
// records of their desktop roads (read through the published contract, with
// this tool's extra rules), the chord written as one key text ("ctrl+c"),
// and the modifier names every keyboard road shares.
//
// The readers never throw; a refusal is the finished invalid-arguments
// result that the handler returns unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/contract/inputs.hpp"
#include "kiv/contract/json.hpp"
#include "kiv/core/pipeline/tool_result.hpp"

namespace kiv::platform::keyboard {

// The ten modifier names, compared after full lower-casing.
bool is_command_modifier(std::string_view name);

struct KeyCombo {
  std::vector<std::string> modifiers;  // as written, case kept
  std::string key;
};
// Splits "ctrl+shift+t" into modifiers and one key; a text whose pieces are
// not all modifiers is the key itself. Never fails.
KeyCombo parse_key_combo(std::string_view text);

// A key text that may carry its own modifiers, checked strictly: split at
// every '+' (empty parts kept); one part, or exactly "+", is the key with the
// caller's modifiers; otherwise every part but the last must be a command
// modifier (appended lower-cased) and the last must not be empty. Anything
// else has no chord (the caller refuses "invalid modified key chord"). Key
// names themselves are not checked here.
std::optional<KeyCombo> validate_key_chord(std::string_view key, std::vector<std::string> modifiers);

// The `keys` rule alone: a list of strings, at least two of them.
kiv::Expected<std::vector<std::string>, std::string> read_hotkey_keys(const Json& value);

template <class T>
using InputOrResult = std::variant<T, core::ToolResult>;

// Internal keys ("_...") are removed first; a refusal is
// "{tool}: invalid arguments: {detail}" with {"code","tool","detail"}.
InputOrResult<contract::HotkeyInput> read_hotkey_input(Json args);
InputOrResult<contract::PressKeyInput> read_press_key_input(Json args);
InputOrResult<contract::TypeTextInput> read_type_text_input(Json args);

// The desktop roads read only the names the tool's published contract
// lists, so arguments of the window road never make them refuse.
InputOrResult<contract::HotkeyInput> typed_hotkey_input(const Json& args);
InputOrResult<contract::PressKeyInput> typed_press_key_input(const Json& args);
InputOrResult<contract::TypeTextInput> typed_type_text_input(const Json& args);

// None without modifiers; else the modifiers followed by the key.
std::optional<std::vector<std::string>> key_chord_list(const std::vector<std::string>& modifiers,
                                                      const std::string& key);

// The desktop road is taken when `scope` (or, for press_key and type_text,
// `coordinate_frame`) is exactly "desktop" and the arguments hold no `pid`.
bool desktop_road(const Json& args, bool coordinate_frame_counts);

}  // namespace kiv::platform::keyboard
