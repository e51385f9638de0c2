#include "kiv/sdk/typed_result.hpp"

#include <nlohmann/json.hpp>

#include "json_text.hpp"
#include "kiv/contract/output_contracts.hpp"

namespace kiv::sdk {

Expected<Json, SdkError> parse_tool_arguments(std::string_view tool, std::string_view arguments) {
  auto value = parse_json_text(arguments);
  if (!value) return unexpected(SdkError::invalid_arguments(std::string(tool), value.error().text()));
  if (!value->is_object())
    return unexpected(SdkError::invalid_arguments(std::string(tool), "arguments must be a JSON object"));
  return std::move(*value);
}

Expected<TypedToolResult, SdkError> read_typed_tool_result(std::string_view tool, Json result) {
  auto fail = [](std::string message) { return unexpected(SdkError::invalid_response(std::move(message))); };
  if (!result.is_object()) return fail("tool result must be a JSON object");
  TypedToolResult out;
  std::vector<std::string> texts;
  if (auto content = result.find("content"); content != result.end() && content->is_array()) {
    for (const auto& item : *content) {
      if (!item.is_object()) continue;
      auto type = item.find("type");
      if (type == item.end() || !type->is_string()) continue;
      if (*type == "text") {
        auto t = item.find("text");
        if (t != item.end() && t->is_string()) texts.push_back(t->get<std::string>());
      } else if (*type == "image") {
        auto mime = item.find("mimeType");
        auto data = item.find("data");
        if (mime != item.end() && mime->is_string() && data != item.end() && data->is_string())
          out.images.push_back(ToolImage{mime->get<std::string>(), data->get<std::string>()});
      }
    }
  }
  const Json* structured = nullptr;
  if (auto s = result.find("structuredContent"); s != result.end() && s->is_object()) structured = &*s;
  if (structured != nullptr) {
    auto code = structured->find("code");
    if (code != structured->end() && code->is_string()) {
      out.refusal_code = code->get<std::string>();
    } else if (auto refusal = structured->find("refusal"); refusal != structured->end() && refusal->is_object()) {
      auto inner = refusal->find("code");
      if (inner != refusal->end() && inner->is_string()) out.refusal_code = inner->get<std::string>();
    }
  }
  auto is_error = result.find("isError");
  out.is_error = is_error != result.end() && is_error->is_boolean() && is_error->get<bool>();
  if (!out.is_error) {
    const std::string name(tool);
    if (contract::is_action_tool(tool)) {
      if (structured == nullptr) return fail(name + " response omitted ActionResult");
      auto record = contract::read<contract::ActionResult>(*structured);
      if (!record) return fail(name + " returned an invalid ActionResult: " + record.error());
      if (auto broken = contract::action_result_invariant_message(*record))
        return fail(name + " returned an invalid ActionResult: " + *broken);
      out.action_result = std::move(*record);
    } else if (tool == "verify_state") {
      if (structured == nullptr) return fail("verify_state response omitted VerifyStateOutput");
      auto record = contract::read<contract::VerifyStateOutput>(*structured);
      if (!record) return fail("verify_state returned an invalid VerifyStateOutput: " + record.error());
      out.verify_state_output = std::move(*record);
    }
  }
  if (structured != nullptr) {
    auto degraded = structured->find("degraded");
    out.degraded = degraded != structured->end() && degraded->is_boolean() && degraded->get<bool>();
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.text.push_back('\n');
    out.text += texts[i];
  }
  if (structured != nullptr) out.structured_json = to_text(*structured);
  out.raw_json = to_text(result);
  return out;
}

}  // namespace kiv::sdk
