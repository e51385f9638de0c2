#include "walk/snapshot_text.hpp"

#include "proc/text.hpp"

namespace kiv::platform::walk {

namespace {

bool takes_label(const std::string& role_lower) {
  return role_lower == "text" || role_lower == "entry" || role_lower == "slider" || role_lower == "combo box" ||
         role_lower == "scroll bar" || role_lower == "spin button" || role_lower == "progress bar";
}

// The name of the nearest earlier sibling label, stopping at a sibling of the
// same role (that label belongs to it).
std::optional<std::string> sibling_label(const std::vector<SnapshotNode>& nodes,
                                         const std::vector<std::optional<std::size_t>>& parents, std::size_t index,
                                         const std::string& role_lower) {
  const auto parent = parents[index];
  if (!parent) return std::nullopt;
  const auto depth = nodes[index].depth;
  for (std::size_t i = index; i-- > 0;) {
    if (nodes[i].depth < depth) break;
    if (parents[i] != parent) continue;
    std::string r = proc::ascii_lower(nodes[i].role);
    if (r == role_lower) return std::nullopt;
    if (r == "label" && !proc::is_blank(nodes[i].name)) return proc::trim(nodes[i].name);
  }
  return std::nullopt;
}

std::string unlabelled_note(const std::vector<SnapshotNode>& nodes, std::size_t index, const std::string& role_lower,
                            bool full) {
  const auto& n = nodes[index];
  std::uint64_t count = 0, before = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto& o = nodes[i];
    if (o.toplevel_index != n.toplevel_index || !o.shown || proc::ascii_lower(o.role) != role_lower) continue;
    ++count;
    if (i < index) ++before;
  }
  std::uint64_t position = before + (n.shown ? 1 : 0);
  std::string note = "unlabelled " + role_lower + "; " + ordinal(position);
  if (full) {
    std::string noun = count == 1 ? role_lower : role_lower + "s";
    note += " of " + std::to_string(count) + " " + noun + " in this window";
  }
  return note;
}

}  // namespace

std::string ordinal(std::uint64_t n) {
  const char* suffix = "th";
  if (n % 100 < 11 || n % 100 > 13) {
    if (n % 10 == 1) suffix = "st";
    else if (n % 10 == 2) suffix = "nd";
    else if (n % 10 == 3) suffix = "rd";
  }
  return std::to_string(n) + suffix;
}

std::string info_line(const std::string& role, const std::string& name) { return "- " + role + " = \"" + name + "\""; }

RenderedRow render_element_row(const std::vector<SnapshotNode>& nodes,
                               const std::vector<std::optional<std::size_t>>& parents, std::size_t index,
                               std::uint64_t row, bool full_note) {
  const auto& n = nodes[index];
  RenderedRow out;
  out.display_name = n.name;
  std::string role_lower = proc::ascii_lower(n.role);
  if (proc::is_blank(n.name) && takes_label(role_lower)) {
    if (!proc::is_blank(n.description)) {
      out.display_name = proc::trim(n.description);
    } else if (auto label = sibling_label(nodes, parents, index, role_lower)) {
      out.display_name = *label;
    } else {
      out.unlabelled_note = unlabelled_note(nodes, index, role_lower, full_note);
    }
  }
  std::string body = n.role + " \"" + out.display_name + "\"";
  if (!n.description.empty() && n.description != out.display_name) body += " (description \"" + n.description + "\")";
  if (n.value && !n.value->empty()) body += " value=\"" + *n.value + "\"";
  body += " [";
  if (n.enabled == Tri::no) body += "enabled=false ";
  body += "actions=[";
  for (std::size_t i = 0; i < n.actions.size(); ++i) {
    if (i) body += ",";
    body += n.actions[i];
  }
  body += "]]";
  out.line = "- [" + std::to_string(row) + "] " + body;
  if (n.closed_menu_items) {
    out.line += " (closed menu, " + std::to_string(*n.closed_menu_items) + " items; click it to open)";
  }
  // The short form is only matched against the query; it keeps the whole line.
  if (out.unlabelled_note) out.line += " (" + *out.unlabelled_note + ")";
  return out;
}

}  // namespace kiv::platform::walk
