// get_browser_state (bind and snapshot modes) and browser_pointer.
#include <algorithm>
#include <cmath>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "browser/tool_bodies.hpp"
#include "kiv/core/browser/page_snapshot.hpp"
#include "kiv/core/browser/semantic_snapshot.hpp"

namespace kiv::core::browser_tool_bodies {
namespace {

namespace asio = boost::asio;

ToolResult state_invalid(const std::string& message) {
  ToolResult r = error_result_from_string("get_browser_state: " + message);
  Json s = Json::object();
  s["code"] = "invalid_arguments";
  s["tool"] = "get_browser_state";
  s["detail"] = message;
  r.set_structured(std::move(s));
  return r;
}

bool given(const Json& args, const char* key) {
  if (!args.is_object()) return false;
  auto it = args.find(key);
  return it != args.end() && !it->is_null();
}

bool has_screenshot_options(const Json& args) {
  return given(args, "screenshot_format") || given(args, "screenshot_quality") || given(args, "max_image_dimension") ||
         given(args, "screenshot_clip");
}

std::variant<ScreenshotOptions, std::string> parse_screenshot_options(const Json& args) {
  ScreenshotOptions o;
  if (!args.is_object()) return o;
  if (given(args, "screenshot_format")) {
    const auto& f = args["screenshot_format"];
    if (!f.is_string() || (f != "png" && f != "jpeg"))
      return "screenshot_format must be \"png\" or \"jpeg\", got " + to_text(f);
    o.format = f.get<std::string>();
  }
  if (given(args, "screenshot_quality")) {
    const auto& q = args["screenshot_quality"];
    if (!q.is_number_integer() || (q.is_number_unsigned() ? q.get<std::uint64_t>() > 95
                                                          : q.get<std::int64_t>() < 1 || q.get<std::int64_t>() > 95))
      return "screenshot_quality must be an integer from 1 to 95, got " + to_text(q);
    if (o.format != "jpeg") return "screenshot_quality applies only with screenshot_format: \"jpeg\"";
    o.quality = static_cast<int>(q.get<std::int64_t>());
  }
  if (given(args, "max_image_dimension")) {
    const auto& m = args["max_image_dimension"];
    bool ok = m.is_number_unsigned() ? m.get<std::uint64_t>() <= 4294967295ULL
                                     : m.is_number_integer() && m.get<std::int64_t>() >= 0 &&
                                           m.get<std::int64_t>() <= 4294967295LL;
    if (!ok) return "max_image_dimension must be an integer from 0 to 4294967295, got " + to_text(m);
    o.max_image_dimension = static_cast<std::uint32_t>(m.get<std::uint64_t>());
  }
  if (given(args, "screenshot_clip")) {
    const auto& c = args["screenshot_clip"];
    std::string shape_error =
        "screenshot_clip must be an object with exactly x, y, width, and height as finite numbers, got " + to_text(c);
    if (!c.is_object() || c.size() != 4) return shape_error;
    double v[4];
    const char* keys[4] = {"x", "y", "width", "height"};
    for (int i = 0; i < 4; ++i) {
      auto it = c.find(keys[i]);
      if (it == c.end() || !it->is_number() || !std::isfinite(it->get<double>())) return shape_error;
      v[i] = it->get<double>();
    }
    if (!(v[0] >= 0 && v[1] >= 0 && v[2] > 0 && v[3] > 0))
      return "screenshot_clip needs x >= 0, y >= 0, width > 0, and height > 0, got " + to_text(c);
    o.clip = ScreenshotClip{v[0], v[1], v[2], v[3]};
  }
  return o;
}

Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

ToolResult attach_screenshot(ToolResult result, const TabScreenshot& shot) {
  if (Json* s = result.structured_json()) {
    Json block = Json::object();
    block["source"] = "cdp_tab";
    block["scope"] = shot.applied_clip ? "clip" : "viewport";
    block["mime_type"] = shot.mime_type;
    block["width"] = shot.width;
    block["height"] = shot.height;
    block["coordinate_space"] = "viewport_css_px";
    block["viewport_css_width"] = finite_or_null(shot.viewport_width);
    block["viewport_css_height"] = finite_or_null(shot.viewport_height);
    block["pixel_to_css_scale_x"] = finite_or_null(shot.scale_x);
    block["pixel_to_css_scale_y"] = finite_or_null(shot.scale_y);
    block["tab_activation"] = "not_requested";
    block["window_foregrounding"] = "not_requested";
    if (shot.applied_clip) {
      Json clip = Json::object();
      clip["x"] = shot.applied_clip->x;
      clip["y"] = shot.applied_clip->y;
      clip["width"] = shot.applied_clip->width;
      clip["height"] = shot.applied_clip->height;
      block["clip"] = std::move(clip);
      block["clip_clamped"] = shot.applied_clip->clamped;
    }
    (*s)["screenshot"] = std::move(block);
    (*s)["screenshot_width"] = shot.width;
    (*s)["screenshot_height"] = shot.height;
    (*s)["screenshot_mime_type"] = shot.mime_type;
  }
  result.content.insert(result.content.begin(),
                        ToolContent::image_item(shot.data, shot.mime_type == "image/jpeg" ? "image/jpeg" : "image/png"));
  return result;
}

// The capture's failure as get_browser_state answers it, or none.
std::optional<BrowserOutcome> screenshot_failure(const ScreenshotOutcome& shot) {
  if (const auto* r = std::get_if<BrowserRefusal>(&shot)) return BrowserOutcome(*r);
  if (const auto* e = std::get_if<ScreenshotArgumentError>(&shot)) return BrowserOutcome(state_invalid(e->message));
  return std::nullopt;
}

Json semantic_ref_json(const SemanticRefEntry& entry) {
  const auto& n = entry.node;
  Json j = Json::object();
  j["ref"] = entry.ref;
  j["role"] = n.role;
  j["name"] = n.name ? Json(*n.name) : Json(nullptr);
  j["value"] = n.value ? Json(*n.value) : Json(nullptr);
  Json states = Json::object();
  for (const auto& [k, v] : n.properties) states[k] = v.get();
  j["states"] = std::move(states);
  Json actions = Json::array();
  for (auto a : n.actions) actions.push_back(std::string(semantic_action_word(a)));
  j["actions"] = std::move(actions);
  j["frame"] = ref_frame_kind_word(n.frame_kind);
  j["visibility"] = visibility_class_word(n.visibility);
  return j;
}

ToolResult semantic_snapshot_result(const SemanticSnapshot& snap, const std::string& target_id,
                                    const std::string& tab_id) {
  Json s = Json::object();
  s["status"] = "ok";
  s["mode"] = "snapshot";
  s["target_id"] = target_id;
  s["tab_id"] = tab_id;
  Json meta = Json::object();
  meta["id"] = "p" + std::to_string(snap.snapshot);
  meta["format"] = "semantic_v2";
  meta["complete"] = snap.complete;
  meta["scope"] = snap.mode;
  meta["selected_nodes"] = snap.returned;
  meta["total_nodes"] = snap.total;
  meta["node_budget"] = kSemanticPageBudget;
  Json omitted = Json::object();
  omitted["css_hidden"] = snap.css_hidden;
  omitted["offscreen"] = snap.offscreen;
  omitted["page_occluded"] = snap.page_occluded;
  omitted["no_layout"] = snap.no_layout;
  omitted["unknown"] = snap.unknown;
  omitted["budget"] = snap.remaining;
  omitted["unprovable_frame"] = snap.unprovable_frames;
  omitted["not_rendered"] = snap.not_rendered;
  meta["omitted"] = std::move(omitted);
  meta["continuation"] = snap.continuation ? Json(*snap.continuation) : Json(nullptr);
  meta["hint"] = snap.not_rendered > 0
                     ? Json("Chrome has not rendered this background tab, so this tree is partial. Bring the tab to "
                            "the front in the browser, then re-run get_browser_state; observation never activates "
                            "tabs.")
                     : Json(nullptr);
  s["snapshot"] = std::move(meta);
  Json page = Json::object();
  page["url"] = snap.url;
  page["title"] = snap.title;
  s["page"] = std::move(page);
  s["outline"] = snap.outline;
  Json refs = Json::array();
  for (const auto& e : snap.action_refs) refs.push_back(semantic_ref_json(e));
  s["refs"] = std::move(refs);
  Json content = Json::array();
  for (const auto& e : snap.content_refs) content.push_back(semantic_ref_json(e));
  s["content_refs"] = std::move(content);
  Json oopif = Json::object();
  oopif["status"] = snap.oopif_frames ? "attached" : "unsupported";
  oopif["frames"] = snap.oopif_frames.value_or(0);
  s["oopif"] = std::move(oopif);
  ToolResult r = text_result("semantic snapshot p" + std::to_string(snap.snapshot) + " of " + snap.url + ": " +
                             std::to_string(snap.action_refs.size()) + " action ref(s), " +
                             std::to_string(snap.content_refs.size()) + " content ref(s)");
  r.set_structured(std::move(s));
  return r;
}

Task<BrowserOutcome> bind_mode(BrowserEngine& engine, const Json& args, bool include_screenshot,
                               std::optional<bool> include_snapshot) {
  if (include_screenshot) {
    co_return state_invalid(
        "include_screenshot requires snapshot mode: call get_browser_state again with the returned target_id and "
        "tab_id");
  }
  if (has_screenshot_options(args)) {
    co_return state_invalid(
        "screenshot_format, screenshot_quality, max_image_dimension, and screenshot_clip require snapshot mode with "
        "include_screenshot: true");
  }
  if (include_snapshot) co_return state_invalid("include_snapshot applies only in snapshot mode (target_id + tab_id)");
  auto pid_it = args.is_object() ? args.find("pid") : args.end();
  if (!args.is_object() || pid_it == args.end() || !pid_it->is_number_integer() ||
      (pid_it->is_number_unsigned() && pid_it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
    co_return error_result_from_string("Missing required integer field: pid");
  }
  std::int64_t pid = pid_it->get<std::int64_t>();
  auto w = args.find("window_id");
  if (w == args.end() || !w->is_number_integer() || (!w->is_number_unsigned() && w->get<std::int64_t>() < 0)) {
    co_return error_result_from_string("Missing required integer field: window_id");
  }
  std::uint64_t window_id = w->get<std::uint64_t>();
  auto label = require_explicit_session(args);
  if (auto* e = std::get_if<ToolResult>(&label)) co_return std::move(*e);
  const auto& owner = std::get<std::string>(label);
  auto transport = optional_string_arg(args, "_transport_session_id");

  auto bound = co_await bind_native_window(engine, pid, window_id, owner, transport);
  if (auto* r = refusal_of(bound)) co_return *r;
  const auto& b = std::get<BrowserBinding>(bound);
  Json s = Json::object();
  s["status"] = "ok";
  s["mode"] = "bind";
  s["target_id"] = b.binding_id;
  s["binding_quality"] = b.binding_quality;
  s["binding_route"] = b.binding_route;
  s["endpoint_transport"] = b.endpoint_transport;
  s["endpoint_access_class"] = b.access_class;
  s["mutation_allowed"] = b.exact();
  s["native_title"] = b.native_title;
  Json tabs = Json::array();
  for (const auto& t : b.tabs) {
    Json j = Json::object();
    j["tab_id"] = t.tab_id;
    j["title"] = t.title;
    j["url"] = t.url;
    j["active"] = t.active ? Json(*t.active) : Json(nullptr);
    tabs.push_back(std::move(j));
  }
  s["tabs"] = std::move(tabs);
  ToolResult r = text_result("bound target " + b.binding_id + " (" + b.binding_quality + ") with " +
                             std::to_string(b.tabs.size()) + " tab(s)");
  r.set_structured(std::move(s));
  co_return r;
}

Task<BrowserOutcome> snapshot_mode(BrowserEngine& engine, const Json& args, bool include_screenshot,
                                   std::optional<bool> include_snapshot) {
  auto label = require_explicit_session(args);
  if (auto* e = std::get_if<ToolResult>(&label)) co_return std::move(*e);
  const auto& owner = std::get<std::string>(label);
  std::string target_id = args["target_id"].get<std::string>();
  auto tab_id = optional_string_arg(args, "tab_id");
  if (!tab_id) {
    co_return BrowserRefusal(BrowserRefusalCode::browser_tab_required,
                             "snapshot mode requires a tab_id from a prior bind");
  }
  if (has_screenshot_options(args) && !include_screenshot) {
    co_return state_invalid(
        "screenshot_format, screenshot_quality, max_image_dimension, and screenshot_clip apply only with "
        "include_screenshot: true");
  }
  auto options = parse_screenshot_options(args);
  if (auto* e = std::get_if<std::string>(&options)) co_return state_invalid(*e);
  const auto& shot_options = std::get<ScreenshotOptions>(options);

  // Observation runs under the tab's gate too, so a snapshot never
  // interleaves with an action on the same tab.
  HeldGate gate;
  auto lock = [&]() -> Task<std::optional<BrowserRefusal>> {
    auto found = engine.lookup_browser_binding(owner, target_id);
    if (auto* r = refusal_of(found)) co_return *r;
    const auto& binding = std::get<BrowserBinding>(found);
    const BoundTab* tab = binding.find_tab(*tab_id);
    if (tab == nullptr) {
      co_return BrowserRefusal(BrowserRefusalCode::browser_tab_not_found,
                               "tab " + *tab_id + " is not known for target " + target_id);
    }
    gate = co_await lock_tab(engine, binding, *tab);
    co_return std::nullopt;
  };

  if (include_snapshot == std::optional<bool>(false)) {
    if (!include_screenshot) co_return state_invalid("include_snapshot: false requires include_screenshot: true");
    if (given(args, "snapshot_format") || given(args, "scope_ref") || given(args, "query") ||
        given(args, "continuation")) {
      co_return state_invalid(
          "snapshot_format, scope_ref, query, and continuation cannot be combined with include_snapshot: false");
    }
    if (auto refused = co_await lock()) co_return *refused;
    auto shot = co_await capture_tab_screenshot(engine, owner, target_id, *tab_id, shot_options);
    if (auto failed = screenshot_failure(shot)) co_return std::move(*failed);
    Json s = Json::object();
    s["status"] = "ok";
    s["mode"] = "screenshot";
    s["target_id"] = target_id;
    s["tab_id"] = *tab_id;
    ToolResult r = text_result("screenshot of " + *tab_id + " (no snapshot taken; existing refs unchanged)");
    r.set_structured(std::move(s));
    co_return attach_screenshot(std::move(r), std::get<TabScreenshot>(shot));
  }

  std::string format = optional_string_arg(args, "snapshot_format").value_or("dom_refs_v1");
  if (format == "semantic_v2") {
    SemanticSnapshotRequest request;
    request.owner = owner;
    request.target_id = target_id;
    request.tab_id = *tab_id;
    request.scope_ref = optional_string_arg(args, "scope_ref");
    request.query = optional_string_arg(args, "query");
    request.continuation = optional_string_arg(args, "continuation");
    if (auto refused = co_await lock()) co_return *refused;
    auto snap = co_await take_semantic_snapshot(engine, std::move(request));
    if (auto* r = refusal_of(snap)) co_return *r;
    ToolResult r = semantic_snapshot_result(std::get<SemanticSnapshot>(snap), target_id, *tab_id);
    if (!include_screenshot) co_return r;
    auto shot = co_await capture_tab_screenshot(engine, owner, target_id, *tab_id, shot_options);
    if (auto failed = screenshot_failure(shot)) co_return std::move(*failed);
    co_return attach_screenshot(std::move(r), std::get<TabScreenshot>(shot));
  }
  if (format != "dom_refs_v1") {
    co_return error_result_from_string("snapshot_format must be \"dom_refs_v1\" or \"semantic_v2\", got " +
                                       debug_quoted(format));
  }
  if (optional_string_arg(args, "scope_ref") || optional_string_arg(args, "query") ||
      optional_string_arg(args, "continuation")) {
    co_return error_result_from_string(
        "scope_ref, query, and continuation require snapshot_format=\"semantic_v2\"");
  }
  if (auto refused = co_await lock()) co_return *refused;
  auto snap = co_await capture_dom_refs_snapshot(engine, owner, target_id, *tab_id);
  if (auto* r = refusal_of(snap)) co_return *r;
  const auto& d = std::get<DomRefsSnapshot>(snap);
  Json s = Json::object();
  s["status"] = "ok";
  s["mode"] = "snapshot";
  s["target_id"] = target_id;
  s["tab_id"] = *tab_id;
  s["snapshot_id"] = "p" + std::to_string(d.snapshot_number);
  s["url"] = d.document_url;
  Json refs = Json::array();
  for (const auto& [ref, rec] : d.refs) {
    Json j = Json::object();
    j["ref"] = ref;
    j["node"] = rec.tag;
    j["label"] = rec.label ? Json(*rec.label) : Json(nullptr);
    j["frame"] = ref_frame_kind_word(rec.frame_kind);
    refs.push_back(std::move(j));
  }
  s["refs"] = std::move(refs);
  s["truncated"] = d.truncated;
  Json oopif = Json::object();
  oopif["status"] = d.oopif_unsupported ? "unsupported" : "attached";
  oopif["frames"] = d.oopif_unsupported ? 0 : d.oopif_frames;
  s["oopif"] = std::move(oopif);
  ToolResult r = text_result("snapshot p" + std::to_string(d.snapshot_number) + " of " + d.document_url + ": " +
                             std::to_string(d.refs.size()) + " interactive element(s)");
  r.set_structured(std::move(s));
  if (!include_screenshot) co_return r;
  auto shot = co_await capture_tab_screenshot(engine, owner, target_id, *tab_id, shot_options);
  if (auto failed = screenshot_failure(shot)) co_return std::move(*failed);
  co_return attach_screenshot(std::move(r), std::get<TabScreenshot>(shot));
}

asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

struct PointerTarget {
  std::optional<std::string> ref;
  std::optional<PagePoint> point;
};

// One origin or destination: a ref or an x/y pair, not both.
std::variant<PointerTarget, std::string> read_pointer_target(const Json& args, const char* ref_key, const char* xk,
                                                             const char* yk) {
  PointerTarget t;
  t.ref = optional_string_arg(args, ref_key);
  std::optional<double> x, y;
  if (auto it = args.find(xk); it != args.end() && it->is_number()) x = it->get<double>();
  if (auto it = args.find(yk); it != args.end() && it->is_number()) y = it->get<double>();
  if (x.has_value() != y.has_value()) return std::string("pass both ") + xk + " and " + yk + ", or neither";
  if (x && (!std::isfinite(*x) || !std::isfinite(*y))) return std::string(xk) + " and " + yk + " must be finite numbers";
  if (x && t.ref) return std::string("pass either ") + ref_key + " or " + xk + "/" + yk + ", not both";
  if (x) t.point = PagePoint{*x, *y};
  return t;
}

// A semantic ref acts only by the actions its snapshot declared: scroll
// needs pointer or scroll, every other gesture pointer.
std::optional<BrowserRefusal> semantic_pointer_refusal(BrowserEngine& engine, const std::string& owner,
                                                       const std::string& target_id, const std::string& tab_id,
                                                       const std::string& ref, PointerAction action) {
  auto resolved = engine.resolve_page_ref(owner, target_id, tab_id, ref);
  const auto* r = std::get_if<ResolvedRef>(&resolved);
  if (r == nullptr || !r->record.semantic) return std::nullopt;
  const auto& acts = r->record.actions;
  auto declares = [&](SemanticActionKind k) { return std::find(acts.begin(), acts.end(), k) != acts.end(); };
  bool scroll = action == PointerAction::scroll;
  if (scroll ? declares(SemanticActionKind::pointer) || declares(SemanticActionKind::scroll)
             : declares(SemanticActionKind::pointer))
    return std::nullopt;
  return BrowserRefusal(BrowserRefusalCode::browser_action_unavailable,
                        "semantic ref " + ref + " does not declare the " + (scroll ? "scroll or pointer" : "pointer") +
                            " action");
}

bool same_frame(const ResolvedRef& a, const ResolvedRef& b) {
  return a.record.frame_kind == b.record.frame_kind && a.record.oopif_target_id == b.record.oopif_target_id &&
         a.record.frame == b.record.frame;
}

}  // namespace

Task<HeldGate> lock_tab(BrowserEngine& engine, const BrowserBinding& binding, const BoundTab& tab) {
  ProcessFingerprint fp;
  fp.pid = binding.pid;
  TabGateKey key{fp, tab.cdp_target_id};
  auto executor = co_await asio::this_coro::executor;
  auto held = co_await engine.tab_gates().lock_gate(std::move(key), executor);
  co_return held;
}

Task<BrowserOutcome> get_browser_state(BrowserEngine& engine, const Json& args) {
  bool include_screenshot = false;
  std::optional<bool> include_snapshot;
  if (args.is_object()) {
    if (auto it = args.find("include_screenshot"); it != args.end()) {
      if (!it->is_boolean()) co_return error_result_from_string("Field include_screenshot has wrong type: expected boolean");
      include_screenshot = it->get<bool>();
    }
    if (auto it = args.find("include_snapshot"); it != args.end() && !it->is_null()) {
      if (!it->is_boolean()) co_return error_result_from_string("Field include_snapshot has wrong type: expected boolean");
      include_snapshot = it->get<bool>();
    }
  }
  if (optional_string_arg(args, "target_id")) {
    auto out = co_await snapshot_mode(engine, args, include_screenshot, include_snapshot);
    co_return out;
  }
  const Json empty = Json::object();
  auto out = co_await bind_mode(engine, args.is_object() ? args : empty, include_screenshot, include_snapshot);
  co_return out;
}

Task<BrowserOutcome> pointer(BrowserEngine& engine, const Json& args) {
  auto target = required_string_arg(args, "target_id");
  if (auto* e = std::get_if<ToolResult>(&target)) co_return std::move(*e);
  auto tab_arg = required_string_arg(args, "tab_id");
  if (auto* e = std::get_if<ToolResult>(&tab_arg)) co_return std::move(*e);
  const auto& target_id = std::get<std::string>(target);
  const auto& tab_id = std::get<std::string>(tab_arg);
  std::string owner = "default";
  if (auto s = optional_string_arg(args, "session")) owner = *s;
  else if (auto f = optional_string_arg(args, "_session_id")) owner = *f;
  if (owner.empty() || owner == "default") {
    co_return error_result_from_string(
        "Browser targets and page refs are session-scoped capabilities - declare an explicit session (start_session) "
        "and pass its id on this call.");
  }
  // Argument reading, before any DevTools traffic.
  auto action_text = optional_string_arg(args, "action");
  if (!action_text) co_return error_result_from_string("missing required string field: action");
  PointerAction action;
  if (*action_text == "hover") action = PointerAction::hover;
  else if (*action_text == "right_click") action = PointerAction::right_click;
  else if (*action_text == "double_click") action = PointerAction::double_click;
  else if (*action_text == "scroll") action = PointerAction::scroll;
  else if (*action_text == "drag") action = PointerAction::drag;
  else
    co_return error_result_from_string("action must be hover, right_click, double_click, scroll, or drag, got " +
                                       debug_quoted(*action_text));
  bool dom_event = false;
  if (auto route = optional_string_arg(args, "input_route")) {
    if (*route == "dom_event") dom_event = true;
    else if (*route != "trusted")
      co_return error_result_from_string("input_route must be \"trusted\" or \"dom_event\", got " + debug_quoted(*route));
  }
  auto mode = read_delivery_mode(args);
  if (auto* e = std::get_if<std::string>(&mode)) co_return error_result_from_string(*e);
  DeliveryMode delivery = std::get<DeliveryMode>(mode);
  auto origin_read = read_pointer_target(args, "ref", "x", "y");
  if (auto* e = std::get_if<std::string>(&origin_read)) co_return error_result_from_string(*e);
  auto origin = std::get<PointerTarget>(origin_read);
  if (!origin.ref && !origin.point) co_return error_result_from_string("browser_pointer needs a ref or x/y coordinates");
  auto dest_read = read_pointer_target(args, "destination_ref", "to_x", "to_y");
  if (auto* e = std::get_if<std::string>(&dest_read)) co_return error_result_from_string(*e);
  auto dest = std::get<PointerTarget>(dest_read);
  bool has_dest = dest.ref || dest.point;
  if (dom_event && !origin.ref) co_return error_result_from_string("input_route=dom_event requires a ref");
  if (action == PointerAction::drag && !has_dest)
    co_return error_result_from_string("action=drag requires destination_ref or to_x/to_y");
  if (action != PointerAction::drag && has_dest)
    co_return error_result_from_string("destination_ref and to_x/to_y are valid only for action=drag");
  double dx = 0, dy = 0;
  if (auto it = args.find("delta_x"); it != args.end() && it->is_number()) dx = it->get<double>();
  if (auto it = args.find("delta_y"); it != args.end() && it->is_number()) dy = it->get<double>();
  if (!std::isfinite(dx) || !std::isfinite(dy)) co_return error_result_from_string("delta_x and delta_y must be finite numbers");
  if (action == PointerAction::scroll && dx == 0 && dy == 0)
    co_return error_result_from_string("action=scroll requires a non-zero delta_x or delta_y");
  if (action != PointerAction::scroll && (args.contains("delta_x") || args.contains("delta_y")))
    co_return error_result_from_string("delta_x and delta_y are valid only for action=scroll");

  auto found = engine.lookup_browser_binding(owner, target_id);
  if (auto* r = refusal_of(found)) co_return *r;
  const BoundTab* tab = std::get<BrowserBinding>(found).find_tab(tab_id);
  if (tab == nullptr) {
    co_return BrowserRefusal(BrowserRefusalCode::browser_tab_not_found,
                             "tab " + tab_id + " is not known for target " + target_id);
  }
  auto gate = co_await lock_tab(engine, std::get<BrowserBinding>(found), *tab);
  auto live = co_await revalidate_browser_binding(engine, owner, target_id, tab_id, true);
  if (auto* r = refusal_of(live)) co_return *r;
  if (!dom_event && delivery != DeliveryMode::foreground) co_return trusted_background_refusal();

  for (const auto* ref : {&origin.ref, &dest.ref}) {
    if (!*ref) continue;
    if (auto refused = semantic_pointer_refusal(engine, owner, target_id, tab_id, **ref, action)) co_return *refused;
  }
  auto prepared = co_await prepare_action_target(engine, owner, target_id, tab_id, origin.ref);
  if (auto* r = refusal_of(prepared)) co_return *r;
  auto at = std::get<ActionTarget>(std::move(prepared));
  std::optional<ActionTarget> dest_at;
  if (dest.ref) {
    auto p = co_await prepare_action_target(engine, owner, target_id, tab_id, dest.ref);
    if (auto* r = refusal_of(p)) co_return *r;
    dest_at = std::get<ActionTarget>(std::move(p));
  }
  if (action == PointerAction::drag) {
    if (origin.point && dest.ref) {
      co_return BrowserRefusal(BrowserRefusalCode::browser_wrong_target_refused,
                               "a coordinate drag origin cannot prove it shares a frame with destination_ref; use two "
                               "refs or two coordinate pairs");
    }
    // Refs of the tab's own renderer are proven by frame id and loader id
    // on the tab's target; the session that proved them may have been
    // attached again in between. A cross-process frame is its own session.
    bool own_session = at.ref && at.ref->record.frame_kind == RefFrameKind::oopif;
    if (origin.ref && dest.ref &&
        (!same_frame(*at.ref, *dest_at->ref) || (own_session && at.frame.session_id != dest_at->frame.session_id))) {
      co_return BrowserRefusal(BrowserRefusalCode::browser_wrong_target_refused,
                               "drag origin and destination refs must belong to the exact same live frame");
    }
    if (origin.ref && dest.point && at.ref->record.frame_kind != RefFrameKind::main) {
      co_return BrowserRefusal(BrowserRefusalCode::browser_wrong_target_refused,
                               "a viewport-coordinate drag destination is only in the same provable frame as a "
                               "main-frame ref; use destination_ref for iframe or OOPIF drag");
    }
  }
  std::string word(pointer_action_word(action));
  Json facts = Json::object();
  facts["status"] = "ok";
  facts["action"] = word;
  facts["route"] = dom_event ? "dom_event" : "trusted";
  facts["delivery_mode"] = !dom_event && delivery == DeliveryMode::foreground ? "foreground" : "background";
  facts["target_id"] = target_id;
  facts["tab_id"] = tab_id;
  facts["ref"] = origin.ref ? Json(*origin.ref) : Json(nullptr);
  facts["frame"] = origin.ref ? ref_frame_kind_word(at.ref->record.frame_kind) : "main";
  facts["destination_ref"] = dest.ref ? Json(*dest.ref) : Json(nullptr);

  if (dom_event) {
    auto object = co_await resolve_ref_object_id(at.frame, at.ref->record.backend_node_id);
    if (auto* r = refusal_of(object)) co_return *r;
    (void)co_await scroll_ref_into_view_center(at.frame, at.ref->record.backend_node_id);
    Json call_args = Json::array();
    if (action == PointerAction::scroll) {
      call_args.push_back(json_member("value", dx));
      call_args.push_back(json_member("value", dy));
    } else if (action == PointerAction::drag) {
      if (dest.ref) {
        // Resolved in the origin's session: the script takes both objects in one
        // call, and the two refs are proven to share the frame.
        auto d = co_await resolve_ref_object_id(at.frame, dest_at->ref->record.backend_node_id);
        if (auto* r = refusal_of(d)) co_return *r;
        call_args.push_back(json_member("objectId", std::get<std::string>(d)));
        call_args.push_back(json_member("value", nullptr));
        call_args.push_back(json_member("value", nullptr));
      } else {
        call_args.push_back(json_member("value", nullptr));
        call_args.push_back(json_member("value", dest.point->x));
        call_args.push_back(json_member("value", dest.point->y));
      }
    }
    Json p = Json::object();
    p["objectId"] = std::get<std::string>(object);
    p["functionDeclaration"] = synthetic_pointer_script(action);
    p["arguments"] = std::move(call_args);
    p["returnByValue"] = true;
    p["awaitPromise"] = action == PointerAction::scroll;
    auto ran = co_await send_cdp_command(at.frame.connection, "Runtime.callFunctionOn", p, at.frame.session_id);
    if (!ran.ok()) co_return error_result_from_string("synthetic " + word + " failed: " + ran.error);
    if (ran.result().contains("exceptionDetails")) {
      co_return BrowserRefusal(BrowserRefusalCode::browser_action_unavailable,
                               "synthetic " + word + " raised a page-side exception and delivery was not proven");
    }
    const auto* v = ran.result().contains("result") ? &ran.result()["result"] : nullptr;
    bool returned_false = v && v->is_object() && v->contains("value") && (*v)["value"].is_boolean() &&
                          !(*v)["value"].get<bool>();
    if (returned_false && action == PointerAction::drag) {
      co_return BrowserRefusal(BrowserRefusalCode::browser_wrong_target_refused,
                               "the drag destination did not resolve in the origin ref's exact document");
    }
    if (returned_false && action == PointerAction::scroll) {
      co_return BrowserRefusal(BrowserRefusalCode::browser_action_unavailable,
                               "the synthetic scroll target did not move, so delivery was not proven");
    }
    facts["x"] = nullptr;
    facts["y"] = nullptr;
    facts["to_x"] = nullptr;
    facts["to_y"] = nullptr;
  } else {
    if (origin.ref && at.ref->record.frame_kind == RefFrameKind::oopif) {
      // A cross-process frame's box is in its own coordinates, not the
      // tab's viewport, so the trusted point cannot be proven.
      co_return BrowserRefusal(BrowserRefusalCode::browser_input_trust_unavailable,
                               "trusted input cannot prove a point inside a cross-process frame; use "
                               "input_route=\"dom_event\" with the ref");
    }
    Gesture g;
    g.action = action;
    g.delta_x = dx;
    g.delta_y = dy;
    if (origin.ref) {
      auto p = co_await scroll_ref_to_trusted_point(at.frame, at.ref->record.backend_node_id);
      if (auto* r = refusal_of(p)) co_return *r;
      g.origin = std::get<PagePoint>(p);
    } else {
      g.origin = *origin.point;
    }
    if (action == PointerAction::drag) {
      if (dest.ref) {
        auto p = co_await scroll_ref_to_trusted_point(dest_at->frame, dest_at->ref->record.backend_node_id);
        if (auto* r = refusal_of(p)) co_return *r;
        g.destination = std::get<PagePoint>(p);
        if (origin.ref) {
          auto again = co_await trusted_ref_point(at.frame, at.ref->record.backend_node_id);
          if (auto* r = refusal_of(again)) co_return *r;
          g.origin = std::get<PagePoint>(again);
        }
      } else {
        g.destination = *dest.point;
      }
    }
    TabChannel main{at.binding.connection, at.tab_session};
    auto on = co_await send_cdp_command(main.connection, "Emulation.setFocusEmulationEnabled", json_member("enabled", true),
                                        main.session_id);
    if (!on.ok()) {
      co_return BrowserRefusal(BrowserRefusalCode::browser_input_trust_unavailable,
                               "the target tab could not enter CDP focus emulation: " + on.error);
    }
    co_await sleep_ms(25);
    if (origin.ref) {
      if (auto r = co_await require_trusted_ref_hit(at.frame, at.ref->record.backend_node_id, g.origin))
        {
        auto restored = co_await restore_focus_emulation(*r, main);
        co_return restored;
      }
    }
    if (dest.ref) {
      if (auto r = co_await require_trusted_ref_hit(dest_at->frame, dest_at->ref->record.backend_node_id, g.destination))
        {
        auto restored = co_await restore_focus_emulation(*r, main);
        co_return restored;
      }
    }
    auto failed = co_await dispatch_pointer_gesture(main, g);
    auto off = co_await send_cdp_command(main.connection, "Emulation.setFocusEmulationEnabled",
                                         json_member("enabled", false), main.session_id);
    if (failed) {
      co_return BrowserRefusal(BrowserRefusalCode::browser_input_trust_unavailable,
                               "trusted " + word + " failed (" + *failed + "); no synthetic fallback was attempted");
    }
    if (!off.ok()) {
      BrowserRefusal r(BrowserRefusalCode::browser_input_trust_unavailable,
                       "trusted " + word + " was acknowledged but focus emulation could not be restored (" + off.error +
                           "); delivery is unknown and must not be retried automatically");
      co_return with_refusal_detail(std::move(r), json_members("delivery", "unknown", "retryable", false));
    }
    facts["x"] = g.origin.x;
    facts["y"] = g.origin.y;
    facts["to_x"] = action == PointerAction::drag ? Json(g.destination.x) : Json(nullptr);
    facts["to_y"] = action == PointerAction::drag ? Json(g.destination.y) : Json(nullptr);
  }
  facts["delta_x"] = action == PointerAction::scroll ? Json(dx) : Json(nullptr);
  facts["delta_y"] = action == PointerAction::scroll ? Json(dy) : Json(nullptr);
  ToolResult r = text_result(std::string("dispatched ") + (dom_event ? "synthetic " : "trusted ") + word + " in " + tab_id);
  r.set_structured(std::move(facts));
  ExecutionRecord rec;
  rec.effect = contract::ActionEffect::unverifiable;
  rec.requested_delivery = declared_requested_delivery(args);
  rec.path = dom_event ? DeliveryPath::browser_cdp_runtime_function : DeliveryPath::browser_cdp_input_mouse;
  rec.delivery_mode = !dom_event && delivery == DeliveryMode::foreground ? contract::ActionDeliveryMode::foreground
                                                                          : contract::ActionDeliveryMode::background;
  r.execution = std::make_shared<const ExecutionRecord>(std::move(rec));
  co_return r;
}

}  // namespace kiv::core::browser_tool_bodies
