#include "kiv/contract/output_contracts.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "kiv/contract/action_result.hpp"
#include "kiv/contract/catalogue.hpp"
#include "kiv/contract/display.hpp"

namespace kiv::contract {

const OutputContractCatalogue& output_contract_catalogue() {
  static const OutputContractCatalogue catalogue = [] {
    OutputContractCatalogue out;
    for (const ToolContract& c : tool_contracts()) {
      OutputContract entry;
      entry.capabilities = c.capabilities;
      entry.check_output = c.output_check;
      const Json& input = c.input_schema.get();
      if (input.is_object()) {
        if (auto props = input.find("properties"); props != input.end() && props->is_object())
          for (const auto& [key, value] : props->items()) entry.input_keys.push_back(key);
      }
      std::stable_sort(entry.input_keys.begin(), entry.input_keys.end());
      entry.input_keys.erase(std::unique(entry.input_keys.begin(), entry.input_keys.end()), entry.input_keys.end());
      entry.has_output_schema = c.output_schema.has_value();
      // A later contract of the same name replaces an earlier one.
      out[c.name] = std::move(entry);
    }
    return out;
  }();
  return catalogue;
}

const OutputContract* lookup_output_contract(std::string_view name) {
  const auto& catalogue = output_contract_catalogue();
  auto it = catalogue.find(name);
  return it == catalogue.end() ? nullptr : &it->second;
}

bool is_action_tool(std::string_view name) {
  static constexpr std::string_view kActionTools[] = {
      "click",
      "double_click",
      "right_click",
      "drag",
      "mouse_drag",
      "parallel_mouse_drag",
      "mouse_button_down",
      "mouse_button_up",
      "move_cursor",
      "scroll",
      "hotkey",
      "press_key",
      "type_text",
      "type_text_chars",
      "set_value",
      "invoke_menu",
      "set_window_frame",
      "browser_click",
      "browser_type",
      "browser_pointer",
  };
  return std::find(std::begin(kActionTools), std::end(kActionTools), name) != std::end(kActionTools);
}

Expected<bool, std::string> parse_typed_output(std::string_view name, const Json& value) {
  OutputCheck check = nullptr;
  if (is_action_tool(name)) {
    check = &check_action_result;
  } else if (const OutputContract* entry = lookup_output_contract(name)) {
    check = entry->check_output;
  }
  if (!check) return false;
  if (auto err = check(value)) return unexpected(std::move(*err));
  return true;
}

std::optional<Json> output_schema_for_tool(std::string_view name) {
  static const Json shared_action_result = action_result_schema();
  Json base;
  if (is_action_tool(name)) {
    base = shared_action_result;
  } else {
    const ToolContract* contract = find_tool_contract(name);
    if (!contract || !contract->output_schema) return std::nullopt;
    base = contract->output_schema->get();
  }
  Json refusal = Json::object();
  refusal["type"] = "object";
  refusal["additionalProperties"] = true;
  refusal["anyOf"] =
      Json::array({Json{{"required", Json::array({"refusal"})}}, Json{{"required", Json::array({"status"})}},
                   Json{{"required", Json::array({"code"})}}});
  Json result = Json::object();
  result["type"] = "object";
  result["anyOf"] = Json::array({std::move(base), std::move(refusal)});
  widen_window_id_schemas(result);
  return result;
}

bool is_window_id_key(std::string_view key) {
  constexpr std::string_view kSuffix = "_window_id";
  if (key == "window_id") return true;
  return key.size() >= kSuffix.size() && key.substr(key.size() - kSuffix.size()) == kSuffix;
}

void widen_window_id_schemas(Json& schema) {
  if (schema.is_array()) {
    for (auto& e : schema) widen_window_id_schemas(e);
    return;
  }
  if (!schema.is_object()) return;
  if (auto props = schema.find("properties"); props != schema.end() && props->is_object()) {
    for (auto& [key, prop] : props->items()) {
      if (!is_window_id_key(key) || !prop.is_object()) continue;
      auto type = prop.find("type");
      if (type == prop.end()) continue;
      bool widened = false;
      if (type->is_string() && *type == "integer") {
        *type = Json::array({"integer", "string"});
        widened = true;
      } else if (type->is_array()) {
        const bool has_integer = std::find(type->begin(), type->end(), Json("integer")) != type->end();
        const bool has_string = std::find(type->begin(), type->end(), Json("string")) != type->end();
        if (has_integer && !has_string) {
          type->push_back("string");
          widened = true;
        }
      }
      if (widened && !prop.contains("pattern")) prop["pattern"] = "^[0-9]+$";
    }
  }
  for (auto& [key, value] : schema.items()) widen_window_id_schemas(value);
}

void coerce_string_window_ids(Json& value) {
  if (value.is_array()) {
    for (auto& e : value) coerce_string_window_ids(e);
    return;
  }
  if (!value.is_object()) return;
  for (auto& [key, member] : value.items()) {
    if (!is_window_id_key(key) || !member.is_string()) {
      coerce_string_window_ids(member);
      continue;
    }
    const std::string_view digits = trim_white_space(member.get_ref<const std::string&>());
    if (digits.empty()) continue;
    std::uint64_t n = 0;
    bool ok = true;
    for (char c : digits) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      if (n > (UINT64_MAX - d) / 10) {
        ok = false;
        break;
      }
      n = n * 10 + d;
    }
    if (ok) member = n;
  }
}

void stringify_large_window_ids(Json& value) {
  constexpr std::uint64_t kExactDoubleLimit = 9007199254740992ULL;  // 2^53
  if (value.is_array()) {
    for (auto& e : value) stringify_large_window_ids(e);
    return;
  }
  if (!value.is_object()) return;
  for (auto& [key, member] : value.items()) {
    if (is_window_id_key(key) && member.is_number_integer()) {
      // Signed and unsigned storage both land here; only non-negative
      // values of 2^53 and above are rewritten.
      if (member.is_number_unsigned() ? member.get<std::uint64_t>() >= kExactDoubleLimit
                                      : member.get<std::int64_t>() >= static_cast<std::int64_t>(kExactDoubleLimit)) {
        member = member.is_number_unsigned() ? std::to_string(member.get<std::uint64_t>())
                                             : std::to_string(member.get<std::int64_t>());
        continue;
      }
    }
    stringify_large_window_ids(member);
  }
}

}  // namespace kiv::contract
