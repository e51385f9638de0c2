#include "kiv/core/pipeline/tool_result.hpp"

#include <nlohmann/json.hpp>


namespace kiv::core {

ToolContent ToolContent::text_item(std::string text) {
  ToolContent c;
  c.text = std::move(text);
  return c;
}

ToolContent ToolContent::image_item(std::string data, std::string mime_type) {
  ToolContent c;
  c.kind = Kind::image;
  c.text = std::move(data);
  c.mime_type = std::move(mime_type);
  return c;
}

const ToolContent* ToolResult::first_text() const {
  for (const auto& c : content)
    if (c.is_text()) return &c;
  return nullptr;
}

ToolContent* ToolResult::first_text() {
  for (auto& c : content)
    if (c.is_text()) return &c;
  return nullptr;
}

void ToolResult::set_structured(Json&& value) {
  if (!structured) structured.emplace();
  structured->get() = std::move(value);
}

void ToolResult::set_structured(const Json& value) {
  if (!structured) structured.emplace();
  structured->get() = value;
}

ToolResult text_result(std::string text) {
  ToolResult r;
  r.content.push_back(ToolContent::text_item(std::move(text)));
  return r;
}

ToolResult error_result_from_str(std::string_view message) { return error_result_from_string(std::string(message)); }

ToolResult error_result_from_string(std::string message) {
  ToolResult r;
  r.content.push_back(ToolContent::text_item(std::move(message)));
  r.is_error = true;
  return r;
}

ToolResult with_structured_content(ToolResult result, const Json& value) {
  result.set_structured(value);
  return result;
}

}  // namespace kiv::core
