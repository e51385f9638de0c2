// The action scope's time-out sentence names the exact time-out the step was
// given (never a rounded or a slightly shrunk one), nested steps are cut to
// the outer deadline, a held-button press runs inside the call's scope, and a
// compositor window of unknown size has no centre for the agent cursor.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "actions/held_buttons.hpp"
#include "input/wayland_pointer.hpp"
#include "pointer/pointer_common.hpp"
#include "session/action_scope.hpp"
#include "tools/pointer_scope.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using session::ActionContext;
using session::Clock;

std::string timeout_text(const std::string& label, const std::string& within) {
  return "foreground_timeout: " + label + " did not complete within " + within +
         "; the X server or the target application may be wedged. Take a screenshot before retrying";
}

TEST(Walk14bActionScope, TimeoutsAreWrittenExactlyWithTheirUnit) {
  struct Case {
    Clock::duration d;
    const char* text;
  };
  const Case cases[] = {
      {12s, "12s"},
      {12040ms, "12.04s"},
      {850ms, "850ms"},
      {11999876543ns, "11.999876543s"},  // was written "12s"
      {1234ms, "1.234s"},                // was written "1.23s"
      {1500us, "1.5ms"},
      {999999ns, "999.999\xC2\xB5s"},
      {0ns, "0ns"},
      {-5ms, "0ns"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session::format_step_timeout(c.d), c.text);
    EXPECT_EQ(pointer::format_budget(std::chrono::duration_cast<std::chrono::nanoseconds>(c.d)), c.text);
  }
}

TEST(Walk14bActionScope, AnOwnedStepReportsItsBudgetAndANestedOneWhatWasLeft) {
  // A step that makes its own scope times out after its budget, written as given.
  auto own = session::run_action_step<int>("set_value", 80ms, [](const std::shared_ptr<ActionContext>&) {
    std::this_thread::sleep_for(300ms);
    return Result<int>(1);
  });
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().message(), timeout_text("set_value", "80ms"));

  // Nested: one deadline; the longer budget is cut to what is left, and a
  // time-out cancels the shared (outer) scope.
  {
    session::ActionScope outer(150ms);
    auto nested = session::run_action_step<int>("press_key", 12040ms, [](const std::shared_ptr<ActionContext>& c) {
      EXPECT_EQ(c, session::current_action_context());
      std::this_thread::sleep_for(400ms);
      return Result<int>(1);
    });
    ASSERT_FALSE(nested);
    const auto& text = nested.error().message();
    EXPECT_EQ(text.find("12.04s"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("foreground_timeout: press_key did not complete within ", 0), 0u) << text;
    EXPECT_NE(text.find("ms; the X server"), std::string::npos) << text;  // under 150 ms
    EXPECT_TRUE(outer.context()->cancelled());
  }

  // A nested step that succeeds leaves the outer scope live.
  {
    session::ActionScope outer(5s);
    auto ok = session::run_action_step<int>("hotkey", 12040ms, [](const std::shared_ptr<ActionContext>& c) {
      return Result<int>(c == nullptr ? 0 : 7);
    });
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 7);
    EXPECT_FALSE(outer.context()->cancelled());
  }

  // The outer deadline already passed: zero time-out, failure at once, and
  // the shared scope is cancelled.
  {
    session::ActionScope outer(1ms);
    std::this_thread::sleep_for(20ms);
    std::atomic<bool> gate_open{true};
    auto t0 = Clock::now();
    auto late = session::run_action_step<int>("scroll", 12s, [&](const std::shared_ptr<ActionContext>&) {
      std::this_thread::sleep_for(50ms);
      gate_open = static_cast<bool>(session::input_send_gate([] { return Result<Done>(Done{}); }));
      return Result<int>(1);
    });
    ASSERT_FALSE(late);
    EXPECT_LT(Clock::now() - t0, 40ms);
    EXPECT_EQ(late.error().message(), timeout_text("scroll", "0ns"));
    EXPECT_TRUE(outer.context()->cancelled());
    std::this_thread::sleep_for(120ms);
    EXPECT_FALSE(gate_open.load());
  }
}

TEST(Walk14bActionScope, APointerStepNamesItsBudgetOnceItsTimeIsUp) {
  tools::ScopedStep step("desktop click");
  session::cancel_action_io(*step.scope());
  auto e = step.translate(Error("the X connection was shut down"));
  EXPECT_EQ(e.kind(), ErrorKind::foreground_timeout);
  EXPECT_EQ(e.message(), timeout_text("desktop click", "12s"));

  tools::ScopedStep scroll("scroll", 12120ms);
  session::cancel_action_io(*scroll.scope());
  EXPECT_EQ(scroll.translate(Error("x")).message(), timeout_text("scroll", "12.12s"));
}

TEST(Walk14bHeldButtons, ThePressRunsInsideTheCallsScope) {
  auto table = std::make_shared<actions::HeldButtonTable>();
  std::shared_ptr<ActionContext> seen;
  actions::PressHeldButton press = [&](std::uint64_t, std::int32_t, std::int32_t, actions::MouseButton) {
    seen = session::current_action_context();
    return session::input_send_gate([] { return Result<Done>(Done{}); });
  };
  const actions::HeldButton held{0x400002, 3, 4, 77, actions::MouseButton::left};

  auto live = session::new_action_scope(5s);
  ASSERT_TRUE(
      actions::press_and_record_held_button("a", table, held.window_id, 3, 4, held.button, held, press, live));
  EXPECT_EQ(seen, live);
  EXPECT_EQ(session::current_action_context(), nullptr);  // put back
  EXPECT_EQ(table->find("a"), held);

  // A cancelled call's press is refused by the gate and records nothing.
  auto cancelled = session::new_action_scope(5s);
  session::cancel_action_io(*cancelled);
  auto refused =
      actions::press_and_record_held_button("b", table, held.window_id, 3, 4, held.button, held, press, cancelled);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "foreground_timeout: the call ran out of time, so no further input was sent");
  EXPECT_FALSE(table->find("b"));
  EXPECT_EQ(actions::held_button_state_json("b", table->find("b")).dump(),
            R"({"cursor_id":"b","held":false,"pid":null,"window_id":null,"button":null,"x":null,"y":null})");

  // Past its deadline likewise.
  auto expired = session::new_action_scope(0ms);
  EXPECT_FALSE(
      actions::press_and_record_held_button("c", table, held.window_id, 3, 4, held.button, held, press, expired));
  EXPECT_FALSE(table->find("c"));
}

TEST(Walk14bAgentCursorAnchor, ACompositorWindowOfUnknownSizeHasNoCentre) {
  using P = std::optional<std::pair<std::int32_t, std::int32_t>>;
  struct Case {
    std::int32_t x, y, w, h;
    P centre;
  };
  const Case cases[] = {
      {100, 50, 801, 600, P({500, 350})},
      {-1920, 0, 1920, 1080, P({-960, 540})},
      {10, 20, 1, 1, P({10, 20})},
      {100, 50, 0, 600, std::nullopt},  // size unknown: the origin is not a centre
      {100, 50, 801, 0, std::nullopt},
      {0, 0, 0, 0, std::nullopt},
      {2147483000, 0, 2000, 10, P({2147483647, 5})},  // saturates
  };
  for (const auto& c : cases) EXPECT_EQ(input::window_rect_centre(c.x, c.y, c.w, c.h), c.centre) << c.x << "," << c.w;
}

}  // namespace
}  // namespace kiv::platform::test
