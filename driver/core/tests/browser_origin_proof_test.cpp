// The live top-level document of a real Chromium tab and its origin against
// a manifest.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "browser_test_support.hpp"
#include "kiv/core/authz/capability_manifest.hpp"
#include "kiv/core/browser/endpoint_origin.hpp"
#include "kiv/core/browser/page_input.hpp"
#include "kiv/core/browser/targets.hpp"
#include "kiv/testing/chromium.hpp"
#include "kiv/testing/fake_devtools.hpp"

namespace kiv::core {
namespace {

using browser_testing::run_io;
namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(LiveOriginProof, LiveDocumentUrlAndItsOriginAgainstTheManifest) {
  kiv::testing::FakeDevtools pages(nullptr);
  pages.serve("/p.html", "text/html", "<html><body>origin page</body></html>");
  kiv::testing::Chromium browser;
  std::string error;
  ASSERT_TRUE(browser.start({}, &error)) << error;
  const std::string url = "http://127.0.0.1:" + std::to_string(pages.port()) + "/p.html";
  std::vector<std::string> out;
  run_io([&]() -> asio::awaitable<void> {
    auto c = std::get<CdpConnection::Handle>(co_await CdpConnection::connect(browser.browser_url()));
    auto listed = co_await list_page_targets(c);
    auto target = std::get<std::vector<PageTarget>>(listed).at(0).target_id;
    auto session = std::get<std::string>(co_await attach_tab_target(c, target));
    (void)co_await send_cdp_command(c, "Page.enable", Json::object(), std::string_view(session));
    (void)co_await send_cdp_command(c, "Page.navigate", json_member("url", url), std::string_view(session));
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 100; ++i) {
      auto live = co_await prove_live_origin(c, session, target);
      if (auto* u = std::get_if<std::string>(&live); u && *u == url) break;
      t.expires_after(50ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    auto plain = co_await prove_live_origin(c, session, target);
    out.push_back(std::get_if<std::string>(&plain) ? std::get<std::string>(plain) : refusal_of(plain)->message);
  });
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], url);

  LoadedCapabilityManifest manifest;
  manifest.browser_origins = {"http://127.0.0.1:" + std::to_string(pages.port())};
  EXPECT_FALSE(check_origin_in_manifest(&manifest, url));
  auto outside = check_origin_in_manifest(&manifest, "http://localhost:" + std::to_string(pages.port()) + "/p.html");
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->code, BrowserRefusalCode::browser_origin_outside_scope);
  auto none = check_origin_in_manifest(nullptr, url);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->message, "the capability manifest is unavailable");
}

}  // namespace
}  // namespace kiv::core
