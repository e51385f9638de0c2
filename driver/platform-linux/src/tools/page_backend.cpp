#include "tools/page_backend.hpp"

#include "kiv/core/sessions/snapshot_store.hpp"

namespace kiv::platform::tools {
namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim_left(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n' ||
                        s.front() == '\f' || s.front() == '\v'))
    s.remove_prefix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trim_left(s);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n' ||
                        s.back() == '\f' || s.back() == '\v'))
    s.remove_suffix(1);
  return s;
}

WindowRead walk_window(std::int32_t pid, std::uint64_t window_id) {
  WindowReadRequest request;
  request.pid = static_cast<std::uint32_t>(pid);
  request.window_id = window_id;
  request.timeout = std::chrono::seconds(25);
  request.store = false;
  static core::SnapshotStore unfiled("page-backend");
  return read_window_elements(request, unfiled, std::nullopt);
}

}  // namespace

std::string page_text_lines(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_left(line);
    while (!line.empty() && line.front() == '-') line.remove_prefix(1);
    line = trim_left(line);
    if (line.empty()) continue;
    if (line.front() == '[') {
      auto close = line.find(']');
      if (close != std::string_view::npos) {
        line = trim_left(line.substr(close + 1));
        if (line.empty()) continue;
      }
    }
    if (!out.empty()) out += "\n";
    out += line;
  }
  return out;
}

std::optional<std::string> selector_role(std::string_view tag) {
  const std::string t = ascii_lower(tag);
  if (t == "a") return "link";
  if (t == "p") return "paragraph";
  if (t.size() == 2 && t[0] == 'h' && t[1] >= '1' && t[1] <= '6') return "heading";
  if (t == "li") return "list item";
  if (t == "img") return "image";
  if (t == "input" || t == "textarea") return "entry";
  if (t == "button") return "push button";
  if (t == "select") return "combo box";
  return std::nullopt;
}

Expected<std::string, std::string> page_query_rows(std::string_view selector, const std::vector<PageRow>& rows) {
  if (selector.find("[data-") != std::string_view::npos)
    return unexpected(std::string(
        "`[data-*]` selectors are not reachable via AT-SPI on Linux. Use get_browser_state and the browser_* tools "
        "for full DOM access."));
  const std::string_view trimmed = trim(selector);
  const std::string_view tag = trimmed.substr(0, trimmed.find_first_of("#.["));
  const auto role = tag.empty() ? std::nullopt : selector_role(tag);
  if (!trimmed.empty() && trimmed != "*" && !role)
    return unexpected("Selector '" + std::string(selector) +
                      "' is not supported by Linux AT-SPI role mapping. Use a simple tag selector (a, button, input, "
                      "textarea, h1-h6, img, li, p, select, *), or get_browser_state and the browser_* tools for full "
                      "DOM access.");
  std::string out;
  for (const auto& r : rows) {
    if (role && ascii_lower(r.role) != *role) continue;
    if (!out.empty()) out += "\n";
    out += "- ";
    if (r.index) out += "[" + std::to_string(*r.index) + "] ";
    out += r.role + " \"" + r.label.value_or("") + "\"";
    if (r.value && !r.value->empty()) out += " = \"" + *r.value + "\"";
  }
  if (out.empty()) return std::string("No elements found.");
  return out;
}

Expected<std::string, std::string> linux_page_get_text(std::int32_t pid, std::uint64_t window_id) {
  return page_text_lines(walk_window(pid, window_id).text);
}

Expected<std::string, std::string> linux_page_query_dom(std::int32_t pid, std::uint64_t window_id,
                                                        std::string_view selector) {
  auto read = walk_window(pid, window_id);
  std::vector<PageRow> rows;
  for (const auto& e : read.elements) rows.push_back(PageRow{e.row, e.role, e.name, e.value});
  // Display-only rows (paragraphs, headings, static text) answer selectors
  // too; they have no element index.
  for (const auto& info : read.info_rows) rows.push_back(PageRow{std::nullopt, info.role, info.name, info.value});
  return page_query_rows(selector, rows);
}

}  // namespace kiv::platform::tools
