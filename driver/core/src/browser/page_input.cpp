#include "kiv/core/browser/page_input.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

namespace kiv::core {
namespace {

namespace asio = boost::asio;

std::string em_dash() { return "\xE2\x80\x94"; }

const EngineScript kHitScript(R"(function (node) { /* kiv_trusted_ref_hit */
  while (node) {
    if (node === this) return true;
    const root = typeof node.getRootNode === 'function' ? node.getRootNode() : null;
    node = node.parentNode || (root && root.host) || null;
  }
  return false;
})");

const EngineScript kHoverScript(R"(function () { /* kiv_pointer_hover */
  const view = this.ownerDocument.defaultView;
  const o = {bubbles: true, composed: true, view};
  this.dispatchEvent(new PointerEvent('pointerover', o));
  this.dispatchEvent(new PointerEvent('pointerenter', {...o, bubbles: false}));
  this.dispatchEvent(new MouseEvent('mouseover', o));
  this.dispatchEvent(new MouseEvent('mouseenter', {...o, bubbles: false}));
  return true;
})");

const EngineScript kRightClickScript(R"(function () { /* kiv_pointer_right_click */
  const view = this.ownerDocument.defaultView;
  const o = {bubbles: true, cancelable: true, composed: true, button: 2, buttons: 2, view};
  this.dispatchEvent(new PointerEvent('pointerdown', o));
  this.dispatchEvent(new MouseEvent('mousedown', o));
  this.dispatchEvent(new MouseEvent('mouseup', {...o, buttons: 0}));
  this.dispatchEvent(new PointerEvent('pointerup', {...o, buttons: 0}));
  this.dispatchEvent(new MouseEvent('contextmenu', {...o, buttons: 0}));
  return true;
})");

const EngineScript kDoubleClickScript(R"(function () { /* kiv_pointer_double_click */
  const view = this.ownerDocument.defaultView;
  const o = {bubbles: true, cancelable: true, composed: true, button: 0, view};
  for (const detail of [1, 2]) {
    this.dispatchEvent(new PointerEvent('pointerdown', {...o, buttons: 1, detail}));
    this.dispatchEvent(new MouseEvent('mousedown', {...o, buttons: 1, detail}));
    this.dispatchEvent(new MouseEvent('mouseup', {...o, buttons: 0, detail}));
    this.dispatchEvent(new PointerEvent('pointerup', {...o, buttons: 0, detail}));
    this.dispatchEvent(new MouseEvent('click', {...o, buttons: 0, detail}));
  }
  this.dispatchEvent(new MouseEvent('dblclick', {...o, buttons: 0, detail: 2}));
  return true;
})");

const EngineScript kScrollScript(R"(async function (dx, dy) { /* kiv_pointer_scroll */
  const doc = this.ownerDocument;
  const view = doc.defaultView;
  this.dispatchEvent(new WheelEvent('wheel', {deltaX: dx, deltaY: dy, bubbles: true, cancelable: true, composed: true, view}));
  let node = this;
  let ranOut = false;
  while (node !== doc.documentElement) {
    const s = view.getComputedStyle(node);
    if (/(auto|scroll)/.test(s.overflow + s.overflowX + s.overflowY)) break;
    if (!node.parentElement) { ranOut = true; break; }
    node = node.parentElement;
  }
  const target = ranOut ? (doc.scrollingElement || doc.documentElement) : node;
  const left = target.scrollLeft, top = target.scrollTop;
  target.scrollBy(dx, dy);
  const start = view.performance.now();
  while (target.scrollLeft === left && target.scrollTop === top) {
    if (view.performance.now() >= start + 250) return false;
    await new Promise(r => view.setTimeout(r, 25));
  }
  target.dispatchEvent(new Event('scroll'));
  return true;
})");

const EngineScript kDragScript(R"(function (destination, x, y) { /* kiv_pointer_drag */
  const doc = this.ownerDocument;
  const dest = destination || doc.elementFromPoint(x, y);
  if (!dest || dest.ownerDocument !== doc) return false;
  let dt = null;
  try { dt = new DataTransfer(); } catch (e) { dt = null; }
  const c = {bubbles: true, cancelable: true, composed: true};
  this.dispatchEvent(new PointerEvent('pointerdown', {...c, button: 0, buttons: 1}));
  this.dispatchEvent(new MouseEvent('mousedown', {...c, button: 0, buttons: 1}));
  this.dispatchEvent(new DragEvent('dragstart', {...c, dataTransfer: dt}));
  dest.dispatchEvent(new DragEvent('dragenter', {...c, dataTransfer: dt}));
  dest.dispatchEvent(new DragEvent('dragover', {...c, dataTransfer: dt}));
  dest.dispatchEvent(new DragEvent('drop', {...c, dataTransfer: dt}));
  this.dispatchEvent(new DragEvent('dragend', {...c, dataTransfer: dt}));
  dest.dispatchEvent(new MouseEvent('mouseup', {...c, button: 0, buttons: 0}));
  dest.dispatchEvent(new PointerEvent('pointerup', {...c, button: 0, buttons: 0}));
  return true;
})");

const EngineScript kClickScript(R"(function () { /* kiv_dom_click */
  const view = this.ownerDocument.defaultView;
  const o = {bubbles: true, cancelable: true, composed: true, button: 0, detail: 1, view};
  this.dispatchEvent(new PointerEvent('pointerdown', {...o, buttons: 1}));
  this.dispatchEvent(new MouseEvent('mousedown', {...o, buttons: 1}));
  this.dispatchEvent(new PointerEvent('pointerup', {...o, buttons: 0}));
  this.dispatchEvent(new MouseEvent('mouseup', {...o, buttons: 0}));
  this.click();
  return true;
})");

const nlohmann::json* pointer(const nlohmann::json& j, const char* path) {
  try {
    const auto& v = j.at(nlohmann::json::json_pointer(path));
    return &v;
  } catch (...) {
    return nullptr;
  }
}

std::int64_t to_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

Json mouse(std::string_view type, double x, double y, std::string_view button) {
  Json p = Json::object();
  p["type"] = type;
  p["x"] = x;
  p["y"] = y;
  p["button"] = button;
  return p;
}

}  // namespace

Json json_member(std::string_view key, Json value) {
  Json j = Json::object();
  j[std::string(key)] = std::move(value);
  return j;
}

Json json_members(std::string_view k1, Json v1, std::string_view k2, Json v2) {
  Json j = Json::object();
  j[std::string(k1)] = std::move(v1);
  j[std::string(k2)] = std::move(v2);
  return j;
}

std::string debug_quoted(std::string_view text) { return Json(std::string(text)).dump(); }

std::variant<DeliveryMode, std::string> read_delivery_mode(const Json& args) {
  if (!args.is_object()) return DeliveryMode::background;
  auto it = args.find("delivery_mode");
  if (it == args.end() || !it->is_string()) return DeliveryMode::background;
  const auto& s = it->get_ref<const std::string&>();
  auto same = [&](std::string_view w) {
    if (s.size() != w.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(s[i])) != w[i]) return false;
    return true;
  };
  if (same("foreground")) return DeliveryMode::foreground;
  if (same("background")) return DeliveryMode::background;
  return "delivery_mode must be \"background\" or \"foreground\", got " + debug_quoted(s);
}

BrowserRefusal trusted_background_refusal() {
  BrowserRefusal r(BrowserRefusalCode::browser_input_trust_unavailable,
                   std::string(kTrustedRouteNote) +
                       "; use input_route=\"dom_event\" with refs to explicitly request synthetic full-background "
                       "pointer delivery, or delivery_mode=\"foreground\" to accept that the browser window may "
                       "activate");
  Json d = Json::object();
  d["requested_route"] = "trusted";
  d["limitation"] = kTrustedRouteNote;
  d["alternative_route"] = "dom_event";
  d["alternative_requires_ref"] = true;
  d["alternative_delivery_mode"] = "foreground";
  d["trusted_delivery_attempted"] = false;
  return with_refusal_detail(std::move(r), d);
}

BrowserRefusal hit_test_unavailable_refusal(std::string_view error) {
  BrowserRefusal r(BrowserRefusalCode::browser_input_trust_unavailable,
                   "the trusted input hit test could not run (" + std::string(error) + "); nothing was sent");
  return with_refusal_detail(std::move(r), json_member("trusted_delivery_attempted", false));
}

BrowserRefusal pointer_ref_hit_refusal(bool covered, double x, double y) {
  char point[96];
  std::snprintf(point, sizeof point, "(%.0f, %.0f)", x, y);
  BrowserRefusal r(BrowserRefusalCode::browser_input_trust_unavailable,
                   std::string("the ref's trusted input point ") + point + " " +
                       (covered ? "does not hit the ref's element (another element covers it)"
                                : "is outside the visible viewport") +
                       ", so a trusted event would land elsewhere; nothing was sent. Refresh page state, or use "
                       "input_route=\"dom_event\" to dispatch on the element itself");
  Json d = Json::object();
  d["requested_route"] = "trusted";
  d["hit_test"] = covered ? "covered" : "outside_viewport";
  d["x"] = finite_or_null(x);
  d["y"] = finite_or_null(y);
  d["alternative_route"] = "dom_event";
  d["alternative_requires_ref"] = true;
  d["trusted_delivery_attempted"] = false;
  return with_refusal_detail(std::move(r), d);
}

Json dialog_block_json(const DialogEntry& dialog) {
  Json j = Json::object();
  j["present"] = true;
  j["kind"] = dialog.kind;
  j["dialog_id"] = "dialog-" + std::to_string(dialog.number);
  j["resolvable"] = !dialog.session_detached;
  return j;
}

Json enter_key_event_params(std::string_view type) {
  Json p = Json::object();
  p["type"] = type;
  p["key"] = "Enter";
  p["code"] = "Enter";
  p["windowsVirtualKeyCode"] = 13;
  p["nativeVirtualKeyCode"] = 13;
  if (type == "char") {
    p["text"] = "\r";
    p["unmodifiedText"] = "\r";
  }
  return p;
}

asio::awaitable<BrowserResult<PagePoint>> ref_box_center(const TabChannel& tab, std::int64_t node) {
  using Out = BrowserResult<PagePoint>;
  auto box = co_await send_cdp_command(tab.connection, "DOM.getBoxModel", json_member("backendNodeId", node),
                                       tab.session_id);
  if (!box.ok()) {
    co_return Out(BrowserRefusal(BrowserRefusalCode::browser_ref_stale,
                                 "the ref's node has no layout box; it left the DOM or is hidden"));
  }
  const auto* content = pointer(box.result(), "/model/content");
  if (content == nullptr || !content->is_array() || content->size() < 8) {
    co_return Out(BrowserRefusal(BrowserRefusalCode::browser_ref_stale,
                                 "the ref's node returned an unusable layout box"));
  }
  std::array<double, 8> q{};
  for (std::size_t i = 0; i < 8; ++i) {
    if (!(*content)[i].is_number()) {
      co_return Out(BrowserRefusal(BrowserRefusalCode::browser_ref_stale,
                                   "the ref's node returned an unusable layout box"));
    }
    q[i] = (*content)[i].get<double>();
  }
  co_return Out(PagePoint{(q[0] + q[2] + q[4] + q[6]) * 0.25, (q[1] + q[3] + q[5] + q[7]) * 0.25});
}

asio::awaitable<BrowserResult<PagePoint>> scroll_ref_into_view_center(const TabChannel& tab, std::int64_t node) {
  (void)co_await send_cdp_command(tab.connection, "DOM.scrollIntoViewIfNeeded", json_member("backendNodeId", node),
                                  tab.session_id);
  auto out = co_await ref_box_center(tab, node);
  co_return out;
}

asio::awaitable<std::optional<std::string>> resolve_node_object_id(const TabChannel& tab, std::int64_t node) {
  auto r = co_await send_cdp_command(tab.connection, "DOM.resolveNode", json_member("backendNodeId", node),
                                     tab.session_id);
  if (!r.ok()) co_return std::nullopt;
  const auto* id = pointer(r.result(), "/object/objectId");
  if (id == nullptr || !id->is_string()) co_return std::nullopt;
  co_return id->get<std::string>();
}

asio::awaitable<BrowserResult<TrustedHitVerdict>> trusted_ref_hit_test(const TabChannel& tab, std::int64_t node,
                                                                     PagePoint point) {
  using Out = BrowserResult<TrustedHitVerdict>;
  auto metrics = co_await send_cdp_command(tab.connection, "Page.getLayoutMetrics", Json::object(), tab.session_id);
  if (!metrics.ok()) co_return Out(hit_test_unavailable_refusal("Page.getLayoutMetrics failed: " + metrics.error));
  auto num = [&](const char* path) -> std::optional<double> {
    const auto* v = pointer(metrics.result(), path);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    double d = v->get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
  };
  double ox = num("/cssVisualViewport/offsetX").value_or(0);
  double oy = num("/cssVisualViewport/offsetY").value_or(0);
  auto cw = num("/cssVisualViewport/clientWidth");
  auto ch = num("/cssVisualViewport/clientHeight");
  auto px = num("/cssLayoutViewport/pageX");
  auto py = num("/cssLayoutViewport/pageY");
  if (!cw || !ch || !px || !py || *cw <= 0 || *ch <= 0) {
    co_return Out(hit_test_unavailable_refusal("Page.getLayoutMetrics returned no usable viewport"));
  }
  if (!std::isfinite(point.x) || !std::isfinite(point.y) || point.x < ox || point.x >= ox + *cw || point.y < oy ||
      point.y >= oy + *ch) {
    co_return Out(TrustedHitVerdict::outside_viewport);
  }
  Json p = Json::object();
  p["x"] = to_i64(*px + point.x);
  p["y"] = to_i64(*py + point.y);
  p["includeUserAgentShadowDOM"] = false;
  p["ignorePointerEventsNone"] = false;
  auto at = co_await send_cdp_command(tab.connection, "DOM.getNodeForLocation", p, tab.session_id);
  if (!at.ok() || !at.result().is_object()) co_return Out(TrustedHitVerdict::covered);
  auto id = at.result().find("backendNodeId");
  if (id == at.result().end() || !id->is_number_integer() ||
      (id->is_number_unsigned() && id->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
    co_return Out(TrustedHitVerdict::covered);
  }
  std::int64_t found = id->get<std::int64_t>();
  if (found == node) co_return Out(TrustedHitVerdict::hit);
  auto mine = co_await resolve_node_object_id(tab, node);
  auto there = co_await resolve_node_object_id(tab, found);
  if (!mine || !there) co_return Out(TrustedHitVerdict::covered);
  Json call = Json::object();
  call["objectId"] = *mine;
  call["functionDeclaration"] = kHitScript.text();
  Json call_args = Json::array();
  call_args.push_back(json_member("objectId", *there));
  call["arguments"] = std::move(call_args);
  call["returnByValue"] = true;
  auto contained = co_await send_cdp_command(tab.connection, "Runtime.callFunctionOn", call, tab.session_id);
  if (!contained.ok()) co_return Out(TrustedHitVerdict::covered);
  const auto* v = pointer(contained.result(), "/result/value");
  co_return Out(v != nullptr && v->is_boolean() && v->get<bool>() ? TrustedHitVerdict::hit
                                                                  : TrustedHitVerdict::covered);
}

asio::awaitable<BrowserResult<PagePoint>> trusted_ref_point(const TabChannel& tab, std::int64_t node) {
  using Out = BrowserResult<PagePoint>;
  auto center = co_await ref_box_center(tab, node);
  if (auto* r = refusal_of(center)) co_return Out(*r);
  PagePoint p = std::get<PagePoint>(center);
  p.x = std::floor(p.x);
  p.y = std::floor(p.y);
  auto verdict = co_await trusted_ref_hit_test(tab, node, p);
  if (auto* r = refusal_of(verdict)) co_return Out(*r);
  auto v = std::get<TrustedHitVerdict>(verdict);
  if (v == TrustedHitVerdict::hit) co_return Out(p);
  co_return Out(pointer_ref_hit_refusal(v == TrustedHitVerdict::covered, p.x, p.y));
}

asio::awaitable<BrowserResult<PagePoint>> scroll_ref_to_trusted_point(const TabChannel& tab, std::int64_t node) {
  (void)co_await send_cdp_command(tab.connection, "DOM.scrollIntoViewIfNeeded", json_member("backendNodeId", node),
                                  tab.session_id);
  auto out = co_await trusted_ref_point(tab, node);
  co_return out;
}

asio::awaitable<std::optional<BrowserRefusal>> require_trusted_ref_hit(const TabChannel& tab, std::int64_t node,
                                                                      PagePoint point) {
  auto verdict = co_await trusted_ref_hit_test(tab, node, point);
  if (auto* r = refusal_of(verdict)) co_return *r;
  auto v = std::get<TrustedHitVerdict>(verdict);
  if (v == TrustedHitVerdict::hit) co_return std::nullopt;
  co_return pointer_ref_hit_refusal(v == TrustedHitVerdict::covered, point.x, point.y);
}

asio::awaitable<BrowserRefusal> restore_focus_emulation(const BrowserRefusal& given, const TabChannel& tab) {
  BrowserRefusal refusal = given;
  auto off = co_await send_cdp_command(tab.connection, "Emulation.setFocusEmulationEnabled", json_member("enabled", false),
                                       tab.session_id);
  if (off.ok()) co_return refusal;
  refusal.message += " Focus emulation could not be restored afterwards (" + off.error + ").";
  Json detail = refusal.detail ? refusal.detail->get() : Json::object();
  if (!detail.is_object()) detail = Json::object();
  detail["focus_emulation_restored"] = false;
  co_return with_refusal_detail(std::move(refusal), detail);
}

asio::awaitable<BrowserResult<std::string>> resolve_ref_object_id(const TabChannel& tab, std::int64_t node) {
  using Out = BrowserResult<std::string>;
  auto r = co_await send_cdp_command(tab.connection, "DOM.resolveNode", json_member("backendNodeId", node),
                                     tab.session_id);
  if (!r.ok()) {
    co_return Out(BrowserRefusal(BrowserRefusalCode::browser_ref_stale, "the ref's node no longer resolves in the live page"));
  }
  const auto* id = pointer(r.result(), "/object/objectId");
  if (id == nullptr || !id->is_string()) {
    co_return Out(BrowserRefusal(BrowserRefusalCode::browser_ref_stale, "the ref's node has no live object in the page"));
  }
  co_return Out(id->get<std::string>());
}

asio::awaitable<BrowserResult<ActionTarget>> prepare_action_target(BrowserEngine& engine, const std::string& owner,
                                                                  const std::string& binding_id,
                                                                  const std::string& tab_id,
                                                                  const std::optional<std::string>& ref) {
  using Out = BrowserResult<ActionTarget>;
  std::optional<ResolvedRef> resolved;
  if (ref) {
    // The ref's text is checked before the binding, as the store does.
    auto r = engine.resolve_page_ref(owner, binding_id, tab_id, *ref);
    if (auto* refused = refusal_of(r)) co_return Out(*refused);
    resolved = std::get<ResolvedRef>(r);
  }
  auto found = engine.lookup_browser_binding(owner, binding_id);
  if (auto* r = refusal_of(found)) co_return Out(*r);
  ActionTarget out;
  out.binding = std::get<BrowserBinding>(found);
  const BoundTab* tab = out.binding.find_tab(tab_id);
  if (tab == nullptr) {
    co_return Out(BrowserRefusal(BrowserRefusalCode::browser_tab_not_found,
                                 "tab " + tab_id + " is not known for target " + binding_id));
  }
  out.tab = *tab;
  auto session = co_await tab_session(engine, out.binding, out.tab);
  if (auto* r = refusal_of(session)) co_return Out(*r);
  out.tab_session = std::get<std::string>(session);
  out.frame = TabChannel{out.binding.connection, out.tab_session};
  out.ref = resolved;
  if (!resolved) co_return Out(std::move(out));

  const auto& rec = resolved->record;
  if (rec.frame_kind == RefFrameKind::oopif) {
    if (!rec.frame || !rec.oopif_target_id) {
      co_return Out(BrowserRefusal(BrowserRefusalCode::browser_ref_stale, "the OOPIF ref carries no provable frame identity"));
    }
    auto attached = co_await enable_target_auto_attach(out.binding.connection, out.tab_session);
    if (std::holds_alternative<ProbeOutcome<std::vector<OopifAttachment>>::NotSupported>(attached.value)) {
      co_return Out(BrowserRefusal(BrowserRefusalCode::browser_route_unavailable,
                                   "the browser no longer supports capability-tested OOPIF attachment " + em_dash() +
                                       " the ref's cross-process frame cannot be re-proven"));
    }
    if (auto* f = std::get_if<ProbeOutcome<std::vector<OopifAttachment>>::Failed>(&attached.value)) {
      co_return Out(BrowserRefusal(BrowserRefusalCode::browser_route_unavailable,
                                   "Target.setAutoAttach failed during frame revalidation: " + f->error));
    }
    std::optional<std::string> frame_session;
    for (const auto& a : std::get<std::vector<OopifAttachment>>(attached.value)) {
      if (a.target_id != *rec.oopif_target_id) continue;
      frame_session = a.session_id;
      break;
    }
    if (!frame_session) {
      engine.clear_tab_snapshot(owner, binding_id, tab_id);
      co_return Out(BrowserRefusal(BrowserRefusalCode::browser_ref_stale,
                                   "the ref's cross-process frame is no longer attached beneath the bound tab " +
                                       em_dash() + " re-run get_browser_state to re-snapshot"));
    }
    auto tree = co_await get_frame_tree(out.binding.connection, *frame_session);
    auto* t = std::get_if<FrameTree>(&tree.value);
    auto l = t ? t->loader_ids.find(rec.frame->frame_id) : decltype(t->loader_ids.end()){};
    if (t == nullptr || l == t->loader_ids.end() || l->second != rec.frame->loader_id) {
      engine.clear_tab_snapshot(owner, binding_id, tab_id);
      co_return Out(BrowserRefusal(BrowserRefusalCode::browser_ref_stale,
                                   "the ref's cross-process frame navigated since the snapshot " + em_dash() +
                                       " re-run get_browser_state to re-snapshot"));
    }
    out.frame.session_id = *frame_session;
    co_return Out(std::move(out));
  }
  if (!rec.frame) co_return Out(std::move(out));
  auto tree = co_await get_frame_tree(out.binding.connection, out.tab_session);
  if (std::holds_alternative<ProbeOutcome<FrameTree>::NotSupported>(tree.value)) {
    co_return Out(BrowserRefusal(BrowserRefusalCode::browser_route_unavailable,
                                 "the browser no longer reports its frame tree " + em_dash() +
                                     " the ref's frame identity cannot be re-proven"));
  }
  if (auto* f = std::get_if<ProbeOutcome<FrameTree>::Failed>(&tree.value)) {
    co_return Out(BrowserRefusal(BrowserRefusalCode::browser_route_unavailable,
                                 "Page.getFrameTree failed during frame revalidation: " + f->error));
  }
  const auto& ft = std::get<FrameTree>(tree.value);
  auto l = ft.loader_ids.find(rec.frame->frame_id);
  bool same = l != ft.loader_ids.end() && l->second == rec.frame->loader_id &&
              (rec.frame_kind != RefFrameKind::main || ft.root_frame_id == rec.frame->frame_id);
  if (!same) {
    engine.clear_tab_snapshot(owner, binding_id, tab_id);
    co_return Out(BrowserRefusal(BrowserRefusalCode::browser_ref_stale,
                                 "the ref's frame navigated or was removed since the snapshot " + em_dash() +
                                     " re-run get_browser_state to re-snapshot"));
  }
  co_return Out(std::move(out));
}

std::string_view pointer_action_word(PointerAction action) {
  switch (action) {
    case PointerAction::hover: return "hover";
    case PointerAction::right_click: return "right_click";
    case PointerAction::double_click: return "double_click";
    case PointerAction::scroll: return "scroll";
    case PointerAction::drag: return "drag";
    case PointerAction::click: return "click";
  }
  return "hover";
}

asio::awaitable<std::optional<std::string>> dispatch_pointer_gesture(const TabChannel& tab, const Gesture& g) {
  std::vector<Json> events;
  const auto& o = g.origin;
  auto press_release = [&](std::string_view button, int count) {
    for (const char* type : {"mousePressed", "mouseReleased"}) {
      Json e = mouse(type, o.x, o.y, button);
      e["clickCount"] = count;
      events.push_back(std::move(e));
    }
  };
  switch (g.action) {
    case PointerAction::hover: events.push_back(mouse("mouseMoved", o.x, o.y, "none")); break;
    case PointerAction::right_click: press_release("right", 1); break;
    case PointerAction::click: press_release("left", 1); break;
    case PointerAction::double_click:
      press_release("left", 1);
      press_release("left", 2);
      break;
    case PointerAction::scroll: {
      Json e = Json::object();
      e["type"] = "mouseWheel";
      e["x"] = o.x;
      e["y"] = o.y;
      e["deltaX"] = g.delta_x;
      e["deltaY"] = g.delta_y;
      events.push_back(std::move(e));
      break;
    }
    case PointerAction::drag: {
      const auto& d = g.destination;
      events.push_back(mouse("mouseMoved", o.x, o.y, "none"));
      Json down = mouse("mousePressed", o.x, o.y, "left");
      down["buttons"] = 1;
      down["clickCount"] = 1;
      events.push_back(std::move(down));
      for (int i = 1; i <= 8; ++i) {
        double f = i * 0.125;
        Json m = mouse("mouseMoved", o.x + f * (d.x - o.x), o.y + f * (d.y - o.y), "left");
        m["buttons"] = 1;
        events.push_back(std::move(m));
      }
      Json up = mouse("mouseReleased", d.x, d.y, "left");
      up["buttons"] = 0;
      up["clickCount"] = 1;
      events.push_back(std::move(up));
      break;
    }
  }
  std::optional<Json> held_release;
  for (const auto& e : events) {
    auto sent = co_await send_cdp_command(tab.connection, "Input.dispatchMouseEvent", e, tab.session_id);
    if (!sent.ok()) {
      // A press is never left held in the page: release it best effort.
      if (held_release) {
        (void)co_await send_cdp_command(tab.connection, "Input.dispatchMouseEvent", *held_release, tab.session_id);
      }
      co_return sent.error;
    }
    const auto& type = e["type"].get_ref<const std::string&>();
    if (type == "mousePressed") {
      Json r = e;
      r["type"] = "mouseReleased";
      if (r.contains("buttons")) r["buttons"] = 0;
      held_release = std::move(r);
    } else if (type == "mouseReleased") {
      held_release.reset();
    }
  }
  co_return std::nullopt;
}

std::string_view synthetic_pointer_script(PointerAction action) {
  switch (action) {
    case PointerAction::hover: return kHoverScript.text();
    case PointerAction::right_click: return kRightClickScript.text();
    case PointerAction::double_click: return kDoubleClickScript.text();
    case PointerAction::scroll: return kScrollScript.text();
    case PointerAction::drag: return kDragScript.text();
    case PointerAction::click: return kClickScript.text();
  }
  return kHoverScript.text();
}

}  // namespace kiv::core
