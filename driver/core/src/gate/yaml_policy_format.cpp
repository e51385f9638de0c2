#include "kiv/core/gate/yaml_policy_format.hpp"

#include <yaml.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "gate/plain_number.hpp"

namespace kiv::core {
namespace {

// More nested mappings and sequences than this refuse the document.
constexpr int kNestingLimit = 128;

constexpr std::string_view kRootRecord = "struct RawYamlPolicy";
constexpr std::string_view kAllowMismatch = "data did not match any variant of untagged enum RawAllow";
constexpr std::string_view kDenyMismatch = "data did not match any variant of untagged enum RawDeny";
constexpr std::string_view kTaggedInput = "untagged and internally tagged enums do not support enum input";

// Ends reading with a finished message. Thrown only inside this file.
struct ReadFailure {
  std::string message;
};

// A place in the text, as libyaml counts it (from zero).
struct Mark {
  std::size_t pos = 0;
  std::size_t line = 0;
  std::size_t column = 0;
};

// " at line L column C", or nothing at the very start of the text.
std::string place_of(const Mark& mark) {
  if (mark.pos == 0) return {};
  return " at line " + std::to_string(mark.line + 1) + " column " + std::to_string(mark.column + 1);
}

[[noreturn]] void fail_at(std::string_view message, const Mark& mark) {
  throw ReadFailure{std::string(message) + place_of(mark)};
}

// ---- the document tree ---------------------------------------------------
// Built from libyaml's events in one pass with an explicit stack, so deep
// nesting costs no native stack and the tree is linear in the text. An alias
// is the index of the node it names: nothing is copied while building, and
// the node budget below counts what an alias repeats when it is walked.

struct TreeNode {
  enum class Kind { null, scalar, sequence, map };
  Kind kind = Kind::null;
  // Untagged nodes: "?" for plain scalars, "!" for quoted ones, empty for
  // collections; otherwise the resolved tag.
  std::string tag;
  std::string value;
  Mark mark;
  // Sequence: the elements; mapping: key, value, key, value...
  std::vector<std::size_t> children;
};

struct Tree {
  std::vector<TreeNode> nodes;
};

// A view of one node of a tree; cheap to copy.
class Node {
 public:
  Node(const Tree& tree, std::size_t index) : tree_(&tree), index_(index) {}
  bool IsNull() const { return node().kind == TreeNode::Kind::null; }
  bool IsScalar() const { return node().kind == TreeNode::Kind::scalar; }
  bool IsSequence() const { return node().kind == TreeNode::Kind::sequence; }
  bool IsMap() const { return node().kind == TreeNode::Kind::map; }
  const std::string& Tag() const { return node().tag; }
  const std::string& Scalar() const { return node().value; }
  const Mark& mark() const { return node().mark; }
  // Elements of a sequence, pairs of a mapping.
  std::size_t size() const { return IsMap() ? node().children.size() / 2 : node().children.size(); }
  Node element(std::size_t i) const { return {*tree_, node().children[i]}; }
  Node key(std::size_t i) const { return {*tree_, node().children[2 * i]}; }
  Node value(std::size_t i) const { return {*tree_, node().children[2 * i + 1]}; }

 private:
  const TreeNode& node() const { return tree_->nodes[index_]; }
  const Tree* tree_;
  std::size_t index_;
};

// ---- scalars -------------------------------------------------------------

struct Scalar {
  enum class Kind { null, boolean, unsigned_int, signed_int, floating, text };
  Kind kind = Kind::null;
  bool boolean = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string text;
};

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

bool is_null_word(std::string_view s) { return s == "~" || s == "null" || s == "Null" || s == "NULL"; }

bool all_digits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      return false;
    if (v >= base) return false;
  }
  return true;
}

// Integers: an optional sign, then decimal digits (no leading zero), or
// 0x / 0o / 0b digits. A decimal integer too large for 64 bits falls through
// to the float reading.
bool resolve_integer(std::string_view s, Scalar& out) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
    base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
    body.remove_prefix(2);
  } else if (body.size() > 1 && body[0] == '0') {
    return false;  // digits with a leading zero stay text
  }
  if (!all_digits(body, base)) return false;
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), magnitude, base);
  if (ec != std::errc() || ptr != body.data() + body.size()) return false;
  if (!negative || magnitude == 0) {
    out.kind = Scalar::Kind::unsigned_int;
    out.u = magnitude;
    return true;
  }
  constexpr auto kMinMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  if (magnitude > kMinMagnitude) return false;
  out.kind = Scalar::Kind::signed_int;
  out.i = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  return true;
}

// Decimal floats ([sign] digits [. digits] | . digits, optional exponent) and
// the YAML spellings of infinity and not-a-number.
bool resolve_float(std::string_view s, Scalar& out) {
  std::string_view unpositive = s;
  if (!unpositive.empty() && unpositive[0] == '+') {
    unpositive.remove_prefix(1);
    if (!unpositive.empty() && (unpositive[0] == '+' || unpositive[0] == '-')) return false;
  }
  auto set = [&](double v) {
    out.kind = Scalar::Kind::floating;
    out.f = v;
    return true;
  };
  if (unpositive == ".inf" || unpositive == ".Inf" || unpositive == ".INF") return set(INFINITY);
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return set(-INFINITY);
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return set(NAN);

  std::string_view b = unpositive;
  std::size_t k = 0;
  if (k < b.size() && (b[k] == '+' || b[k] == '-')) ++k;
  std::size_t int_digits = 0, frac_digits = 0;
  while (k < b.size() && b[k] >= '0' && b[k] <= '9') ++k, ++int_digits;
  if (k < b.size() && b[k] == '.') {
    ++k;
    while (k < b.size() && b[k] >= '0' && b[k] <= '9') ++k, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (k < b.size() && (b[k] == 'e' || b[k] == 'E')) {
    ++k;
    if (k < b.size() && (b[k] == '+' || b[k] == '-')) ++k;
    std::size_t exp_digits = 0;
    while (k < b.size() && b[k] >= '0' && b[k] <= '9') ++k, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  if (k != b.size()) return false;
  std::string copy(b);
  char* end = nullptr;
  double v = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size() || !std::isfinite(v)) return false;
  return set(v);
}

Scalar resolve_plain(const std::string& s) {
  Scalar out;
  if (s.empty() || is_null_word(s)) return out;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    out.kind = Scalar::Kind::boolean;
    out.boolean = s[0] == 't' || s[0] == 'T';
    return out;
  }
  if (resolve_integer(s, out) || resolve_float(s, out)) return out;
  out.kind = Scalar::Kind::text;
  out.text = s;
  return out;
}

// The value of a null or scalar node as the reader resolves it: quoted
// scalars and `!!str` are texts; plain scalars resolve to null, booleans,
// numbers or texts.
Scalar resolve(const Node& n) {
  if (!n.IsScalar()) return {};
  const std::string& tag = n.Tag();
  if (tag == "!" || tag == std::string(kCoreTagPrefix) + "str") {
    Scalar out;
    out.kind = Scalar::Kind::text;
    out.text = n.Scalar();
    return out;
  }
  return resolve_plain(n.Scalar());
}

// Debug form of a text in messages: "text" with escapes.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// What was found, in the words of "invalid type: {}, expected {}".
std::string describe_found(const Node& n) {
  if (n.IsSequence()) return "sequence";
  if (n.IsMap()) return "map";
  Scalar s = resolve(n);
  switch (s.kind) {
    case Scalar::Kind::null:
      return "unit value";
    case Scalar::Kind::boolean:
      return s.boolean ? "boolean `true`" : "boolean `false`";
    case Scalar::Kind::unsigned_int:
      return "integer `" + std::to_string(s.u) + "`";
    case Scalar::Kind::signed_int:
      return "integer `" + std::to_string(s.i) + "`";
    case Scalar::Kind::floating: {
      std::string t = gate_detail::plain_number(s.f);
      if (std::isfinite(s.f) && t.find('.') == std::string::npos) t += ".0";
      return "floating point `" + t + "`";
    }
    case Scalar::Kind::text:
      return "string " + debug_quoted(s.text);
  }
  return "unit value";
}

// ---- the document outside allow and deny ---------------------------------

// A tag that the reader does not resolve itself: a local tag ("!name") or a
// foreign global one. Plain ("?"), non-specific ("!") and core tags resolve.
bool is_foreign_tag(const std::string& tag) {
  if (tag.empty() || tag == "?" || tag == "!") return false;
  return tag.rfind(kCoreTagPrefix, 0) != 0;
}

std::string key_text(const Node& key) {
  if (key.IsScalar()) return key.Scalar();
  return {};
}

// Walks a section before its shape is tried, in document order, as the
// reader buffers it: a foreign tag or too deep a nesting ends the reading at
// that node. An alias repeats the whole node it names, so a few lines of
// nested aliases stand for billions of nodes; `budget` counts the nodes as
// they are met, aliases expanded, and ends the reading when it runs out
// (the shape readers after this walk the same nodes).
void check_section(const Node& n, const std::string& path, int remaining_depth, std::size_t& budget) {
  if (budget == 0)
    throw ReadFailure{"the document expands to more than " + std::to_string(kMaxYamlPolicyNodes) +
                      " nodes (an alias counts every node it repeats)" + place_of(n.mark())};
  --budget;
  if (is_foreign_tag(n.Tag())) throw ReadFailure{path + ": " + std::string(kTaggedInput) + place_of(n.mark())};
  if (!n.IsMap() && !n.IsSequence()) return;
  if (remaining_depth == 0) fail_at("recursion limit exceeded", n.mark());
  if (n.IsMap()) {
    for (std::size_t k = 0; k < n.size(); ++k) {
      check_section(n.key(k), path, remaining_depth - 1, budget);
      check_section(n.value(k), path + "." + key_text(n.key(k)), remaining_depth - 1, budget);
    }
  } else {
    for (std::size_t k = 0; k < n.size(); ++k)
      check_section(n.element(k), path + "[" + std::to_string(k) + "]", remaining_depth - 1, budget);
  }
}

// ---- shapes inside allow and deny ----------------------------------------
// Each reader answers whether the node has its shape; what went wrong inside
// is not reported (the section's one message is).

bool read_text(const Node& n, std::string& out) {
  if (!n.IsScalar()) return false;
  Scalar s = resolve(n);
  if (s.kind != Scalar::Kind::text) return false;
  out = std::move(s.text);
  return true;
}

bool read_names(const Node& n, std::vector<std::string>& out) {
  if (!n.IsSequence()) return false;
  out.clear();
  for (std::size_t k = 0; k < n.size(); ++k) {
    std::string name;
    if (!read_text(n.element(k), name)) return false;
    out.push_back(std::move(name));
  }
  return true;
}

// The mapping's keys as texts, each listed in `fields` and given once.
template <class F>
bool for_each_field(const Node& n, std::initializer_list<std::string_view> fields, F&& on_field) {
  if (!n.IsMap()) return false;
  std::set<std::string, std::less<>> seen;
  for (std::size_t k = 0; k < n.size(); ++k) {
    std::string key;
    if (!read_text(n.key(k), key)) return false;
    bool listed = false;
    for (auto f : fields) listed = listed || f == key;
    if (!listed || !seen.insert(key).second) return false;
    if (!on_field(key, n.value(k))) return false;
  }
  return true;
}

bool to_json(const Node& n, Json& out) {
  if (n.IsSequence()) {
    out = Json::array();
    for (std::size_t k = 0; k < n.size(); ++k) {
      Json element;
      if (!to_json(n.element(k), element)) return false;
      out.push_back(std::move(element));
    }
    return true;
  }
  if (n.IsMap()) {
    out = Json::object();
    for (std::size_t k = 0; k < n.size(); ++k) {
      std::string key;
      if (!read_text(n.key(k), key)) return false;
      Json value;
      if (!to_json(n.value(k), value)) return false;
      out[key] = std::move(value);  // a repeated key keeps its first place
    }
    return true;
  }
  Scalar s = resolve(n);
  switch (s.kind) {
    case Scalar::Kind::null:
      out = nullptr;
      break;
    case Scalar::Kind::boolean:
      out = s.boolean;
      break;
    case Scalar::Kind::unsigned_int:
      out = s.u;
      break;
    case Scalar::Kind::signed_int:
      out = s.i;
      break;
    case Scalar::Kind::floating:
      if (std::isfinite(s.f))
        out = s.f;
      else
        out = nullptr;
      break;
    case Scalar::Kind::text:
      out = std::move(s.text);
      break;
  }
  return true;
}

bool read_number(const Node& n, std::optional<double>& out) {
  Scalar s = resolve(n);
  switch (s.kind) {
    case Scalar::Kind::null:
      out.reset();
      return true;
    case Scalar::Kind::unsigned_int:
      out = static_cast<double>(s.u);
      return true;
    case Scalar::Kind::signed_int:
      out = static_cast<double>(s.i);
      return true;
    case Scalar::Kind::floating:
      out = s.f;
      return true;
    default:
      return false;
  }
}

bool read_constraint(const Node& n, RawConstraint& out) {
  return for_each_field(n, {"optional", "min", "max", "max_length", "pattern", "allowed", "items"},
                        [&](const std::string& key, const Node& v) {
                          if (!v.IsNull() && !v.IsScalar() && key != "allowed" && key != "items") return false;
                          if (key == "optional") {
                            Scalar s = resolve(v);
                            if (s.kind != Scalar::Kind::boolean) return false;
                            out.optional = s.boolean;
                            return true;
                          }
                          if (key == "min") return read_number(v, out.min);
                          if (key == "max") return read_number(v, out.max);
                          if (key == "max_length") {
                            Scalar s = resolve(v);
                            if (s.kind == Scalar::Kind::null) return true;
                            if (s.kind != Scalar::Kind::unsigned_int) return false;
                            out.max_length = s.u;
                            return true;
                          }
                          if (key == "pattern") {
                            if (resolve(v).kind == Scalar::Kind::null) return true;
                            std::string text;
                            if (!read_text(v, text)) return false;
                            out.pattern = std::move(text);
                            return true;
                          }
                          if (key == "allowed") {
                            if (v.IsNull() || (v.IsScalar() && resolve(v).kind == Scalar::Kind::null)) return true;
                            if (!v.IsSequence()) return false;
                            std::vector<AnyJson> values;
                            for (std::size_t k = 0; k < v.size(); ++k) {
                              Json value;
                              if (!to_json(v.element(k), value)) return false;
                              values.emplace_back(value);
                            }
                            out.allowed = std::move(values);
                            return true;
                          }
                          // items
                          if (v.IsNull() || (v.IsScalar() && resolve(v).kind == Scalar::Kind::null)) return true;
                          auto nested = std::make_unique<RawConstraint>();
                          if (!read_constraint(v, *nested)) return false;
                          out.items = std::move(nested);
                          return true;
                        });
}

bool read_rule(const Node& n, RawYamlRule& out) {
  bool has_tool = false;
  bool ok = for_each_field(n, {"tool", "constraints"}, [&](const std::string& key, const Node& v) {
    if (key == "tool") {
      has_tool = read_text(v, out.tool);
      return has_tool;
    }
    if (!v.IsMap()) return false;
    for (std::size_t k = 0; k < v.size(); ++k) {
      std::string argument;
      if (!read_text(v.key(k), argument)) return false;
      RawConstraint c;
      if (!read_constraint(v.value(k), c)) return false;
      out.constraints[argument] = std::move(c);  // the later one stays
    }
    return true;
  });
  return ok && has_tool;
}

bool read_allow_detailed(const Node& n, RawAllowDetailed& out) {
  // An empty sequence reads as the empty Detailed shape.
  if (n.IsSequence() && n.size() == 0) return true;
  return for_each_field(n, {"tools", "rules"}, [&](const std::string& key, const Node& v) {
    if (key == "tools") return read_names(v, out.tools);
    if (!v.IsSequence()) return false;
    for (std::size_t k = 0; k < v.size(); ++k) {
      RawYamlRule rule;
      if (!read_rule(v.element(k), rule)) return false;
      out.rules.push_back(std::move(rule));
    }
    return true;
  });
}

bool read_allow_list(const Node& n, std::vector<RawAllowEntry>& out) {
  if (!n.IsSequence()) return false;
  for (std::size_t k = 0; k < n.size(); ++k) {
    std::string name;
    if (read_text(n.element(k), name)) {
      out.emplace_back(std::move(name));
      continue;
    }
    RawYamlRule rule;
    if (!read_rule(n.element(k), rule)) return false;
    out.emplace_back(std::move(rule));
  }
  return true;
}

bool read_deny_detailed(const Node& n, RawDenyDetailed& out) {
  if (n.IsSequence() && n.size() == 0) return true;
  return for_each_field(n, {"tools"},
                        [&](const std::string&, const Node& v) { return read_names(v, out.tools); });
}

// ---- the root -------------------------------------------------------------

// An empty root: an empty plain scalar. The null words are a value and
// refuse the document.
bool is_empty_root(const Node& root) { return root.IsNull() && root.Scalar().empty(); }

RawYamlPolicy read_root(const Node& root) {
  RawYamlPolicy policy;
  if (is_empty_root(root)) return policy;
  const Mark root_mark = root.mark();
  if (!root.IsMap())
    fail_at("invalid type: " + describe_found(root) + ", expected " + std::string(kRootRecord), root_mark);

  const int section_depth = kNestingLimit - 1;  // the root mapping is one level
  std::size_t budget = kMaxYamlPolicyNodes;
  bool seen_allow = false, seen_deny = false;
  for (std::size_t k = 0; k < root.size(); ++k) {
    const Node key = root.key(k);
    const Node value = root.value(k);
    if (!key.IsScalar() && !key.IsNull())
      fail_at("invalid type: " + describe_found(key) + ", expected field identifier", key.mark());
    const std::string name = key.IsScalar() ? key.Scalar() : std::string();
    if (name == "allow") {
      if (seen_allow) fail_at("duplicate field `allow`", root_mark);
      seen_allow = true;
      check_section(value, "allow", section_depth, budget);
      RawAllowDetailed detailed;
      std::vector<RawAllowEntry> list;
      if (read_allow_detailed(value, detailed))
        policy.allow = std::move(detailed);
      else if (read_allow_list(value, list))
        policy.allow = std::move(list);
      else
        fail_at(kAllowMismatch, root_mark);
    } else if (name == "deny") {
      if (seen_deny) fail_at("duplicate field `deny`", root_mark);
      seen_deny = true;
      check_section(value, "deny", section_depth, budget);
      RawDenyDetailed detailed;
      std::vector<std::string> list;
      if (read_deny_detailed(value, detailed))
        policy.deny = std::move(detailed);
      else if (read_names(value, list))
        policy.deny = std::move(list);
      else
        fail_at(kDenyMismatch, root_mark);
    } else {
      fail_at("unknown field `" + name + "`, expected `allow` or `deny`", key.mark());
    }
  }
  return policy;
}

bool is_null_text(std::string_view s) { return s.empty() || is_null_word(s); }

// One parse of the whole text: the first document's tree, and whether more
// documents follow. Syntax errors anywhere in the text end the reading.
struct Stream {
  Tree tree;
  std::optional<std::size_t> root;
  bool more_documents = false;
};

class EventParser {
 public:
  explicit EventParser(std::string_view text) {
    ok_ = yaml_parser_initialize(&parser_) != 0;
    if (ok_)
      yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~EventParser() {
    if (ok_) yaml_parser_delete(&parser_);
  }
  EventParser(const EventParser&) = delete;
  EventParser& operator=(const EventParser&) = delete;

  // The next event, or the parser's message with its place.
  Expected<yaml_event_t, std::string> next() {
    if (!ok_) return unexpected(std::string("out of memory"));
    yaml_event_t event;
    if (yaml_parser_parse(&parser_, &event) == 0)
      return unexpected(std::string(parser_.problem != nullptr ? parser_.problem : "invalid YAML") + " at line " +
                        std::to_string(parser_.problem_mark.line + 1) + " column " +
                        std::to_string(parser_.problem_mark.column + 1));
    return event;
  }

 private:
  yaml_parser_t parser_{};
  bool ok_ = false;
};

// Owns one event for the scope.
struct EventGuard {
  yaml_event_t& event;
  ~EventGuard() { yaml_event_delete(&event); }
};

std::string text_of(const yaml_char_t* s) { return s != nullptr ? reinterpret_cast<const char*>(s) : std::string(); }

Mark mark_of(const yaml_mark_t& m) { return {m.index, m.line, m.column}; }

Expected<Stream, std::string> read_stream(std::string_view text) {
  EventParser parser(text);
  Stream stream;
  Tree& tree = stream.tree;
  std::map<std::string, std::size_t, std::less<>> anchors;
  std::vector<std::size_t> open;  // the collections being filled, innermost last
  int documents = 0;

  auto attach = [&](std::size_t index) {
    if (open.empty())
      stream.root = index;
    else
      tree.nodes[open.back()].children.push_back(index);
  };
  auto add = [&](TreeNode node, const yaml_char_t* anchor) {
    const std::size_t index = tree.nodes.size();
    tree.nodes.push_back(std::move(node));
    // Registered before the node's contents: an alias inside names the node
    // itself (a cycle, which the node budget ends).
    if (anchor != nullptr) anchors[text_of(anchor)] = index;
    attach(index);
    return index;
  };

  for (;;) {
    auto next = parser.next();
    if (!next) return unexpected(std::move(next).error());
    yaml_event_t event = *next;
    EventGuard guard{event};
    if (event.type == YAML_STREAM_END_EVENT) break;
    if (event.type == YAML_DOCUMENT_START_EVENT) {
      ++documents;
      continue;
    }
    // Later documents are only checked for syntax.
    if (documents != 1) continue;
    switch (event.type) {
      case YAML_SCALAR_EVENT: {
        const auto& s = event.data.scalar;
        TreeNode node;
        node.mark = mark_of(event.start_mark);
        node.value.assign(reinterpret_cast<const char*>(s.value), s.length);
        const bool plain = s.style == YAML_PLAIN_SCALAR_STYLE;
        node.tag = s.tag != nullptr ? text_of(s.tag) : plain ? "?" : "!";
        node.kind = s.tag == nullptr && plain && is_null_text(node.value) ? TreeNode::Kind::null
                                                                            : TreeNode::Kind::scalar;
        add(std::move(node), s.anchor);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        const bool sequence = event.type == YAML_SEQUENCE_START_EVENT;
        // Refused while reading, not after: libyaml's scanner spends time
        // in proportion to the open flow levels on every token, so a
        // megabyte of brackets would take minutes.
        if (open.size() >= static_cast<std::size_t>(kNestingLimit))
          return unexpected("recursion limit exceeded" + place_of(mark_of(event.start_mark)));
        TreeNode node;
        node.kind = sequence ? TreeNode::Kind::sequence : TreeNode::Kind::map;
        node.mark = mark_of(event.start_mark);
        const yaml_char_t* tag = sequence ? event.data.sequence_start.tag : event.data.mapping_start.tag;
        const yaml_char_t* anchor = sequence ? event.data.sequence_start.anchor : event.data.mapping_start.anchor;
        node.tag = text_of(tag);
        open.push_back(add(std::move(node), anchor));
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        if (!open.empty()) open.pop_back();
        break;
      case YAML_ALIAS_EVENT: {
        auto found = anchors.find(text_of(event.data.alias.anchor));
        if (found == anchors.end())
          return unexpected("the referenced anchor is not defined" + place_of(mark_of(event.start_mark)));
        attach(found->second);
        break;
      }
      default:
        break;
    }
  }
  stream.more_documents = documents > 1;
  return stream;
}

}  // namespace

Expected<RawYamlPolicy, std::string> parse_raw_yaml_policy(std::string_view text) {
  if (text.size() > kMaxYamlPolicyBytes)
    return unexpected("the document exceeds maximum allowed policy file size " + std::to_string(kMaxYamlPolicyBytes) +
                      " bytes");
  auto stream = read_stream(text);
  if (!stream) return unexpected(std::move(stream).error());
  if (!stream->root) return RawYamlPolicy{};
  try {
    RawYamlPolicy policy = read_root(Node(stream->tree, *stream->root));
    if (stream->more_documents)
      return unexpected(std::string("deserializing from YAML containing more than one document is not supported"));
    return policy;
  } catch (const ReadFailure& f) {
    return unexpected(f.message);
  }
}

}  // namespace kiv::core
