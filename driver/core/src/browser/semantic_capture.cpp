// The bounded DOM fetch and the semantic capture of one page session.
#include <algorithm>
#include <set>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "kiv/core/browser/semantic_snapshot.hpp"

namespace kiv::core {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

BrowserRefusal route_unavailable(std::string_view context, std::string_view error) {
  return BrowserRefusal(BrowserRefusalCode::browser_route_unavailable, std::string(context) + ": " + std::string(error));
}

Json document_params(int depth) {
  Json p = Json::object();
  p["depth"] = depth;
  p["pierce"] = true;
  return p;
}

std::optional<std::int64_t> integer_of(const json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

const EngineScript kVisibilityProbe("document.visibilityState === 'visible'");

}  // namespace

bool is_dom_size_limit_error(std::string_view error) {
  std::string e = ascii_lower(error);
  for (std::string_view needle : {"maximum depth", "object reference chain is too long", "message is too large",
                                  "serialization", "stack limit exceeded", "reply could not be decoded"})
    if (e.find(needle) != std::string::npos) return true;
  return false;
}

bool is_dom_timeout_error(std::string_view error) {
  return ascii_lower(error).find("cdp dom.getdocument timed out after") != std::string::npos;
}

void collect_unexpanded_nodes(const json& value, UnexpandedNodes& out) {
  if (out.over_budget) return;
  if (value.is_array()) {
    for (const auto& item : value) {
      collect_unexpanded_nodes(item, out);
      if (out.over_budget) return;
    }
    return;
  }
  if (!value.is_object()) return;
  if (value.contains("nodeType")) {
    if (++out.node_count > 50000) {
      out.over_budget = true;
      return;
    }
    std::uint64_t expected = 0;
    if (auto c = value.find("childNodeCount"); c != value.end()) {
      auto n = integer_of(*c);
      if (n && *n >= 0) expected = static_cast<std::uint64_t>(*n);
    }
    auto children = value.find("children");
    bool cut = children != value.end() && children->is_array() ? children->size() < expected : expected > 0;
    if (cut) {
      if (auto b = value.find("backendNodeId"); b != value.end())
        if (auto id = integer_of(*b)) out.ids.push_back(*id);
    }
  }
  for (const auto& [_, member] : value.items()) {
    collect_unexpanded_nodes(member, out);
    if (out.over_budget) return;
  }
}

bool graft_hydrated_node(json& document, std::int64_t backend_node_id, const json& node) {
  if (document.is_array()) {
    for (auto& item : document)
      if (graft_hydrated_node(item, backend_node_id, node)) return true;
    return false;
  }
  if (!document.is_object()) return false;
  if (auto b = document.find("backendNodeId"); b != document.end() && integer_of(*b) == backend_node_id) {
    document = node;
    return true;
  }
  for (auto& [_, member] : document.items())
    if (graft_hydrated_node(member, backend_node_id, node)) return true;
  return false;
}

asio::awaitable<BrowserResult<BoundedDocument>> fetch_dom_document_bounded(const CdpConnection::Handle& connection,
                                                                          const std::string& session_id,
                                                                          HydrationLimits limits) {
  using Out = BrowserResult<BoundedDocument>;
  Json full = document_params(-1);
  auto first = co_await send_cdp_command(connection, "DOM.getDocument", full, session_id);
  if (first.ok()) co_return Out(BoundedDocument{first.value, true});
  bool timeout = is_dom_timeout_error(first.error);
  if (!timeout && !is_dom_size_limit_error(first.error))
    co_return Out(route_unavailable("DOM.getDocument failed", first.error));
  std::string last_error = first.error;
  static constexpr int kTimeoutLadder[] = {8, 4, 2, 1};
  static constexpr int kSizeLadder[] = {256, 128, 64, 32, 16, 8, 4, 2, 1};
  std::vector<int> ladder = timeout ? std::vector<int>(std::begin(kTimeoutLadder), std::end(kTimeoutLadder))
                                    : std::vector<int>(std::begin(kSizeLadder), std::end(kSizeLadder));
  std::optional<json> limited;
  for (int depth : ladder) {
    Json p = document_params(depth);
    auto step = co_await send_cdp_command(connection, "DOM.getDocument", p, session_id);
    if (step.ok()) {
      limited = step.result();
      break;
    }
    if (is_dom_timeout_error(step.error) || is_dom_size_limit_error(step.error)) {
      last_error = step.error;
      continue;
    }
    co_return Out(route_unavailable("bounded DOM.getDocument fallback failed", step.error));
  }
  if (!limited) {
    co_return Out(route_unavailable("bounded DOM.getDocument fallback exhausted every accepted depth", last_error));
  }

  // Fill in cut-off subtrees one node at a time, within the budget.
  auto deadline = std::chrono::steady_clock::now() + limits.budget;
  std::set<std::int64_t> tried;
  for (int steps = 0; steps < limits.max_steps; ++steps) {
    UnexpandedNodes found;
    collect_unexpanded_nodes(*limited, found);
    if (found.over_budget) break;
    std::optional<std::int64_t> next;
    for (auto id : found.ids) {
      if (tried.insert(id).second) {
        next = id;
        break;
      }
    }
    if (!next) break;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) break;
    Json p = Json::object();
    p["backendNodeId"] = *next;
    p["depth"] = 8;
    p["pierce"] = true;
    auto described = co_await cdp_send_task(connection, "DOM.describeNode", p, session_id,
                                            std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    if (!described.ok()) {
      if (std::chrono::steady_clock::now() >= deadline) break;
      if (is_dom_size_limit_error(described.error)) continue;
      co_return Out(route_unavailable("DOM.describeNode hydration failed", described.error));
    }
    if (auto n = described.result().find("node"); n != described.result().end() && n->is_object())
      graft_hydrated_node(*limited, *next, *n);
  }
  co_return Out(BoundedDocument{std::make_shared<const json>(std::move(*limited)), false});
}

asio::awaitable<BrowserResult<SemanticCapture>> capture_semantic_page(const CdpConnection::Handle& connection,
                                                                     const std::string& session_id,
                                                                     std::optional<std::string> oopif_target_id,
                                                                     std::optional<FrameTree> frame_tree,
                                                                     const json& document) {
  using Out = BrowserResult<SemanticCapture>;
  using namespace asio::experimental::awaitable_operators;
  static const json kNull;
  auto root_it = document.is_object() ? document.find("root") : document.end();
  const json& root = document.is_object() && root_it != document.end() ? *root_it : kNull;

  Json snapshot_params = Json::object();
  Json styles = Json::array();
  for (auto s : kSemanticStyleNames) styles.push_back(std::string(s));
  snapshot_params["computedStyles"] = std::move(styles);
  snapshot_params["includePaintOrder"] = true;
  snapshot_params["includeDOMRects"] = true;
  Json metrics_params = Json::object();
  auto [snap, metrics] = co_await (send_cdp_command(connection, "DOMSnapshot.captureSnapshot", snapshot_params, session_id) &&
                                   send_cdp_command(connection, "Page.getLayoutMetrics", metrics_params, session_id));
  if (!snap.ok()) co_return Out(route_unavailable("semantic layout collection failed", snap.error));
  if (!metrics.ok()) co_return Out(route_unavailable("semantic layout collection failed", metrics.error));

  DomNodeIndex index = index_dom_document(root);
  LayoutMap layout = build_layout_map(snap.result());
  auto viewport = read_layout_viewport(metrics.result());

  if (!frame_tree || frame_tree->loader_ids.empty()) {
    Json p = Json::object();
    auto ax = co_await send_cdp_command(connection, "Accessibility.getFullAXTree", p, session_id);
    if (!ax.ok()) co_return Out(route_unavailable("Accessibility.getFullAXTree failed", ax.error));
    co_return Out(build_semantic_elements(ax.result(), index, layout, viewport, CaptureFrameContext{}));
  }
  std::vector<std::pair<std::string, std::string>> frames(frame_tree->loader_ids.begin(), frame_tree->loader_ids.end());
  std::stable_partition(frames.begin(), frames.end(),
                        [&](const auto& f) { return f.first == frame_tree->root_frame_id; });
  SemanticCapture out;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    Json p = Json::object();
    p["frameId"] = frames[i].first;
    auto ax = co_await send_cdp_command(connection, "Accessibility.getFullAXTree", p, session_id);
    if (!ax.ok()) co_return Out(route_unavailable("Accessibility.getFullAXTree failed", ax.error));
    CaptureFrameContext context;
    context.oopif_target_id = oopif_target_id;
    context.frame = FrameIdentity{frames[i].first, frames[i].second};
    context.frame_kind = oopif_target_id ? RefFrameKind::oopif : i == 0 ? RefFrameKind::main : RefFrameKind::iframe;
    auto frame = build_semantic_elements(ax.result(), index, layout, viewport, std::move(context));
    if (i > 0) frame.hidden_root_count = 0;
    merge_frame_capture(out, std::move(frame));
  }
  co_return Out(std::move(out));
}

asio::awaitable<bool> page_is_visible(const CdpConnection::Handle& connection, const std::string& session_id,
                                      std::chrono::milliseconds deadline) {
  Json p = Json::object();
  p["expression"] = std::string(kVisibilityProbe.text());
  p["returnByValue"] = true;
  p["awaitPromise"] = false;
  auto r = co_await cdp_send_task(connection, "Runtime.evaluate", p, session_id,
                                  std::chrono::duration_cast<std::chrono::nanoseconds>(deadline));
  if (!r.ok()) co_return false;
  const auto& v = r.result();
  auto res = v.find("result");
  if (res == v.end() || !res->is_object()) co_return false;
  auto val = res->find("value");
  co_return val != res->end() && val->is_boolean() && val->get<bool>();
}

}  // namespace kiv::core
