#include "kiv/core/browser/cdp_page_overlay.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

namespace kiv::core {
namespace {

namespace asio = boost::asio;

const EngineScript kVisibleScript("document.visibilityState === 'visible'");

}  // namespace

asio::awaitable<bool> page_is_visible(const CdpConnection::Handle& connection, std::string session_id) {
  if (!connection) co_return false;
  Json params = Json::object();
  params["expression"] = std::string(kVisibleScript.text());
  params["returnByValue"] = true;
  params["awaitPromise"] = false;
  auto r = co_await send_cdp_command(connection, "Runtime.evaluate", params, std::string_view(session_id));
  if (!r.ok()) co_return false;
  const auto& v = r.result();
  if (!v.is_object() || !v.contains("result") || !v["result"].is_object()) co_return false;
  const auto& inner = v["result"];
  auto it = inner.find("value");
  if (it == inner.end() || !it->is_boolean()) co_return false;
  co_return it->get<bool>();
}

std::optional<std::pair<double, double>> viewport_point_on_screen(double x, double y, double cw, double ch,
                                                                  const CdpWindowBounds& frame) {
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(cw) || !std::isfinite(ch)) return std::nullopt;
  if (cw <= 0 || ch <= 0 || x < 0 || y < 0 || x > cw || y > ch) return std::nullopt;
  double side = (frame.width - cw) * 0.5;
  double top = frame.height - ch;
  if (!std::isfinite(side) || !std::isfinite(top) || side < -1.0 || top < -1.0) return std::nullopt;
  return std::pair{x + std::max(side, 0.0) + frame.left, y + std::max(top, 0.0) + frame.top};
}

asio::awaitable<void> sync_page_overlay(std::string label, std::string caller_session, double x, double y,
                                        std::uint8_t mode, OverlayTab tab, OverlaySink sink) {
  PageOverlayRequest request;
  request.label = std::move(label);
  request.window_text = tab.window_text;
  request.window_number = tab.window_number;
  request.mode = mode;
  request.page_visible = co_await page_is_visible(tab.connection, tab.session_id);
  if (caller_session == tab.session_id && tab.connection) {
    auto metrics = co_await send_cdp_command(tab.connection, "Page.getLayoutMetrics", Json::object(),
                                             std::string_view(caller_session));
    if (metrics.ok() && metrics.result().is_object()) {
      const auto& m = metrics.result();
      const nlohmann::json* viewport = nullptr;
      if (m.contains("cssVisualViewport") && m["cssVisualViewport"].is_object()) {
        viewport = &m["cssVisualViewport"];
      } else if (m.contains("cssLayoutViewport") && m["cssLayoutViewport"].is_object()) {
        viewport = &m["cssLayoutViewport"];
      }
      if (viewport && viewport->contains("clientWidth") && (*viewport)["clientWidth"].is_number() &&
          viewport->contains("clientHeight") && (*viewport)["clientHeight"].is_number()) {
        auto point = viewport_point_on_screen(x, y, (*viewport)["clientWidth"].get<double>(),
                                              (*viewport)["clientHeight"].get<double>(), tab.window_frame);
        if (point) {
          request.screen_x = point->first;
          request.screen_y = point->second;
        }
      }
    }
  }
  if (!sink) co_return;
  auto delivered = sink(std::move(request));
  co_await std::move(delivered);
}

}  // namespace kiv::core
