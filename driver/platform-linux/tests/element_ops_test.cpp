// Reading and activating single elements of the fixture application over
// AT-SPI: interface reads, the safe activation action, value reads.
#include <cmath>
#include <limits>
#include <thread>

#include "atspi/native/debug.hpp"
#include "atspi/native/element_ops.hpp"
#include "desktop_support.hpp"
#include "session/action_scope.hpp"
#include "stand_in_accessible.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using atspi::Clock;
using kiv::testing::shared_desktop;

class Elements : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(x11_fixture_desktop()); }
  void TearDown() override { atspi::override_atspi_debug_for_tests(std::nullopt); }

  FoundElement element(const std::string& role, const std::optional<std::string>& name = std::nullopt) {
    auto e = fixture_element(role, name);
    if (!e) ADD_FAILURE() << "no " << role << " " << name.value_or("");
    return e.value_or(FoundElement{});
  }

  // Waits for the status label to show `text`.
  bool label_becomes(const std::string& text) {
    auto label = fixture_element("label", text);
    auto until = Clock::now() + 5s;
    while (!label && Clock::now() < until) {
      std::this_thread::sleep_for(20ms);
      label = fixture_element("label", text);
    }
    return label.has_value();
  }
};

TEST_F(Elements, InterfaceReadsOfTheFixture) {
  auto button = element("push button", "Press me");
  auto proxy = atspi::bounded_accessible_proxy(connection(), button.ref).value();
  auto proxies = atspi::bounded_get_proxies(proxy);
  ASSERT_TRUE(proxies.ok());
  auto action = atspi::bounded_action_proxy(proxies.value());
  ASSERT_TRUE(action.ok());
  EXPECT_EQ(atspi::atspi_action_names(action.value()), std::vector<std::string>{"click"});
  // A push button has no Text: the proxy fails before anything is sent.
  auto text = atspi::bounded_text_proxy(proxies.value());
  ASSERT_TRUE(text.failed());
  EXPECT_NE(text.error().text().find("Text"), std::string::npos);

  auto entry = element("text");
  auto entry_proxies = atspi::bounded_get_proxies(atspi::bounded_accessible_proxy(connection(), entry.ref).value());
  auto entry_text = atspi::bounded_text_proxy(entry_proxies.value());
  ASSERT_TRUE(entry_text.ok());
  EXPECT_EQ(atspi::bounded_character_count(entry_text.value()).value(), 5);
  EXPECT_EQ(atspi::bounded_get_text(entry_text.value(), 1, 4).value(), "ell");

  auto slider = element("slider");
  auto slider_proxies = atspi::bounded_get_proxies(atspi::bounded_accessible_proxy(connection(), slider.ref).value());
  auto value = atspi::bounded_value_proxy(slider_proxies.value());
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(atspi::bounded_current_value(value.value()).value(), 42.0);

  auto list = element("list box");
  auto list_proxies = atspi::bounded_get_proxies(atspi::bounded_accessible_proxy(connection(), list.ref).value());
  auto selection = atspi::bounded_selection_proxy(list_proxies.value());
  ASSERT_TRUE(selection.ok());
  EXPECT_EQ(atspi::bounded_selected_child_count(selection.value()).value(), 1);
  auto selected = atspi::bounded_selected_child(selection.value(), 0);
  ASSERT_TRUE(selected.ok());
  EXPECT_EQ(selected.value().bus_name, list.ref.bus_name);
}

TEST_F(Elements, ActivatingTheButtonChangesTheLabel) {
  ASSERT_TRUE(shared_desktop().fixture_command("label Ready"));
  auto button = element("push button", "Press me");
  auto outcome = atspi::perform_action(button.ref);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->action, "click");
  EXPECT_FALSE(outcome->suspected_noop);
  EXPECT_FALSE(outcome->not_acknowledged);
  EXPECT_TRUE(label_becomes("Clicked 1") || label_becomes("Clicked 2") || label_becomes("Clicked 3"));
}

TEST_F(Elements, ActivatingTheCheckBoxChecksIt) {
  auto check = element("check box", "Remember me");
  auto before = atspi::bounded_get_state(atspi::bounded_accessible_proxy(connection(), check.ref).value());
  ASSERT_TRUE(before.ok());
  auto outcome = atspi::perform_action(check.ref);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->action, "click");
  auto after = atspi::bounded_get_state(atspi::bounded_accessible_proxy(connection(), check.ref).value());
  ASSERT_TRUE(after.ok());
  EXPECT_NE(before.value().has(atspi::state::checked), after.value().has(atspi::state::checked));
}

// Inside an action that is over, the check box is not activated.
TEST_F(Elements, NoActivationOnceTheActionIsOver) {
  auto check = element("check box", "Remember me");
  auto checked = [&] {
    auto st = atspi::bounded_get_state(atspi::bounded_accessible_proxy(connection(), check.ref).value());
    EXPECT_TRUE(st.ok());
    return st.ok() && st.value().has(atspi::state::checked);
  };
  const bool before = checked();
  for (bool cancelled : {true, false}) {
    {
      session::ActionScope scope(session::new_action_scope(cancelled ? 10s : 0s));
      if (cancelled) session::cancel_action_io(*scope.context());
      auto outcome = atspi::perform_action(check.ref);
      ASSERT_FALSE(outcome) << (cancelled ? "cancelled" : "expired");
      EXPECT_EQ(outcome.error().message(), session::foreground_timeout_error().message());
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(checked(), before) << (cancelled ? "cancelled" : "expired");
  }
}

TEST_F(Elements, RefusalsOfTheActionDispatch) {
  auto label = element("label", "Name");
  auto no_action = atspi::perform_action(label.ref);
  ASSERT_FALSE(no_action);
  EXPECT_EQ(no_action.error().message().rfind("Action unavailable: ", 0), 0u) << no_action.error().message();
  EXPECT_NE(no_action.error().message().find("Action"), std::string::npos);

  auto gone = atspi::perform_action({label.ref.bus_name, "/org/a11y/atspi/accessible/987654"});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), ErrorKind::cached_element_gone);
  EXPECT_EQ(gone.error().message().rfind("cached element is gone: ", 0), 0u) << gone.error().message();

  auto unreachable = atspi::perform_action({"not a bus name", "/x"});
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind(), ErrorKind::cached_element_gone);
  EXPECT_EQ(unreachable.error().message().rfind("cached element unreachable: ", 0), 0u);

  EXPECT_EQ(atspi::no_dbus_address_error().kind(), ErrorKind::cached_element_gone);
  EXPECT_EQ(atspi::no_dbus_address_error().debug(), "CachedElementGone(\"observed element has no D-Bus address\")");
}

// Dispatch outcomes that a real toolkit does not show on demand, against a
// stand-in accessible on the accessibility bus.
TEST_F(Elements, DispatchOutcomesOfAStandIn) {
  using DoAction = StandInConfig::DoAction;
  struct Case {
    const char* name;
    StandInConfig config;
    std::optional<std::string> action;  // expected invoked action, none: error
    bool suspected_noop;
    bool not_acknowledged;
    std::string error_prefix;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"accepted", {.actions = {"press", "activate"}}, "press", false, false, "", ErrorKind::plain},
      {"declined", {.do_action = DoAction::decline}, "click", true, false, "", ErrorKind::plain},
      {"decorative", {.role = "label"}, "click", true, false, "", ErrorKind::plain},
      {"never answered", {.do_action = DoAction::never}, "click", false, true, "", ErrorKind::plain},
      {"unreadable name kept in place", {.actions = {"SetFocus", "!", "Jump"}}, "Jump", false, false, "",
       ErrorKind::plain},
      {"dotted name", {.actions = {"org.example.activate"}}, "org.example.activate", false, false, "",
       ErrorKind::plain},
      {"error after sending", {.do_action = DoAction::error}, std::nullopt, false, false, "doAction failed: ",
       ErrorKind::input_may_have_landed},
      {"no safe action", {.actions = {"SetFocus"}}, std::nullopt, false, false,
       "element does not advertise a safe activation action", ErrorKind::plain},
      {"action count unreadable", {.nactions_unanswered = true}, std::nullopt, false, false,
       "element does not advertise a safe activation action", ErrorKind::plain},
      {"no Action interface", {.interfaces = {"org.a11y.atspi.Accessible"}}, std::nullopt, false, false,
       "Action unavailable: ", ErrorKind::plain},
  };
  atspi::override_atspi_debug_for_tests(true);
  for (const auto& c : cases) {
    StandInAccessible stand_in(shared_desktop().atspi_bus_address(), c.config);
    ::testing::internal::CaptureStderr();
    auto started = Clock::now();
    auto outcome = atspi::atspi_block_on([&] { return atspi::perform_cached_action(stand_in.ref(), 400ms); });
    auto took = Clock::now() - started;
    std::string err = ::testing::internal::GetCapturedStderr();
    if (c.action) {
      ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().message();
      EXPECT_EQ(outcome->action, *c.action) << c.name;
      EXPECT_EQ(outcome->suspected_noop, c.suspected_noop) << c.name;
      EXPECT_EQ(outcome->not_acknowledged, c.not_acknowledged) << c.name;
      EXPECT_EQ(err.find("doAction dispatched but not acknowledged in time") != std::string::npos,
                c.not_acknowledged)
          << c.name << err;
    } else {
      ASSERT_FALSE(outcome) << c.name;
      EXPECT_EQ(outcome.error().message().rfind(c.error_prefix, 0), 0u) << c.name << ": " << outcome.error().message();
      EXPECT_EQ(outcome.error().kind(), c.kind) << c.name;
    }
    // An unanswered DoAction ends with the deadline, plus the 50 ms pause.
    EXPECT_LT(took, 900ms) << c.name;
  }
}

TEST_F(Elements, AHungApplicationIsNotWaitedFor) {
  auto button = element("push button", "Press me");
  ASSERT_TRUE(shared_desktop().fixture_command("hang 1500"));
  auto started = Clock::now();
  auto outcome = atspi::atspi_block_on([&] { return atspi::perform_cached_action(button.ref, 300ms); });
  auto took = Clock::now() - started;
  ASSERT_TRUE(shared_desktop().wait_fixture_answer("ok hang"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "cached element did not answer in time");
  EXPECT_LT(took, 900ms);
}

TEST_F(Elements, ReadValueGivesWhatTheElementShows) {
  struct Case {
    const char* role;
    std::optional<std::string> name;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"slider", std::nullopt, "42.0"},
      {"text", std::nullopt, "hello"},
      {"label", "Level", "Level"},
      // The list names its selected row, whose accessible name is empty.
      {"list box", std::nullopt, ""},
      {"push button", "Press me", std::nullopt},
  };
  for (const auto& c : cases) {
    auto e = element(c.role, c.name);
    auto v = atspi::read_value(e.ref);
    ASSERT_TRUE(v) << c.role << ": " << v.error().message();
    EXPECT_EQ(*v, c.value) << c.role;
  }
  auto gone = atspi::read_value({element("slider").ref.bus_name, "/org/a11y/atspi/accessible/987654"});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), ErrorKind::cached_element_gone);
}

TEST(ActionNames, NormalisationAndChoice) {
  struct Norm {
    const char* raw;
    const char* normal;
  };
  for (const Norm& n : {Norm{"Click", "click"}, Norm{"do default", "dodefault"}, Norm{"Do-Default", "dodefault"},
                        Norm{"click-ancestor", "clickancestor"}, Norm{"org.example.activate", "activate"},
                        Norm{"ends.with.", ""}, Norm{"  Press  ", "press"}}) {
    EXPECT_EQ(atspi::normalize_action_name(n.raw), n.normal) << n.raw;
  }
  struct Choice {
    const char* role;
    std::vector<std::string> actions;
    std::optional<std::size_t> index;
  };
  const Choice choices[] = {
      {"push button", {"press", "activate"}, 0},
      {"push button", {"SetFocus"}, std::nullopt},
      {"check box", {"Toggle"}, 0},
      {"check box", {"check"}, 0},
      {" CheckBox ", {"uncheck"}, 0},
      {"push button", {"check"}, std::nullopt},
      {"link", {"", "", "jump"}, 2},
      {"link", {"open", "click"}, 0},
      {"menu item", {}, std::nullopt},
  };
  for (const auto& c : choices) {
    EXPECT_EQ(atspi::find_activate_action(c.role, c.actions), c.index) << c.role;
  }
}

TEST(ValueText, NumbersAndTextWindows) {
  struct Num {
    double v;
    const char* text;
  };
  for (const Num& n : {Num{42, "42.0"}, Num{-0.0, "-0.0"}, Num{0.25, "0.25"}, Num{1e16, "1e16"},
                       Num{0.000015, "1.5e-5"}, Num{0.00001, "1e-5"}, Num{0.0001, "0.0001"},
                       Num{123456.5, "123456.5"}, Num{-2.5e20, "-2.5e20"},
                       Num{std::numeric_limits<double>::quiet_NaN(), "NaN"},
                       Num{std::numeric_limits<double>::infinity(), "inf"},
                       Num{-std::numeric_limits<double>::infinity(), "-inf"}}) {
    EXPECT_EQ(atspi::format_value_number(n.v), n.text) << n.text;
  }
  using W = std::pair<std::int32_t, std::int32_t>;
  EXPECT_EQ(atspi::text_window("text", 10000), W(0, 4096));
  EXPECT_EQ(atspi::text_window("terminal", 10000), W(5904, 10000));
  EXPECT_EQ(atspi::text_window("Terminal", 100), W(0, 100));
  EXPECT_EQ(atspi::text_window("text", -5), W(0, 0));
}

}  // namespace
}  // namespace kiv::platform::test
