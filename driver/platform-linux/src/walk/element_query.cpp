#include "walk/element_query.hpp"

#include <chrono>

#include "proc/text.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::walk {

std::vector<std::string> query_alternatives(std::string_view query) {
  std::string lower = proc::ascii_lower(query);
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= lower.size()) {
    auto bar = lower.find('|', start);
    std::string part = proc::trim(std::string_view(lower).substr(start, bar == std::string::npos ? std::string::npos
                                                                                                   : bar - start));
    if (!part.empty()) out.push_back(part);
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  if (out.empty()) out.push_back(lower);
  return out;
}

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto lf = text.find('\n', start);
    std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::size_t stop = end;
    if (lf != std::string_view::npos && stop > start && text[stop - 1] == '\r') --stop;
    lines.push_back(text.substr(start, stop - start));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

namespace {

bool line_matches(const std::vector<std::string>& alternatives, std::string_view line) {
  std::string lower = proc::ascii_lower(line);
  for (const auto& a : alternatives) {
    if (lower.find(a) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool any_line_contains_any(const std::vector<std::string>& alternatives, std::string_view text) {
  for (auto line : text_lines(text)) {
    if (line_matches(alternatives, line)) return true;
  }
  return false;
}

WindowSnapshot apply_element_query(WalkOutput walk, const std::optional<std::string>& query,
                                   std::optional<std::uint64_t> max_elements) {
  WindowSnapshot s;
  bool limit_hit = false;
  if (!query) {
    s.tree_markdown = std::move(walk.text);
  } else {
    auto alternatives = query_alternatives(*query);
    std::vector<std::optional<std::size_t>> open;
    std::vector<bool> written(walk.rows.size(), false);
    std::uint64_t matches = 0;
    std::string out;
    for (std::size_t i = 0; i < walk.rows.size(); ++i) {
      const auto& row = walk.rows[i];
      const auto d = static_cast<std::size_t>(row.depth);
      if (d <= open.size()) open.resize(d);
      else open.resize(d, std::nullopt);
      open.push_back(i);
      auto lines = text_lines(row.line);
      bool matched = false;
      for (auto l : lines) matched = matched || line_matches(alternatives, l);
      if (!matched) continue;
      if (max_elements && matches == *max_elements) {
        limit_hit = true;
        break;
      }
      ++matches;
      for (const auto& entry : open) {
        if (!entry || written[*entry]) continue;
        written[*entry] = true;
        const auto& r = walk.rows[*entry];
        auto first = text_lines(r.line);
        out.append(static_cast<std::size_t>(r.depth) * 2, ' ');
        out += first.empty() ? std::string_view() : first.front();
        out += '\n';
      }
      for (std::size_t k = 1; k < lines.size(); ++k) {
        if (line_matches(alternatives, lines[k])) {
          out += lines[k];
          out += '\n';
        }
      }
    }
    s.tree_markdown = std::move(out);
  }
  s.walk_elapsed_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(walk.elapsed).count());
  s.elements = std::move(walk.elements);
  s.info_rows = std::move(walk.info_rows);
  s.bounds = std::move(walk.bounds);
  s.bounds_note = std::move(walk.bounds_note);
  s.frame_correlated = walk.frame_correlated;
  s.bounds_complete = walk.bounds_complete;
  s.walked = true;
  if (walk.truncation) {
    s.truncation_reason = walk.truncation->reason;
    s.nodes_visited = walk.truncation->visited;
    s.nodes_pending = walk.truncation->pending;
    s.truncated = true;
  } else if (limit_hit) {
    s.truncation_reason = "node_budget";
    s.nodes_visited = s.elements.size();
    s.truncated = true;
  } else {
    s.nodes_visited = s.elements.size();
  }
  return s;
}

std::string filter_text_by_query(std::string_view text, const std::vector<std::string>& alternatives) {
  std::vector<std::string> open;
  std::vector<std::optional<std::string>> last_written;
  std::vector<std::string> written;
  for (auto line : text_lines(text)) {
    std::size_t spaces = 0;
    while (spaces < line.size() && line[spaces] == ' ') ++spaces;
    std::size_t depth = spaces / 2;
    if (open.size() < depth + 1) open.resize(depth + 1);
    if (last_written.size() < depth + 1) last_written.resize(depth + 1);
    for (std::size_t k = depth + 1; k < last_written.size(); ++k) last_written[k].reset();
    open[depth] = std::string(line);
    if (!line_matches(alternatives, line)) continue;
    for (std::size_t k = 0; k < depth; ++k) {
      if (open[k].empty() || last_written[k] == open[k]) continue;
      written.push_back(open[k]);
      last_written[k] = open[k];
    }
    last_written[depth] = std::string(line);
    written.emplace_back(line);
  }
  std::string out;
  for (const auto& l : written) {
    out += l;
    out += '\n';
  }
  return out;
}

WindowSnapshot window_row_from(std::uint64_t window_id, const std::string& title, const std::string& window_class,
                               const std::optional<std::string>& query) {
  WindowSnapshot s;
  s.tree_markdown = "- [0] window \"" + title + "\" [actions=[activate]]\n";
  SnapshotElement e;
  e.row = 0;
  e.role = "window";
  e.actions = {"activate"};
  if (!title.empty()) e.name = title;
  if (!window_class.empty()) e.notes = window_class;
  e.key = window_id;
  e.depth = 0;
  e.focused = Tri::unknown;
  s.elements.push_back(std::move(e));
  if (query) s.tree_markdown = filter_text_by_query(s.tree_markdown, query_alternatives(*query));
  s.walked = false;
  s.frame_correlated = true;
  s.truncated = false;
  s.bounds_complete = true;
  return s;
}

WindowSnapshot window_row_snapshot(std::uint64_t window_id, const std::optional<std::string>& query) {
  auto info = x11::x11_window_info(window_id);
  if (!info) {
    WindowSnapshot empty;
    empty.bounds_complete = true;
    return empty;
  }
  return window_row_from(window_id, info->title, info->window_class, query);
}

}  // namespace kiv::platform::walk
