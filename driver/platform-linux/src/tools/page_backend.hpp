// The page tool's Linux back end: a window's readable text and its elements
// that match a simple tag selector, both answered from one accessibility
// walk of the window instead of a browser DOM.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/contract/expected.hpp"
#include "kiv/platform/window_snapshot.hpp"

namespace kiv::platform::tools {

// The tree text without indentation, dashes and "[N]" tags, one line per
// element.
std::string page_text_lines(std::string_view tree_text);
// The AT-SPI role a selector tag stands for (a, p, h1-h6, li, img, input,
// textarea, button, select).
std::optional<std::string> selector_role(std::string_view tag);
// The rows a selector keeps, one line each, or "No elements found."; the
// message of an unsupported selector.
struct PageRow {
  std::optional<std::uint64_t> index;
  std::string role;
  std::optional<std::string> label;
  std::optional<std::string> value;
};
Expected<std::string, std::string> page_query_rows(std::string_view selector, const std::vector<PageRow>& rows);

// Blocking: one walk of the window (25 s limit), then the text or the query.
Expected<std::string, std::string> linux_page_get_text(std::int32_t pid, std::uint64_t window_id);
Expected<std::string, std::string> linux_page_query_dom(std::int32_t pid, std::uint64_t window_id,
                                                        std::string_view selector);

}  // namespace kiv::platform::tools
