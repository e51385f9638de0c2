#include "kiv/core/pipeline/session_registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "kiv/core/pipeline/session_capture_scope.hpp"
#include "kiv/core/pipeline/session_cleanup.hpp"
#include "kiv/core/pipeline/session_lease.hpp"
#include "kiv/core/sessions/activity.hpp"
#include "kiv/core/sessions/capture_scale.hpp"
#include "sessions_test_support.hpp"

namespace kiv::core {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing_support::ManualClock;

struct Registry : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SessionRegistry> registry = std::make_shared<SessionRegistry>(clock);
  std::vector<std::string> ended;  // "hook:label" in run order

  void SetUp() override {
    registry->add_end_hook("session_state", [this](const std::string& l) {
      ended.push_back("session_state:" + l);
      return std::optional<std::string>{};
    });
    registry->add_end_hook("linux_input", [this](const std::string& l) {
      ended.push_back("linux_input:" + l);
      return std::optional<std::string>{};
    });
  }

  // A live session held by `owner`, counting `calls` calls in flight.
  void claim(const std::string& label, const std::string& owner, std::uint64_t calls = 0,
             std::optional<nanoseconds> idle_limit = std::nullopt) {
    std::lock_guard lock(registry->mutex());
    auto& slot = registry->register_bound_episode(false, label, std::nullopt, owner, true, 1, 1, idle_limit);
    slot.in_flight = calls;
  }
  const SessionSlot& slot(const std::string& label) { return registry->slots.at(label); }
};

TEST_F(Registry, UnconditionalCloseOfAnUnknownLabel) {
  EXPECT_EQ(registry->close_driver_session("never", false, true, std::string("someone"), {}),
            CloseResult::not_closed);
  EXPECT_FALSE(registry->slots.count("never"));
  EXPECT_TRUE(ended.empty());

  claim("other", "t");
  auto before = registry->generation_counter;
  EXPECT_EQ(registry->close_driver_session("never", false, true, std::nullopt, {}), CloseResult::ended);
  const auto& s = slot("never");
  EXPECT_EQ(s.state, SessionState::ended);
  EXPECT_FALSE(s.owner_recorded);
  EXPECT_EQ(s.generation, before + 1);
  EXPECT_EQ(s.close_kind, kCloseExplicit);
  EXPECT_FALSE(s.cleanup.hooks);  // every hook ran
  EXPECT_EQ(ended, (std::vector<std::string>{"session_state:never", "linux_input:never"}));
}

TEST_F(Registry, ConditionalCloseNeedsTheWholeIdleLimit) {
  claim("idle", "t");
  auto last = slot("idle").last_activity;
  IdleCondition almost{last + seconds(300) - nanoseconds(1), seconds(300)};
  EXPECT_EQ(registry->close_driver_session("idle", true, false, std::nullopt, almost), CloseResult::not_closed);
  EXPECT_EQ(slot("idle").state, SessionState::active);
  IdleCondition exact{last + seconds(300), seconds(300)};
  EXPECT_EQ(registry->close_driver_session("idle", true, false, std::nullopt, exact), CloseResult::ended);
  EXPECT_EQ(slot("idle").close_kind, kCloseExpiry);
  EXPECT_TRUE(slot("idle").owner_recorded);
  EXPECT_EQ(slot("idle").owner, "t");

  // A session's own limit wins over the caller's default.
  claim("own", "t", 0, seconds(10));
  auto own_last = slot("own").last_activity;
  EXPECT_EQ(registry->close_driver_session("own", true, false, std::nullopt, {own_last + seconds(10), seconds(300)}),
            CloseResult::ended);
  // A conditional close touches neither busy sessions nor unknown labels.
  claim("busy", "t", 1);
  EXPECT_EQ(registry->close_driver_session("busy", true, false, std::nullopt, {own_last + seconds(9999), seconds(1)}),
            CloseResult::not_closed);
  EXPECT_EQ(slot("busy").state, SessionState::active);
  EXPECT_EQ(registry->close_driver_session("nobody", true, false, std::nullopt, {own_last, seconds(0)}),
            CloseResult::not_closed);
  EXPECT_FALSE(registry->slots.count("nobody"));
}

TEST_F(Registry, BusySessionEndsWhenItsLastCallFinishes) {
  claim("busy", "t", 2);
  registry->request_session_end("busy", std::string("t"));
  EXPECT_EQ(slot("busy").state, SessionState::closing);
  EXPECT_TRUE(ended.empty());
  finish_session_call(*registry, "busy");
  EXPECT_EQ(slot("busy").state, SessionState::closing);
  EXPECT_EQ(slot("busy").in_flight, 1u);
  finish_session_call(*registry, "busy");
  EXPECT_EQ(slot("busy").state, SessionState::ended);
  EXPECT_EQ(slot("busy").close_kind, kCloseExplicit);
  EXPECT_EQ(ended.size(), 2u);
  // Ending again: already ended, nothing left to run.
  EXPECT_EQ(registry->close_driver_session("busy", false, true, std::nullopt, {}), CloseResult::already_ended);
  EXPECT_EQ(ended.size(), 2u);
}

TEST_F(Registry, EndRequestOfAnotherOwnerChangesNothing) {
  claim("mine", "t");
  registry->request_session_end("mine", std::string("intruder"));
  EXPECT_EQ(slot("mine").state, SessionState::active);
  registry->request_session_end("default", std::nullopt);
  registry->request_session_end("", std::nullopt);
  EXPECT_FALSE(registry->slots.count("default"));
  EXPECT_FALSE(registry->slots.count(""));
}

TEST_F(Registry, ExpiryFollowedByAnExplicitEndRearmsTheCleanup) {
  claim("s", "t");
  EXPECT_EQ(registry->close_driver_session("s", true, false, std::nullopt, {}), CloseResult::ended);
  EXPECT_EQ(ended.size(), 2u);
  registry->add_end_hook("recording", [this](const std::string& l) {
    ended.push_back("recording:" + l);
    return std::optional<std::string>{};
  });
  EXPECT_EQ(registry->close_driver_session("s", false, true, std::nullopt, {}), CloseResult::rearmed);
  EXPECT_EQ(slot("s").close_kind, kCloseExplicit);
  EXPECT_EQ(ended, (std::vector<std::string>{"session_state:s", "linux_input:s", "session_state:s", "linux_input:s",
                                             "recording:s"}));
}

TEST_F(Registry, FailedHooksAreRetriedAlone) {
  int attempts = 0;
  registry->add_end_hook("flaky", [&](const std::string&) -> std::optional<std::string> {
    return ++attempts == 1 ? std::optional<std::string>("disk full") : std::nullopt;
  });
  registry->add_end_hook("panicky", [&](const std::string&) -> std::optional<std::string> {
    if (attempts < 2) throw std::runtime_error("boom");
    return std::nullopt;
  });
  claim("s", "t");
  registry->request_session_end("s", std::string("t"));
  {
    const auto& rec = slot("s").cleanup;
    ASSERT_TRUE(rec.hooks);
    EXPECT_EQ(rec.failures, (std::vector<CleanupFailure>{{"flaky", "disk full"}, {"panicky", "cleanup hook panicked"}}));
  }
  EXPECT_TRUE(registry->session_cleanup_incomplete("s"));
  // A second explicit end resumes only the missing hooks.
  EXPECT_EQ(registry->close_driver_session("s", false, true, std::nullopt, {}), CloseResult::already_ended);
  EXPECT_FALSE(slot("s").cleanup.hooks);
  EXPECT_EQ(std::count(ended.begin(), ended.end(), "session_state:s"), 1);
  auto done = run_session_cleanup(*registry, "s");
  EXPECT_TRUE(done.complete);
  EXPECT_TRUE(done.failures.empty());
}

TEST_F(Registry, ClaimDecisions) {
  using K = SessionClaim::Kind;
  claim("live", "t:http-1");
  registry->slots.at("live").transport_kind = 3;
  claim("ending", "t");
  registry->slots.at("ending").state = SessionState::closing;
  registry->close_driver_session("unowned", false, true, std::nullopt, {});
  claim("expired", "t");
  registry->close_driver_session("expired", true, false, std::nullopt, {});
  claim("explicit", "t");
  registry->close_driver_session("explicit", false, true, std::nullopt, {});
  claim("left", "gone");
  registry->close_driver_session("left", false, false, std::nullopt, {});
  registry->transport_times["gone"] = clock->steady_now();
  registry->transport_times["departed"] = clock->steady_now();

  struct Case {
    const char* label;
    const char* caller;
    bool strict;
    K kind;
    std::uint8_t code;
  };
  std::lock_guard lock(registry->mutex());
  for (const Case& c : std::vector<Case>{
           {"", "t", false, K::refused, 4},
           {"default", "t", true, K::refused, 4},
           {"fresh", "t", false, K::new_session, 0},
           {"fresh", "departed", false, K::refused, 8},
           {"departed", "departed", false, K::new_session, 0},
           {"live", "t:http-1", false, K::held, 0},
           {"live", "t", false, K::refused, 3},
           {"ending", "t", false, K::refused, 7},
           {"ending", "u", false, K::refused, 1},
           {"unowned", "unowned", true, K::take_over, 0},
           {"unowned", "unowned", false, K::refused, 4},
           {"unowned", "t", true, K::refused, 4},
           {"expired", "t", false, K::take_over, 0},
           {"expired", "t", true, K::take_over, 0},
           {"explicit", "t", false, K::refused, 4},
           {"explicit", "t", true, K::take_over, 0},
           {"explicit", "u", true, K::refused, 4},
           {"left", "u", false, K::take_over, 0},
           {"left", "u", true, K::take_over, 0},
       }) {
    auto claim = registry->classify_session_claim(c.label, c.caller, c.strict);
    EXPECT_EQ(claim.kind, c.kind) << c.label << " " << c.caller << " " << c.strict;
    if (c.kind == K::refused) EXPECT_EQ(claim.code, c.code) << c.label << " " << c.caller;
  }
  EXPECT_EQ(registry->classify_session_claim_locked("live", "t:http-1"), kClaimAllowed);
  EXPECT_EQ(registry->classify_session_claim_locked("explicit", "t"), kClaimEnded);
}

TEST_F(Registry, EnsureSessionClaimsCountsAndRevives) {
  std::vector<std::string> started;
  registry->add_start_observer([&](const std::string& l) { started.push_back(l); });
  EnsureSessionRequest request;
  request.session_id = request.label = "job";
  request.transport_session_id = "conn:mcp-1";
  request.transport_kind = TransportKind::mcp_stdio;
  request.public_label = "job";
  request.idle_ttl = IdleTtl{1, 500000000};
  ASSERT_TRUE(std::holds_alternative<SessionAdmitted>(registry->ensure_session(request)));
  ASSERT_TRUE(std::holds_alternative<SessionAdmitted>(registry->ensure_session(request)));
  const auto& s = slot("job");
  EXPECT_EQ(s.in_flight, 2u);
  EXPECT_EQ(s.owner, "conn:mcp-1");
  EXPECT_EQ(s.public_label, "job");
  EXPECT_FALSE(s.implicit);
  EXPECT_EQ(s.client_kind, 2);
  EXPECT_EQ(s.transport_kind, 2);
  EXPECT_EQ(s.idle_limit, nanoseconds(1500000000));
  EXPECT_TRUE(started.empty());

  EnsureSessionRequest other = request;
  other.transport_session_id = "other";
  auto refused = registry->ensure_session(other);
  ASSERT_TRUE(std::holds_alternative<SessionNotAdmitted>(refused));
  EXPECT_EQ(std::get<SessionNotAdmitted>(refused).reason, AdmissionRefusal::owned_by_other_transport);
  EXPECT_EQ(std::get<SessionNotAdmitted>(refused).owner_kind, TransportKind::mcp_stdio);

  // Idle expiry, then the owner's ordinary call takes the label back.
  finish_session_call(*registry, "job");
  finish_session_call(*registry, "job");
  auto generation = slot("job").generation;
  registry->close_driver_session("job", true, false, std::nullopt, {});
  ASSERT_TRUE(std::holds_alternative<SessionAdmitted>(registry->ensure_session(request)));
  EXPECT_EQ(slot("job").state, SessionState::active);
  EXPECT_GT(slot("job").generation, generation);
  EXPECT_EQ(started, std::vector<std::string>{"job"});
}

TEST_F(Registry, EnsureSessionRefusesWhileCleanupIsIncomplete) {
  bool fail = true;
  registry->add_end_hook("stubborn", [&](const std::string&) {
    return fail ? std::optional<std::string>("busy") : std::nullopt;
  });
  claim("s", "t");
  registry->close_driver_session("s", true, false, std::nullopt, {});
  EnsureSessionRequest request;
  request.session_id = request.label = "s";
  request.transport_session_id = "t";
  auto refused = registry->ensure_session(request);
  ASSERT_TRUE(std::holds_alternative<SessionNotAdmitted>(refused));
  EXPECT_EQ(std::get<SessionNotAdmitted>(refused).reason, AdmissionRefusal::cleanup_incomplete);
  fail = false;
  EXPECT_TRUE(std::holds_alternative<SessionAdmitted>(registry->ensure_session(request)));
}

TEST_F(Registry, StartObserversHearOnlyTheLiveOwner) {
  int told = 0;
  auto id = registry->add_start_observer([&](const std::string&) { ++told; });
  claim("s", "t");
  registry->notify_session_started("s", "u");
  registry->notify_session_started("nobody", "t");
  EXPECT_EQ(told, 0);
  registry->notify_session_started("s", "t");
  EXPECT_EQ(told, 1);
  registry->remove_start_observer(id);
  registry->remove_start_observer(id);
  registry->notify_session_started("s", "t");
  EXPECT_EQ(told, 1);
}

TEST_F(Registry, StateSourcesFirstTrueAnswerWins) {
  EXPECT_FALSE(registry->session_cursor_visible("s"));
  int asked = 0;
  registry->add_cursor_state_source([&](const std::string&) {
    ++asked;
    return false;
  });
  auto yes = registry->add_cursor_state_source([&](const std::string&) {
    ++asked;
    return true;
  });
  registry->add_cursor_state_source([&](const std::string&) {
    ++asked;
    return true;
  });
  EXPECT_TRUE(registry->session_cursor_visible("s"));
  EXPECT_EQ(asked, 2);
  registry->remove_cursor_state_source(yes);
  registry->remove_cursor_state_source(yes);
  auto rec = registry->add_recording_state_source([](const std::string& l) { return l == "rec"; });
  EXPECT_TRUE(registry->session_recording_active("rec"));
  EXPECT_FALSE(registry->session_recording_active("s"));
  registry->remove_recording_state_source(rec);
  EXPECT_FALSE(registry->session_recording_active("rec"));
}

TEST_F(Registry, ReviveTakesAFreshEntry) {
  claim("s", "t", 0, seconds(5));
  auto first = slot("s").generation;
  registry->close_driver_session("s", false, true, std::nullopt, {});
  std::lock_guard lock(registry->mutex());
  auto& again = registry->register_bound_episode(false, "s", std::string("pub"), "t", false, 1, 1, std::nullopt);
  EXPECT_EQ(again.generation, first + 1);
  EXPECT_FALSE(again.idle_limit);
  EXPECT_EQ(again.in_flight, 0u);
  // Reuse keeps the entry and replaces the idle limit only when one is given.
  registry->register_bound_episode(true, "s", std::nullopt, "t", false, 1, 1, seconds(7));
  EXPECT_EQ(registry->slots.at("s").idle_limit, seconds(7));
  EXPECT_EQ(registry->slots.at("s").public_label, "pub");
}

TEST_F(Registry, NamespacePurgeRemovesEndedRecordsAndBindings) {
  const std::string ns = "__kiv_runtime_0123456789abcdef0123456789abcdef:";
  claim(ns + "live", "t");
  claim(ns + "done", "t");
  registry->close_driver_session(ns + "done", false, true, std::nullopt, {});
  claim("__kiv_runtime_ffffffffffffffffffffffffffffffff:done", "t");
  registry->close_driver_session("__kiv_runtime_ffffffffffffffffffffffffffffffff:done", false, true, std::nullopt, {});
  registry->transport_times[ns + "conn"] = clock->steady_now();
  record_session_capture_policy(ns + "live", {true, CaptureScopeKind::desktop});
  record_session_capture_policy("elsewhere-purge", {false, CaptureScopeKind::window});
  purge_namespace_sessions(*registry, ns);
  EXPECT_TRUE(registry->slots.count(ns + "live"));
  EXPECT_FALSE(registry->slots.count(ns + "done"));
  EXPECT_TRUE(registry->slots.count("__kiv_runtime_ffffffffffffffffffffffffffffffff:done"));
  EXPECT_TRUE(registry->transport_times.empty());
  EXPECT_FALSE(session_capture_policy(ns + "live"));
  EXPECT_TRUE(session_capture_policy("elsewhere-purge"));
  forget_session_capture_policy("elsewhere-purge");
}

TEST(CaptureScopeBinding, BindsOnceAndRefusesEndedSessions) {
  auto registry = std::make_shared<SessionRegistry>();
  using K = CaptureScopeBinding::Kind;
  auto first = bind_capture_scope(*registry, "bind-w", CaptureScopeKind::window);
  EXPECT_EQ(first.kind, K::bound);
  EXPECT_TRUE(first.newly_bound);
  EXPECT_FALSE(first.desktop_capture_authorized);
  auto conflict = bind_capture_scope(*registry, "bind-w", CaptureScopeKind::desktop);
  EXPECT_EQ(conflict.kind, K::conflict);
  EXPECT_EQ(conflict.scope, CaptureScopeKind::window);
  EXPECT_EQ(conflict.requested, CaptureScopeKind::desktop);
  auto again = bind_capture_scope(*registry, "bind-w", CaptureScopeKind::window);
  EXPECT_EQ(again.kind, K::bound);
  EXPECT_FALSE(again.newly_bound);
  auto desktop = bind_capture_scope(*registry, "bind-d", CaptureScopeKind::desktop);
  EXPECT_TRUE(desktop.desktop_capture_authorized);

  registry->close_driver_session("bind-ended", false, true, std::nullopt, {});
  EXPECT_EQ(bind_capture_scope(*registry, "bind-ended", CaptureScopeKind::window).kind, K::ended);
  EXPECT_FALSE(session_capture_policy("bind-ended"));
  // The session's cleanup removes the binding.
  registry->close_driver_session("bind-w", false, true, std::nullopt, {});
  EXPECT_FALSE(session_capture_policy("bind-w"));
  forget_session_capture_policy("bind-d");
}

TEST(DesktopScale, RecordsRescalesAndForgets) {
  DesktopCaptureScaleTable table;
  auto J = [](const char* t) { return *parse_json(t); };
  Json state = J(R"({"screenshot_width":1280,"screenshot_original_width":2560,"screenshot_height":720,"screenshot_original_height":1440})");
  table.record_desktop_capture_scale(J(R"({"_session_id":"s"})"), &state);
  struct Case {
    const char* args;
    const char* expected;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"scope":"desktop","x":100,"y":50,"_session_id":"s"})",
            R"({"scope":"desktop","x":200.0,"y":100.0,"_session_id":"s"})"},
           {R"({"scope":"desktop","x":100,"y":50,"capture_id":null,"_session_id":"s"})",
            R"({"scope":"desktop","x":100,"y":50,"capture_id":null,"_session_id":"s"})"},
           {R"({"coordinate_frame":"desktop","from_x":1,"from_y":2,"to_x":3.5,"to_y":"4","_session_id":"s"})",
            R"({"coordinate_frame":"desktop","from_x":2.0,"from_y":4.0,"to_x":7.0,"to_y":"4","_session_id":"s"})"},
           {R"({"scope":"Desktop","x":100,"_session_id":"s"})", R"({"scope":"Desktop","x":100,"_session_id":"s"})"},
           {R"({"x":100,"_session_id":"s"})", R"({"x":100,"_session_id":"s"})"},
           {R"({"scope":"desktop","x":100})", R"({"scope":"desktop","x":100})"},
           {R"({"scope":"desktop","x":1e308,"_session_id":"s"})", R"({"scope":"desktop","x":null,"_session_id":"s"})"},
       }) {
    Json args = J(c.args);
    table.scale_desktop_capture_coordinates(args);
    EXPECT_EQ(to_text(args), c.expected) << c.args;
  }
  // Full resolution, a broken size or no output remove the entry.
  Json full = J(R"({"screenshot_width":10,"screenshot_original_width":10,"screenshot_height":5,"screenshot_original_height":5})");
  table.record_desktop_capture_scale(J(R"({"_session_id":"s"})"), &full);
  EXPECT_FALSE(table.scale_of("s"));
  table.record_desktop_capture_scale(J(R"({"_session_id":"s"})"), &state);
  Json broken = J(R"({"screenshot_width":0,"screenshot_original_width":10,"screenshot_height":5,"screenshot_original_height":5})");
  table.record_desktop_capture_scale(J(R"({"_session_id":"s"})"), &broken);
  EXPECT_FALSE(table.scale_of("s"));
  table.record_desktop_capture_scale(J(R"({"_session_id":"s"})"), &state);
  table.record_desktop_capture_scale(J(R"({"_session_id":"s"})"), nullptr);
  EXPECT_FALSE(table.scale_of("s"));
  // Arguments without a session id record nothing; forgetting is harmless.
  table.record_desktop_capture_scale(J(R"({})"), &state);
  table.record_desktop_capture_scale(J(R"({"_session_id":"s"})"), &state);
  ASSERT_TRUE(table.scale_of("s"));
  EXPECT_EQ(table.scale_of("s")->scale_x, 2.0);
  table.forget_desktop_capture_scale("s");
  table.forget_desktop_capture_scale("s");
  EXPECT_FALSE(table.scale_of("s"));
}

TEST(Activity, GuardStampsIdleOnlyForTheLatestCall) {
  auto record = std::make_shared<ActivityRecord>();
  auto t0 = std::chrono::steady_clock::time_point{} + seconds(10);
  auto first = begin_activity(record, 1);
  auto second = begin_activity(record, 2);
  release_activity_guard(first, t0);
  EXPECT_FALSE(record->idle_since);
  EXPECT_TRUE(first.empty());
  release_activity_guard(second, t0 + seconds(1));
  EXPECT_EQ(record->idle_since, t0 + seconds(1));
  release_activity_guard(second, t0 + seconds(2));
  EXPECT_EQ(record->idle_since, t0 + seconds(1));

  InflightCallSet calls;
  calls.register_inflight_call(9);
  EXPECT_TRUE(calls.contains(9));
  calls.unregister_inflight_call(9);
  calls.unregister_inflight_call(9);
  EXPECT_FALSE(calls.contains(9));
}

}  // namespace
}  // namespace kiv::core
