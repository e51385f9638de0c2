// Small fixed texts and one fixed transformation that several tools share:
// window labels and one-line clips, image content items, the redaction of
// recorded JSON, the one-line description of an element predicate, and the
// schema properties of the session label and page refs of browser tools.
// Stateless; nothing here fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/contract/json.hpp"
#include "kiv/core/pipeline/tool_result.hpp"

namespace kiv::core {

struct WindowRef {
  std::optional<std::string> app;
  std::optional<std::string> title;
  std::int64_t pid = 0;
  std::uint64_t window_id = 0;
};

// Line feeds become spaces; more than `limit` characters (not bytes) are cut
// to `limit` and "…" is appended.
std::string single_line_clip(std::string_view text, std::size_t limit);
std::string window_label(const WindowRef& window);
Json window_ref_json(const WindowRef& window);
ToolContent jpeg_image_content(std::string data);
ToolContent png_image_content(std::string data);

// The secrets of one recording, in order; each non-empty.
using RedactionSet = std::vector<std::string>;
std::optional<std::string> redact_text(const RedactionSet& secrets, std::string_view text);
// Redacts strings and object keys at every depth; true when anything changed.
bool redact_json_secrets(const RedactionSet& secrets, Json& value);

std::string describe_element_predicate(const Json& predicate);

Json bound_session_property();
Json page_ref_property();

}  // namespace kiv::core
