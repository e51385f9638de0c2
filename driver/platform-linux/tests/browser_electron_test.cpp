// An application that embeds Chromium, stood in by a hard-linked copy of
// Debian's Chromium tree with resources/app.asar beside the executable: the
// bind tells it from the person's browser by its layout, finds the endpoint
// whose listener it owns, and refuses to use an endpoint the driver did not
// launch; without an endpoint it offers a driver-launched copy instead.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser/browser_platform.hpp"
#include "browser/browser_proc.hpp"
#include "kiv/core/browser/browser_engine.hpp"
#include "kiv/core/browser/endpoint_proofs.hpp"
#include "kiv/core/browser/grant_attach.hpp"
#include "kiv/testing/chromium.hpp"
#include "tool_test_support.hpp"

namespace kiv::platform::browser {
namespace {

namespace fs = std::filesystem;
using core::BrowserRefusalCode;
using test::run_task;

// The application's folder: every file of Chromium's tree hard-linked (no
// copy of 400 MB), under another executable name.
std::string make_standin_tree(const std::string& root) {
  const fs::path from = fs::path(kiv::testing::kChromiumBinary).parent_path();
  const fs::path to = fs::path(root) / "app";
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    auto target = to / fs::relative(e.path(), from);
    if (e.is_symlink()) fs::copy_symlink(e.path(), target);
    else if (e.is_directory()) fs::create_directories(target);
    else fs::create_hard_link(e.path(), target);
  }
  fs::create_directories(to / "resources");
  std::ofstream(to / "resources" / "app.asar") << "asar stand-in";
  fs::rename(to / "chromium", to / "chat-app");
  return (to / "chat-app").string();
}

class Windows final : public core::BrowserWindowPlatform {
 public:
  bool is_browser_process(std::int64_t) override { return true; }
  core::BrowserResult<core::NativeWindowProof> prove_native_window(std::int64_t pid, std::uint64_t window) override {
    core::NativeWindowProof p;
    p.title = "Chat";
    p.pid = pid;
    p.window_id = window;
    return p;
  }
  bool is_sole_browser_window(std::int64_t, std::uint64_t) override { return false; }
};

core::BrowserResult<core::BrowserBinding> bind(std::int64_t pid) {
  core::BrowserEngine engine;
  engine.set_grant_platform(core::grant_platform_over(make_linux_browser_platform()));
  engine.set_window_platform(std::make_shared<Windows>());
  return run_task(core::bind_native_window(engine, pid, 42, "s1", std::nullopt));
}

TEST(ElectronStandIn, BindFindsTheEndpointAndRefusesWhatItDidNotLaunch) {
  test::TempDir dir;
  const std::string app = make_standin_tree(dir.path());
  kiv::testing::ChromiumOptions open;
  open.binary = app;
  kiv::testing::Chromium with_port;
  std::string error;
  ASSERT_TRUE(with_port.start(open, &error)) << error;
  kiv::testing::ChromiumOptions closed = open;
  closed.no_devtools = true;
  kiv::testing::Chromium without_port;
  ASSERT_TRUE(without_port.start(closed, &error)) << error;

  auto platform = make_linux_browser_platform();
  auto id = run_task(platform->browser_process_identity(static_cast<std::uint64_t>(with_port.pid())));
  ASSERT_FALSE(core::refusal_of(id));
  EXPECT_EQ(std::get<core::BrowserProcessIdentity>(id).role, core::BrowserProcessRole::electron_app);

  // The endpoint the application's own listener serves.
  auto grants = core::grant_platform_over(platform);
  auto proof = run_task(core::prove_owned_endpoint(*grants, with_port.pid()));
  ASSERT_FALSE(core::refusal_of(proof)) << core::refusal_of(proof)->message;
  EXPECT_EQ(std::get<core::EndpointOwnerProof>(proof).endpoint_url, with_port.browser_url());
  EXPECT_EQ(std::get<core::EndpointOwnerProof>(proof).pid, with_port.pid());

  // One of the application's renderers.
  // Under load the renderer may start a while after the endpoint answers.
  std::optional<std::uint32_t> helper;
  for (int attempt = 0; attempt < 100 && !helper; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (auto p : process_tree(static_cast<std::uint32_t>(with_port.pid()))) {
      std::ifstream in("/proc/" + std::to_string(p) + "/cmdline");
      std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (cmd.find("--type=renderer") != std::string::npos) helper = p;
    }
  }
  ASSERT_TRUE(helper);

  struct Case {
    const char* name;
    std::int64_t pid;
    BrowserRefusalCode code;
    std::string reason;  // detail.reason, "" for none
  };
  const std::vector<Case> cases = {
      {"open endpoint not launched by the driver", with_port.pid(), BrowserRefusalCode::browser_consent_required,
       "embedded_application_endpoint_requires_grant"},
      {"no endpoint", without_port.pid(), BrowserRefusalCode::browser_requires_setup,
       "embedded_application_endpoint_closed"},
      {"renderer of the application", static_cast<std::int64_t>(*helper),
       BrowserRefusalCode::browser_wrong_target_refused, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = bind(c.pid);
    const auto* refused = core::refusal_of(r);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->code, c.code) << refused->message;
    EXPECT_EQ(refused->detail ? refused->detail->get().value("reason", "") : "", c.reason) << refused->message;
  }
}

}  // namespace
}  // namespace kiv::platform::browser
