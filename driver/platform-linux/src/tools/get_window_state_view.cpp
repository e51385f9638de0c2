// The default window-state view: gives the window its ui_tree_revision,
// stamps the snapshot id and revision on the header, says when a query
// matched nothing, replaces the tree by a change report for a `since` read
// (or says why none could be made), drops what the caller did not ask for
// and adds the element_token and truncation hints.
#include <nlohmann/json.hpp>

#include <set>

#include "element/element_options.hpp"
#include "proc/text.hpp"
#include "kiv/core/sessions/tree_changes.hpp"
#include "tools/get_window_state.hpp"

namespace kiv::platform::tools {
namespace {

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::vector<std::uint64_t> row_indices(const std::string& text) {
  std::vector<std::uint64_t> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    auto open = line.find('[');
    if (open == std::string::npos) continue;
    auto close = line.find(']', open);
    if (close == std::string::npos || close == open + 1) continue;
    std::string digits = line.substr(open + 1, close - open - 1);
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 19) continue;
    out.push_back(std::stoull(digits));
  }
  return out;
}

std::uint64_t count_member(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0) return 0;
  return it->get<std::uint64_t>();
}

core::ToolContent* header_item(std::vector<core::ToolContent>& content) {
  for (auto& c : content)
    if (c.is_text() && c.text.rfind("window_id=", 0) == 0) return &c;
  return nullptr;
}


}  // namespace

std::string partial_tree_note(const std::optional<std::string>& reason, std::uint64_t budget_ms,
                              std::uint64_t visited, std::uint64_t pending) {
  const std::string timeout_advice = "retry with a larger timeout_ms (e.g. 5000) or narrow with query / max_depth";
  const std::string unresponsive_advice = "retry in a moment or with a larger timeout_ms (e.g. 5000)";
  std::string why = "the walk stopped early", advice = timeout_advice;
  const std::string r = reason.value_or("");
  if (r == "timeout") {
    why = "the " + std::to_string(budget_ms) + " ms timeout_ms budget ran out";
  } else if (r == "node_budget") {
    why = "the max_elements node budget ran out";
    advice = "retry with a larger max_elements or narrow with query / max_depth";
  } else if (r == "huge_container") {
    why = "a container with more children than can be enumerated (e.g. a spreadsheet's cell grid) was not expanded";
    advice = "retry with a max_elements above that container's child count, or act inside it by pixel (x,y) off the "
             "screenshot";
  } else if (r == "app_unresponsive") {
    why = "the application stopped answering its accessibility API";
    advice = unresponsive_advice;
  } else if (r == "app_lookup_timeout") {
    why = "the application was not reachable through its accessibility API (AT-SPI, AX) within " +
          std::to_string(budget_ms) + " ms; it may still be launching";
    advice = unresponsive_advice;
  }
  return "\xE2\x9A\xA0\xEF\xB8\x8F PARTIAL TREE: " + why + " after " + std::to_string(visited) + " node(s) (" +
         std::to_string(pending) +
         " discovered but not visited). Every element listed is real; elements after the cut are missing. If the "
         "element you need is absent, " +
         advice + ".";
}

void apply_window_state_view(const contract::WindowStateViewOptions& options, const WindowReadParams& read,
                             std::vector<core::ToolContent>& content, Json& output) {
  if (!output.is_object()) return;
  // A copy: erasing keys moves the object's members.
  std::optional<std::string> tree_text;
  if (output.contains("tree_markdown") && output["tree_markdown"].is_string()) tree_text = output["tree_markdown"];
  const std::string* tree = tree_text ? &*tree_text : nullptr;
  std::optional<std::string> snapshot;
  if (output.contains("snapshot_id") && output["snapshot_id"].is_string()) snapshot = output["snapshot_id"];

  const core::ReadShape shape{read.max_depth, read.query, read.max_elements};
  // Revision: a repeat read of the same shape whose tree changed moves it.
  std::optional<std::uint64_t> revision;
  if (tree && options.include_accessibility_tree) {
    revision = core::process_ui_tree_revisions().record(
        core::WindowRef{static_cast<std::int32_t>(read.pid), read.window_id}, shape, core::ui_tree_hash(*tree),
        snapshot);
    output["ui_tree_revision"] = *revision;
  }
  // Header stamp.
  std::string stamp;
  if (snapshot) stamp += " snapshot_id=" + *snapshot;
  if (revision) stamp += " ui_tree_revision=" + std::to_string(*revision);
  if (auto* h = header_item(content); h && !stamp.empty()) {
    auto nl = h->text.find('\n');
    h->text.insert(nl == std::string::npos ? h->text.size() : nl, stamp);
  }
  // A query that matched no row says so.
  if (tree && read.query && !trim(*read.query).empty()) {
    std::vector<std::string> alternatives;
    std::string q = proc::ascii_lower(*read.query);
    std::size_t at = 0;
    while (at <= q.size()) {
      auto bar = q.find('|', at);
      auto part = trim(q.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
      if (!part.empty()) alternatives.push_back(part);
      if (bar == std::string::npos) break;
      at = bar + 1;
    }
    bool matched = false;
    std::size_t pos = 0;
    while (pos < tree->size() && !matched) {
      auto nl = tree->find('\n', pos);
      std::string line = tree->substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      pos = nl == std::string::npos ? tree->size() : nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (trim(line).empty()) break;
      const auto l = proc::ascii_lower(line);
      for (const auto& a : alternatives) matched |= l.find(a) != std::string::npos;
    }
    if (!matched) {
      const std::uint64_t count = count_member(output, "element_count");
      const std::string note = "0 of " + std::to_string(count) + " elements match query " + element::quoted(*read.query) +
                               ". A query is a case-insensitive substring of a row's role, label, value or id; "
                               "\"a|b\" matches either. Try a shorter or different word, or read without query.";
      for (auto& c : content) {
        if (!c.is_text() || c.text.rfind("window_id=", 0) != 0) continue;
        if (c.text.substr(0, c.text.find('\n')).find(" elements=") == std::string::npos) continue;
        if (c.text.empty() || c.text.back() != '\n') c.text += "\n";
        c.text += note;
        break;
      }
    }
  }
  if (options.full_output) return;

  if (!options.verbose) {
    output.erase("_note");
    output.erase("frame_note");
    if (!output.value("degraded", false)) output.erase("background_input");
  }
  if (tree) {
    const std::string T = *tree;
    std::string note, replacement = T;
    std::optional<std::string> hint;
    if (output.value("truncated", false) && output.value("truncation_reason", std::string()) == "node_budget") {
      const std::uint64_t pending = count_member(output, "nodes_pending");
      hint = "Tree truncated at max_elements=" + std::to_string(read.max_elements) + " (" + std::to_string(pending) +
             " more node(s) not shown). Pass a larger max_elements, or query/max_depth to reach the rest.";
      output["truncation_hint"] = *hint;
    }
    const core::RenderedTreeRead this_read{read.pid, read.window_id, shape};
    std::optional<core::SinceOutcome> since;
    if (options.since)
      since = core::since_change_report(core::process_rendered_tree_store(), *options.since, snapshot, this_read, T,
                                        output.value("truncated", false), read.focused_element);
    if (snapshot) core::process_rendered_tree_store().record(this_read, *snapshot, T);
    const auto* report = since ? std::get_if<core::TreeChangeReport>(&since->result) : nullptr;
    if (report) {
      replacement = report->text;
      output["since"] = since->label;
      output["since_status"] = report->added + report->changed + report->removed == 0 ? "no_change" : "diff";
      output["tree_diff"] = report->text;
      output["diff_counts"] = Json{{"added", report->added}, {"changed", report->changed}, {"removed", report->removed}};
      if (report->focused_element) output["focused_element"] = *report->focused_element;
      output.erase("observations");
      output.erase("observations_truncated");
      if (options.tree_format == contract::TreeFormat::markdown) {
        output.erase("elements");
      } else if (output.contains("elements") && output["elements"].is_array()) {
        const std::set<std::uint64_t> keep(report->indices.begin(), report->indices.end());
        Json kept = Json::array();
        for (auto& e : output["elements"]) {
          auto idx = e.is_object() ? e.find("element_index") : e.end();
          const bool index = e.is_object() && idx != e.end() && idx->is_number_integer() && idx->get<std::int64_t>() >= 0;
          if (index && keep.count(idx->get<std::uint64_t>()))
            kept.push_back(e);
        }
        if (output.contains("returned_element_count")) output["returned_element_count"] = kept.size();
        output["elements"] = std::move(kept);
      }
      output.erase("tree_markdown");
      if (report->stop_note) note += *report->stop_note;
    } else if (since) {
      const auto status = std::get<core::SinceStatus>(since->result);
      output["since"] = since->label;
      output["since_status"] = std::string(core::since_status_word(status));
      note += "\nsince=" + since->label + ": " + std::string(core::since_status_reason(status)) +
              "; full read follows.";
    }
    if (report) {
    } else if (options.tree_format == contract::TreeFormat::elements) {
      replacement =
          "(tree is in structuredContent.elements; pass tree_format \"markdown\" for the compact text rendering)";
      output.erase("tree_markdown");
    } else if (options.tree_format == contract::TreeFormat::markdown) {
      output.erase("elements");
      output.erase("observations");
      output.erase("observations_truncated");
      if (snapshot) {
        const auto rows = row_indices(T);
        std::uint64_t first = 0;
        for (auto r : rows)
          if (r != 0) {
            first = r;
            break;
          }
        note += "\nelement_token for row [N] = " + *snapshot + ":N (row [" + std::to_string(first) + "] is \"" +
                *snapshot + ":" + std::to_string(first) + "\")";
        if (output.value("truncated", false) && !rows.empty()) {
          std::uint64_t last = 0;
          for (auto r : rows) last = std::max(last, r);
          note += "; this read stops at row [" + std::to_string(last) +
                  "], so rows past it from a larger read are not in " + *snapshot;
        }
      }
    }
    output["tree_format"] = options.tree_format == contract::TreeFormat::markdown   ? "markdown"
                            : options.tree_format == contract::TreeFormat::elements ? "elements"
                                                                                    : "both";
    if (hint) {
      bool partial = false;
      for (const auto& c : content) partial |= c.is_text() && c.text.find("PARTIAL TREE") != std::string::npos;
      if (!partial) note += "\n" + *hint;
    }
    if (!T.empty()) {
      for (auto& c : content) {
        if (!c.is_text()) continue;
        auto at = c.text.find(T);
        if (at == std::string::npos) continue;
        std::string P = c.text.substr(0, at), Q = c.text.substr(at + T.size());
        auto nl = P.find('\n');
        if (nl != std::string::npos)
          c.text = P.substr(0, nl) + note + P.substr(nl) + replacement + Q;
        else
          c.text = P + note + "\n" + replacement + Q;
        break;
      }
    }
  }
  if (!options.verbose) {
    output.erase("nodes_pending");
    output.erase("nodes_visited");
    output.erase("walk_elapsed_ms");
    output.erase("screenshot_refreshed_snapshot");
  }
}

}  // namespace kiv::platform::tools
