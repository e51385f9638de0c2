#include "kiv/core/browser/page_snapshot.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "kiv/core/image/image.hpp"
#include "kiv/core/sessions/zoom.hpp"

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

std::optional<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<std::vector<std::uint8_t>> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return fail("length is not a multiple of 4");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    int v[4] = {0, 0, 0, 0};
    for (int k = 0; k < 4 - pad; ++k) {
      v[k] = value(text[i + k]);
      if (v[k] < 0) return fail("invalid character at offset " + std::to_string(i + k));
    }
    std::uint32_t bits = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                         (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    if ((pad == 1 && (v[2] & 0x3) != 0) || (pad == 2 && (v[1] & 0xF) != 0))
      return fail("non-zero trailing bits");
    out.push_back(static_cast<std::uint8_t>(bits >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(bits >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(bits));
  }
  return out;
}

namespace {

// The shortest decimal that reads back as the same double.
std::string shortest_decimal(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

BrowserRefusal malformed(std::string_view context, std::string detail) {
  return BrowserRefusal(BrowserRefusalCode::browser_route_unavailable, std::string(context) + ": " + detail);
}

}  // namespace

asio::awaitable<ScreenshotOutcome> capture_tab_screenshot(BrowserEngine& engine, const std::string& owner,
                                                          const std::string& binding_id, const std::string& tab_id,
                                                          const ScreenshotOptions& options) {
  using Out = ScreenshotOutcome;
  auto found = engine.lookup_browser_binding(owner, binding_id);
  if (auto* r = refusal_of(found)) co_return Out(*r);
  const auto binding = std::get<BrowserBinding>(found);
  const BoundTab* tab = binding.find_tab(tab_id);
  if (tab == nullptr) {
    co_return Out(BrowserRefusal(BrowserRefusalCode::browser_tab_not_found,
                                 "tab " + tab_id + " is not known for target " + binding_id));
  }
  auto session = co_await tab_session(engine, binding, *tab);
  if (auto* r = refusal_of(session)) co_return Out(*r);
  const std::string sid = std::get<std::string>(session);

  constexpr std::string_view kMetrics = "Page.getLayoutMetrics returned malformed data";
  Json empty = Json::object();
  auto metrics = co_await send_cdp_command(binding.connection, "Page.getLayoutMetrics", empty, sid);
  if (!metrics.ok()) co_return Out(route_unavailable("Page.getLayoutMetrics failed", metrics.error));
  const auto& m = metrics.result();
  const nlohmann::json* vv = nullptr;
  if (m.is_object()) {
    if (auto it = m.find("cssVisualViewport"); it != m.end()) vv = &*it;
    else if (auto it2 = m.find("visualViewport"); it2 != m.end()) vv = &*it2;
  }
  if (vv == nullptr || !vv->is_object()) co_return Out(malformed(kMetrics, "missing visual viewport metrics"));
  double fields[4];
  const char* names[4] = {"pageX", "pageY", "clientWidth", "clientHeight"};
  for (int i = 0; i < 4; ++i) {
    auto it = vv->find(names[i]);
    if (it == vv->end() || !it->is_number() || !std::isfinite(it->get<double>()))
      co_return Out(malformed(kMetrics, std::string("missing or non-finite visual viewport field ") + names[i]));
    fields[i] = it->get<double>();
  }
  const double page_x = fields[0], page_y = fields[1], vw = fields[2], vh = fields[3];
  if (page_x < 0 || page_y < 0) co_return Out(malformed(kMetrics, "visual viewport page offsets must be non-negative"));
  if (vw <= 0 || vh <= 0) co_return Out(malformed(kMetrics, "visual viewport dimensions must be positive"));

  double rx = 0, ry = 0, rw = vw, rh = vh;
  std::optional<AppliedClip> applied;
  if (options.clip) {
    const auto& c = *options.clip;
    rx = c.x;
    ry = c.y;
    rw = std::min(vw - c.x, c.width);
    rh = std::min(vh - c.y, c.height);
    if (rw < 1.0 || rh < 1.0) {
      co_return Out(ScreenshotArgumentError{"screenshot_clip lies outside the " + shortest_decimal(vw) + "x" +
                                            shortest_decimal(vh) + " viewport"});
    }
    applied = AppliedClip{c.x, c.y, rw, rh, c.x + c.width > vw || c.y + c.height > vh};
  }
  Json params = Json::object();
  params["format"] = "png";
  params["fromSurface"] = true;
  params["captureBeyondViewport"] = false;
  Json clip = Json::object();
  clip["x"] = finite_or_null(rx + page_x);
  clip["y"] = finite_or_null(ry + page_y);
  clip["width"] = finite_or_null(rw);
  clip["height"] = finite_or_null(rh);
  clip["scale"] = 1.0;
  params["clip"] = std::move(clip);
  auto shot = co_await send_cdp_command(binding.connection, "Page.captureScreenshot", params, sid);
  if (!shot.ok()) co_return Out(route_unavailable("Page.captureScreenshot failed", shot.error));
  constexpr std::string_view kShot = "Page.captureScreenshot returned malformed data";
  constexpr std::string_view kBig = "Page.captureScreenshot returned oversized data";
  auto data = shot.result().find("data");
  if (data == shot.result().end() || !data->is_string()) co_return Out(malformed(kShot, "missing base64 PNG payload"));
  const auto& text = data->get_ref<const std::string&>();
  if (text.size() > kMaxScreenshotBase64)
    co_return Out(malformed(kBig, "encoded payload exceeds the browser screenshot limit"));
  std::string why;
  auto png = decode_base64_strict(text, &why);
  if (!png) co_return Out(malformed(kShot, "base64 decode failed: " + why));
  if (png->size() > kMaxScreenshotPng) {
    co_return Out(malformed(kBig, "decoded PNG is " + std::to_string(png->size()) + " bytes; limit is " +
                                      std::to_string(kMaxScreenshotPng)));
  }
  auto dims = image::png_dimensions(*png);
  if (!dims) co_return Out(malformed(kShot, "invalid PNG: " + dims.error()));
  auto [pw, ph] = *dims;
  if (pw == 0 || ph == 0) co_return Out(malformed(kShot, "PNG dimensions must be non-zero"));

  TabScreenshot out;
  out.applied_clip = applied;
  out.viewport_width = vw;
  out.viewport_height = vh;
  std::uint32_t w = pw, h = ph;
  bool scale = options.max_image_dimension != 0 && std::max(pw, ph) > options.max_image_dimension;
  bool jpeg = options.format == "jpeg";
  if (!scale && !jpeg) {
    out.data = text;
  } else {
    constexpr std::string_view kEncode = "browser screenshot encoding failed";
    auto decoded = image::decode_png(*png, 4ull * 8192 * 8192);
    if (!decoded) co_return Out(malformed(kEncode, decoded.error()));
    image::RgbaImage pixels = std::move(*decoded);
    if (scale) {
      double f = static_cast<double>(options.max_image_dimension) / std::max(pw, ph);
      w = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(pw * f)));
      h = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(ph * f)));
      pixels = image::resize_lanczos3(pixels, w, h);
    }
    auto bytes = jpeg ? image::encode_rgb_jpeg(pixels, options.quality) : image::encode_rgba_to_png(pixels);
    if (!bytes) co_return Out(malformed(kEncode, bytes.error()));
    out.data = base64_encode(*bytes);
  }
  out.mime_type = jpeg ? "image/jpeg" : "image/png";
  out.width = w;
  out.height = h;
  out.scale_x = rw / w;
  out.scale_y = rh / h;
  co_return Out(std::move(out));
}

}  // namespace kiv::core
