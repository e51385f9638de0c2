// The overlay step of page actions: visibility, the screen point of a
// viewport point, and what reaches the platform.
#include <boost/asio/use_awaitable.hpp>

#include "browser_test_support.hpp"
#include "kiv/core/browser/cdp_page_overlay.hpp"
#include "kiv/core/browser/targets.hpp"
#include "kiv/testing/chromium.hpp"
#include "kiv/testing/fake_devtools.hpp"

namespace kiv::core {
namespace {

using browser_testing::run_io;
using kiv::testing::FakeDevtools;
using kiv::testing::FakeDevtoolsPeer;
namespace asio = boost::asio;

TEST(PageOverlay, ViewportPointSitsAtTheBottomCentreOfTheWindow) {
  CdpWindowBounds frame{100, 50, 800, 600};
  struct Case {
    double x, y, cw, ch;
    CdpWindowBounds frame;
    std::optional<std::pair<double, double>> out;
  };
  const Case cases[] = {
      {10, 20, 780, 500, frame, std::pair{10 + 10 + 100.0, 20 + 100 + 50.0}},
      {780, 500, 780, 500, frame, std::pair{780 + 10 + 100.0, 500 + 100 + 50.0}},  // on the edge
      {780.5, 20, 780, 500, frame, std::nullopt},
      {-1, 20, 780, 500, frame, std::nullopt},
      {10, 20, 801, 500, frame, std::pair{10 + 100.0, 20 + 100 + 50.0}},  // side -0.5: no offset
      {10, 20, 803, 500, frame, std::nullopt},                             // side -1.5
      {10, 20, 0, 500, frame, std::nullopt},
      {std::nan(""), 20, 780, 500, frame, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(viewport_point_on_screen(c.x, c.y, c.cw, c.ch, c.frame), c.out) << c.x << "," << c.cw;
  }
}

TEST(PageOverlay, VisualViewportWinsAndAnotherSessionSkipsTheMetrics) {
  FakeDevtools server([](FakeDevtoolsPeer& peer, const std::string& text) {
    auto c = nlohmann::json::parse(text);
    nlohmann::json result = nlohmann::json::object();
    if (c["method"] == "Runtime.evaluate") result = {{"result", {{"type", "boolean"}, {"value", false}}}};
    if (c["method"] == "Page.getLayoutMetrics")
      result = {{"cssLayoutViewport", {{"clientWidth", 10}, {"clientHeight", 10}}},
                {"cssVisualViewport", {{"clientWidth", 780}, {"clientHeight", 500}}}};
    peer.send(nlohmann::json({{"id", c["id"]}, {"result", result}}).dump());
  });
  std::vector<PageOverlayRequest> seen;
  OverlaySink sink = [&](PageOverlayRequest r) -> asio::awaitable<void> {
    seen.push_back(std::move(r));
    co_return;
  };
  run_io([&]() -> asio::awaitable<void> {
    auto opened = co_await CdpConnection::connect(server.url());
    auto c = std::get<CdpConnection::Handle>(opened);
    OverlayTab tab{c, "S1", CdpWindowBounds{100, 50, 800, 600}, "win", 7};
    co_await sync_page_overlay("agent", "S1", 10, 20, 2, tab, sink);
    co_await sync_page_overlay("agent", "S2", 10, 20, 2, tab, sink);
  });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].screen_x, 120.0);
  EXPECT_EQ(seen[0].screen_y, 170.0);
  EXPECT_FALSE(seen[0].page_visible);
  EXPECT_EQ(seen[0].label, "agent");
  EXPECT_EQ(seen[0].window_text, "win");
  EXPECT_EQ(seen[0].window_number, 7u);
  EXPECT_EQ(seen[0].mode, 2);
  EXPECT_FALSE(seen[1].screen_x.has_value());
  int metrics = 0;
  for (const auto& m : server.received())
    if (m.find("Page.getLayoutMetrics") != std::string::npos) ++metrics;
  EXPECT_EQ(metrics, 1);
}

TEST(PageOverlay, RealChromiumPageIsVisibleAndMapsIntoItsWindow) {
  kiv::testing::Chromium browser;
  std::string error;
  ASSERT_TRUE(browser.start({}, &error)) << error;
  std::vector<PageOverlayRequest> seen;
  OverlaySink sink = [&](PageOverlayRequest r) -> asio::awaitable<void> {
    seen.push_back(std::move(r));
    co_return;
  };
  run_io([&]() -> asio::awaitable<void> {
    auto opened = co_await CdpConnection::connect(browser.browser_url());
    auto c = std::get<CdpConnection::Handle>(opened);
    auto listed = co_await list_page_targets(c);
    auto pages = std::get<std::vector<PageTarget>>(listed);
    auto attached = co_await attach_tab_target(c, pages.at(0).target_id);
    auto session = std::get<std::string>(attached);
    auto frame = pages[0].bounds.value_or(CdpWindowBounds{0, 0, 800, 600});
    OverlayTab tab{c, session, frame, "w", 1};
    co_await sync_page_overlay("agent", session, 5, 5, 0, tab, sink);
  });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].page_visible);
  EXPECT_TRUE(seen[0].screen_x.has_value());
}

}  // namespace
}  // namespace kiv::core
