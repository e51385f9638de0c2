// Ranking, paging and rendering of a semantic capture, and the assembly of
// one page of it into page refs.
#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "kiv/core/browser/semantic_elements.hpp"
#include "kiv/core/random_id.hpp"

namespace kiv::core {
namespace {

constexpr std::uint64_t kAllBits = std::numeric_limits<std::uint64_t>::max();

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The query trimmed of Unicode white space and lower-cased in ASCII.
std::string normalize_query(std::string_view q) {
  auto space_at_front = [](std::string_view s) -> std::size_t {
    auto b = static_cast<unsigned char>(s[0]);
    if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return 1;
    if (s.size() >= 2 && b == 0xC2 && (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xA0)) return 2;
    if (s.size() >= 3 && b == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80) {
      auto c = static_cast<unsigned char>(s[2]);
      if (c <= 0x8A || c == 0xA8 || c == 0xA9 || c == 0xAF) return 3;
    }
    if (s.size() >= 3 && b == 0xE3 && static_cast<unsigned char>(s[1]) == 0x80 && static_cast<unsigned char>(s[2]) == 0x80) return 3;
    return 0;
  };
  while (!q.empty()) {
    auto n = space_at_front(q);
    if (n == 0) break;
    q.remove_prefix(n);
  }
  // Trailing white space: ASCII and the common multi-byte spaces.
  for (bool again = true; again && !q.empty();) {
    again = false;
    auto b = static_cast<unsigned char>(q.back());
    if (b == ' ' || (b >= 0x09 && b <= 0x0D)) {
      q.remove_suffix(1);
      again = true;
    } else if (q.size() >= 2 && (b == 0x85 || b == 0xA0) && static_cast<unsigned char>(q[q.size() - 2]) == 0xC2) {
      q.remove_suffix(2);
      again = true;
    } else if (q.size() >= 3 && space_at_front(q.substr(q.size() - 3)) == 3) {
      q.remove_suffix(3);
      again = true;
    }
  }
  return ascii_lower(q);
}

bool phrase_match(const SemanticElement& node, const std::string& q) {
  if (ascii_lower(node.role).find(q) != std::string::npos) return true;
  if (node.name && ascii_lower(*node.name).find(q) != std::string::npos) return true;
  return node.value && ascii_lower(*node.value).find(q) != std::string::npos;
}

// Words of a query: runs of letters and digits. Bytes of multi-byte UTF-8
// characters count as letters, except the common space and punctuation
// blocks, which separate words.
std::vector<std::string> query_words(const std::string& q) {
  std::vector<std::string> out;
  std::string word;
  for (std::size_t i = 0; i < q.size();) {
    auto b = static_cast<unsigned char>(q[i]);
    std::size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    n = std::min(n, q.size() - i);
    bool alnum;
    if (n == 1) {
      alnum = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
    } else {
      auto b1 = static_cast<unsigned char>(q[i + 1]);
      bool separator = (b == 0xC2 && b1 < 0xC0) || (b == 0xE2 && (b1 == 0x80 || b1 == 0x81)) ||
                       (b == 0xE3 && b1 == 0x80);
      alnum = !separator;
    }
    if (alnum) {
      word.append(q, i, n);
    } else if (!word.empty()) {
      out.push_back(std::move(word));
      word.clear();
    }
    i += n;
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

std::uint64_t score_normalized(const SemanticElement& node, const std::string& q) {
  if (q.empty()) return 0;
  if (phrase_match(node, q)) return kAllBits;
  std::string role = ascii_lower(node.role);
  std::string name = node.name ? ascii_lower(*node.name) : std::string();
  std::string value = node.value ? ascii_lower(*node.value) : std::string();
  std::uint64_t n = 0;
  for (const auto& w : query_words(q)) {
    if (role.find(w) != std::string::npos || (node.name && name.find(w) != std::string::npos) ||
        (node.value && value.find(w) != std::string::npos))
      ++n;
  }
  return n;
}

bool focused(const SemanticElement& node) {
  auto f = node.properties.find("focused");
  return f != node.properties.end() && f->second.get().is_boolean() && f->second.get().get<bool>();
}

std::uint8_t rank_class(const SemanticElement& node) {
  if (focused(node) || node.role == "dialog" || node.role == "alertdialog") return 0;
  bool act = !node.actions.empty();
  switch (node.visibility) {
    case VisibilityClass::in_viewport: return act ? 1 : 2;
    case VisibilityClass::near_viewport: return act ? 3 : 4;
    case VisibilityClass::no_layout:
    case VisibilityClass::unknown: return act ? 5 : 6;
    default: return act ? 7 : 8;
  }
}

struct NodeKey {
  std::string node_id;
  std::optional<std::string> frame_id;
  bool operator==(const NodeKey&) const = default;
};
struct NodeKeyHash {
  std::size_t operator()(const NodeKey& k) const {
    auto h = std::hash<std::string>()(k.node_id);
    if (k.frame_id) h ^= std::hash<std::string>()(*k.frame_id) * 31 + 1;
    return h;
  }
};

std::optional<std::string> frame_of(const SemanticElement& e) {
  if (e.frame) return e.frame->frame_id;
  return std::nullopt;
}

bool is_web_area(const SemanticElement& e) { return e.role == "webarea" || e.role == "rootwebarea"; }

}  // namespace

std::uint64_t semantic_match_score(const SemanticElement& node, std::string_view query) {
  return score_normalized(node, normalize_query(query));
}

SemanticOutline build_semantic_outline(const SemanticCapture& capture, std::uint64_t offset,
                                       const std::optional<std::string>& query,
                                       const std::optional<SemanticScope>& scope) {
  SemanticOutline out;
  const auto& nodes = capture.elements;
  std::unordered_map<NodeKey, std::size_t, NodeKeyHash> index;
  index.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) index[NodeKey{nodes[i].node_id, frame_of(nodes[i])}] = i;

  std::unordered_set<NodeKey, NodeKeyHash> subtree;
  if (scope) {
    const SemanticElement* root = nullptr;
    for (const auto& n : nodes) {
      if (n.backend_node_id == scope->backend_node_id && n.oopif_target_id == scope->oopif_target_id) {
        root = &n;
        break;
      }
    }
    if (root != nullptr) {
      std::vector<NodeKey> stack{NodeKey{root->node_id, frame_of(*root)}};
      while (!stack.empty()) {
        NodeKey k = std::move(stack.back());
        stack.pop_back();
        if (!subtree.insert(k).second) continue;
        auto it = index.find(k);
        if (it == index.end()) continue;
        const auto& n = nodes[it->second];
        for (const auto& c : n.child_ids) stack.push_back(NodeKey{c, frame_of(n)});
      }
    }
  }
  auto in_scope = [&](const SemanticElement& n) {
    return !scope || subtree.count(NodeKey{n.node_id, frame_of(n)}) > 0;
  };

  std::string q = query ? normalize_query(*query) : std::string();
  std::vector<std::size_t> candidates;
  if (q.empty()) {
    for (std::size_t i = 0; i < nodes.size(); ++i)
      if (in_scope(nodes[i])) candidates.push_back(i);
  } else {
    for (std::size_t i = 0; i < nodes.size(); ++i)
      if (in_scope(nodes[i]) && phrase_match(nodes[i], q)) candidates.push_back(i);
    if (candidates.empty()) {
      for (std::size_t i = 0; i < nodes.size(); ++i)
        if (in_scope(nodes[i]) && score_normalized(nodes[i], q) >= 1) candidates.push_back(i);
    }
  }
  std::erase_if(candidates, [&](std::size_t i) {
    return nodes[i].visibility == VisibilityClass::css_hidden || nodes[i].visibility == VisibilityClass::page_occluded;
  });
  out.total = candidates.size();

  struct Ranked {
    std::uint64_t score;
    std::uint8_t cls;
    std::uint64_t order;
    std::size_t at;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(candidates.size());
  for (auto i : candidates) ranked.push_back({score_normalized(nodes[i], q), rank_class(nodes[i]), nodes[i].order_key, i});
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.cls != b.cls) return a.cls < b.cls;
    return a.order < b.order;
  });

  std::uint64_t start = std::min(offset, out.total);
  std::uint64_t end = std::min(start + kSemanticPageBudget, out.total);
  out.has_more = start + kSemanticPageBudget < out.total;
  out.next_offset = end;
  out.returned = end - start;
  out.remaining = out.total - end;
  for (auto p = start; p < end; ++p) out.page_nodes.push_back(nodes[ranked[p].at]);

  // The page's nodes and their ancestors, rendered in document order.
  std::unordered_set<std::size_t> context;
  for (auto p = start; p < end; ++p) context.insert(ranked[p].at);
  for (auto p = start; p < end; ++p) {
    std::size_t at = ranked[p].at;
    const auto frame = frame_of(nodes[at]);
    const SemanticElement* cur = &nodes[at];
    while (cur->parent_id) {
      auto it = index.find(NodeKey{*cur->parent_id, frame});
      if (it == index.end() || !context.insert(it->second).second) break;
      cur = &nodes[it->second];
    }
  }
  std::vector<std::size_t> lines(context.begin(), context.end());
  std::sort(lines.begin(), lines.end(), [&](std::size_t a, std::size_t b) {
    if (nodes[a].order_key != nodes[b].order_key) return nodes[a].order_key < nodes[b].order_key;
    return a < b;
  });
  for (auto at : lines) {
    const auto& n = nodes[at];
    if (is_web_area(n)) continue;
    std::size_t level = 0;
    std::unordered_set<std::size_t> visited{at};
    const auto frame = frame_of(n);
    const SemanticElement* cur = &n;
    while (cur->parent_id) {
      auto it = index.find(NodeKey{*cur->parent_id, frame});
      if (it == index.end() || !visited.insert(it->second).second) break;
      cur = &nodes[it->second];
      if (context.count(it->second) > 0 && !is_web_area(*cur)) ++level;
    }
    std::string line(level * 2, ' ');
    line += "- ";
    line += n.role;
    if (n.name) {
      line += ' ';
      line += to_text(Json(*n.name));
    }
    if (n.value && (!n.name || *n.value != *n.name)) {
      line += ": ";
      line += *n.value;
    }
    if (!n.properties.empty()) {
      line += " [";
      bool first = true;
      for (const auto& [k, v] : n.properties) {
        if (!first) line += ',';
        first = false;
        line += k;
        line += '=';
        line += to_text(v.get());
      }
      line += ']';
    }
    if (!out.outline.empty()) out.outline += '\n';
    out.outline += line;
  }

  for (const auto& n : nodes) {
    switch (n.visibility) {
      case VisibilityClass::offscreen: ++out.offscreen; break;
      case VisibilityClass::page_occluded: ++out.page_occluded; break;
      case VisibilityClass::no_layout: ++out.no_layout; break;
      case VisibilityClass::unknown: ++out.unknown; break;
      case VisibilityClass::css_hidden: ++out.css_hidden; break;
      default: break;
    }
  }
  out.css_hidden = std::max(out.css_hidden, capture.hidden_root_count);
  out.unprovable_frames = capture.unprovable_frame_count;
  out.not_rendered = capture.not_rendered_count;
  return out;
}

std::string mint_continuation_token() { return "bc-" + random_uuid_text(); }

AssembledSnapshot assemble_semantic_snapshot(std::uint64_t snapshot_number, std::string url, std::string title,
                                             SemanticOutline outline, bool frames_complete, std::string mode,
                                             std::optional<std::uint64_t> oopif_frames, std::uint32_t first_index) {
  AssembledSnapshot out;
  auto& s = out.snapshot;
  s.oopif_frames = oopif_frames;
  s.url = std::move(url);
  s.title = std::move(title);
  std::uint64_t position = 0;
  for (auto& node : outline.page_nodes) {
    std::uint64_t idx64 = static_cast<std::uint64_t>(first_index) + position++;
    auto idx = static_cast<std::uint32_t>(std::min<std::uint64_t>(idx64, 4294967295ULL));
    if (!node.backend_node_id) continue;
    std::string ref = "p" + std::to_string(snapshot_number) + ":" + std::to_string(idx);
    PageElementRecord rec;
    rec.tag = node.role;
    rec.label = node.name;
    rec.oopif_target_id = node.oopif_target_id;
    rec.frame = node.frame;
    rec.frame_kind = node.frame_kind;
    rec.backend_node_id = *node.backend_node_id;
    rec.actions = node.actions;
    rec.semantic = true;
    rec.visibility = static_cast<std::uint8_t>(node.visibility);
    out.refs[idx] = std::move(rec);
    auto& list = node.actions.empty() ? s.content_refs : s.action_refs;
    list.push_back(SemanticRefEntry{std::move(node), std::move(ref)});
  }
  s.outline = std::move(outline.outline);
  s.returned = outline.returned;
  s.total = outline.total;
  s.css_hidden = outline.css_hidden;
  s.offscreen = outline.offscreen;
  s.page_occluded = outline.page_occluded;
  s.no_layout = outline.no_layout;
  s.unknown = outline.unknown;
  s.remaining = outline.remaining;
  s.unprovable_frames = outline.unprovable_frames;
  s.not_rendered = outline.not_rendered;
  s.mode = std::move(mode);
  s.snapshot = snapshot_number;
  if (outline.has_more) s.continuation = mint_continuation_token();
  s.complete = frames_complete && !outline.has_more;
  return out;
}

}  // namespace kiv::core
