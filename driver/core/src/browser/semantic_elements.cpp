// The DOM node index, the layout records and the join into semantic
// elements, with the visibility and action rules they apply.
#include "kiv/core/browser/semantic_elements.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace kiv::core {

using nlohmann::json;

std::string_view visibility_class_word(VisibilityClass v) {
  switch (v) {
    case VisibilityClass::in_viewport: return "in_viewport";
    case VisibilityClass::near_viewport: return "near_viewport";
    case VisibilityClass::offscreen: return "offscreen";
    case VisibilityClass::css_hidden: return "css_hidden";
    case VisibilityClass::no_layout: return "no_layout";
    case VisibilityClass::page_occluded: return "page_occluded";
    case VisibilityClass::unknown: break;
  }
  return "unknown";
}

std::string_view semantic_action_word(SemanticActionKind a) {
  switch (a) {
    case SemanticActionKind::click: return "click";
    case SemanticActionKind::type: return "type";
    case SemanticActionKind::upload: return "upload";
    case SemanticActionKind::pointer: return "pointer";
    case SemanticActionKind::scroll: break;
  }
  return "scroll";
}

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::int64_t> integer_of(const json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const json& object, const char* key) {
  const json* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool positive_box(const LayoutRecord* layout) {
  return layout != nullptr && layout->bounds && layout->bounds->width > 0 && layout->bounds->height > 0;
}

bool overlaps(const LayoutRect& a, double vx, double vy, double vw, double vh) {
  return vx < a.x + a.width && a.x < vx + vw && vy < a.y + a.height && a.y < vy + vh;
}

bool inline_style_hides(const std::string& style) {
  std::size_t start = 0;
  while (start <= style.size()) {
    auto end = style.find(';', start);
    if (end == std::string::npos) end = style.size();
    std::string_view piece(style.data() + start, end - start);
    auto colon = piece.find(':');
    if (colon != std::string_view::npos &&
        style_hides_element(trim(piece.substr(0, colon)), piece.substr(colon + 1)))
      return true;
    start = end + 1;
  }
  return false;
}

// One code point of UTF-8 text and its length; a stray byte stands for itself.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  auto at = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b < 0x80) return {b, 1};
  if ((b & 0xE0) == 0xC0 && cont(1)) return {((b & 0x1Fu) << 6) | at(1), 2};
  if ((b & 0xF0) == 0xE0 && cont(1) && cont(2)) return {((b & 0x0Fu) << 12) | (at(1) << 6) | at(2), 3};
  if ((b & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3))
    return {((b & 0x07u) << 18) | (at(1) << 12) | (at(2) << 6) | at(3), 4};
  return {0xFFFD, 1};
}

bool unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool replaced_by_space(char32_t c) {
  return c == 0xA0 || c == 0x2007 || c == 0x200B || c == 0x200C || c == 0x200D || c == 0x202F || c == 0x2060 ||
         c == 0xFEFF || (c >= 0xE000 && c <= 0xF8FF);
}

constexpr std::string_view kClickRoles[] = {"button",   "checkbox",         "combobox",      "link",
                                            "listbox",  "menuitem",         "menuitemcheckbox", "menuitemradio",
                                            "option",   "radio",            "slider",        "spinbutton",
                                            "summary",  "switch",           "tab",           "treeitem"};

constexpr std::string_view kKeptProperties[] = {"checked", "disabled", "editable", "expanded", "focusable",
                                                "focused", "pressed",  "required", "selected"};

void add_action(std::vector<SemanticActionKind>& list, SemanticActionKind a) {
  if (std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
}

bool attribute_editable(const DomNodeInfo& dom) {
  const std::string* v = dom.attribute("contenteditable");
  return v != nullptr && (v->empty() || ieq(*v, "true"));
}

std::string dom_only_role(const DomNodeInfo& dom) {
  if (const std::string* r = dom.attribute("role")) return ascii_lower(*r);
  const std::string& t = dom.tag;
  if (t == "a") return "link";
  if (t == "button") return "button";
  if (t == "select") return "combobox";
  if (t == "option") return "option";
  if (t == "summary") return "summary";
  if (t == "textarea") return "textbox";
  if (t == "input") {
    const std::string* type = dom.attribute("type");
    if (type == nullptr) return "textbox";
    if (*type == "radio") return "radio";
    if (*type == "checkbox") return "checkbox";
    if (*type == "range") return "slider";
    if (*type == "button" || *type == "submit" || *type == "reset" || *type == "image") return "button";
    return "textbox";
  }
  return "generic";
}

}  // namespace

const std::string* LayoutRecord::style(std::string_view name) const {
  for (const auto& [n, v] : styles)
    if (n == name) return &v;
  return nullptr;
}

const std::string* DomNodeInfo::attribute(std::string_view name) const {
  auto it = attributes.find(std::string(name));
  return it == attributes.end() ? nullptr : &it->second;
}

const DomNodeInfo* DomNodeIndex::find(std::int64_t id) const {
  auto it = nodes.find(id);
  return it == nodes.end() ? nullptr : &it->second;
}

bool style_hides_element(std::string_view name, std::string_view value) {
  value = trim(value);
  constexpr std::string_view kImportant = "!important";
  while (value.size() >= kImportant.size() && value.substr(value.size() - kImportant.size()) == kImportant) {
    value.remove_suffix(kImportant.size());
  }
  while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
  std::string n = ascii_lower(trim(name));
  if (n == "visibility") return ieq(value, "hidden");
  if (n == "display") return ieq(value, "none");
  if (n == "opacity") {
    std::string text(value);
    if (text.empty()) return false;
    char* end = nullptr;
    double d = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return false;
    return d <= 0;
  }
  return false;
}

bool is_scrollable_overflow_value(std::string_view value) {
  std::string v = ascii_lower(value);
  return v == "overlay" || v == "scroll" || v == "auto";
}

VisibilityClass classify_visibility(const DomNodeInfo* dom, const LayoutRecord* layout,
                                    const std::optional<LayoutViewport>& viewport) {
  if (dom == nullptr && layout == nullptr) return VisibilityClass::unknown;
  bool boxed = positive_box(layout);
  if (dom != nullptr) {
    if (dom->style_hidden) return VisibilityClass::css_hidden;
    if (layout == nullptr) return dom->hidden ? VisibilityClass::css_hidden : VisibilityClass::unknown;
    if (!boxed && dom->hidden) return VisibilityClass::css_hidden;
  }
  for (const auto& [n, v] : layout->styles)
    if (style_hides_element(n, v)) return VisibilityClass::css_hidden;
  if (!boxed) return VisibilityClass::no_layout;
  if (!viewport) return VisibilityClass::unknown;
  const auto& b = *layout->bounds;
  const auto& v = *viewport;
  if (overlaps(b, v.page_x, v.page_y, v.client_width, v.client_height)) return VisibilityClass::in_viewport;
  if (overlaps(b, v.page_x - 1000, v.page_y - 1000, v.client_width + 2000, v.client_height + 2000))
    return VisibilityClass::near_viewport;
  return VisibilityClass::offscreen;
}

std::vector<SemanticActionKind> element_actions(std::string_view role, const DomNodeInfo* dom,
                                                const SemanticProperties* properties, const LayoutRecord* layout) {
  std::vector<SemanticActionKind> out;
  const Json* editable = nullptr;
  if (properties != nullptr) {
    if (auto d = properties->find("disabled"); d != properties->end() && d->second.get().is_boolean() &&
                                               d->second.get().get<bool>())
      return out;
    if (auto e = properties->find("editable"); e != properties->end()) editable = &e->second.get();
  }
  for (auto r : kClickRoles)
    if (role == r) add_action(out, SemanticActionKind::click);

  bool editable_flag = false;
  if (editable != nullptr) {
    if (editable->is_boolean()) editable_flag = editable->get<bool>();
    else if (editable->is_string()) editable_flag = editable->get<std::string>() != "false";
    if (!editable_flag && dom != nullptr) editable_flag = attribute_editable(*dom);
  } else if (dom != nullptr) {
    editable_flag = attribute_editable(*dom);
  }

  bool file_input = false;
  if (dom != nullptr && dom->tag == "input") {
    const std::string* type = dom->attribute("type");
    file_input = type != nullptr && ieq(*type, "file");
  }
  if (file_input) {
    add_action(out, SemanticActionKind::upload);
  } else {
    if (role == "textbox" || role == "searchbox" || editable_flag ||
        (dom != nullptr && (dom->tag == "input" || dom->tag == "textarea")))
      add_action(out, SemanticActionKind::type);
    if (out.empty() && dom != nullptr) {
      bool candidate = false;
      bool pointer_events = true;
      const std::string* tabindex = dom->attribute("tabindex");
      if (dom->attribute("onclick") != nullptr || (tabindex != nullptr && *tabindex != "-1")) {
        candidate = true;
      } else if (dom->tag != "html" && dom->tag != "body" && layout != nullptr) {
        const std::string* cursor = layout->style("cursor");
        if (cursor != nullptr && ieq(*cursor, "pointer")) {
          candidate = true;
          const std::string* pe = layout->style("pointer-events");
          pointer_events = pe == nullptr || !ieq(*pe, "none");
        }
      }
      if (candidate && pointer_events && positive_box(layout)) add_action(out, SemanticActionKind::click);
    }
  }

  if (positive_box(layout)) {
    const std::string* pe = layout->style("pointer-events");
    if (pe != nullptr && ieq(*pe, "none")) return out;
    if (!out.empty()) add_action(out, SemanticActionKind::pointer);
    if (layout->client_rect && layout->scroll_rect && !layout->styles.empty()) {
      const auto& c = *layout->client_rect;
      const auto& s = *layout->scroll_rect;
      const std::string* ox = layout->style("overflow-x");
      const std::string* oy = layout->style("overflow-y");
      if (ox != nullptr && is_scrollable_overflow_value(*ox) && s.width > c.width + 0.5)
        add_action(out, SemanticActionKind::scroll);
      else if (oy != nullptr && is_scrollable_overflow_value(*oy) && s.height > c.height + 0.5)
        add_action(out, SemanticActionKind::scroll);
    }
  }
  return out;
}

void index_dom_nodes(const json& node, bool inherited_hidden, std::optional<std::int64_t> parent,
                     std::optional<std::string> frame_id, std::uint64_t& order, DomNodeIndex& index) {
  if (!node.is_object()) return;
  std::int64_t node_type = 0;
  if (const json* t = member(node, "nodeType")) node_type = integer_of(*t).value_or(0);
  std::unordered_map<std::string, std::string> attributes;
  if (const json* a = member(node, "attributes"); a != nullptr && a->is_array()) {
    for (std::size_t i = 0; i + 1 < a->size(); i += 2) {
      const auto& k = (*a)[i];
      const auto& v = (*a)[i + 1];
      if (k.is_string() && v.is_string()) attributes[ascii_lower(k.get_ref<const std::string&>())] = v.get<std::string>();
    }
  }
  bool own_style_hides = false;
  if (auto s = attributes.find("style"); s != attributes.end()) own_style_hides = inline_style_hides(s->second);
  bool hidden = inherited_hidden;
  if (!hidden && !attributes.empty()) {
    auto ah = attributes.find("aria-hidden");
    hidden = attributes.count("hidden") > 0 || (ah != attributes.end() && ah->second == "true") || own_style_hides;
  }
  bool style_hidden = own_style_hides;
  if (!style_hidden && parent) {
    if (const DomNodeInfo* p = index.find(*parent)) style_hidden = p->style_hidden;
  }
  std::optional<std::string> own_frame = frame_id;
  if (node_type == 9) own_frame = string_member(node, "frameId");

  std::optional<std::int64_t> own_id;
  if (const json* b = member(node, "backendNodeId")) own_id = integer_of(*b);
  if (own_id) {
    if (node_type == 1 && hidden && !inherited_hidden) ++index.hidden_root_count;
    DomNodeInfo info;
    info.parent = parent;
    info.tag = ascii_lower(string_member(node, "nodeName").value_or(""));
    info.frame_id = own_frame;
    info.attributes = std::move(attributes);
    info.order = order++;
    info.hidden = hidden;
    info.style_hidden = style_hidden;
    index.nodes[*own_id] = std::move(info);
  }
  auto next_parent = own_id ? own_id : parent;
  if (const json* c = member(node, "children"); c != nullptr && c->is_array())
    for (const auto& child : *c) index_dom_nodes(child, hidden, next_parent, own_frame, order, index);
  if (const json* s = member(node, "shadowRoots"); s != nullptr && s->is_array()) {
    for (const auto& root : *s) {
      if (string_member(root, "shadowRootType") == std::optional<std::string>("user-agent")) continue;
      index_dom_nodes(root, hidden, next_parent, own_frame, order, index);
    }
  }
  if (const json* d = member(node, "contentDocument"); d != nullptr && d->is_object())
    index_dom_nodes(*d, hidden, next_parent, string_member(*d, "frameId"), order, index);
}

DomNodeIndex index_dom_document(const json& root) {
  DomNodeIndex index;
  std::uint64_t order = 0;
  index_dom_nodes(root, false, std::nullopt, string_member(root, "frameId"), order, index);
  return index;
}

std::optional<LayoutRect> json_rect(const json& value) {
  if (!value.is_array() || value.size() < 4) return std::nullopt;
  for (std::size_t i = 0; i < 4; ++i)
    if (!value[i].is_number()) return std::nullopt;
  return LayoutRect{value[0].get<double>(), value[1].get<double>(), value[2].get<double>(), value[3].get<double>()};
}

LayoutMap build_layout_map(const json& reply) {
  LayoutMap out;
  const json* strings = member(reply, "strings");
  const json* documents = member(reply, "documents");
  if (strings == nullptr || !strings->is_array() || documents == nullptr || !documents->is_array()) return out;
  static const json kEmpty = json::array();
  auto array_of = [](const json* layout, const char* key) -> const json& {
    const json* a = layout ? member(*layout, key) : nullptr;
    return a != nullptr && a->is_array() ? *a : kEmpty;
  };
  for (const auto& doc : *documents) {
    const json* nodes = member(doc, "nodes");
    const json* backend = nodes ? member(*nodes, "backendNodeId") : nullptr;
    if (backend == nullptr || !backend->is_array()) continue;
    const json* layout = member(doc, "layout");
    const json& node_index = array_of(layout, "nodeIndex");
    const json& styles = array_of(layout, "styles");
    const json& bounds = array_of(layout, "bounds");
    const json& paint = array_of(layout, "paintOrders");
    const json& clients = array_of(layout, "clientRects");
    const json& scrolls = array_of(layout, "scrollRects");
    for (std::size_t i = 0; i < node_index.size(); ++i) {
      auto n = integer_of(node_index[i]);
      if (!n || *n < 0 || static_cast<std::size_t>(*n) >= backend->size()) continue;
      auto id = integer_of((*backend)[static_cast<std::size_t>(*n)]);
      if (!id || *id < 0) continue;
      LayoutRecord rec;
      if (i < styles.size() && styles[i].is_array()) {
        std::size_t name = 0;
        for (const auto& item : styles[i]) {
          if (name >= std::size(kSemanticStyleNames)) break;
          if (!item.is_number_integer()) continue;
          auto k = integer_of(item);
          std::size_t used = name++;
          if (!k || *k < 0) continue;
          auto ku = static_cast<std::size_t>(*k);
          if (ku < strings->size() && (*strings)[ku].is_string())
            rec.styles.emplace_back(std::string(kSemanticStyleNames[used]), (*strings)[ku].get<std::string>());
        }
      }
      if (i < bounds.size()) rec.bounds = json_rect(bounds[i]);
      if (i < clients.size()) rec.client_rect = json_rect(clients[i]);
      if (i < scrolls.size()) rec.scroll_rect = json_rect(scrolls[i]);
      if (i < paint.size()) rec.paint_order = integer_of(paint[i]);
      out[*id] = std::move(rec);
    }
  }
  return out;
}

std::optional<LayoutViewport> read_layout_viewport(const json& reply) {
  const json* v = member(reply, "cssVisualViewport");
  if (v == nullptr) v = member(reply, "visualViewport");
  if (v == nullptr || !v->is_object()) return std::nullopt;
  auto number_or_zero = [&](const char* a, const char* b) {
    const json* m = member(*v, a);
    if (m == nullptr) m = member(*v, b);
    return m != nullptr && m->is_number() ? m->get<double>() : 0.0;
  };
  const json* w = member(*v, "clientWidth");
  const json* h = member(*v, "clientHeight");
  if (w == nullptr || h == nullptr || !w->is_number() || !h->is_number()) return std::nullopt;
  return LayoutViewport{number_or_zero("pageX", "offsetX"), number_or_zero("pageY", "offsetY"), w->get<double>(),
                        h->get<double>()};
}

std::optional<std::string> ax_value_text(const json* value) {
  if (value == nullptr || !value->is_object()) return std::nullopt;
  const json* v = member(*value, "value");
  if (v == nullptr) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return std::string(v->get<bool>() ? "true" : "false");
  if (v->is_number()) return v->dump();
  return std::nullopt;
}

std::optional<std::string> normalize_semantic_text(std::string_view text) {
  std::string out;
  out.reserve(std::min<std::size_t>(text.size(), 4096));
  std::size_t kept = 0;
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size() && kept < 1000;) {
    auto [c, n] = decode_utf8(text, i);
    if (replaced_by_space(c) || unicode_white_space(c)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) {
        out += ' ';
        ++kept;
        pending_space = false;
        if (kept >= 1000) break;
      }
      out.append(text.substr(i, n));
      ++kept;
    }
    i += n;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool is_dom_ancestor(const DomNodeIndex& index, std::int64_t candidate, std::int64_t node) {
  std::unordered_set<std::int64_t> seen;
  std::int64_t current = node;
  while (seen.insert(current).second) {
    const DomNodeInfo* info = index.find(current);
    if (info == nullptr || !info->parent) return false;
    if (*info->parent == candidate) return true;
    current = *info->parent;
  }
  return false;
}

SemanticCapture build_semantic_elements(const json& ax_reply, const DomNodeIndex& index, const LayoutMap& layout,
                                        const std::optional<LayoutViewport>& viewport, CaptureFrameContext context) {
  SemanticCapture out;
  out.hidden_root_count = index.hidden_root_count;
  const json* nodes = member(ax_reply, "nodes");
  if (nodes == nullptr || !nodes->is_array()) return out;
  auto find_layout = [&](std::int64_t id) -> const LayoutRecord* {
    auto it = layout.find(id);
    return it == layout.end() ? nullptr : &it->second;
  };
  auto stamp = [&](SemanticElement& e) {
    e.oopif_target_id = context.oopif_target_id;
    e.frame = context.frame;
    e.frame_kind = context.frame_kind;
  };

  std::uint64_t position = 0;
  for (const auto& item : *nodes) {
    std::uint64_t here = position++;
    if (!item.is_object()) continue;
    if (const json* ig = member(item, "ignored"); ig != nullptr && ig->is_boolean() && ig->get<bool>()) continue;
    auto node_id = string_member(item, "nodeId");
    if (!node_id || node_id->empty()) continue;
    SemanticElement e;
    e.role = ascii_lower(ax_value_text(member(item, "role")).value_or("unknown"));
    if (e.role == "inlinetextbox") continue;
    e.node_id = std::move(*node_id);
    const DomNodeInfo* dom = nullptr;
    const LayoutRecord* lay = nullptr;
    if (const json* b = member(item, "backendDOMNodeId")) {
      if (auto id = integer_of(*b)) {
        e.backend_node_id = *id;
        dom = index.find(*id);
        lay = find_layout(*id);
      }
    }
    if (const json* props = member(item, "properties"); props != nullptr && props->is_array()) {
      for (const auto& p : *props) {
        auto name = string_member(p, "name");
        if (!name) continue;
        bool kept = false;
        for (auto k : kKeptProperties) kept = kept || *name == k;
        if (!kept) continue;
        Json value(nullptr);
        if (const json* v = member(p, "value")) {
          if (const json* vv = member(*v, "value")) value = Json(*vv);
        }
        e.properties[*name] = AnyJson(value);
      }
    }
    e.visibility = classify_visibility(dom, lay, viewport);
    e.actions = element_actions(e.role, dom, &e.properties, lay);
    if (auto n = ax_value_text(member(item, "name"))) e.name = normalize_semantic_text(*n);
    if (auto v = ax_value_text(member(item, "value"))) e.value = normalize_semantic_text(*v);
    e.parent_id = string_member(item, "parentId");
    if (const json* c = member(item, "childIds"); c != nullptr && c->is_array())
      for (const auto& id : *c)
        if (id.is_string()) e.child_ids.push_back(id.get<std::string>());
    e.order_key = dom != nullptr ? dom->order : here;
    stamp(e);
    out.elements.push_back(std::move(e));
  }

  std::unordered_map<std::int64_t, std::string> ax_backend;
  for (const auto& e : out.elements)
    if (e.backend_node_id) ax_backend[*e.backend_node_id] = e.node_id;

  std::vector<std::pair<std::int64_t, const DomNodeInfo*>> dom_nodes;
  dom_nodes.reserve(index.nodes.size());
  for (const auto& [id, info] : index.nodes) dom_nodes.emplace_back(id, &info);
  std::stable_sort(dom_nodes.begin(), dom_nodes.end(),
                   [](const auto& a, const auto& b) { return a.second->order < b.second->order; });
  for (const auto& [id, dom] : dom_nodes) {
    if (ax_backend.count(id) > 0) continue;
    if (context.frame && (!dom->frame_id || *dom->frame_id != context.frame->frame_id)) continue;
    const LayoutRecord* lay = find_layout(id);
    auto visibility = classify_visibility(dom, lay, viewport);
    if (visibility == VisibilityClass::css_hidden || visibility == VisibilityClass::page_occluded) continue;
    SemanticElement e;
    e.role = dom_only_role(*dom);
    if (dom->attribute("disabled") != nullptr) e.properties["disabled"] = AnyJson(Json(true));
    e.actions = element_actions(e.role, dom, &e.properties, lay);
    if (e.actions.empty()) continue;
    for (const char* a : {"aria-label", "placeholder", "title", "name", "id"}) {
      if (const std::string* v = dom->attribute(a)) {
        e.name = normalize_semantic_text(*v);
        break;
      }
    }
    e.node_id = "dom-" + std::to_string(id);
    e.backend_node_id = id;
    if (dom->parent) {
      if (auto p = ax_backend.find(*dom->parent); p != ax_backend.end()) e.parent_id = p->second;
    }
    if (const std::string* v = dom->attribute("value")) e.value = normalize_semantic_text(*v);
    e.order_key = dom->order;
    e.visibility = visibility;
    stamp(e);
    out.elements.push_back(std::move(e));
  }

  if (!out.elements.empty() && !layout.empty()) {
    for (auto& e : out.elements) {
      if (e.visibility != VisibilityClass::in_viewport || !e.backend_node_id) continue;
      const LayoutRecord* own = find_layout(*e.backend_node_id);
      if (own == nullptr || !own->bounds || !own->paint_order) continue;
      const LayoutRect& t = *own->bounds;
      for (const auto& [oid, o] : layout) {
        if (oid == *e.backend_node_id) continue;
        if (!o.paint_order || *o.paint_order <= *own->paint_order) continue;
        if (o.styles.empty()) continue;
        const std::string* pos = o.style("position");
        if (pos == nullptr || (*pos != "absolute" && *pos != "fixed")) continue;
        const std::string* pe = o.style("pointer-events");
        if (pe != nullptr && *pe == "none") continue;
        bool hides = false;
        for (const auto& [n, v] : o.styles) hides = hides || style_hides_element(n, v);
        if (hides) continue;
        if (!o.bounds || o.bounds->width <= 0 || o.bounds->height <= 0) continue;
        const LayoutRect& b = *o.bounds;
        if (!(b.x <= t.x && b.y <= t.y && t.x + t.width <= b.x + b.width && t.y + t.height <= b.y + b.height)) continue;
        if (is_dom_ancestor(index, oid, *e.backend_node_id) || is_dom_ancestor(index, *e.backend_node_id, oid)) continue;
        e.visibility = VisibilityClass::page_occluded;
        break;
      }
    }
  }

  std::unordered_map<std::string, std::string> names;
  for (const auto& e : out.elements)
    if (e.name) names[e.node_id] = *e.name;
  std::erase_if(out.elements, [&](const SemanticElement& e) {
    if (e.role != "text" && e.role != "statictext") return false;
    if (!e.name) return true;
    if (!e.parent_id || names.empty()) return false;
    auto p = names.find(*e.parent_id);
    return p != names.end() && p->second == *e.name;
  });
  out.complete = true;
  return out;
}

void merge_frame_capture(SemanticCapture& into, SemanticCapture frame) {
  bool had = !into.elements.empty();
  auto raise = static_cast<std::uint64_t>(into.elements.size());
  for (auto& e : frame.elements) {
    e.order_key += raise;
    into.elements.push_back(std::move(e));
  }
  into.hidden_root_count += frame.hidden_root_count;
  into.unprovable_frame_count += frame.unprovable_frame_count;
  into.not_rendered_count += frame.not_rendered_count;
  into.complete = had ? into.complete && frame.complete : frame.complete;
}

std::optional<std::string> root_web_area_name(const SemanticCapture& capture) {
  for (const auto& e : capture.elements)
    if (e.role == "webarea" || e.role == "rootwebarea") return e.name;
  return std::nullopt;
}

}  // namespace kiv::core
