#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "kiv/core/pipeline/session_registry.hpp"
#include "kiv/sdk/direct_runtime.hpp"
#include "test_runtime.hpp"

namespace kiv::sdk {
namespace {

using namespace std::chrono_literals;

TEST(DirectRuntime, IdleTtlVariables) {
  struct Case {
    const char* text;
    std::uint64_t seconds;
  } cases[] = {
      {nullptr, 300}, {"0", 300}, {"-5", 300},   {"6x", 300}, {" 60", 300}, {"60s", 300}, {"", 300},
      {"+", 300},     {"60", 60}, {"+60", 60},   {"++60", 300},
      {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 300},
  };
  for (const auto& c : cases) EXPECT_EQ(ttl_seconds_from_text(c.text), c.seconds) << (c.text ? c.text : "unset");
}

TEST(DirectRuntime, RuntimesHaveTheirOwnIds) {
  auto a = testing::make_test_runtime();
  auto b = testing::make_test_runtime();
  EXPECT_EQ(a->id().size(), 32u);
  EXPECT_EQ(a->id().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a->id(), b->id());
  EXPECT_EQ(a->prefix(), "__kiv_runtime_" + a->id() + ":");
  EXPECT_EQ(a->state(), 0);
  EXPECT_GT(a->last_activity_secs().load(), 0u);
  // Calls in the runtime's compatibility authorization run under its lease,
  // so revoking that authorization stops them.
  auto context = a->compatibility_context("owner");
  EXPECT_EQ(context->runtime_id, a->runtime_id());
  EXPECT_EQ(context->lease, a->runtime_authorization()->lease);
}

core::SessionSlot live_slot(std::chrono::steady_clock::time_point last, std::uint64_t in_flight = 0,
                            std::optional<std::chrono::nanoseconds> own_limit = std::nullopt) {
  core::SessionSlot s;
  s.state = core::SessionState::active;
  s.owner = "owner";
  s.last_activity = last;
  s.in_flight = in_flight;
  s.idle_limit = own_limit;
  return s;
}

TEST(DirectRuntime, ReaperClosesOnlyIdleSessionsOfItsNamespace) {
  ReaperSettings settings;
  settings.session_idle_ttl = 300s;
  settings.tick = std::chrono::hours(1);
  auto runtime = testing::make_test_runtime(true, settings);
  auto other = testing::make_test_runtime(true, settings);
  auto& registry = *runtime->core().sessions;
  const auto now = std::chrono::steady_clock::now();
  const std::string p = runtime->prefix();
  {
    std::lock_guard l(registry.mutex());
    registry.slots[p + "idle"] = live_slot(now - 300s);
    registry.slots[p + "recent"] = live_slot(now - 299s);
    registry.slots[p + "busy"] = live_slot(now - 3600s, 1);
    registry.slots[p + "own-ttl"] = live_slot(now - 10s, 0, std::chrono::nanoseconds(10s));
    registry.slots[other->prefix() + "idle"] = live_slot(now - 3600s);
  }
  runtime->reap_once(now);
  auto state_of = [&](const std::string& key) {
    std::lock_guard l(registry.mutex());
    auto it = registry.slots.find(key);
    return it == registry.slots.end() ? std::string("gone")
                                      : std::string(it->second.state == core::SessionState::active ? "active" : "closed");
  };
  EXPECT_EQ(state_of(p + "idle"), "closed");
  EXPECT_EQ(state_of(p + "own-ttl"), "closed");
  EXPECT_EQ(state_of(p + "recent"), "active");
  EXPECT_EQ(state_of(p + "busy"), "active");
  EXPECT_EQ(state_of(other->prefix() + "idle"), "active");

  // Teardown takes the runtime's own sessions with it and leaves the others.
  const std::string other_key = other->prefix() + "idle";
  runtime.reset();
  EXPECT_EQ(state_of(p + "recent") == "active", false);
  EXPECT_EQ(state_of(other_key), "active");
  {
    std::lock_guard l(registry.mutex());
    registry.slots.erase(other_key);
    registry.slots.erase(p + "busy");
  }
}

class FakeRecorder final : public PlatformRecorder {
 public:
  State current_recording_state() override {
    std::lock_guard l(mu);
    return state;
  }
  std::optional<std::string> finish_recording_for_session(const Filter& filter) override {
    std::lock_guard l(mu);
    finishes.push_back(filter);
    return std::nullopt;
  }
  std::mutex mu;
  State state{true, "rec-1", "key"};
  std::vector<Filter> finishes;
};

TEST(DirectRuntime, IdleRecordingIsFinishedByItsId) {
  auto recorder = std::make_shared<FakeRecorder>();
  auto saved = platform_hooks();
  PlatformHooks hooks = saved;
  hooks.recorder = [recorder] { return recorder; };
  set_platform_hooks(hooks);
  ReaperSettings settings;
  settings.recording_idle_ttl_secs = 300;
  settings.tick = std::chrono::hours(1);
  auto runtime = testing::make_test_runtime(true, settings);
  set_platform_hooks(saved);
  runtime->reap_once(std::chrono::steady_clock::now());
  EXPECT_TRUE(recorder->finishes.empty());  // used just now
  runtime->last_activity_secs().store(unix_seconds_now() - 300);
  runtime->reap_once(std::chrono::steady_clock::now());
  ASSERT_EQ(recorder->finishes.size(), 1u);
  EXPECT_EQ(recorder->finishes[0].kind, PlatformRecorder::Filter::Kind::recording_id);
  EXPECT_EQ(recorder->finishes[0].value, "rec-1");
  runtime.reset();
  ASSERT_EQ(recorder->finishes.size(), 2u);
  EXPECT_EQ(recorder->finishes[1].kind, PlatformRecorder::Filter::Kind::any);
}

TEST(DirectRuntime, DroppingTheHandleStopsTheReaperAtOnce) {
  ReaperSettings settings;
  settings.tick = std::chrono::hours(1);
  auto runtime = testing::make_test_runtime(true, settings);
  auto started = std::chrono::steady_clock::now();
  runtime.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(DirectRuntime, TeardownOnTheReaperThreadDetachesIt) {
  ReaperSettings settings;
  settings.tick = 5ms;
  auto runtime = testing::make_test_runtime(true, settings);
  std::weak_ptr<DirectRuntime> weak = runtime;
  // Drop the handle while ticks run; whichever thread ends up last, the
  // runtime goes away and nothing hangs.
  for (int i = 0; i < 20; ++i) std::this_thread::sleep_for(1ms);
  runtime.reset();
  for (int i = 0; i < 200 && !weak.expired(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(weak.expired());
}

TEST(DirectRuntime, ConfigurationErrorsStartNothing) {
  DirectRuntimeOptions o = testing::test_runtime_options(true);
  o.permission_mode = TrustedSessionMode::bounded;  // bounded without a manifest
  auto r = create_direct_runtime(std::move(o));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid SDK configuration: bounded compatibility mode requires a capability manifest");
}

}  // namespace
}  // namespace kiv::sdk
