// The pointer click on the Allow button of the browser's own consent alert:
// recognition of the button and its click point over walks of cases, and the
// whole task on Xvfb against a GTK window shaped like the alert, with the
// pressed button read back from the application and the refusals leaving it
// untouched.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <atomic>
#include <climits>
#include <memory>
#include <string>

#include "actions/consent_allow_click.hpp"
#include "desktop_support.hpp"
#include "process_probe_support.hpp"
#include "session/action_scope.hpp"
#include "x11/connection.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using actions::ConsentClickTask;
using browser::ConsentBounds;
using browser::UiNode;
using browser::UiWalk;

UiNode ui(std::string role, std::string name, std::optional<std::size_t> parent, std::string path) {
  UiNode n;
  n.role = std::move(role);
  n.name = std::move(name);
  n.parent = parent;
  n.ref = atspi::AtspiObjectRef{":1.5", std::move(path)};
  return n;
}

// frame > alert > heading, message, row > Close, Cancel, Allow (left to right).
UiWalk alert_walk(std::int32_t x = 100, std::int32_t y = 200, std::int32_t allow_width = 80) {
  UiWalk w;
  w.nodes.push_back(ui("frame", "Chromium", std::nullopt, "/0"));
  w.nodes.push_back(ui("alert", "Allow remote debugging?", 0, "/1"));
  w.nodes.push_back(ui("heading", "Allow remote debugging?", 1, "/2"));
  w.nodes.push_back(ui("label", "An application wants to control this browser.", 1, "/3"));
  w.nodes.push_back(ui("panel", "", 1, "/4"));
  const std::int32_t widths[] = {80, 80, allow_width};
  for (std::size_t i = 0; i < 3; ++i) {
    auto b = ui("push button", i == 0 ? "Close" : i == 1 ? "Cancel" : "Allow", 4, "/b" + std::to_string(i));
    b.actions = {"click"};
    const std::size_t id = w.nodes.size();
    b.bounds = ConsentBounds{id, x + static_cast<std::int32_t>(i) * 90, y, widths[i], 30};
    w.nodes.push_back(std::move(b));
  }
  return w;
}

TEST(ConsentAllowPoint, RecognitionAndClickPoint) {
  auto no_alert = alert_walk();
  no_alert.nodes[1].role = "panel";
  auto two_alerts = alert_walk();
  {
    auto copy = alert_walk();
    const std::size_t base = two_alerts.nodes.size();
    for (std::size_t i = 1; i < copy.nodes.size(); ++i) {
      auto n = copy.nodes[i];
      n.ref.path += "-second";
      if (n.parent && *n.parent != 0) *n.parent += base - 1;
      if (n.bounds) n.bounds->id += base - 1, n.bounds->y += 100;
      two_alerts.nodes.push_back(std::move(n));
    }
  }
  auto focused_allow = alert_walk();
  focused_allow.nodes[7].focused = true;
  struct Case {
    const char* name;
    UiWalk walk;
    std::optional<std::pair<std::int32_t, std::int32_t>> point;
    const char* error;
  };
  const Case cases[] = {
      {"the alert's third button", alert_walk(), std::make_pair(100 + 180 + 40, 215), ""},
      {"odd width halves down", alert_walk(-7, -9, 81), std::make_pair(-7 + 180 + 40, -9 + 15), ""},
      {"no walk at all", UiWalk{}, std::nullopt, "the exact Chromium remote-debugging consent action became stale"},
      {"no alert", no_alert, std::nullopt, "the exact Chromium remote-debugging consent action became stale"},
      {"two alerts", two_alerts, std::nullopt, "the approved Chromium window exposed multiple native consent alerts"},
      {"Allow narrower than 2 pixels", alert_walk(100, 200, 1), std::nullopt,
       "the native Chromium consent prompt did not expose exactly three distinct dialog buttons"},
      {"Allow at the right edge of the coordinate range", alert_walk(INT_MAX - 180, 0, 2), std::nullopt,
       "the native Chromium consent prompt did not expose exactly three distinct dialog buttons"},
      {"focus on Allow", focused_allow, std::nullopt,
       "the native Chromium consent prompt focus contradicted its structural cancel button"},
  };
  for (const auto& c : cases) {
    auto r = actions::consent_allow_point(c.walk);
    if (c.point) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, *c.point) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

// The consent prompt's one foreground click: only when the alert outlives
// its accessibility action, only after the waiting connections were proved
// again, and an alert that closed meanwhile is no failure.
TEST(ConsentPromptForegroundClick, FollowsTheAccessibilityAction) {
  const std::string stale =
      "the exact browser consent action failed: the exact Chromium remote-debugging consent action became stale";
  struct Case {
    const char* name;
    // What the foreground click answers; it closes the alert when it succeeds.
    std::optional<std::string> click_answer;
    // The second proof of the waiting connections refuses.
    bool competitor_arrives;
    int clicks;
    std::optional<core::BrowserRefusalCode> refusal;
    std::string message;
  };
  const Case cases[] = {
      {"the click closes the alert", std::nullopt, false, 1, std::nullopt, ""},
      {"the alert closed before the click's walk", stale, false, 1, std::nullopt, ""},
      {"the click fails", std::string("the exact browser consent action failed: x"), false, 1,
       core::BrowserRefusalCode::browser_wrong_target_refused, "the exact browser consent action failed: x"},
      {"a competing connection arrived", std::nullopt, true, 0, core::BrowserRefusalCode::browser_consent_required,
       "the browser's remote-debugging prompt is left to the person: another connection"},
  };
  for (const auto& c : cases) {
    bool shown = true;
    int clicks = 0, proofs = 0, activations = 0;
    browser::SetupDesktop desk;
    desk.window_owned = [](std::uint32_t, std::uint64_t) { return true; };
    desk.walk = [&](std::uint32_t, std::uint64_t) -> std::variant<UiWalk, browser::SetupUiError> {
      if (shown) return alert_walk();
      UiWalk gone;
      gone.nodes.push_back(ui("frame", "Chromium", std::nullopt, "/0"));
      return gone;
    };
    // The accessibility action is taken but the alert stays.
    desk.activate = [&](const UiNode&, std::uint32_t, std::uint64_t) -> std::optional<std::string> {
      ++activations;
      return std::nullopt;
    };
    desk.foreground_allow = [&](std::uint32_t pid, std::uint64_t window,
                                std::chrono::steady_clock::time_point) -> std::optional<std::string> {
      EXPECT_EQ(pid, 42u);
      EXPECT_EQ(window, 0x500001u);
      ++clicks;
      if (!c.click_answer || *c.click_answer == stale) shown = false;
      return c.click_answer;
    };
    auto marker = std::make_shared<std::atomic<bool>>(false);
    auto may_approve = [&]() -> std::optional<std::string> {
      if (++proofs > 1 && c.competitor_arrives) return std::string("another connection");
      return std::nullopt;
    };
    auto r = browser::show_browser_consent_prompt(desk, marker, 42, 0x500001, may_approve, nullptr);
    EXPECT_EQ(activations, 1) << c.name;
    EXPECT_EQ(clicks, c.clicks) << c.name;
    EXPECT_EQ(proofs, 2) << c.name;
    EXPECT_TRUE(marker->load()) << c.name;
    if (!c.refusal) {
      EXPECT_FALSE(r.has_value()) << c.name << ": " << r->message;
    } else {
      ASSERT_TRUE(r.has_value()) << c.name;
      EXPECT_EQ(r->code, *c.refusal) << c.name;
      EXPECT_EQ(r->message, c.message) << c.name;
    }
  }
}

// A window of our own shaped like the alert (or, "plain", without its roles).
class AlertApp {
 public:
  AlertApp(const std::string& mode, int x, int y)
      : child_("GDK_BACKEND=x11 GSETTINGS_BACKEND=memory exec /usr/bin/python3 " +
               std::string(KIV_PLATFORM_TEST_DIR) + "/consent_alert_fixture.py " + mode + " " + std::to_string(x) +
               " " + std::to_string(y) + " >/dev/null 2>&1") {
    // Up when its window is listed and its accessible application answers.
    started_ = eventually([&] { return window() != 0 && application_of(pid()).has_value(); }, 15s);
  }
  bool started() const { return started_; }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(child_.pid()); }
  std::uint64_t window() const {
    for (const auto& w : x11::x11_list_windows(pid()))
      if (w.title.rfind("consent=", 0) == 0) return w.window_id;
    return 0;
  }
  std::string pressed() const {
    for (const auto& w : x11::x11_list_windows(pid()))
      if (w.title.rfind("consent=", 0) == 0) return w.title.substr(8);
    return "";
  }

 private:
  ShellChild child_;
  bool started_ = false;
};

std::uint16_t core_buttons() {
  auto conn = x11::XConnection::open();
  if (!conn) return 0xffff;
  auto p = conn->reply(xcb_query_pointer(conn->get(), conn->root()), xcb_query_pointer_reply, "QueryPointer");
  if (!p) return 0xffff;
  return (*p)->mask & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3);
}

ConsentClickTask task_for(std::uint32_t pid, std::uint64_t window, std::chrono::steady_clock::duration left = 20s) {
  ConsentClickTask t;
  t.context = session::new_action_scope(30s);
  t.pid = pid;
  t.window = window;
  t.deadline = std::chrono::steady_clock::now() + left;
  return t;
}

TEST(ConsentAllowClick, PressesAllowOnlyOnTheProvenAlert) {
  ASSERT_TRUE(x11_fixture_desktop());
  AlertApp app("alert", 60, 380);
  ASSERT_TRUE(app.started()) << kiv::testing::shared_desktop().log("fixture");
  AlertApp plain("plain", 560, 380);
  ASSERT_TRUE(plain.started());
  const auto other_window = kiv::testing::shared_desktop().fixture_xid();

  const std::string failed = "the exact browser consent action failed: ";
  const std::string owned = "the approved browser window changed ownership before consent";
  struct Refusal {
    const char* name;
    ConsentClickTask task;
    std::string prefix;
  };
  const Refusal refusals[] = {
      {"deadline already passed", task_for(app.pid(), app.window(), -1ms),
       "Chromium remote-debugging consent did not settle within its bounded attempt"},
      {"window of another process", task_for(app.pid(), other_window), failed + owned},
      {"process that does not own the window", task_for(static_cast<std::uint32_t>(::getpid()), app.window()),
       failed + owned},
      {"window without the alert",
       task_for(plain.pid(), plain.window()),
       failed + "the exact Chromium remote-debugging consent action became stale"},
  };
  auto conn = x11::XConnection::open();
  ASSERT_TRUE(conn);
  for (const auto& r : refusals) {
    const auto active = x11::root_active_window(*conn);
    auto out = actions::run_consent_click_task(r.task);
    // Refused before activation, or the person's focus given back.
    EXPECT_TRUE(eventually([&] { return x11::root_active_window(*conn) == active; }, 2s)) << r.name;
    ASSERT_TRUE(out.has_value()) << r.name;
    EXPECT_EQ(out->rfind(r.prefix, 0), 0u) << r.name << ": " << *out;
    EXPECT_EQ(app.pressed(), "none") << r.name;
    EXPECT_EQ(plain.pressed(), "none") << r.name;
    EXPECT_EQ(session::current_action_context(), nullptr) << r.name;
  }

  // The carried context is the caller's: it is back in place afterwards.
  auto caller = session::new_action_scope(60s);
  auto before = session::enter_action_scope(caller);
  auto task = task_for(app.pid(), app.window());
  task.context = caller;
  auto out = actions::run_consent_click_task(task);
  EXPECT_EQ(session::current_action_context(), caller);
  session::exit_action_scope(before);
  ASSERT_FALSE(out.has_value()) << *out;
  EXPECT_TRUE(eventually([&] { return app.pressed() == "Allow"; }, 5s)) << app.pressed();
  EXPECT_EQ(plain.pressed(), "none");
  EXPECT_EQ(core_buttons(), 0u);
}

}  // namespace
}  // namespace kiv::platform::test
