#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "kiv/core/pipeline/capture_registry.hpp"
#include "kiv/core/pipeline/overlay_activity.hpp"
#include "kiv/core/sessions/tool_args.hpp"
#include "sessions_test_support.hpp"

namespace kiv::core {
namespace {

struct CountingSink : OverlayEventSink {
  std::atomic<int> events{0};
  std::function<void(const OverlayEvent&)> also;
  void publish(const OverlayEvent& e) override {
    ++events;
    if (also) also(e);
  }
};

struct SinkSlot : ::testing::Test {
  void TearDown() override { set_overlay_event_sink(nullptr); }
};

TEST_F(SinkSlot, DropsWithoutASinkAndFollowsReplacement) {
  set_overlay_event_sink(nullptr);
  publish_overlay_event(PublicLabelEvent{"s", "job"});

  auto first = std::make_shared<CountingSink>();
  auto second = std::make_shared<CountingSink>();
  std::weak_ptr<CountingSink> first_alive = first;
  set_overlay_event_sink(first);
  publish_overlay_event(PublicLabelEvent{"s", "job"});
  set_overlay_event_sink(second);
  first.reset();
  EXPECT_TRUE(first_alive.expired());
  publish_overlay_event(PublicLabelEvent{"s", "job"});
  publish_overlay_event(KeyChordEvent{"s", {"ctrl", "c"}});
  EXPECT_EQ(second->events, 2);
}

TEST_F(SinkSlot, ASinkMayPublishAndInstallFromItsOperation) {
  auto sink = std::make_shared<CountingSink>();
  auto replacement = std::make_shared<CountingSink>();
  sink->also = [&](const OverlayEvent& e) {
    if (std::holds_alternative<PublicLabelEvent>(e)) {
      publish_overlay_event(KeyChordEvent{"s", {"a", "b"}});
      set_overlay_event_sink(replacement);
    }
  };
  set_overlay_event_sink(sink);
  publish_overlay_event(PublicLabelEvent{"s", "job"});
  EXPECT_EQ(sink->events, 2);
  publish_overlay_event(PublicLabelEvent{"s", "job"});
  EXPECT_EQ(replacement->events, 1);
}

TEST_F(SinkSlot, ConcurrentPublishersAllArrive) {
  auto sink = std::make_shared<CountingSink>();
  set_overlay_event_sink(sink);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 500; ++i) publish_overlay_event(ActivityEvent{"s", 0, 2, 3, 1});
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(sink->events, 2000);
}

TEST_F(SinkSlot, StartSessionAnnouncesItsCursorOptions) {
  install_cursor_option_readers();
  std::vector<OverlayEvent> seen;
  auto sink = std::make_shared<CountingSink>();
  sink->also = [&](const OverlayEvent& e) { seen.push_back(e); };
  set_overlay_event_sink(sink);
  auto args = *parse_json(
      R"({"session":"s","cursor_theme":["mint","on"],"cursor_motion":{"style":"dubins"},"cursor_badge":{}})");
  build_activity_event("start_session", args);
  ASSERT_GE(seen.size(), 2u);
  auto* theme = std::get_if<CursorThemeEvent>(&seen[0]);
  ASSERT_TRUE(theme);
  EXPECT_EQ(to_text(theme->theme.get()), R"({"theme_id":"mint","reduced_motion":"on"})");
  auto* motion = std::get_if<CursorMotionEvent>(&seen[1]);
  ASSERT_TRUE(motion);
  EXPECT_EQ(to_text(motion->motion.get()), R"({"style":"classic"})");
  // An empty badge sets nothing and is not announced; a bad theme is skipped.
  for (const auto& e : seen) EXPECT_FALSE(std::holds_alternative<CursorBadgeEvent>(e));
  seen.clear();
  build_activity_event("start_session",
                       *parse_json(R"({"session":"s","cursor_theme":5,"cursor_badge":{"show_session_label":false}})"));
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::holds_alternative<CursorBadgeEvent>(seen[0]));
  set_cursor_option_readers({});
}

TEST(SessionCaptureBinding, GenerationsPerSessionId) {
  auto created = CaptureRegistry::create(CaptureRegistryConfig{});
  ASSERT_TRUE(created);
  auto& registry = **created;
  EXPECT_FALSE(registry.enter_session_call(" \t "));
  auto first = registry.enter_session_call("s");
  auto again = registry.enter_session_call("s");
  auto padded = registry.enter_session_call(" s");
  ASSERT_TRUE(first && again && padded);
  EXPECT_EQ(first->generation, 1u);
  EXPECT_EQ(again->generation, first->generation);
  EXPECT_EQ(*again->label, "s");
  EXPECT_EQ(*padded->label, " s");
  EXPECT_EQ(first->instance, registry.instance_number());
  registry.advance_session_generation("s");
  EXPECT_EQ(registry.enter_session_call("s")->generation, 2u);
  EXPECT_EQ(registry.enter_session_call(" s")->generation, 1u);
}

}  // namespace
}  // namespace kiv::core

namespace kiv::core {
namespace {

TEST(SessionCaptureBinding, AdvanceWithAnOldBindingChangesNothing) {
  auto a = *CaptureRegistry::create(CaptureRegistryConfig{});
  auto b = *CaptureRegistry::create(CaptureRegistryConfig{});
  auto binding = *a->enter_session_call("s");
  a->advance_session_generation(binding);
  EXPECT_EQ(a->enter_session_call("s")->generation, 2u);
  // The same (now stale) binding advances nothing further.
  a->advance_session_generation(binding);
  EXPECT_EQ(a->enter_session_call("s")->generation, 2u);
  // A binding of another registry instance is ignored.
  auto other = *b->enter_session_call("s");
  a->advance_session_generation(other);
  EXPECT_EQ(a->enter_session_call("s")->generation, 2u);
}

// A tool whose protected resource identity is fixed by the test.
struct IdentityTool : DriverTool {
  ToolDescriptor d;
  std::optional<Json> identity;
  const ToolDescriptor& definition() const override { return d; }
  Task<ResourceIdentity> protected_resource_identity(std::string_view, const Json&) override {
    ResourceIdentity r;
    if (identity) r.identity = AnyJson(*identity);
    co_return r;
  }
  Task<ToolResult> call(const Json&, const CallContext&) override { co_return text_result(""); }
};

std::string reprove(IdentityTool& tool, const char* approved) {
  auto outcome = testing_support::run_task(tool.reprove_protected_resource("c", Json::object(), *parse_json(approved)));
  return outcome ? outcome->message : "ok";
}

TEST(DefaultReproof, ComparesTheRecomputedIdentityStrictly) {
  IdentityTool tool;
  EXPECT_EQ(reprove(tool, R"({"kind":"path"})"), "the protected resource identity cannot be re-proven");
  tool.identity = *parse_json(R"({"kind":"path","n":1,"p":"/a"})");
  EXPECT_EQ(reprove(tool, R"({"p":"/a","kind":"path","n":1})"), "ok");
  EXPECT_EQ(reprove(tool, R"({"kind":"path","n":1.0,"p":"/a"})"), "the protected resource identity changed before dispatch");
  EXPECT_EQ(reprove(tool, R"({"kind":"path","n":1})"), "the protected resource identity changed before dispatch");
}

}  // namespace
}  // namespace kiv::core
