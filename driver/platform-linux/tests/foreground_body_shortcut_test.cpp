// The guarded run's shortcut for a body that brings its window forward
// itself, and the foreground scroll task: the shortcut is taken only where
// native Wayland input is on but not served by the native focus route, and
// the scroll step taking it still proves its exact window or refuses. The
// session detection is set per case from the environment (stand-in sockets
// where a compositor must answer).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "actions/foreground_scroll_task.hpp"
#include "compositor/niri.hpp"
#include "compositor_stand_in.hpp"
#include "focus/compositor_guard.hpp"
#include "input/wayland_pointer.hpp"
#include "kiv/testing/scoped_env.hpp"
#include "session/action_scope.hpp"
#include "session/wayland_session.hpp"
#include "wayland/virtual_pointer.hpp"

namespace kiv::platform {
namespace {

using namespace std::chrono_literals;
using kiv::testing::ScopedEnv;
using test::SocketServer;
using test::WaylandSessionScope;

constexpr const char* kLanded = "the input was sent, but the prior focus could not be restored: focus went elsewhere";

std::string no_adapter(std::uint64_t window, std::int32_t pid) {
  return "foreground_unavailable: no trusted Wayland compositor adapter can confirm exact target window " +
         std::to_string(window) + " for pid " + std::to_string(pid) + "; no global keyboard input was sent";
}

// A body that counts its runs and notes whether a compositor run had set a
// foreground target around it.
struct Body {
  int runs = 0;
  bool inside_compositor_run = false;
  Result<Done> answer = Done{};
  focus::ForegroundBody make(bool activates) {
    return focus::ForegroundBody{[this]() -> Result<Done> {
                                   ++runs;
                                   inside_compositor_run = focus::current_foreground_target().has_value();
                                   return answer;
                                 },
                                 activates};
  }
};

Result<focus::GuardedOutcome> run(const focus::ForegroundBody& body, std::int32_t pid = 4242,
                                  std::uint64_t window = 77) {
  session::ActionScope scope(5s);
  return focus::run_session_focus_guard({pid, window}, focus::GuardOptions{}, body);
}

struct FlagsCase {
  const char* what;
  WaylandSessionScope::Vars vars;
  bool niri_served;  // a niri IPC socket that accepts connections
  bool native, unserved;
};

TEST(ForegroundBodyShortcut, SessionFlagsFollowTheDetectionAndTheNativeFocusRoute) {
  const FlagsCase cases[] = {
      {"native input off", {{"KIV_DRIVER_RS_ENABLE_WAYLAND", "0"}}, false, false, false},
      {"a plain compositor (sway and the like)", {}, false, true, true},
      {"the driver's own compositor", {{"KIV_INJECT_SOCKET", "/nonexistent/kiv-inject"}}, false, true, true},
      {"Hyprland", {{"HYPRLAND_INSTANCE_SIGNATURE", "sig"}}, false, true, true},
      {"niri whose IPC does not answer", {{"NIRI_SOCKET", "/nonexistent/niri.sock"}}, false, true, true},
      {"niri serving its native input paths", {}, true, true, false},
  };
  for (const auto& c : cases) {
    WaylandSessionScope scope(c.vars);
    std::unique_ptr<SocketServer> niri;
    if (c.niri_served) {
      niri = std::make_unique<SocketServer>(scope.dir() + "/niri.sock",
                                            [](const std::string&) { return std::string("{\"Err\":\"no\"}\n"); }, true);
      ::setenv("NIRI_SOCKET", niri->path().c_str(), 1);
      session::detect_wayland_session();
    }
    compositor::reset_niri_connection_memory_for_tests();
    const auto flags = focus::wayland_session_flags();
    EXPECT_EQ(flags.native_input, c.native) << c.what;
    EXPECT_EQ(flags.native_input_unserved, c.unserved) << c.what;
    niri.reset();
    ::unsetenv("NIRI_SOCKET");
    compositor::reset_niri_connection_memory_for_tests();
  }
  {
    ScopedEnv no_display("WAYLAND_DISPLAY", nullptr);
    session::detect_wayland_session();
    const auto flags = focus::wayland_session_flags();
    EXPECT_FALSE(flags.native_input);
    EXPECT_FALSE(flags.native_input_unserved);
  }
  session::detect_wayland_session();
}

TEST(ForegroundBodyShortcut, TakenOnlyForAnActivatingBodyWhereTheNativeRouteDoesNotServe) {
  WaylandSessionScope scope;  // native input on, no niri: not served
  compositor::reset_niri_connection_memory_for_tests();
  ASSERT_TRUE(focus::wayland_session_flags().native_input_unserved);

  // The activating body runs once, with no focus step of the run around it.
  Body activating;
  auto shortcut = run(activating.make(true));
  ASSERT_TRUE(shortcut) << shortcut.error().message();
  EXPECT_EQ(activating.runs, 1);
  EXPECT_FALSE(activating.inside_compositor_run);
  EXPECT_FALSE(shortcut->restore_warning);

  // Any other body goes through the compositor branch, which cannot prove
  // window 77 here: refused, never run.
  Body plain;
  auto refused = run(plain.make(false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), no_adapter(77, 4242));
  EXPECT_EQ(plain.runs, 0);

  // The body's own outcome: its error unchanged; input that landed with a
  // focus that did not come back is done, with the warning.
  Body failing;
  failing.answer = fail("foreground_unavailable: the body's own refusal");
  auto body_error = run(failing.make(true));
  ASSERT_FALSE(body_error);
  EXPECT_EQ(body_error.error().message(), "foreground_unavailable: the body's own refusal");
  Body landed;
  landed.answer = fail(kLanded);
  auto warned = run(landed.make(true));
  ASSERT_TRUE(warned) << warned.error().message();
  EXPECT_EQ(warned->restore_warning, std::optional<std::string>(kLanded));
}

TEST(ForegroundBodyShortcut, NotTakenWhereTheFlagsSayTheRunItselfCanServe) {
  {
    // Native input off: the compositor branch, whatever the body says.
    WaylandSessionScope scope(WaylandSessionScope::Vars{{"KIV_DRIVER_RS_ENABLE_WAYLAND", "0"}});
    compositor::reset_niri_connection_memory_for_tests();
    Body b;
    auto r = run(b.make(true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), no_adapter(77, 4242));
    EXPECT_EQ(b.runs, 0);
  }
  {
    // niri serves the native paths: its own focus route runs, and a niri
    // that does not answer properly leaves the body unrun.
    WaylandSessionScope scope;
    SocketServer niri(scope.dir() + "/niri.sock", [](const std::string&) { return std::string("{\"Err\":\"no\"}\n"); },
                      true);
    ScopedEnv socket("NIRI_SOCKET", niri.path().c_str());
    session::detect_wayland_session();
    compositor::reset_niri_connection_memory_for_tests();
    ASSERT_FALSE(focus::wayland_session_flags().native_input_unserved);
    Body b;
    auto r = run(b.make(true));
    EXPECT_FALSE(r);
    EXPECT_EQ(b.runs, 0);
    EXPECT_FALSE(niri.requests().empty());
    compositor::reset_niri_connection_memory_for_tests();
  }
  session::detect_wayland_session();
}

TEST(ForegroundScrollTask, TheStepProvesItsWindowOrRefusesAndTheScopeIsCarriedAndPutBack) {
  WaylandSessionScope scope;  // the shortcut applies; no adapter knows any window
  compositor::reset_niri_connection_memory_for_tests();
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto pointer_before = wayland::last_virtual_pointer_position();
  auto task = [&](std::shared_ptr<session::ActionContext> context, std::uint64_t window) {
    return actions::ForegroundScrollTask{std::move(context), self, window, std::make_pair(10, 20), "down", 3};
  };

  // On a pool-like thread of its own, with another scope current there: the
  // carried context is used for the run and the thread's own comes back.
  auto theirs = session::new_action_scope(30s);
  std::optional<Result<focus::GuardedOutcome>> out;
  std::shared_ptr<session::ActionContext> after;
  std::thread pool([&] {
    auto previous = session::enter_action_scope(theirs);
    out.emplace(actions::run_foreground_scroll_task(task(session::new_action_scope(5s), 77)));
    after = session::current_action_context();
    session::exit_action_scope(std::move(previous));
  });
  pool.join();
  ASSERT_TRUE(out);
  // The shortcut ran the step, and the step found nothing that proves the
  // window: the run's refusal, unchanged, and no wheel.
  ASSERT_FALSE(*out);
  EXPECT_EQ(out->error().message(), no_adapter(77, static_cast<std::int32_t>(self)));
  EXPECT_EQ(after, theirs);

  // A KWin window never gets input from the step.
  auto kwin = actions::run_foreground_scroll_task(task(session::new_action_scope(5s), 0xE0000001ull));
  ASSERT_FALSE(kwin);
  EXPECT_EQ(kwin.error().message(), focus::kwin_input_binding_refusal(0xE0000001ull));

  // Out of time or cancelled before the start: the timeout refusal, nothing
  // asked of any compositor.
  auto late = session::new_action_scope(0ms);
  auto expired = actions::run_foreground_scroll_task(task(late, 77));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().kind(), ErrorKind::foreground_timeout);
  EXPECT_EQ(expired.error().message().rfind("foreground_timeout", 0), 0u);
  auto cancelled = session::new_action_scope(5s);
  session::cancel_action_io(*cancelled);
  auto stopped = actions::run_foreground_scroll_task(task(cancelled, 77));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), ErrorKind::foreground_timeout);
  EXPECT_EQ(session::current_action_context(), nullptr);
  EXPECT_EQ(wayland::last_virtual_pointer_position(), pointer_before);
}

}  // namespace
}  // namespace kiv::platform
