#include "kiv/core/browser/page_snapshot.hpp"

#include <cctype>

#include <nlohmann/json.hpp>

namespace kiv::core {
namespace {

namespace asio = boost::asio;

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string ascii_lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

constexpr std::string_view kInteractiveTags[] = {"a", "input", "label", "button", "select", "option", "summary",
                                                 "textarea"};
constexpr std::string_view kInteractiveAttributes[] = {"onclick", "role", "contenteditable", "tabindex", "href"};
constexpr std::string_view kLabelAttributes[] = {"aria-label", "placeholder", "name", "id",
                                                 "type",       "value",       "href", "role"};

bool has_attribute(const AttributeList& a, std::string_view name) { return find_attribute(a, name).has_value(); }

// A drop-down select: no `multiple`, and no `size` above 1.
bool is_dropdown_select(const AttributeList& a) {
  if (has_attribute(a, "multiple")) return false;
  auto size = find_attribute(a, "size");
  if (!size) return true;
  std::string s = *size;
  auto b = s.find_first_not_of(" \t\n\r\f");
  auto e = s.find_last_not_of(" \t\n\r\f");
  if (b == std::string::npos) return true;
  s = s.substr(b, e - b + 1);
  if (s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos) return true;
  auto v = std::stoull(s);
  return v > 0xFFFFFFFFull || v <= 1;
}

std::optional<std::string> text_member(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

BrowserRefusal route_unavailable(std::string_view context, std::string_view error) {
  return BrowserRefusal(BrowserRefusalCode::browser_route_unavailable, std::string(context) + ": " + std::string(error));
}

Json pierce_params() {
  Json p = Json::object();
  p["depth"] = -1;
  p["pierce"] = true;
  return p;
}

}  // namespace

AttributeList read_attributes(const nlohmann::json& node) {
  AttributeList out;
  auto it = node.find("attributes");
  if (it == node.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

std::optional<std::string> find_attribute(const AttributeList& attributes, std::string_view name) {
  for (std::size_t i = 0; i + 1 < attributes.size(); i += 2)
    if (ieq(attributes[i], name)) return attributes[i + 1];
  return std::nullopt;
}

std::optional<std::string> dom_ref_label(const AttributeList& attributes) {
  std::string out;
  for (auto name : kLabelAttributes) {
    auto v = find_attribute(attributes, name);
    if (!v) continue;
    if (!out.empty()) out += ' ';
    out += name;
    out += '=';
    out += *v;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

void collect_dom_ref_elements(const nlohmann::json& node, const std::optional<std::string>& frame_id,
                              bool in_top_document, std::vector<DomRefElement>& out) {
  if (!node.is_object()) return;
  auto type = node.find("nodeType");
  if (type != node.end() && type->is_number_integer() && type->get<std::int64_t>() == 1) {
    std::string tag = ascii_lower(text_member(node, "nodeName").value_or(""));
    auto attrs = read_attributes(node);
    bool interactive = false;
    for (auto t : kInteractiveTags) interactive = interactive || tag == t;
    if (!interactive)
      for (auto a : kInteractiveAttributes) interactive = interactive || has_attribute(attrs, a);
    if (interactive) {
      auto id = node.find("backendNodeId");
      if (id != node.end() && id->is_number_integer() && id->get<std::int64_t>() >= 0) {
        out.push_back(DomRefElement{tag, dom_ref_label(attrs), frame_id, id->get<std::int64_t>(), in_top_document});
      }
      if (tag == "select" && is_dropdown_select(attrs)) return;
    }
  }
  if (auto c = node.find("children"); c != node.end() && c->is_array())
    for (const auto& child : *c) collect_dom_ref_elements(child, frame_id, in_top_document, out);
  if (auto s = node.find("shadowRoots"); s != node.end() && s->is_array()) {
    for (const auto& root : *s) {
      if (root.is_object() && text_member(root, "shadowRootType") == std::optional<std::string>("user-agent")) continue;
      collect_dom_ref_elements(root, frame_id, in_top_document, out);
    }
  }
  if (auto d = node.find("contentDocument"); d != node.end() && d->is_object()) {
    std::optional<std::string> inner = node.contains("frameId") ? text_member(node, "frameId") : text_member(*d, "frameId");
    collect_dom_ref_elements(*d, inner, false, out);
  }
}

asio::awaitable<BrowserResult<DomRefsSnapshot>> capture_dom_refs_snapshot(BrowserEngine& engine,
                                                                          const std::string& owner,
                                                                          const std::string& binding_id,
                                                                          const std::string& tab_id) {
  using Out = BrowserResult<DomRefsSnapshot>;
  auto found = engine.lookup_browser_binding(owner, binding_id);
  if (auto* r = refusal_of(found)) co_return Out(*r);
  const auto& binding = std::get<BrowserBinding>(found);
  const BoundTab* tab = binding.find_tab(tab_id);
  if (tab == nullptr) {
    co_return Out(BrowserRefusal(BrowserRefusalCode::browser_tab_not_found,
                                 "tab " + tab_id + " is not known for target " + binding_id));
  }
  auto session = co_await tab_session(engine, binding, *tab);
  if (auto* r = refusal_of(session)) co_return Out(*r);
  const std::string& sid = std::get<std::string>(session);
  const auto& connection = binding.connection;

  auto doc = co_await send_cdp_command(connection, "DOM.getDocument", pierce_params(), sid);
  if (!doc.ok()) co_return Out(route_unavailable("DOM.getDocument failed", doc.error));
  DomRefsSnapshot snap;
  static const nlohmann::json kNull;
  auto root_it = doc.result().find("root");
  const nlohmann::json& root = root_it != doc.result().end() && root_it->is_object() ? *root_it : kNull;
  std::optional<std::string> top_frame;
  if (root.is_object()) {
    snap.document_url = text_member(root, "documentURL").value_or("");
    top_frame = text_member(root, "frameId");
  }
  auto tree = co_await get_frame_tree(connection, sid);
  std::optional<FrameTree> frames;
  if (auto* f = std::get_if<ProbeOutcome<FrameTree>::Failed>(&tree.value)) {
    co_return Out(cdp_context_error("Page.getFrameTree failed", f->error));
  }
  if (auto* t = std::get_if<FrameTree>(&tree.value)) frames = *t;

  std::vector<DomRefElement> elements;
  collect_dom_ref_elements(root, top_frame, true, elements);
  for (const auto& e : elements) {
    PageElementRecord rec;
    rec.tag = e.tag;
    rec.label = e.label;
    rec.backend_node_id = e.backend_node_id;
    if (e.in_top_document) {
      rec.frame_kind = RefFrameKind::main;
      if (frames) rec.frame = FrameIdentity{frames->root_frame_id, frames->loader_ids[frames->root_frame_id]};
    } else {
      if (!frames || !e.frame_id) continue;
      auto l = frames->loader_ids.find(*e.frame_id);
      if (l == frames->loader_ids.end()) continue;
      rec.frame_kind = RefFrameKind::iframe;
      rec.frame = FrameIdentity{*e.frame_id, l->second};
    }
    snap.refs.emplace_back(std::string(), std::move(rec));
  }

  if (!frames) {
    snap.oopif_unsupported = true;
  } else {
    auto attached = co_await enable_target_auto_attach(connection, sid);
    if (auto* f = std::get_if<ProbeOutcome<std::vector<OopifAttachment>>::Failed>(&attached.value)) {
      co_return Out(cdp_context_error("Target.setAutoAttach failed", f->error));
    }
    if (std::holds_alternative<ProbeOutcome<std::vector<OopifAttachment>>::NotSupported>(attached.value)) {
      snap.oopif_unsupported = true;
    } else {
      const auto& pairs = std::get<std::vector<OopifAttachment>>(attached.value);
      for (const auto& pair : pairs) {
        auto ftree = co_await get_frame_tree(connection, pair.session_id);
        auto* ft = std::get_if<FrameTree>(&ftree.value);
        if (ft == nullptr) continue;
        auto fdoc = co_await send_cdp_command(connection, "DOM.getDocument", pierce_params(), pair.session_id);
        if (!fdoc.ok()) continue;
        auto froot = fdoc.result().find("root");
        if (froot == fdoc.result().end() || !froot->is_object()) continue;
        std::vector<DomRefElement> inner;
        collect_dom_ref_elements(*froot, text_member(*froot, "frameId"), true, inner);
        for (const auto& e : inner) {
          PageElementRecord rec;
          rec.tag = e.tag;
          rec.label = e.label;
          rec.backend_node_id = e.backend_node_id;
          rec.frame_kind = RefFrameKind::oopif;
          rec.oopif_target_id = pair.target_id;
          if (e.in_top_document) {
            rec.frame = FrameIdentity{ft->root_frame_id, ft->loader_ids[ft->root_frame_id]};
          } else {
            if (!e.frame_id) continue;
            auto l = ft->loader_ids.find(*e.frame_id);
            if (l == ft->loader_ids.end()) continue;
            rec.frame = FrameIdentity{*e.frame_id, l->second};
          }
          snap.refs.emplace_back(std::string(), std::move(rec));
        }
        ++snap.oopif_frames;
      }
      Json off = Json::object();
      off["autoAttach"] = false;
      off["waitForDebuggerOnStart"] = false;
      off["flatten"] = true;
      (void)co_await send_cdp_command(connection, "Target.setAutoAttach", off, sid);
      for (const auto& pair : pairs) {
        Json d = Json::object();
        d["sessionId"] = pair.session_id;
        (void)co_await send_cdp_command(connection, "Target.detachFromTarget", d);
      }
    }
  }

  if (snap.refs.size() > kMaxDomRefs) {
    snap.refs.resize(kMaxDomRefs);
    snap.truncated = true;
  }
  snap.snapshot_number = engine.next_snapshot_number();
  PageSnapshot stored;
  stored.number = snap.snapshot_number;
  stored.document_url = snap.document_url;
  stored.generation = binding.generation;
  for (std::size_t i = 0; i < snap.refs.size(); ++i) {
    snap.refs[i].first = "p" + std::to_string(snap.snapshot_number) + ":" + std::to_string(i);
    stored.refs.emplace(static_cast<std::uint32_t>(i), snap.refs[i].second);
  }
  engine.replace_tab_snapshot(owner, binding_id, tab_id, std::move(stored));
  co_return Out(std::move(snap));
}

asio::awaitable<BrowserResult<TabScreenshot>> capture_tab_screenshot(BrowserEngine& engine, const std::string& owner,
                                                                    const std::string& binding_id,
                                                                    const std::string& tab_id,
                                                                    const std::string& format,
                                                                    std::optional<int> quality) {
  using Out = BrowserResult<TabScreenshot>;
  auto found = engine.lookup_browser_binding(owner, binding_id);
  if (auto* r = refusal_of(found)) co_return Out(*r);
  const auto& binding = std::get<BrowserBinding>(found);
  const BoundTab* tab = binding.find_tab(tab_id);
  if (tab == nullptr) {
    co_return Out(BrowserRefusal(BrowserRefusalCode::browser_tab_not_found,
                                 "tab " + tab_id + " is not known for target " + binding_id));
  }
  auto session = co_await tab_session(engine, binding, *tab);
  if (auto* r = refusal_of(session)) co_return Out(*r);
  Json params = Json::object();
  params["format"] = format;
  if (format == "jpeg") params["quality"] = quality.value_or(85);
  params["fromSurface"] = true;
  params["captureBeyondViewport"] = false;
  auto shot = co_await send_cdp_command(binding.connection, "Page.captureScreenshot", params,
                                        std::get<std::string>(session));
  if (!shot.ok()) co_return Out(route_unavailable("Page.captureScreenshot failed", shot.error));
  auto data = shot.result().find("data");
  if (data == shot.result().end() || !data->is_string()) {
    co_return Out(BrowserRefusal(BrowserRefusalCode::browser_route_unavailable,
                                 "Page.captureScreenshot failed: the reply holds no image data"));
  }
  co_return Out(TabScreenshot{data->get<std::string>(), format == "jpeg" ? "image/jpeg" : "image/png"});
}

}  // namespace kiv::core
