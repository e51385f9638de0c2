// Ending a session ends what browser_prepare made for it: the prepared
// entries listing the session (their throwaway profiles removed), the
// engine's registrations of those browsers and the session's bindings;
// another session's browser is untouched.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "kiv/core/browser/browser_engine.hpp"
#include "kiv/core/browser/prepare.hpp"
#include "kiv/core/sessions/driver_core_assembly.hpp"

namespace kiv::core {
namespace {

namespace fs = std::filesystem;

TEST(BrowserSessionEnd, EndsTheSessionsPreparedBrowsersOnly) {
  char tmpl[] = "/tmp/kiv-browser-end-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = std::string(tmpl) + "/profiles";
  auto context = std::make_shared<PlatformToolContext>();
  auto engine = browser_engine_of(*context);
  auto prepare = std::make_shared<BrowserPrepareContext>(nullptr);
  prepare->engine = engine;
  context->state["browser_prepare"] = prepare;

  std::vector<std::string> paths;
  auto add = [&](std::int64_t pid, std::vector<std::string> names) {
    auto made = create_or_reuse_isolated_profile(PrepareProfile{ProfileMode::isolated_new, std::nullopt}, root);
    ASSERT_TRUE(std::holds_alternative<IsolatedProfile>(made));
    const auto& profile = std::get<IsolatedProfile>(made);
    auto e = std::make_shared<PreparedBrowserEntry>();
    e->pid = pid;
    e->names = names;
    e->profile_path = profile.path;
    e->marker = profile.marker;
    e->ephemeral = true;
    prepare->prepared.add(e);
    PreparedBrowser b;
    b.pid = pid;
    b.owner = names[0];
    engine->register_prepared_browser(b);
    paths.push_back(profile.path);
  };
  add(10, {"web", "transport-1"});
  add(11, {"other"});
  BrowserBinding binding;
  binding.owner = "web";
  binding.pid = 10;
  engine->insert_browser_binding(binding);
  binding.owner = "other";
  binding.pid = 11;
  engine->insert_browser_binding(binding);

  end_browser_session(*context, "web");
  EXPECT_FALSE(engine->find_prepared_browser(10, "web"));
  EXPECT_TRUE(engine->find_prepared_browser(11, "other"));
  EXPECT_EQ(engine->binding_count(), 1u);
  EXPECT_EQ(prepare->prepared.size(), 1u);
  EXPECT_FALSE(fs::exists(paths[0]));
  EXPECT_TRUE(fs::exists(paths[1]));

  end_browser_session(*context, "other");
  EXPECT_EQ(prepare->prepared.size(), 0u);
  EXPECT_EQ(engine->binding_count(), 0u);
  EXPECT_FALSE(fs::exists(paths[1]));
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace kiv::core
