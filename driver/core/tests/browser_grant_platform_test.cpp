// The grant paths over the preparation's platform, and the guard before a
// background attach.
#include "browser_test_support.hpp"
#include "kiv/core/browser/grant_attach.hpp"
#include "kiv/core/browser/prepare.hpp"
#include "kiv/core/browser/prepare_platform.hpp"

namespace kiv::core {
namespace {

using browser_testing::run_io;
namespace asio = boost::asio;

class Platform final : public BrowserPlatform {
 public:
  std::optional<std::string> notice;
  std::optional<std::uint64_t> front;
  std::optional<BrowserRefusal> cleanup;
  std::vector<SetupTarget> cleanups;
  BrowserProcessIdentity identity;

  BrowserResult<std::string> installed_browser_executable() override { return std::string("/usr/bin/chromium"); }
  BrowserResult<std::string> trusted_browser_executable(const std::string& p) override { return p; }
  std::optional<std::string> forced_extension_policy_file(const std::string&) override { return std::nullopt; }
  BrowserResult<std::shared_ptr<LaunchedBrowser>> launch_isolated_browser(BrowserLaunchCommand,
                                                                        const std::string&) override {
    return BrowserRefusal(BrowserRefusalCode::browser_route_unavailable, "no launch here");
  }
  std::optional<std::string> frontmost_app_notice() override { return notice; }
  std::optional<std::uint64_t> frontmost_app_pid() override { return front; }
  Task<BrowserResult<BrowserProcessIdentity>> browser_process_identity(std::uint64_t) override { co_return identity; }
  Task<BrowserResult<std::optional<OwnedEndpoint>>> find_owned_endpoint(std::uint64_t) override {
    co_return std::optional<OwnedEndpoint>();
  }
  Task<BrowserResult<ProcessFingerprint>> process_fingerprint_of(std::uint64_t pid) override {
    co_return ProcessFingerprint{static_cast<std::int64_t>(pid), 5, std::nullopt};
  }
  Task<BrowserResult<PrepareOutcome>> reuse_owned_endpoint(const PrepareBrowserRequest&) override {
    co_return BrowserRefusal(BrowserRefusalCode::browser_route_unavailable, "no reuse here");
  }
  std::optional<BrowserRefusal> start_existing_profile_cleanup(SetupTarget target) override {
    cleanups.push_back(target);
    return cleanup;
  }
};

TEST(BackgroundAttachGuard, PassesUnlessALimitationWouldBringTheBrowserForward) {
  Platform p;
  EXPECT_FALSE(background_attach_limitation_check(p, 10, false));  // no limitation (Linux)
  p.notice = "This desktop raises attached browsers";
  EXPECT_FALSE(background_attach_limitation_check(p, 10, true));  // waived
  p.front = 10;
  EXPECT_FALSE(background_attach_limitation_check(p, 10, false));  // already in front
  p.front.reset();
  auto r = background_attach_limitation_check(p, 10, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, BrowserRefusalCode::background_unavailable);
  EXPECT_TRUE(r->message.starts_with("This desktop raises attached browsers, so attaching now would bring the browser"));
  EXPECT_EQ(r->detail->get().dump(),
            R"({"limitation":"This desktop raises attached browsers","browser_pid":10,"frontmost_pid":null,)"
            R"("alternative_delivery_mode":"foreground","background_attach_requires":"browser_window_on_another_space",)"
            R"("visible_effects":false})");
}

TEST(GrantPlatformOverPreparation, AnswersAndRangeChecks) {
  auto p = std::make_shared<Platform>();
  p->identity.chromium_family = true;
  p->identity.engine = BrowserEngineFamily::chromium;
  auto g = grant_platform_over(p);
  EXPECT_EQ(g->start_existing_profile_cleanup(7, 9, static_cast<std::uint8_t>(BrowserProduct::chromium)),
            std::nullopt);
  ASSERT_EQ(p->cleanups.size(), 1u);
  EXPECT_EQ(p->cleanups[0].browser_pid, 7u);
  EXPECT_EQ(p->cleanups[0].window_id, 9u);
  p->cleanup = BrowserRefusal(BrowserRefusalCode::browser_route_unavailable,
                              "existing-profile cleanup is not implemented for Other");
  EXPECT_EQ(g->start_existing_profile_cleanup(7, 9, 0), "existing-profile cleanup is not implemented for Other");
  EXPECT_EQ(g->start_existing_profile_cleanup(0x100000000LL, 9, 0),
            "the approved browser pid is outside the Linux process-id range");
  auto answers = run_io([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto id = co_await g->browser_process_identity(7);
    out.push_back(std::get<GrantProcessIdentity>(id).chromium_family ? "chromium" : "other");
    auto fp = co_await g->process_fingerprint_of(7);
    out.push_back(std::to_string(*std::get<ProcessFingerprint>(fp).start_time));
    auto bad = co_await g->process_fingerprint_of(-3);
    out.push_back(refusal_of(bad) ? refusal_of(bad)->message : "fingerprint");
    co_return out;
  });
  EXPECT_EQ(answers, (std::vector<std::string>{"chromium", "5", "pid -3 is outside the Linux process-id range"}));
}

}  // namespace
}  // namespace kiv::core
