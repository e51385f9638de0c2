// The result record of every tool call and its plain builders.
//
// A result holds what the caller reads (content items), the acting tool's
// internal execution record, the structured content (typed output or a
// refusal record) and the error flag (absent on success, true on errors and
// refusals). mcp_result.hpp writes it as the MCP envelope.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/contract/json.hpp"

namespace kiv::core {

struct ExecutionRecord;

struct ToolContent {
  enum class Kind { text, image };
  Kind kind = Kind::text;
  // A text item's text, or an image item's base64 data.
  std::string text;
  // An image item's MIME type.
  std::string mime_type;
  std::optional<AnyJson> annotations;

  static ToolContent text_item(std::string text);
  static ToolContent image_item(std::string data, std::string mime_type);
  bool is_text() const { return kind == Kind::text; }
  bool operator==(const ToolContent&) const = default;
};

struct ToolResult {
  std::vector<ToolContent> content;
  // Shared and never changed once attached: a new record replaces it.
  std::shared_ptr<const ExecutionRecord> execution;
  std::optional<AnyJson> structured;
  std::optional<bool> is_error;

  bool error() const { return is_error.value_or(false); }
  // The first text item, or null.
  const ToolContent* first_text() const;
  ToolContent* first_text();
  // The structured content, or null when absent.
  const Json* structured_json() const { return structured ? &structured->get() : nullptr; }
  Json* structured_json() { return structured ? &structured->get() : nullptr; }
  // Sets the structured content (moved in).
  void set_structured(Json&& value);
  void set_structured(const Json& value);
};

// One text item, no error flag.
ToolResult text_result(std::string text);
// One text item holding the message, the error flag set, nothing else.
ToolResult error_result_from_str(std::string_view message);
ToolResult error_result_from_string(std::string message);
// The result with that structured content.
ToolResult with_structured_content(ToolResult result, const Json& value);

}  // namespace kiv::core
