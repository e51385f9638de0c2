// The exact foreground run's niri route when the person's focus cannot be
// given back, against a stand-in niri IPC server (niri cannot run here):
// how the body's result and the restore's are put together, and the
// restore's own half second after an action that used up its time.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "compositor/niri.hpp"
#include "compositor_stand_in.hpp"
#include "focus/compositor_guard.hpp"
#include "focus/exact_foreground.hpp"
#include "session/action_scope.hpp"

namespace kiv::platform::focus {
namespace {

using namespace std::chrono_literals;
using test::SocketServer;
using test::WaylandSessionScope;

// Windows 5 (pid 500, the person's, focused) and 7 (pid 4242, the target)
// on one workspace; FocusWindow moves the focus while `obey` holds.
struct Niri {
  std::mutex mutex;
  std::uint64_t focused = 5;
  std::atomic<bool> obey{true};
  std::vector<std::uint64_t> focus_requests;

  std::string answer(const std::string& request) {
    std::lock_guard lock(mutex);
    auto window = [&](std::uint64_t id) {
      return nlohmann::json{
          {"id", id}, {"pid", id == 5 ? 500 : 4242}, {"workspace_id", 1}, {"is_focused", focused == id}};
    };
    nlohmann::json ok;
    if (request == "\"FocusedWindow\"") {
      ok = {{"FocusedWindow", window(focused)}};
    } else if (request == "\"Windows\"") {
      ok = {{"Windows", nlohmann::json::array({window(5), window(7)})}};
    } else if (request == "\"Workspaces\"") {
      ok = {{"Workspaces", nlohmann::json::array({{{"id", 1},
                                                   {"idx", 1},
                                                   {"output", "HDMI-A-1"},
                                                   {"is_active", true},
                                                   {"is_focused", true},
                                                   {"active_window_id", focused}}})}};
    } else if (request == "\"OverviewState\"") {
      ok = {{"OverviewState", {{"is_open", false}}}};
    } else {
      auto body = nlohmann::json::parse(request, nullptr, false);
      if (body.is_object() && body.contains("Action") && body["Action"].contains("FocusWindow")) {
        const auto id = body["Action"]["FocusWindow"]["id"].get<std::uint64_t>();
        focus_requests.push_back(id);
        if (obey) focused = id;
        return "{\"Ok\":\"Handled\"}\n";
      }
      return "{\"Err\":\"unknown request\"}\n";
    }
    return nlohmann::json{{"Ok", ok}}.dump() + "\n";
  }
  std::uint64_t focused_now() {
    std::lock_guard lock(mutex);
    return focused;
  }
};

class FgwalkNiriRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<SocketServer>(
        scope_.dir() + "/niri.sock", [this](const std::string& r) { return niri_.answer(r); }, true);
    ::setenv("NIRI_SOCKET", server_->path().c_str(), 1);
    session::detect_wayland_session();
    compositor::reset_niri_connection_memory_for_tests();
    ASSERT_TRUE(compositor::wayland_native_input_active());
  }
  void TearDown() override {
    server_.reset();
    compositor::reset_niri_connection_memory_for_tests();
  }
  WaylandSessionScope scope_;
  Niri niri_;
  std::unique_ptr<SocketServer> server_;
};

TEST_F(FgwalkNiriRestore, TheBodysResultAndTheRestoresArePutTogether) {
  const std::string not_back =
      "niri could not restore prior window 5: niri did not confirm focus on window 5 (focused: 7)";
  struct Case {
    const char* name;
    bool body_fails;
    bool restore_fails;
    // Through the compositor run, and through the exact foreground run.
    std::string run_error;
    std::optional<std::string> exact_error;
    std::optional<std::string> warning;
  } cases[] = {
      {"both succeed", false, false, "", std::nullopt, std::nullopt},
      {"the body fails, the focus comes back", true, false, "the keys could not be sent", "the keys could not be sent",
       std::nullopt},
      {"the input went out, the focus did not come back", false, true,
       "the input was sent, but the prior focus could not be restored: " + not_back, std::nullopt,
       "the input was sent, but the prior focus could not be restored: " + not_back},
      {"both fail", true, true, "the keys could not be sent; the prior focus also could not be restored: " + not_back,
       "the keys could not be sent; the prior focus also could not be restored: " + not_back, std::nullopt},
  };
  for (const auto& c : cases) {
    for (const bool exact : {false, true}) {
      niri_.focused = 5;
      niri_.obey = true;
      session::ActionScope scope(5s);
      auto act = [&]() -> Result<Done> {
        // The person's window cannot get the focus back once the input went out.
        if (c.restore_fails) niri_.obey = false;
        if (c.body_fails) return fail(input_may_have_landed("the keys could not be sent"));
        return Done{};
      };
      const std::string label = std::string(c.name) + (exact ? " (exact run)" : " (compositor run)");
      if (!exact) {
        auto r = run_compositor_focus_guard({4242, 7}, act);
        if (c.run_error.empty()) {
          EXPECT_TRUE(r) << label << ": " << r.error().message();
        } else {
          ASSERT_FALSE(r) << label;
          EXPECT_EQ(r.error().message(), c.run_error) << label;
          // Input that went out is never said to be nothing sent.
          EXPECT_EQ(r.error().kind(), ErrorKind::input_may_have_landed) << label;
        }
      } else {
        ForegroundBody body;
        body.action = act;
        auto r = run_in_exact_foreground({4242, 7}, body);
        if (!c.exact_error) {
          ASSERT_TRUE(r) << label << ": " << r.error().message();
          EXPECT_EQ(r->restore_warning, c.warning) << label;
        } else {
          ASSERT_FALSE(r) << label;
          EXPECT_EQ(r.error().message(), *c.exact_error) << label;
        }
      }
      EXPECT_EQ(niri_.focused_now(), c.restore_fails ? 7u : 5u) << label;
      EXPECT_FALSE(current_foreground_target()) << label;
    }
  }
}

// The restore has its own half second: an action whose time ran out during
// the body still gives the person's focus back.
TEST_F(FgwalkNiriRestore, TheRestoreOutlivesTheActionsDeadline) {
  session::ActionScope scope(300ms);
  ForegroundBody body;
  body.action = [&]() -> Result<Done> {
    std::this_thread::sleep_for(400ms);
    return Done{};
  };
  auto r = run_in_exact_foreground({4242, 7}, body);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->restore_warning) << *r->restore_warning;
  EXPECT_EQ(niri_.focused_now(), 5u);
  EXPECT_EQ(niri_.focus_requests, (std::vector<std::uint64_t>{7, 5}));
}

}  // namespace
}  // namespace kiv::platform::focus
