#include "kiv/core/browser/targets.hpp"

#include <limits>

#include <nlohmann/json.hpp>

namespace kiv::core {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

BrowserRefusal route_unavailable(std::string message) {
  return BrowserRefusal(BrowserRefusalCode::browser_route_unavailable, std::move(message));
}

std::string string_or_empty(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::optional<std::int64_t> signed_integer(const json& value) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::string> parse_frame_node(const json& node, std::map<std::string, std::string>& out) {
  if (!node.is_object()) return std::nullopt;
  auto frame = node.find("frame");
  if (frame == node.end() || !frame->is_object()) return std::nullopt;
  auto id = frame->find("id");
  auto loader = frame->find("loaderId");
  if (id == frame->end() || !id->is_string() || loader == frame->end() || !loader->is_string()) return std::nullopt;
  out[id->get<std::string>()] = loader->get<std::string>();
  auto children = node.find("childFrames");
  if (children != node.end() && children->is_array()) {
    for (const auto& child : *children) parse_frame_node(child, out);
  }
  return id->get<std::string>();
}

}  // namespace

bool is_method_not_found(std::string_view error) { return error.find("(-32601)") != std::string_view::npos; }

BrowserRefusal cdp_context_error(std::string_view context, std::string_view error) {
  return route_unavailable(std::string(context) + ": " + std::string(error));
}

asio::awaitable<BrowserResult<std::vector<PageTarget>>> list_page_targets(const CdpConnection::Handle& connection) {
  using Out = BrowserResult<std::vector<PageTarget>>;
  auto listed = co_await send_cdp_command(connection, "Target.getTargets", Json::object());
  if (!listed.ok()) co_return Out(cdp_context_error("Target.getTargets failed", listed.error));
  auto infos = listed.result().find("targetInfos");
  if (infos == listed.result().end() || !infos->is_array()) {
    co_return Out(route_unavailable("Target.getTargets returned no targetInfos array"));
  }
  std::vector<PageTarget> targets;
  for (const auto& info : *infos) {
    if (!info.is_object()) continue;
    auto type = info.find("type");
    if (type == info.end() || !type->is_string() || type->get_ref<const std::string&>() != "page") continue;
    PageTarget target;
    target.url = string_or_empty(info, "url");
    if (target.url.starts_with("devtools://")) continue;
    auto id = info.find("targetId");
    if (id == info.end() || !id->is_string()) {
      co_return Out(route_unavailable("Target.getTargets returned a page without targetId"));
    }
    target.target_id = id->get<std::string>();
    target.title = string_or_empty(info, "title");

    Json window_params = Json::object();
    window_params["targetId"] = target.target_id;
    auto window = co_await send_cdp_command(connection, "Browser.getWindowForTarget", window_params);
    if (!window.ok()) {
      if (is_method_not_found(window.error)) {
        targets.push_back(std::move(target));
        continue;
      }
      if (window.error.find("(-32000)") != std::string::npos &&
          window.error.find("Browser window not found") != std::string::npos) {
        continue;
      }
      co_return Out(cdp_context_error("Browser.getWindowForTarget failed while proving the native window", window.error));
    }
    auto wid = window.result().find("windowId");
    std::optional<std::int64_t> window_id;
    if (wid != window.result().end()) window_id = signed_integer(*wid);
    if (!window_id) co_return Out(route_unavailable("Browser.getWindowForTarget returned no windowId"));

    Json bounds_params = Json::object();
    bounds_params["windowId"] = *window_id;
    auto bounds = co_await send_cdp_command(connection, "Browser.getWindowBounds", bounds_params);
    if (!bounds.ok()) {
      co_return Out(cdp_context_error("Browser.getWindowBounds failed while proving the native window", bounds.error));
    }
    auto b = bounds.result().find("bounds");
    if (b == bounds.result().end() || !b->is_object()) {
      co_return Out(route_unavailable("Browser.getWindowBounds returned no bounds object"));
    }
    CdpWindowBounds wb;
    for (auto [key, field] : {std::pair{"left", &wb.left}, std::pair{"top", &wb.top}, std::pair{"width", &wb.width},
                              std::pair{"height", &wb.height}}) {
      auto v = b->find(key);
      if (v == b->end() || !v->is_number()) {
        co_return Out(route_unavailable(std::string("Browser.getWindowBounds returned no numeric ") + key));
      }
      *field = v->get<double>();
    }
    target.window_id = window_id;
    target.bounds = wb;
    targets.push_back(std::move(target));
  }
  co_return Out(std::move(targets));
}

asio::awaitable<BrowserResult<std::string>> attach_tab_target(const CdpConnection::Handle& connection,
                                                              const std::string& target_id) {
  using Out = BrowserResult<std::string>;
  Json params = Json::object();
  params["targetId"] = target_id;
  params["flatten"] = true;
  auto attached = co_await send_cdp_command(connection, "Target.attachToTarget", params);
  if (!attached.ok()) {
    co_return Out(BrowserRefusal(BrowserRefusalCode::browser_tab_not_found,
                                 "cannot attach to tab target " + target_id + ": " + attached.error));
  }
  auto sid = attached.result().find("sessionId");
  if (sid == attached.result().end() || !sid->is_string()) {
    co_return Out(BrowserRefusal(BrowserRefusalCode::browser_tab_not_found,
                                 "attach to " + target_id + " returned no sessionId"));
  }
  std::string session_id = sid->get<std::string>();
  CdpSharedState& state = *connection->shared;
  auto entry = tab_dialog_entry(state, target_id);
  if (entry && !entry->session_detached) co_return Out(std::move(session_id));
  if (target_has_session(state, target_id)) co_return Out(std::move(session_id));
  bind_session_to_target(state, session_id, target_id);
  auto enabled = co_await cdp_send_task(connection, "Page.enable", Json::object(), session_id, std::chrono::seconds(2));
  if (!enabled.ok()) {
    if (!tab_dialog_entry(state, target_id)) unbind_session_from_target(state, session_id, target_id);
  } else if (entry) {
    remove_tab_dialog(state, target_id, entry->number);
  }
  co_return Out(std::move(session_id));
}

asio::awaitable<ProbeOutcome<FrameTree>> get_frame_tree(const CdpConnection::Handle& connection,
                                                        const std::string& session_id) {
  using Out = ProbeOutcome<FrameTree>;
  auto reply = co_await send_cdp_command(connection, "Page.getFrameTree", Json::object(), session_id);
  if (!reply.ok()) {
    if (is_method_not_found(reply.error)) co_return Out{Out::NotSupported{}};
    co_return Out{Out::Failed{reply.error}};
  }
  FrameTree tree;
  auto root = reply.result().find("frameTree");
  std::optional<std::string> root_id;
  if (root != reply.result().end()) root_id = parse_frame_node(*root, tree.loader_ids);
  if (!root_id) co_return Out{Out::Failed{"Page.getFrameTree returned a malformed frame tree"}};
  tree.root_frame_id = *root_id;
  co_return Out{std::move(tree)};
}

asio::awaitable<ProbeOutcome<std::vector<OopifAttachment>>> enable_target_auto_attach(
    const CdpConnection::Handle& connection, const std::string& session_id) {
  using Out = ProbeOutcome<std::vector<OopifAttachment>>;
  EventStream events = subscribe_events(*connection->shared);
  Json params = Json::object();
  params["autoAttach"] = true;
  params["waitForDebuggerOnStart"] = false;
  params["flatten"] = true;
  auto reply = co_await send_cdp_command(connection, "Target.setAutoAttach", params, session_id);
  if (!reply.ok()) {
    if (is_method_not_found(reply.error)) co_return Out{Out::NotSupported{}};
    co_return Out{Out::Failed{reply.error}};
  }
  std::vector<OopifAttachment> out;
  CdpEvent event;
  while (events.try_next(event) == EventStream::Poll::event) {
    if (event.method != "Target.attachedToTarget" || event.session_id != session_id) continue;
    const Json& p = event.params.get();
    if (!p.is_object()) continue;
    auto info = p.find("targetInfo");
    auto sid = p.find("sessionId");
    if (info == p.end() || !info->is_object() || sid == p.end() || !sid->is_string()) continue;
    auto type = info->find("type");
    auto tid = info->find("targetId");
    if (type == info->end() || !type->is_string() || type->get_ref<const std::string&>() != "iframe") continue;
    if (tid == info->end() || !tid->is_string()) continue;
    out.push_back(OopifAttachment{sid->get<std::string>(), tid->get<std::string>()});
  }
  co_return Out{std::move(out)};
}

}  // namespace kiv::core
