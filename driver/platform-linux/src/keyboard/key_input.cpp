#include "keyboard/key_input.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "input/key_names.hpp"
#include "kiv/contract/record.hpp"
#include "kiv/core/pipeline/arguments.hpp"
#include "kiv/core/sessions/session_tools.hpp"
#include "kiv/core/sessions/tool_args.hpp"

namespace kiv::platform::keyboard {

namespace {

constexpr std::array<std::string_view, 10> kModifierNames{"alt",   "cmd",   "win",     "ctrl",    "meta",
                                                          "shift", "super", "control", "command", "windows"};

constexpr std::string_view kTooFewKeys = "hotkey.keys must contain at least two keys";

template <class T>
InputOrResult<T> finish(std::string_view tool, kiv::Expected<T, std::string> read) {
  if (!read) return core::invalid_arguments_result(tool, read.error());
  return std::move(*read);
}

// The hotkey record's count rule, which the generic record reader leaves to
// the tool.
InputOrResult<contract::HotkeyInput> check_key_count(kiv::Expected<contract::HotkeyInput, std::string> read) {
  if (read && read->keys.size() < 2) return core::invalid_arguments_result("hotkey", kTooFewKeys);
  return finish<contract::HotkeyInput>("hotkey", std::move(read));
}

}  // namespace

bool is_command_modifier(std::string_view name) {
  const std::string lower = input::unicode_lower(name);
  for (auto m : kModifierNames)
    if (lower == m) return true;
  return false;
}

KeyCombo parse_key_combo(std::string_view text) {
  KeyCombo whole{{}, std::string(text)};
  if (text.size() < 2 || text.find('+') == std::string_view::npos) return whole;
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    auto plus = text.find('+', start);
    if (plus == std::string_view::npos) {
      pieces.emplace_back(text.substr(start));
      break;
    }
    pieces.emplace_back(text.substr(start, plus - start));
    start = plus + 1;
  }
  std::string key = pieces.back().empty() ? std::string("+") : pieces.back();
  std::vector<std::string> candidates;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i)
    if (!pieces[i].empty()) candidates.push_back(pieces[i]);
  if (candidates.empty()) return whole;
  for (const auto& c : candidates)
    if (!is_command_modifier(c)) return whole;
  return KeyCombo{std::move(candidates), std::move(key)};
}

std::optional<KeyCombo> validate_key_chord(std::string_view key, std::vector<std::string> modifiers) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto plus = key.find('+', start);
    if (plus == std::string_view::npos) {
      parts.push_back(key.substr(start));
      break;
    }
    parts.push_back(key.substr(start, plus - start));
    start = plus + 1;
  }
  if (parts.size() < 2 || key == "+") return KeyCombo{std::move(modifiers), std::string(key)};
  if (parts.back().empty()) return std::nullopt;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!is_command_modifier(parts[i])) return std::nullopt;
    modifiers.push_back(input::unicode_lower(parts[i]));
  }
  return KeyCombo{std::move(modifiers), std::string(parts.back())};
}

kiv::Expected<std::vector<std::string>, std::string> read_hotkey_keys(const Json& value) {
  if (!value.is_array())
    return kiv::unexpected("invalid type: " + contract::describe_value(value) + ", expected a sequence");
  std::vector<std::string> keys;
  for (const auto& item : value) {
    if (!item.is_string())
      return kiv::unexpected("invalid type: " + contract::describe_value(item) + ", expected a string");
    keys.push_back(item.get<std::string>());
  }
  if (keys.size() < 2) return kiv::unexpected(std::string(kTooFewKeys));
  return keys;
}

InputOrResult<contract::HotkeyInput> read_hotkey_input(Json args) {
  core::strip_internal_arguments(args);
  // The count is part of reading `keys`: it is met where `keys` stands, so
  // only the fields before it are read first.
  Json upto;
  if (args.is_object() && args.contains("keys")) {
    upto = Json::object();
    for (auto it = args.begin(); it != args.end(); ++it) {
      upto[it.key()] = it.value();
      if (it.key() == "keys") break;
    }
  } else if (args.is_array() && !args.empty()) {
    upto = Json::array({args.front()});
  }
  if (!upto.is_null()) {
    auto first = contract::read<contract::HotkeyInput>(upto);
    if (!first || first->keys.size() < 2) return check_key_count(std::move(first));
  }
  return check_key_count(contract::read<contract::HotkeyInput>(args));
}

InputOrResult<contract::PressKeyInput> read_press_key_input(Json args) {
  core::strip_internal_arguments(args);
  return finish<contract::PressKeyInput>("press_key", contract::read<contract::PressKeyInput>(args));
}

InputOrResult<contract::TypeTextInput> read_type_text_input(Json args) {
  core::strip_internal_arguments(args);
  return finish<contract::TypeTextInput>("type_text", contract::read<contract::TypeTextInput>(args));
}

InputOrResult<contract::HotkeyInput> typed_hotkey_input(const Json& args) {
  return read_hotkey_input(core::contract_filtered_arguments("hotkey", args));
}

InputOrResult<contract::PressKeyInput> typed_press_key_input(const Json& args) {
  return read_press_key_input(core::contract_filtered_arguments("press_key", args));
}

InputOrResult<contract::TypeTextInput> typed_type_text_input(const Json& args) {
  return read_type_text_input(core::contract_filtered_arguments("type_text", args));
}

std::optional<std::vector<std::string>> key_chord_list(const std::vector<std::string>& modifiers,
                                                      const std::string& key) {
  if (modifiers.empty()) return std::nullopt;
  std::vector<std::string> list = modifiers;
  list.push_back(key);
  return list;
}

bool desktop_road(const Json& args, bool coordinate_frame_counts) {
  if (!args.is_object()) return false;
  auto is_desktop = [&](const char* name) {
    auto it = args.find(name);
    return it != args.end() && it->is_string() && it->get_ref<const std::string&>() == "desktop";
  };
  bool desktop = is_desktop("scope") || (coordinate_frame_counts && is_desktop("coordinate_frame"));
  return desktop && !args.contains("pid");
}

}  // namespace kiv::platform::keyboard
