// The page tools: browser_navigate, browser_motion_policy, browser_click,
// browser_type, browser_select and browser_dialog.
#include <chrono>
#include <cmath>
#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "browser/tool_bodies.hpp"
#include "kiv/core/browser/semantic_snapshot.hpp"

namespace kiv::core {
namespace browser_tool_bodies {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::string em_dash() { return "\xE2\x80\x94"; }

asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

const EngineScript kSemanticState(R"(function () { /* kiv_semantic_state */
  const bounded = v => typeof v === 'string' ? v.slice(0, 512) : null;
  const attr = name => bounded(this.getAttribute(name));
  const doc = this.ownerDocument;
  return {
    ariaPressed: attr('aria-pressed'), ariaSelected: attr('aria-selected'), ariaChecked: attr('aria-checked'),
    ariaExpanded: attr('aria-expanded'), ariaCurrent: attr('aria-current'), ariaDisabled: attr('aria-disabled'),
    disabled: 'disabled' in this ? Boolean(this.disabled) : null,
    checked: 'checked' in this ? Boolean(this.checked) : null,
    value: 'value' in this ? bounded(String(this.value)) : null,
    innerText: bounded(this.innerText),
    href: doc && doc.location ? bounded(doc.location.href) : null,
  };
})");

const EngineScript kDomClick(R"(async function () { /* kiv_dom_click */
  const el = this;
  const view = el.ownerDocument.defaultView;
  const rect = el.getBoundingClientRect();
  const x = rect.left + rect.width / 2, y = rect.top + rect.height / 2;
  const root = el.getRootNode();
  const hit = root && root.elementFromPoint ? root.elementFromPoint(x, y) : null;
  const target = hit && el.contains(hit) ? hit : el;
  const sx = x + (view.screenX || 0), sy = y + (view.screenY || 0);
  const base = buttons => ({bubbles: true, cancelable: true, composed: true, view, clientX: x, clientY: y,
                            screenX: sx, screenY: sy, button: 0, buttons});
  const pointer = (type, buttons, extra) => target.dispatchEvent(new view.PointerEvent(type, {...base(buttons),
      pointerId: 1, pointerType: 'mouse', isPrimary: true, width: 1, height: 1, pressure: buttons ? 0.5 : 0, ...extra}));
  const mouse = (type, buttons, extra) => target.dispatchEvent(new view.MouseEvent(type, {...base(buttons), detail: 0, ...extra}));
  const tick = () => new Promise(r => { const c = new view.MessageChannel(); c.port1.onmessage = () => { c.port1.close(); r(); }; c.port2.postMessage(0); });
  const ancestors = new Set();
  for (let n = el; n; ) { ancestors.add(n); const r = n.getRootNode ? n.getRootNode() : null; n = n.parentNode || (r && r.host) || null; }
  const counted = async phase => {
    const obs = new view.MutationObserver(() => {});
    const opts = {subtree: true, childList: true, attributes: true, characterData: true};
    obs.observe(el.ownerDocument, opts);
    if (root !== el.ownerDocument) obs.observe(root, opts);
    await phase();
    for (let i = 0; i < 256; i++) await undefined;
    const records = obs.takeRecords();
    obs.disconnect();
    return records.filter(r => r.target.isConnected && !el.contains(r.target) &&
                               !(r.type === 'attributes' && ancestors.has(r.target))).length;
  };
  pointer('pointerover', 0); pointer('pointerenter', 0, {bubbles: false, cancelable: false});
  mouse('mouseover', 0); mouse('mouseenter', 0, {bubbles: false, cancelable: false});
  pointer('pointermove', 0); mouse('mousemove', 0);
  await tick();
  let downOk = true;
  const press = await counted(async () => {
    downOk = pointer('pointerdown', 1);
    if (downOk && mouse('mousedown', 1, {detail: 1})) {
      const f = target.closest('a[href],button,input,select,textarea,summary,[tabindex],[contenteditable=""],[contenteditable="true"]');
      if (f && typeof f.focus === 'function') f.focus({preventScroll: true});
    }
    await tick();
  });
  const release = await counted(async () => {
    pointer('pointerup', 0);
    if (downOk) mouse('mouseup', 0, {detail: 1});
    mouse('click', 0, {detail: 1});
  });
  return {pageMutations: press + release};
})");

const EngineScript kEditableFocus(R"(function () { /* kiv_editable_focus */
  const root = this.getRootNode();
  const active = root && 'activeElement' in root ? root.activeElement : null;
  if (active !== this) return false;
  if (this.isContentEditable) return true;
  if (this.tagName === 'TEXTAREA') return !this.disabled && !this.readOnly;
  if (this.tagName !== 'INPUT') return false;
  const type = (this.getAttribute('type') || 'text').toLowerCase();
  return !this.disabled && !this.readOnly &&
    !['button', 'checkbox', 'color', 'file', 'hidden', 'image', 'radio', 'range', 'reset', 'submit'].includes(type);
})");

const EngineScript kSingleLine("function() { return !this.isContentEditable && this.tagName === 'INPUT'; }");

const EngineScript kFocusReady(
    "function() { const root = this.getRootNode(); const active = ('activeElement' in root) ? root.activeElement : "
    "null; return document.hasFocus() && active === this; }");

const EngineScript kSelectContent(R"(function () { /* kiv_select_content */
  if (this.tagName === 'INPUT' || this.tagName === 'TEXTAREA') {
    const value = this.value || '';
    try { this.setSelectionRange(0, value.length); } catch (e) { try { this.select(); } catch (e2) { return -1; } }
    if (this.selectionStart !== 0 || this.selectionEnd !== value.length) return -1;
    return Array.from(value).length;
  }
  if (this.isContentEditable) {
    const root = this.getRootNode();
    const sel = root && typeof root.getSelection === 'function' ? root.getSelection() : this.ownerDocument.getSelection();
    if (!sel) return -1;
    const range = this.ownerDocument.createRange();
    range.selectNodeContents(this);
    sel.removeAllRanges();
    sel.addRange(range);
    return Array.from(this.textContent || '').length;
  }
  return -1;
})");

const EngineScript kSelectOption(R"(function (field, wanted) { /* kiv_select_option */
  const view = this.ownerDocument && this.ownerDocument.defaultView;
  if (!view || !(this instanceof view.HTMLSelectElement)) return {refused: 'the ref is not a native HTML select element'};
  if (this.multiple) return {refused: 'multiple-selection select elements are not supported'};
  if (this.matches(':disabled')) return {refused: 'the select element is disabled'};
  const matches = Array.from(this.options).filter(o => o[field] === wanted);
  if (matches.length !== 1) return {refused: `${matches.length} options match the requested ${field}; exactly one must`};
  const option = matches[0];
  if (option.matches(':disabled')) return {refused: 'the matching option is disabled'};
  const changed = !option.selected;
  if (changed) {
    option.selected = true;
    this.dispatchEvent(new view.Event('input', {bubbles: true, composed: true}));
    this.dispatchEvent(new view.Event('change', {bubbles: true}));
  }
  const current = this.selectedIndex >= 0 ? this.options[this.selectedIndex] : null;
  return {changed, value: this.value, label: current ? current.label : null};
})");

const nlohmann::json* result_value(const CdpOutcome& o) {
  if (!o.ok()) return nullptr;
  auto r = o.result().find("result");
  if (r == o.result().end() || !r->is_object()) return nullptr;
  auto v = r->find("value");
  if (v == r->end()) return nullptr;
  return &*v;
}

Task<CdpOutcome> call_on(const TabChannel& tab, const std::string& object_id, std::string_view script,
                         const Json& arguments = Json(), bool await_promise = false) {
  Json p = Json::object();
  p["objectId"] = object_id;
  p["functionDeclaration"] = script;
  if (!arguments.is_null()) p["arguments"] = arguments;
  if (await_promise) p["awaitPromise"] = true;
  p["returnByValue"] = true;
  auto out = co_await send_cdp_command(tab.connection, "Runtime.callFunctionOn", p, tab.session_id);
  co_return out;
}

// The common start of every tab operation: arguments, session label, gate,
// binding re-proof. Holds the gate for the caller.
struct GatedTab {
  std::string owner;
  std::string target_id;
  std::string tab_id;
  HeldGate gate;
  BrowserBinding binding;
};

Task<std::variant<GatedTab, BrowserOutcome>> open_tab(BrowserEngine& engine, const Json& args,
                                                       const char* extra_required, bool mutation) {
  using Out = std::variant<GatedTab, BrowserOutcome>;
  GatedTab g;
  auto t = required_string_arg(args, "target_id");
  auto b = required_string_arg(args, "tab_id");
  if (auto* e = std::get_if<ToolResult>(&t)) co_return Out(BrowserOutcome(std::move(*e)));
  if (auto* e = std::get_if<ToolResult>(&b)) co_return Out(BrowserOutcome(std::move(*e)));
  if (extra_required != nullptr) {
    auto v = required_string_arg(args, extra_required);
    if (auto* e = std::get_if<ToolResult>(&v)) co_return Out(BrowserOutcome(std::move(*e)));
  }
  g.target_id = std::get<std::string>(t);
  g.tab_id = std::get<std::string>(b);
  auto label = require_explicit_session(args);
  if (auto* e = std::get_if<ToolResult>(&label)) co_return Out(BrowserOutcome(std::move(*e)));
  g.owner = std::get<std::string>(label);
  co_return Out(std::move(g));
  (void)mutation;
}

Task<std::optional<BrowserRefusal>> gate_and_revalidate(BrowserEngine& engine, GatedTab& g, bool mutation) {
  auto found = engine.lookup_browser_binding(g.owner, g.target_id);
  if (auto* r = refusal_of(found)) co_return *r;
  const BoundTab* tab = std::get<BrowserBinding>(found).find_tab(g.tab_id);
  if (tab == nullptr) {
    co_return BrowserRefusal(BrowserRefusalCode::browser_tab_not_found,
                             "tab " + g.tab_id + " is not known for target " + g.target_id);
  }
  g.gate = co_await lock_tab(engine, std::get<BrowserBinding>(found), *tab);
  auto live = co_await revalidate_browser_binding(engine, g.owner, g.target_id, g.tab_id, mutation);
  if (auto* r = refusal_of(live)) co_return *r;
  g.binding = std::get<BrowserBinding>(std::move(live));
  co_return std::nullopt;
}

std::string fixed0(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

Json num_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// Sends a command while watching the tab for a JavaScript dialog: a dialog
// blocks the page's reply, so the wait ends when one is announced.
struct WatchedSend {
  std::optional<CdpOutcome> outcome;
  std::optional<DialogEntry> dialog;
};

Task<WatchedSend> send_watching_dialog(const TabChannel& tab, const std::string& cdp_target_id,
                                       std::string_view method, const Json& params) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  auto done = std::make_shared<std::optional<CdpOutcome>>();
  auto signal = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  asio::co_spawn(
      executor,
      [connection = tab.connection, session = tab.session_id, m = std::string(method), params = params,
       done, signal]() -> asio::awaitable<void> {
        *done = co_await send_cdp_command(connection, m, params, session);
        signal->cancel();
      },
      asio::detached);
  WatchedSend out;
  for (;;) {
    if (*done) {
      out.outcome = std::move(**done);
      co_return out;
    }
    if (auto d = tab_dialog_entry(*tab.connection->shared, cdp_target_id)) {
      out.dialog = d;
      co_return out;
    }
    signal->expires_after(std::chrono::milliseconds(25));
    boost::system::error_code ec;
    co_await signal->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

Task<std::optional<Json>> read_semantic_state(const TabChannel& tab, const std::string& object_id,
                                              std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  deadline.expires_after(limit);
  auto raced = co_await (call_on(tab, object_id, kSemanticState.text()) || deadline.async_wait(asio::use_awaitable));
  if (raced.index() != 0) co_return std::nullopt;
  const auto& o = std::get<0>(raced);
  const auto* v = result_value(o);
  if (v == nullptr) co_return std::nullopt;
  co_return Json(*v);
}

enum class Readback { changed, unchanged, unavailable };

Task<Readback> await_semantic_change(const TabChannel& tab, const std::string& object_id,
                                     const std::optional<Json>& baseline) {
  if (!baseline) co_return Readback::unavailable;
  auto start = Clock::now();
  for (;;) {
    if (Clock::now() - start >= std::chrono::milliseconds(400)) co_return Readback::unchanged;
    auto current = co_await read_semantic_state(tab, object_id, std::chrono::milliseconds(400));
    if (!current) co_return Readback::unavailable;
    if (baseline->is_object() && current->is_object() && *baseline != *current) co_return Readback::changed;
    co_await sleep_ms(25);
  }
}

ExecutionRecord click_record(Readback rb, DeliveryPath path, RequestedDelivery requested,
                             contract::ActionDeliveryMode mode) {
  ExecutionRecord rec;
  rec.path = path;
  rec.requested_delivery = requested;
  rec.delivery_mode = mode;
  switch (rb) {
    case Readback::changed:
      rec.effect = contract::ActionEffect::confirmed;
      rec.evidence.push_back(EvidenceItem{EvidenceKind::value_readback, "bounded semantic target state changed"});
      break;
    case Readback::unchanged:
      rec.effect = contract::ActionEffect::unverifiable;
      rec.evidence.push_back(
          EvidenceItem{EvidenceKind::value_readback, "bounded semantic target state remained unchanged"});
      rec.escalation = ExecutionEscalation{
          EscalationKind::page, "bounded semantic target state remained unchanged; application effect is unverifiable"};
      break;
    case Readback::unavailable:
      rec.effect = contract::ActionEffect::unverifiable;
      rec.escalation = ExecutionEscalation{EscalationKind::page, "semantic target readback was unavailable"};
      break;
  }
  return rec;
}

ExecutionRecord dialog_blocked_record(DeliveryPath path, RequestedDelivery requested, contract::ActionDeliveryMode mode) {
  ExecutionRecord rec;
  rec.path = path;
  rec.requested_delivery = requested;
  rec.delivery_mode = mode;
  rec.effect = contract::ActionEffect::unverifiable;
  rec.escalation = ExecutionEscalation{
      EscalationKind::page,
      "the click opened a page-owned JavaScript dialog; resolve it with browser_dialog, then refresh page state"};
  return rec;
}

ToolResult with_record(ToolResult r, ExecutionRecord rec) {
  r.execution = std::make_shared<const ExecutionRecord>(std::move(rec));
  return r;
}

BrowserRefusal open_dialog_refusal(const DialogEntry& d, std::string_view doing) {
  BrowserRefusal r(BrowserRefusalCode::browser_action_unavailable,
                   "a " + d.kind + " dialog is already open on the exact tab; " +
                       (d.session_detached ? std::string("its CDP session was detached, so browser_dialog cannot "
                                                         "resolve it; close it in the browser")
                                           : "resolve it with browser_dialog before " + std::string(doing)));
  return with_refusal_detail(std::move(r), json_member("dialog", dialog_block_json(d)));
}

Json select_arguments(const std::string& field, const std::string& wanted) {
  Json a = Json::array();
  a.push_back(json_member("value", field));
  a.push_back(json_member("value", wanted));
  return a;
}

std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::vector<std::string> scalars(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    out.emplace_back(s.substr(i, len));
    i += len;
  }
  return out;
}

Json key_event(std::string_view type, const std::string& key, bool with_text) {
  Json e = Json::object();
  e["type"] = type;
  e["key"] = key;
  if (with_text) {
    e["text"] = key;
    e["unmodifiedText"] = key;
  }
  return e;
}

Json delete_event(std::string_view type) {
  Json e = Json::object();
  e["type"] = type;
  e["key"] = "Delete";
  e["code"] = "Delete";
  e["windowsVirtualKeyCode"] = 46;
  e["nativeVirtualKeyCode"] = 46;
  return e;
}

}  // namespace

Task<BrowserOutcome> navigate(BrowserEngine& engine, const Json& args) {
  auto opened = co_await open_tab(engine, args, "url", true);
  if (auto* o = std::get_if<BrowserOutcome>(&opened)) co_return std::move(*o);
  auto g = std::get<GatedTab>(std::move(opened));
  std::string url = args["url"].get<std::string>();
  std::string lower = url;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0 && lower.rfind("about:", 0) != 0)
    co_return error_result_from_string("browser_navigate only accepts http/https/about URLs, got: " + url);
  if (auto r = co_await gate_and_revalidate(engine, g, true)) co_return *r;
  const BoundTab* tab = g.binding.find_tab(g.tab_id);
  auto session = co_await tab_session(engine, g.binding, *tab);
  if (auto* r = refusal_of(session)) co_return *r;
  auto sent = co_await send_cdp_command(g.binding.connection, "Page.navigate", json_member("url", url),
                                        std::get<std::string>(session));
  if (!sent.ok()) co_return error_result_from_string("Page.navigate failed: " + sent.error);
  if (auto e = sent.result().find("errorText"); e != sent.result().end() && e->is_string())
    co_return error_result_from_string("navigation failed: " + e->get<std::string>());
  engine.clear_tab_snapshot(g.owner, g.target_id, g.tab_id);
  Json s = Json::object();
  s["status"] = "ok";
  s["target_id"] = g.target_id;
  s["tab_id"] = g.tab_id;
  s["url"] = url;
  s["refs_invalidated"] = true;
  ToolResult r = text_result("navigated " + g.tab_id + " to " + url);
  r.set_structured(std::move(s));
  co_return r;
}

Task<BrowserOutcome> motion_policy(BrowserEngine& engine, const Json& args) {
  auto opened = co_await open_tab(engine, args, "mode", true);
  if (auto* o = std::get_if<BrowserOutcome>(&opened)) co_return std::move(*o);
  auto g = std::get<GatedTab>(std::move(opened));
  std::string mode = args["mode"].get<std::string>();
  if (mode != "reduce" && mode != "default")
    co_return error_result_from_string("mode must be \"reduce\" or \"default\", got " + debug_quoted(mode));
  if (auto r = co_await gate_and_revalidate(engine, g, true)) co_return *r;
  if (g.binding.access_class != "driver_owned") {
    BrowserRefusal r(BrowserRefusalCode::browser_wrong_target_refused,
                     "browser_motion_policy v0 is limited to driver-owned isolated browser tabs; existing user profiles "
                     "and embedded applications are unchanged");
    Json d = Json::object();
    d["reason"] = "motion_policy_driver_owned_only";
    d["endpoint_access_class"] = g.binding.access_class;
    d["requested_mode"] = mode;
    co_return with_refusal_detail(std::move(r), d);
  }
  const BoundTab* tab = g.binding.find_tab(g.tab_id);
  auto session = co_await tab_session(engine, g.binding, *tab);
  if (auto* r = refusal_of(session)) co_return *r;
  auto& shared = *g.binding.connection->shared;
  std::optional<std::string> recorded;
  {
    std::lock_guard lock(shared.media_sessions_mutex);
    if (auto it = shared.media_sessions.find(tab->cdp_target_id); it != shared.media_sessions.end()) recorded = it->second;
  }
  auto apply = [&](const std::string& sid, bool reduce) -> Task<CdpOutcome> {
    Json p = Json::object();
    Json features = Json::array();
    // An empty feature list clears the override.
    if (reduce) features.push_back(json_members("name", "prefers-reduced-motion", "value", "reduce"));
    p["features"] = std::move(features);
    auto out = co_await send_cdp_command(g.binding.connection, "Emulation.setEmulatedMedia", p, sid);
    co_return out;
  };
  auto gone = [](const CdpOutcome& o) { return o.error.find("(-32001)") != std::string::npos; };
  bool reduce = mode == "reduce";
  bool done = false;
  if (recorded) {
    auto o = co_await apply(*recorded, reduce);
    if (o.ok() || (!reduce && gone(o))) {
      done = true;
      if (!reduce) {
        std::lock_guard lock(shared.media_sessions_mutex);
        shared.media_sessions.erase(tab->cdp_target_id);
      }
    } else if (!gone(o)) {
      co_return error_result_from_string("Emulation.setEmulatedMedia failed: " + o.error);
    }
  } else if (!reduce) {
    done = true;
  }
  if (!done) {
    const auto& sid = std::get<std::string>(session);
    {
      std::lock_guard lock(shared.media_sessions_mutex);
      shared.media_sessions[tab->cdp_target_id] = sid;
    }
    auto o = co_await apply(sid, true);
    if (!o.ok()) co_return error_result_from_string("Emulation.setEmulatedMedia failed: " + o.error);
  }
  Json s = Json::object();
  s["status"] = "ok";
  s["target_id"] = g.target_id;
  s["tab_id"] = g.tab_id;
  s["mode"] = mode;
  s["prefer_reduced_motion"] = reduce;
  s["browser_generation"] = g.binding.generation;
  s["scope"] = "driver_owned_tab";
  s["css_injected"] = false;
  ToolResult r = text_result("browser motion policy for " + g.tab_id + ": " + mode);
  r.set_structured(std::move(s));
  co_return r;
}

Task<BrowserOutcome> select(BrowserEngine& engine, const Json& args) {
  auto opened = co_await open_tab(engine, args, "ref", true);
  if (auto* o = std::get_if<BrowserOutcome>(&opened)) co_return std::move(*o);
  auto g = std::get<GatedTab>(std::move(opened));
  auto label = optional_string_arg(args, "label");
  auto value = optional_string_arg(args, "value");
  if (label.has_value() == value.has_value()) co_return error_result_from_string("pass exactly one of label or value");
  std::string field = label ? "label" : "value";
  std::string wanted = label ? *label : *value;
  std::string ref = args["ref"].get<std::string>();
  if (auto r = co_await gate_and_revalidate(engine, g, true)) co_return *r;
  auto prepared = co_await prepare_action_target(engine, g.owner, g.target_id, g.tab_id, ref);
  if (auto* r = refusal_of(prepared)) co_return *r;
  const auto& at = std::get<ActionTarget>(prepared);
  auto object = co_await resolve_node_object_id(at.frame, at.ref->record.backend_node_id);
  if (!object) {
    co_return BrowserRefusal(BrowserRefusalCode::browser_ref_stale, "the ref's node no longer resolves in the live page");
  }
  auto ran = co_await call_on(at.frame, *object, kSelectOption.text(),
                              select_arguments(field, wanted));
  if (!ran.ok()) {
    co_return BrowserRefusal(BrowserRefusalCode::browser_action_unavailable,
                             "the select script could not run on the ref: " + ran.error);
  }
  const auto* v = result_value(ran);
  Json value_json = v ? Json(*v) : Json(nullptr);
  if (value_json.is_object() && value_json.contains("refused") && value_json["refused"].is_string())
    co_return BrowserRefusal(BrowserRefusalCode::browser_action_unavailable, value_json["refused"].get<std::string>());
  if (!value_json.is_object() || !value_json.contains("changed") || !value_json["changed"].is_boolean()) {
    co_return BrowserRefusal(BrowserRefusalCode::browser_action_unavailable,
                             "the select script failed before reporting a selection");
  }
  bool changed = value_json["changed"].get<bool>();
  Json chosen_label = value_json.contains("label") ? value_json["label"] : Json(nullptr);
  Json s = Json::object();
  s["status"] = "ok";
  s["target_id"] = g.target_id;
  s["tab_id"] = g.tab_id;
  s["ref"] = ref;
  s["frame"] = ref_frame_kind_word(at.ref->record.frame_kind);
  s["changed"] = changed;
  s["value"] = value_json.contains("value") ? value_json["value"] : Json(nullptr);
  s["label"] = chosen_label;
  ToolResult r = text_result(changed ? "selected " + chosen_label.dump() + " in " + g.tab_id +
                                           " and dispatched synthetic input and change events"
                                     : chosen_label.dump() + " was already selected in " + g.tab_id);
  r.set_structured(std::move(s));
  co_return r;
}

Task<BrowserOutcome> dialog(BrowserEngine& engine, const Json& args) {
  auto opened = co_await open_tab(engine, args, "action", false);
  if (auto* o = std::get_if<BrowserOutcome>(&opened)) co_return std::move(*o);
  auto g = std::get<GatedTab>(std::move(opened));
  std::string action = args["action"].get<std::string>();
  if (action != "inspect" && action != "accept" && action != "dismiss")
    co_return error_result_from_string("action must be inspect, accept, or dismiss");
  std::string delivery = "background";
  if (auto d = optional_string_arg(args, "delivery_mode")) {
    if (*d != "background" && *d != "foreground")
      co_return error_result_from_string("delivery_mode must be background or foreground");
    delivery = *d;
  }
  // Only accepting or dismissing changes the page; inspection does not
  // need an exact binding.
  if (auto r = co_await gate_and_revalidate(engine, g, action != "inspect")) co_return *r;
  if (action != "inspect" && delivery == "background") {
    BrowserRefusal r(BrowserRefusalCode::browser_input_trust_unavailable,
                     "Chromium's native JavaScript modal cannot be resolved on Linux without changing foreground "
                     "posture; retry with delivery_mode=\"foreground\"");
    co_return with_refusal_detail(std::move(r), json_member("supported_delivery_mode", "foreground"));
  }
  const BoundTab* tab = g.binding.find_tab(g.tab_id);
  auto& shared = *g.binding.connection->shared;
  if (!tab_dialog_entry(shared, tab->cdp_target_id) && !target_has_session(shared, tab->cdp_target_id)) {
    // Attaching registers the tab's dialog events and enables them.
    auto session = co_await tab_session(engine, g.binding, *tab);
    if (auto* r = refusal_of(session)) co_return *r;
    if (!tab_dialog_entry(shared, tab->cdp_target_id) && !target_has_session(shared, tab->cdp_target_id)) {
      co_return BrowserRefusal(BrowserRefusalCode::browser_action_unavailable,
                               "the exact tab does not expose JavaScript dialog events: Page.enable did not answer");
    }
  }
  auto entry = tab_dialog_entry(shared, tab->cdp_target_id);
  Json s = Json::object();
  s["status"] = "ok";
  s["target_id"] = g.target_id;
  s["tab_id"] = g.tab_id;
  if (!entry) {
    if (action != "inspect") {
      co_return BrowserRefusal(BrowserRefusalCode::browser_action_unavailable,
                               "no current page-owned JavaScript dialog exists on the exact tab");
    }
    s["present"] = false;
    ToolResult r = text_result("no page-owned JavaScript dialog is open in " + g.tab_id);
    r.set_structured(std::move(s));
    co_return r;
  }
  std::string dialog_id = "dialog-" + std::to_string(entry->number);
  if (action == "inspect") {
    s["present"] = true;
    s["dialog_id"] = dialog_id;
    s["kind"] = entry->kind;
    s["resolvable"] = !entry->session_detached;
    ToolResult r = text_result(entry->kind + " dialog is open in " + g.tab_id);
    r.set_structured(std::move(s));
    co_return r;
  }
  if (entry->session_detached) {
    BrowserRefusal r(BrowserRefusalCode::browser_action_unavailable,
                     "the dialog's CDP session was detached, so the driver cannot resolve it; close it in the browser");
    co_return with_refusal_detail(std::move(r), json_member("dialog", dialog_block_json(*entry)));
  }
  auto given = required_string_arg(args, "dialog_id");
  if (auto* e = std::get_if<ToolResult>(&given)) co_return std::move(*e);
  if (std::get<std::string>(given) != dialog_id) {
    co_return BrowserRefusal(BrowserRefusalCode::browser_action_unavailable,
                             "the dialog capability is stale or belongs to another dialog");
  }
  auto prompt = optional_string_arg(args, "prompt_text");
  if (prompt && !(action == "accept" && entry->kind == "prompt"))
    co_return error_result_from_string("prompt_text is valid only when accepting a prompt dialog");
  Json p = Json::object();
  p["accept"] = action == "accept";
  if (prompt) p["promptText"] = *prompt;
  auto sent = co_await send_cdp_command(g.binding.connection, "Page.handleJavaScriptDialog", p, entry->session_id);
  if (!sent.ok()) {
    if (sent.error.find("(-32602)") != std::string::npos && sent.error.find("No dialog is showing") != std::string::npos) {
      remove_tab_dialog(shared, tab->cdp_target_id, entry->number);
      BrowserRefusal r(BrowserRefusalCode::browser_action_unavailable,
                       "the dialog is no longer showing on the exact tab; refresh page state");
      co_return with_refusal_detail(std::move(r), json_member("dialog", json_member("present", false)));
    }
    co_return BrowserRefusal(BrowserRefusalCode::browser_action_unavailable,
                             "the exact JavaScript dialog could not be resolved: " + sent.error);
  }
  remove_tab_dialog(shared, tab->cdp_target_id, entry->number);
  s["dialog_id"] = dialog_id;
  s["kind"] = entry->kind;
  s["action"] = action;
  ToolResult r = text_result(action + "ed " + entry->kind + " dialog in " + g.tab_id);
  r.set_structured(std::move(s));
  co_return r;
}

Task<BrowserOutcome> type(BrowserEngine& engine, const Json& args) {
  auto opened = co_await open_tab(engine, args, "text", true);
  if (auto* o = std::get_if<BrowserOutcome>(&opened)) co_return std::move(*o);
  auto g = std::get<GatedTab>(std::move(opened));
  std::string text = args["text"].get<std::string>();
  std::string mode = optional_string_arg(args, "mode").value_or("insert_text");
  if (mode != "insert_text" && mode != "keystrokes")
    co_return error_result_from_string("mode must be \"insert_text\" or \"keystrokes\", got " + debug_quoted(mode));
  bool replace = args.contains("replace") && args["replace"].is_boolean() && args["replace"].get<bool>();
  if (auto r = co_await gate_and_revalidate(engine, g, true)) co_return *r;
  auto ref_arg = required_string_arg(args, "ref");
  if (auto* e = std::get_if<ToolResult>(&ref_arg)) co_return std::move(*e);
  const std::string& ref = std::get<std::string>(ref_arg);
  if (auto refused = semantic_ref_refusal(engine, g.owner, g.target_id, g.tab_id, ref, SemanticActionKind::type,
                                          "semantic ref " + ref + " does not declare the type action"))
    co_return *refused;
  auto prepared = co_await prepare_action_target(engine, g.owner, g.target_id, g.tab_id, ref);
  if (auto* r = refusal_of(prepared)) co_return *r;
  const auto& at = std::get<ActionTarget>(prepared);
  const TabChannel& frame = at.frame;
  std::int64_t node = at.ref->record.backend_node_id;
  auto focused = co_await send_cdp_command(frame.connection, "DOM.focus", json_member("backendNodeId", node), frame.session_id);
  if (!focused.ok()) {
    co_return BrowserRefusal(BrowserRefusalCode::browser_ref_stale,
                             "the ref's node can no longer be focused " + em_dash() + " re-snapshot the tab");
  }
  auto object = co_await resolve_node_object_id(frame, node);
  if (!object) {
    co_return BrowserRefusal(BrowserRefusalCode::browser_ref_stale, "the ref's node no longer resolves in the live page");
  }
  auto editable = co_await call_on(frame, *object, kEditableFocus.text());
  const auto* ev = result_value(editable);
  if (ev == nullptr || !ev->is_boolean() || !ev->get<bool>()) {
    co_return BrowserRefusal(BrowserRefusalCode::browser_input_trust_unavailable,
                             "the requested ref is not a focused editable element");
  }
  std::string to_type = text;
  bool press_enter = false;
  if (!text.empty() && text.back() == '\n') {
    auto single = co_await call_on(frame, *object, kSingleLine.text());
    const auto* sv = result_value(single);
    if (sv == nullptr || !sv->is_boolean()) {
      co_return BrowserRefusal(BrowserRefusalCode::browser_input_trust_unavailable,
                               "could not tell whether the ref is a single-line field, so the trailing newline was "
                               "not sent; nothing was typed");
    }
    if (sv->get<bool>()) {
      press_enter = true;
      to_type.pop_back();
    }
  }
  (void)co_await scroll_ref_into_view_center(frame, node);
  std::uint64_t requested = scalar_count(to_type);
  std::uint64_t delivered = 0;
  std::int64_t replaced = 0;
  enum class Enter { not_attempted, started, pressed } enter = Enter::not_attempted;
  std::optional<std::string> stop;
  bool keystrokes = mode == "keystrokes";
  bool emulating = keystrokes || replace || press_enter;
  auto emulation = [&](bool on) -> Task<CdpOutcome> {
    const Json params{{"enabled", on}};
    auto out = co_await send_cdp_command(frame.connection, "Emulation.setFocusEmulationEnabled", params,
                                         frame.session_id);
    co_return out;
  };
  if (emulating) {
    auto on = co_await emulation(true);
    if (!on.ok()) {
      co_return BrowserRefusal(BrowserRefusalCode::browser_input_trust_unavailable,
                               keystrokes ? "the inactive tab could not enter CDP focus emulation for trusted "
                                            "keystrokes: " + on.error
                                          : "the inactive tab could not prepare trusted key input: " + on.error);
    }
    bool ready = false;
    std::optional<std::string> focus_error;
    for (int attempt = 0; attempt < 20 && !ready; ++attempt) {
      auto f = co_await send_cdp_command(frame.connection, "DOM.focus", json_member("backendNodeId", node), frame.session_id);
      if (!f.ok()) {
        focus_error = f.error;
        break;
      }
      auto r = co_await call_on(frame, *object, kFocusReady.text());
      const auto* rv = result_value(r);
      if (rv != nullptr && rv->is_boolean() && rv->get<bool>()) {
        co_await sleep_ms(100);
        auto again =
            co_await send_cdp_command(frame.connection, "DOM.focus", json_member("backendNodeId", node), frame.session_id);
        if (again.ok()) {
          ready = true;
          break;
        }
        if (keystrokes) {
          (void)co_await emulation(false);
          co_return BrowserRefusal(BrowserRefusalCode::browser_ref_stale,
                                   "the exact editable ref became stale before trusted typing: " + again.error);
        }
        focus_error = again.error;
        break;
      }
      co_await sleep_ms(25);
    }
    if (!ready) {
      (void)co_await emulation(false);
      std::string m = "the exact editable ref did not become focus-ready under CDP emulation" +
                      (focus_error ? ": " + *focus_error : std::string());
      co_return BrowserRefusal(BrowserRefusalCode::browser_input_trust_unavailable,
                               keystrokes ? m : "the inactive tab could not prepare trusted key input: " + m);
    }
  }
  bool skip_text = false;
  if (replace) {
    auto sel = co_await call_on(frame, *object, kSelectContent.text());
    const auto* sv = result_value(sel);
    if (!sel.ok() || sv == nullptr || !sv->is_number_integer() || sv->get<std::int64_t>() < 0) {
      (void)co_await emulation(false);
      std::string err = sel.ok() ? "the ref is not a text input, textarea, or contenteditable element, so its content "
                                   "cannot be selected for replacement"
                                 : sel.error;
      co_return BrowserRefusal(BrowserRefusalCode::browser_action_unavailable,
                               "replace=true could not select the ref's content: " + err);
    }
    replaced = sv->get<std::int64_t>();
    if (to_type.empty()) {
      skip_text = true;
      if (replaced > 0) {
        auto down = co_await send_cdp_command(frame.connection, "Input.dispatchKeyEvent", delete_event("keyDown"),
                                              frame.session_id);
        if (!down.ok()) {
          stop = down.error;
        } else {
          auto up = co_await send_cdp_command(frame.connection, "Input.dispatchKeyEvent", delete_event("keyUp"),
                                              frame.session_id);
          if (!up.ok()) stop = up.error;
        }
      }
    }
  }
  if (!skip_text && !keystrokes) {
    auto sent = co_await send_cdp_command(frame.connection, "Input.insertText", json_member("text", to_type), frame.session_id);
    if (sent.ok()) delivered = requested;
    else stop = sent.error;
  } else if (!skip_text) {
    for (const auto& ch : scalars(to_type)) {
      std::vector<Json> events;
      if (ch == "\n") {
        events = {enter_key_event_params("keyDown"), enter_key_event_params("char"), enter_key_event_params("keyUp")};
      } else {
        events = {key_event("keyDown", ch, false), key_event("char", ch, true), key_event("keyUp", ch, false)};
      }
      std::optional<std::string> failed;
      auto first = co_await send_cdp_command(frame.connection, "Input.dispatchKeyEvent", events[0], frame.session_id);
      if (!first.ok()) failed = first.error;
      if (!failed) {
        auto second = co_await send_cdp_command(frame.connection, "Input.dispatchKeyEvent", events[1], frame.session_id);
        if (!second.ok()) failed = second.error;
      }
      // The key is released even when its press failed.
      auto third = co_await send_cdp_command(frame.connection, "Input.dispatchKeyEvent", events[2], frame.session_id);
      if (!third.ok() && !failed) failed = third.error;
      if (failed) {
        stop = failed;
        break;
      }
      ++delivered;
      co_await sleep_ms(15);
    }
  }
  if (press_enter && !stop) {
    enter = Enter::started;
    for (const char* t : {"keyDown", "char", "keyUp"}) {
      auto e = co_await send_cdp_command(frame.connection, "Input.dispatchKeyEvent", enter_key_event_params(t),
                                         frame.session_id);
      if (!e.ok()) {
        stop = e.error;
        break;
      }
    }
    if (!stop) enter = Enter::pressed;
  }
  if (emulating) {
    auto off = co_await emulation(false);
    if (!off.ok()) stop = off.error;
  }
  auto requested_delivery = declared_requested_delivery(args);
  if (stop) {
    std::string message;
    if (enter == Enter::started) {
      message = "trusted Input typed all " + std::to_string(requested) +
                " character(s), but the trailing Enter key press failed partway, so the page may or may not have "
                "acted on it; read the page before retrying: " + *stop;
    } else if (enter == Enter::pressed) {
      message = "trusted Input typed all " + std::to_string(requested) +
                " character(s) and pressed Enter, but focus emulation could not be turned off: " + *stop;
    } else {
      message = "trusted Input typing stopped after " + std::to_string(delivered) + " of " + std::to_string(requested) +
                " character(s): " + *stop;
    }
    Json d = Json::object();
    d["requested_chars"] = requested;
    d["delivered_chars"] = delivered;
    d["enter_pressed"] = enter == Enter::pressed;
    d["enter_uncertain"] = enter == Enter::started;
    d["retryable"] = false;
    auto refusal = with_refusal_detail(BrowserRefusal(BrowserRefusalCode::browser_input_incomplete, message), d);
    if (delivered == 0) co_return refusal;
    ToolResult partial = browser_refusal_result(refusal);
    partial.is_error.reset();
    ExecutionRecord rec;
    rec.effect = contract::ActionEffect::partial;
    rec.path = DeliveryPath::browser_cdp_input_key;
    rec.delivery_mode = contract::ActionDeliveryMode::background;
    rec.delivered_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(delivered, 4294967295ULL));
    rec.requested_delivery = requested_delivery;
    co_return with_record(std::move(partial), std::move(rec));
  }
  Json s = Json::object();
  s["status"] = "ok";
  s["target_id"] = g.target_id;
  s["tab_id"] = g.tab_id;
  s["ref"] = ref;
  s["frame"] = ref_frame_kind_word(at.ref->record.frame_kind);
  s["mode"] = mode;
  s["chars"] = requested;
  s["requested_chars"] = requested;
  s["delivered_chars"] = delivered;
  s["replace"] = replace;
  s["replaced_chars"] = replaced;
  s["enter_pressed"] = enter == Enter::pressed;
  ToolResult r = text_result("typed " + std::to_string(requested) + " char(s) into " + g.tab_id +
                             (replace ? ", replacing " + std::to_string(replaced) + " char(s)" : std::string()) +
                             (enter == Enter::pressed ? " and pressed Enter" : ""));
  r.set_structured(std::move(s));
  ExecutionRecord rec;
  rec.effect = contract::ActionEffect::unverifiable;
  rec.path = DeliveryPath::browser_cdp_input_key;
  rec.delivery_mode = contract::ActionDeliveryMode::background;
  rec.delivered_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(delivered, 4294967295ULL));
  rec.requested_delivery = requested_delivery;
  co_return with_record(std::move(r), std::move(rec));
}

}  // namespace browser_tool_bodies

Task<BrowserOutcome> click_in_browser_tab(BrowserEngine& engine, const Json& args) {
  using namespace browser_tool_bodies;
  auto opened = co_await open_tab(engine, args, nullptr, true);
  if (auto* o = std::get_if<BrowserOutcome>(&opened)) co_return std::move(*o);
  auto g = std::get<GatedTab>(std::move(opened));
  bool dom_event = false;
  if (auto route = optional_string_arg(args, "input_route")) {
    if (*route == "dom_event") dom_event = true;
    else if (*route != "trusted")
      co_return error_result_from_string("input_route must be \"trusted\" or \"dom_event\", got " + debug_quoted(*route));
  }
  auto ref = optional_string_arg(args, "ref");
  std::optional<double> x, y;
  if (auto it = args.find("x"); it != args.end() && it->is_number()) x = it->get<double>();
  if (auto it = args.find("y"); it != args.end() && it->is_number()) y = it->get<double>();
  if (x.has_value() != y.has_value()) co_return error_result_from_string("pass both x and y, or neither");
  if (!x && !ref) co_return error_result_from_string("browser_click needs a ref or x/y coordinates");
  if (dom_event && !ref) co_return error_result_from_string("input_route=dom_event requires a ref");
  auto mode = read_delivery_mode(args);
  if (auto* e = std::get_if<std::string>(&mode)) co_return error_result_from_string(*e);
  DeliveryMode delivery = std::get<DeliveryMode>(mode);
  auto requested = declared_requested_delivery(args);

  if (auto r = co_await gate_and_revalidate(engine, g, true)) co_return *r;
  if (!dom_event && delivery == DeliveryMode::background) {
    BrowserRefusal r(BrowserRefusalCode::browser_input_trust_unavailable,
                     std::string(kTrustedRouteNote) +
                         "; use input_route=\"dom_event\" with a ref for a synthetic full-background click, or "
                         "delivery_mode=\"foreground\" to accept that the browser window may activate");
    Json d = Json::object();
    d["requested_route"] = "trusted";
    d["limitation"] = kTrustedRouteNote;
    d["alternative_route"] = "dom_event";
    d["alternative_requires_ref"] = true;
    d["alternative_delivery_mode"] = "foreground";
    d["trusted_delivery_attempted"] = false;
    co_return with_refusal_detail(std::move(r), d);
  }
  const BoundTab* bound = g.binding.find_tab(g.tab_id);
  std::string cdp_target = bound->cdp_target_id;
  auto& shared = *g.binding.connection->shared;
  if (auto d = tab_dialog_entry(shared, cdp_target)) co_return open_dialog_refusal(*d, "clicking");
  if (ref) {
    if (auto refused = semantic_ref_refusal(engine, g.owner, g.target_id, g.tab_id, *ref, SemanticActionKind::click,
                                            "semantic ref " + *ref + " does not declare the click action"))
      co_return *refused;
  }

  auto prepared = co_await prepare_action_target(engine, g.owner, g.target_id, g.tab_id, ref);
  if (auto* r = refusal_of(prepared)) co_return *r;
  const auto& at = std::get<ActionTarget>(prepared);
  const TabChannel& frame = at.frame;
  TabChannel main{at.binding.connection, at.tab_session};
  Json frame_word = ref ? Json(ref_frame_kind_word(at.ref->record.frame_kind)) : Json(nullptr);

  if (dom_event) {
    std::int64_t node = at.ref->record.backend_node_id;
    auto object = co_await resolve_ref_object_id(frame, node);
    if (auto* r = refusal_of(object)) co_return *r;
    const auto& oid = std::get<std::string>(object);
    (void)co_await scroll_ref_into_view_center(frame, node);
    auto baseline = co_await read_semantic_state(frame, oid, std::chrono::seconds(1));
    Json p = Json::object();
    p["objectId"] = oid;
    p["functionDeclaration"] = kDomClick.text();
    p["awaitPromise"] = true;
    p["returnByValue"] = true;
    auto watched = co_await send_watching_dialog(frame, cdp_target, "Runtime.callFunctionOn", p);
    std::int64_t mutations = 0;
    if (watched.outcome && watched.outcome->ok() && !watched.outcome->result().contains("exceptionDetails")) {
      const auto* v = result_value(*watched.outcome);
      if (v && v->is_object() && v->contains("pageMutations") && (*v)["pageMutations"].is_number_integer())
        mutations = std::max<std::int64_t>(0, (*v)["pageMutations"].get<std::int64_t>());
    }
    if (watched.outcome && !watched.outcome->ok())
      co_return error_result_from_string("DOM click failed: " + watched.outcome->error);
    auto dialog_now = tab_dialog_entry(shared, cdp_target);
    auto mode_bg = contract::ActionDeliveryMode::background;
    std::string prefix = "dispatched synthetic DOM click on " + *ref + " in " + g.tab_id;
    if (dialog_now) {
      Json s = Json::object();
      s["status"] = "ok";
      s["effect"] = "unverifiable";
      s["route"] = "dom_event";
      s["target_id"] = g.target_id;
      s["tab_id"] = g.tab_id;
      s["ref"] = *ref;
      s["frame"] = frame_word;
      s["dialog"] = dialog_block_json(*dialog_now);
      ToolResult r = text_result(prefix + "; its handler opened a " + dialog_now->kind +
                                 " dialog that is blocking the page. Inspect and resolve it with browser_dialog "
                                 "(dialog_id dialog-" + std::to_string(dialog_now->number) +
                                 ") before any other action on this tab");
      r.set_structured(std::move(s));
      co_return with_record(std::move(r), dialog_blocked_record(DeliveryPath::browser_cdp_runtime_function, requested, mode_bg));
    }
    if (mutations > 0) {
      ExecutionRecord rec;
      rec.path = DeliveryPath::browser_cdp_runtime_function;
      rec.requested_delivery = requested;
      rec.delivery_mode = mode_bg;
      rec.effect = contract::ActionEffect::confirmed;
      rec.evidence.push_back(
          EvidenceItem{EvidenceKind::value_readback, "the click's own handlers changed the page outside the target"});
      co_return with_record(text_result(prefix + "; its own handlers changed the page outside the target"), std::move(rec));
    }
    auto rb = co_await await_semantic_change(frame, oid, baseline);
    std::string text = prefix + (rb == Readback::changed ? "; bounded semantic readback confirmed a target-state change"
                                 : rb == Readback::unchanged
                                     ? "; bounded semantic target state remained unchanged; application effect is "
                                       "unverifiable. Refresh page state and verify the expected postcondition"
                                     : "; application effect not verified because semantic target readback was "
                                       "unavailable. Refresh page state and verify the expected postcondition");
    co_return with_record(text_result(text), click_record(rb, DeliveryPath::browser_cdp_runtime_function, requested, mode_bg));
  }

  // Trusted route.
  if (ref && at.ref->record.frame_kind == RefFrameKind::oopif) {
    co_return BrowserRefusal(BrowserRefusalCode::browser_input_trust_unavailable,
                             "trusted input cannot prove a point inside a cross-process frame; use "
                             "input_route=\"dom_event\" with the ref");
  }
  PagePoint point;
  std::optional<std::string> oid;
  std::optional<Json> baseline;
  if (ref) {
    auto p = co_await scroll_ref_to_trusted_point(frame, at.ref->record.backend_node_id);
    if (auto* r = refusal_of(p)) co_return *r;
    point = std::get<PagePoint>(p);
    oid = co_await resolve_node_object_id(frame, at.ref->record.backend_node_id);
    if (oid) baseline = co_await read_semantic_state(frame, *oid, std::chrono::seconds(1));
  } else {
    point = PagePoint{*x, *y};
  }
  auto on = co_await send_cdp_command(main.connection, "Emulation.setFocusEmulationEnabled", json_member("enabled", true),
                                      main.session_id);
  if (!on.ok()) {
    co_return BrowserRefusal(BrowserRefusalCode::browser_input_trust_unavailable,
                             "the target tab could not enter CDP focus emulation for trusted input: " + on.error);
  }
  co_await sleep_ms(25);
  if (ref) {
    if (auto r = co_await require_trusted_ref_hit(frame, at.ref->record.backend_node_id, point))
      {
        auto restored = co_await restore_focus_emulation(*r, main);
        co_return restored;
      }
  }
  std::optional<DialogEntry> dialog_seen;
  std::optional<std::string> mouse_error;
  for (const char* type : {"mousePressed", "mouseReleased"}) {
    Json e = Json::object();
    e["type"] = type;
    e["x"] = num_or_null(point.x);
    e["y"] = num_or_null(point.y);
    e["button"] = "left";
    e["clickCount"] = 1;
    auto w = co_await send_watching_dialog(main, cdp_target, "Input.dispatchMouseEvent", e);
    if (w.dialog) dialog_seen = w.dialog;
    if (w.outcome && !w.outcome->ok()) {
      mouse_error = w.outcome->error;
      if (std::string_view(type) == "mousePressed") {
        // The press may have reached the page: release the button anyway.
        Json up = e;
        up["type"] = "mouseReleased";
        (void)co_await send_cdp_command(main.connection, "Input.dispatchMouseEvent", up, main.session_id);
      }
      break;
    }
  }
  if (!dialog_seen) dialog_seen = tab_dialog_entry(shared, cdp_target);
  std::optional<std::string> off_error;
  if (dialog_seen) {
    (void)co_await cdp_send_task(main.connection, "Emulation.setFocusEmulationEnabled", json_member("enabled", false),
                                 main.session_id, std::chrono::milliseconds(50));
  } else {
    auto off = co_await send_cdp_command(main.connection, "Emulation.setFocusEmulationEnabled",
                                         json_member("enabled", false), main.session_id);
    if (!off.ok()) off_error = off.error;
  }
  if (mouse_error) {
    co_return BrowserRefusal(BrowserRefusalCode::browser_input_trust_unavailable,
                             "trusted Input route failed (" + *mouse_error + ") " + em_dash() +
                                 " re-run with input_route=\"dom_event\" to explicitly request a synthetic click");
  }
  if (off_error) {
    BrowserRefusal r(BrowserRefusalCode::browser_input_trust_unavailable,
                     "trusted click was acknowledged but CDP focus emulation could not be restored (" + *off_error +
                         "); delivery is unknown and must not be retried automatically");
    co_return with_refusal_detail(std::move(r), json_members("delivery", "unknown", "retryable", false));
  }
  auto mode_word = delivery == DeliveryMode::foreground ? contract::ActionDeliveryMode::foreground
                                                        : contract::ActionDeliveryMode::background;
  Json s = Json::object();
  s["status"] = "ok";
  s["route"] = "trusted";
  s["delivery_mode"] = delivery == DeliveryMode::foreground ? "foreground" : "background";
  s["target_id"] = g.target_id;
  s["tab_id"] = g.tab_id;
  s["ref"] = ref ? Json(*ref) : Json(nullptr);
  s["frame"] = frame_word;
  s["x"] = num_or_null(point.x);
  s["y"] = num_or_null(point.y);
  std::string t1 = "clicked (" + fixed0(point.x) + ", " + fixed0(point.y) + ") in " + g.tab_id;
  if (dialog_seen) {
    s["dialog"] = dialog_block_json(*dialog_seen);
    ToolResult r = text_result(t1 + "; its handler opened a " + dialog_seen->kind +
                               " dialog that is blocking the page. Inspect and resolve it with browser_dialog "
                               "(dialog_id dialog-" + std::to_string(dialog_seen->number) +
                               ") before any other action on this tab");
    r.set_structured(std::move(s));
    co_return with_record(std::move(r), dialog_blocked_record(DeliveryPath::browser_cdp_input_mouse, requested, mode_word));
  }
  if (!ref) {
    ExecutionRecord rec;
    rec.path = DeliveryPath::browser_cdp_input_mouse;
    rec.requested_delivery = requested;
    rec.delivery_mode = mode_word;
    rec.effect = contract::ActionEffect::unverifiable;
    ToolResult r = text_result(t1);
    r.set_structured(std::move(s));
    co_return with_record(std::move(r), std::move(rec));
  }
  Readback rb = oid ? co_await await_semantic_change(frame, *oid, baseline) : Readback::unavailable;
  std::string text = t1 + (rb == Readback::changed ? "; bounded semantic readback confirmed a target-state change"
                           : rb == Readback::unchanged
                               ? "; bounded semantic target state remained unchanged; application effect is "
                                 "unverifiable. Refresh page state and verify the expected postcondition"
                               : "; application effect not verified because semantic target readback was "
                                 "unavailable. Refresh page state and verify the expected postcondition");
  ToolResult r = text_result(text);
  r.set_structured(std::move(s));
  co_return with_record(std::move(r), click_record(rb, DeliveryPath::browser_cdp_input_mouse, requested, mode_word));
}

}  // namespace kiv::core
