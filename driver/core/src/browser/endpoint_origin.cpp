#include "kiv/core/browser/endpoint_origin.hpp"

#include <nlohmann/json.hpp>

#include "kiv/core/authz/capability_manifest.hpp"
#include "kiv/core/browser/page_input.hpp"

namespace kiv::core {

namespace asio = boost::asio;

asio::awaitable<BrowserResult<std::string>> prove_live_origin(CdpConnection::Handle connection,
                                                              std::string tab_session, std::string target_id) {
  using Out = BrowserResult<std::string>;
  const bool dialog = tab_dialog_entry(*connection->shared, target_id).has_value();
  CdpOutcome r;
  const char* pointer = nullptr;
  if (!dialog) {
    r = co_await send_cdp_command(connection, "Page.getFrameTree", Json::object(), std::string_view(tab_session));
    pointer = "/frameTree/frame/url";
  } else {
    r = co_await send_cdp_command(connection, "Target.getTargetInfo", json_member("targetId", target_id));
    pointer = "/targetInfo/url";
  }
  if (!r.ok()) {
    co_return Out(BrowserRefusal(BrowserRefusalCode::browser_route_unavailable,
                                 "could not prove the live top-level browser document: " + r.error));
  }
  const auto& v = r.result();
  auto ptr = nlohmann::json::json_pointer(pointer);
  if (!v.contains(ptr) || !v.at(ptr).is_string() || v.at(ptr).get<std::string>().empty()) {
    co_return Out(BrowserRefusal(BrowserRefusalCode::browser_origin_outside_scope,
                                 "the live top-level browser origin could not be proven"));
  }
  co_return Out(v.at(ptr).get<std::string>());
}

std::optional<BrowserRefusal> check_origin_in_manifest(const LoadedCapabilityManifest* manifest,
                                                       const std::string& live_url) {
  if (!manifest)
    return BrowserRefusal(BrowserRefusalCode::browser_origin_outside_scope, "the capability manifest is unavailable");
  if (auto failed = manifest->check_browser_origin(live_url))
    return BrowserRefusal(BrowserRefusalCode::browser_origin_outside_scope, *failed);
  return std::nullopt;
}

}  // namespace kiv::core
