// The compositor focus adapters and input lines against stand-ins of
// compositors that cannot run here: a niri IPC server that keeps a focused
// window and workspaces and obeys FocusWindow, and the driver's own
// compositor's inject socket.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "compositor/hyprland_lanes.hpp"
#include "compositor/keyboard_backends.hpp"
#include "compositor/kiv_compositor_input.hpp"
#include "compositor/niri.hpp"
#include "compositor_stand_in.hpp"
#include "focus/compositor_guard.hpp"
#include "input/wayland_pointer.hpp"
#include "session/action_scope.hpp"

namespace kiv::platform {
namespace {

using test::SocketServer;
using test::WaylandSessionScope;

// A niri that knows windows 5 (pid 500, focused) and 7 (pid 4242) on
// workspace 1; FocusWindow moves the focus unless `obey` is off.
struct NiriStandIn {
  std::mutex mutex;
  std::uint64_t focused = 5;
  bool obey = true;
  std::vector<std::uint64_t> focus_requests;

  std::string answer(const std::string& request) {
    std::lock_guard lock(mutex);
    auto window = [&](std::uint64_t id, int pid) {
      return nlohmann::json{{"id", id}, {"pid", pid}, {"workspace_id", 1}, {"is_focused", focused == id}};
    };
    nlohmann::json ok;
    if (request == "\"FocusedWindow\"") {
      ok = {{"FocusedWindow", focused == 0 ? nlohmann::json(nullptr) : window(focused, focused == 5 ? 500 : 4242)}};
    } else if (request == "\"Windows\"") {
      ok = {{"Windows", nlohmann::json::array({window(5, 500), window(7, 4242)})}};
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
        return R"({"Ok":"Handled"})"
               "\n";
      }
      return R"({"Err":"unknown request"})"
             "\n";
    }
    return nlohmann::json{{"Ok", ok}}.dump() + "\n";
  }
};

class NiriFocus : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<SocketServer>(
        scope_.dir() + "/niri.sock", [this](const std::string& r) { return niri_.answer(r); }, true);
    ::setenv("NIRI_SOCKET", server_->path().c_str(), 1);
    session::detect_wayland_session();
    compositor::reset_niri_connection_memory_for_tests();
  }
  void TearDown() override {
    server_.reset();
    compositor::reset_niri_connection_memory_for_tests();
  }
  WaylandSessionScope scope_;
  NiriStandIn niri_;
  std::unique_ptr<SocketServer> server_;
};

TEST_F(NiriFocus, TheTargetIsFocusedForTheActionAndThePriorWindowComesBack) {
  ASSERT_TRUE(compositor::wayland_native_input_active());
  session::ActionScope scope(std::chrono::seconds(5));
  std::optional<std::uint64_t> focused_during;
  auto r = focus::run_compositor_focus_guard({4242, 7}, [&]() -> Result<Done> {
    focused_during = niri_.focused;
    EXPECT_EQ(focus::current_foreground_target()->window, 7u);
    return Done{};
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(focused_during, 7u);
  EXPECT_EQ(niri_.focused, 5u);
  EXPECT_EQ(niri_.focus_requests, (std::vector<std::uint64_t>{7, 5}));
  EXPECT_FALSE(focus::current_foreground_target());
}

TEST_F(NiriFocus, UnprovenTargetsAreRefusedBeforeAnyInput) {
  session::ActionScope scope(std::chrono::seconds(5));
  bool ran = false;
  auto act = [&]() -> Result<Done> {
    ran = true;
    return Done{};
  };
  auto wrong = focus::run_compositor_focus_guard({1, 7}, act);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "foreground_unavailable: niri window 7 belongs to pid 4242, not pid 1");
  auto gone = focus::run_compositor_focus_guard({4242, 99}, act);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "foreground_unavailable: niri window 99 no longer exists");
  // niri never confirms: the action does not run and nothing needs restoring.
  niri_.obey = false;
  auto unconfirmed = focus::run_compositor_focus_guard({4242, 7}, act);
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error().message(), "foreground_unavailable: niri did not confirm focus on window 7 (focused: 5)");
  EXPECT_FALSE(ran);
  EXPECT_EQ(niri_.focused, 5u);
}

TEST_F(NiriFocus, TheActionsPreInputCheckReadsNirisFocus) {
  // The target already holds the focus: no focus change, no restore.
  niri_.focused = 7;
  session::ActionScope scope(std::chrono::seconds(5));
  int runs = 0;
  auto r = focus::run_compositor_focus_guard({4242, 7}, [&]() -> Result<Done> {
    ++runs;
    return Done{};
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(niri_.focus_requests.empty());
  // The focus moved away between the focus step and the input: the lock
  // state is unknown on niri and the focus is not the target's, so the
  // action is refused.
  niri_.focused = 5;
  auto refused = focus::run_compositor_action(7, [&]() -> Result<Done> {
    ++runs;
    return Done{};
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("foreground_unavailable: the lock state is unknown", 0), 0u);
  EXPECT_EQ(runs, 1);
}

TEST(KivCompositorInput, ClickLinesGoToTheInjectSocketAndARefusalEndsTheBatch) {
  WaylandSessionScope scope;
  std::string refuse_after;  // the first line that is refused
  SocketServer inject(
      scope.dir() + "/inject.sock",
      [&](const std::string& line) -> std::string {
        if (line == "kiv-inject v1") return "kiv-inject v1\n";
        if (!refuse_after.empty() && line == refuse_after) return "err no such window\n";
        return "ok\n";
      },
      true);
  ::setenv("KIV_INJECT_SOCKET", inject.path().c_str(), 1);
  session::detect_wayland_session();
  session::ActionScope action(std::chrono::seconds(5));
  auto click = input::wayland_coordinate_click(4242, 0, 10, 20.5, 1, 1, {}, false);
  ASSERT_TRUE(click) << click.error().message();
  EXPECT_EQ(click->route, "wayland_kiv_compositor");
  EXPECT_EQ(inject.requests(), (std::vector<std::string>{"kiv-inject v1", "m root:4242 0 10.0 20.5",
                                                         "b root:4242 0 272 1", "b root:4242 0 272 0"}));
  // A refused motion: the press after it is never sent.
  refuse_after = "m root:4242 0 1.0 2.0";
  auto refused = compositor::kiv_compositor_click(4242, 1, 1, 1, 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "kiv-compositor rejected the command: no such window");
  EXPECT_EQ(inject.requests().back(), "m root:4242 0 1.0 2.0");
  // Keys: the desktop chord needs a verified foreground target, which a
  // focus line records.
  compositor::clear_kiv_compositor_foreground_target();
  auto no_target = compositor::send_keys_via_backends(std::nullopt, {"ctrl", "s"});
  ASSERT_FALSE(no_target);
  EXPECT_EQ(no_target.error().message().rfind("foreground_unavailable: kiv-compositor has no verified foreground", 0),
            0u);
  ASSERT_TRUE(compositor::confirm_compositor_key_target(9, 4242));
  compositor::last_keyboard_backend() = 255;
  ASSERT_TRUE(compositor::send_keys_via_backends(std::nullopt, {"ctrl", "s"}));
  EXPECT_EQ(compositor::last_keyboard_backend(), 3);
  auto sent = inject.requests();
  EXPECT_EQ(sent[sent.size() - 3], "f root:4242");
  EXPECT_EQ(sent.back(), "h root:4242 ctrl s");
  compositor::clear_kiv_compositor_foreground_target();
  ::unsetenv("KIV_INJECT_SOCKET");
}

TEST(KwinFocus, KwinWindowsNeverGetInput) {
  WaylandSessionScope scope;
  bool ran = false;
  auto r = focus::run_compositor_focus_guard({10, 0xE0000001ull}, [&]() -> Result<Done> {
    ran = true;
    return Done{};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("foreground_unavailable: KWin input can be bound to window 3758096385 only", 0),
            0u);
  EXPECT_FALSE(ran);
  auto scroll = input::wayland_scroll_step(10, 0xE0000001ull, std::nullopt, "down", 3);
  ASSERT_FALSE(scroll);
  EXPECT_EQ(scroll.error().message().rfind("foreground_unavailable: KWin input", 0), 0u);
}

}  // namespace
}  // namespace kiv::platform

namespace kiv::platform {
namespace {

TEST(HyprlandLanes, SocketPathsAndThePluginSwitch) {
  WaylandSessionScope scope(WaylandSessionScope::Vars{{"HYPRLAND_INSTANCE_SIGNATURE", "abc_1.2-x"}});
  ASSERT_TRUE(session::cached_wayland_session().hyprland());
  ::unsetenv("KIV_DRIVER_EXPERIMENTAL_HYPRLAND_INPUT");
  EXPECT_FALSE(compositor::isolated_input_test_protocol());
  EXPECT_EQ(*compositor::isolated_input_socket_path(0), scope.dir() + "/hypr/abc_1.2-x/kiv-input-v3.sock");
  EXPECT_EQ(*compositor::isolated_input_socket_path(1), scope.dir() + "/hypr/abc_1.2-x/kiv-input-v3-2.sock");
  EXPECT_EQ(compositor::isolated_input_socket_path(2).error().message(), "invalid isolated input lane");
  EXPECT_FALSE(compositor::hyprland_input_plugin_enabled());
  {
    // A lane socket of this user makes the plug-in route usable.
    SocketServer lane(scope.dir() + "/hypr/abc_1.2-x/kiv-input-v3-2.sock", [](const std::string&) { return ""; }, true);
    EXPECT_TRUE(compositor::hyprland_input_plugin_enabled());
  }
  ::setenv("KIV_DRIVER_EXPERIMENTAL_HYPRLAND_INPUT", "1", 1);
  EXPECT_TRUE(compositor::hyprland_input_plugin_enabled());
  EXPECT_EQ(*compositor::isolated_input_socket_path(0), scope.dir() + "/hypr/abc_1.2-x/kiv-input-test.sock");
  ::unsetenv("KIV_DRIVER_EXPERIMENTAL_HYPRLAND_INPUT");
  struct Case {
    const char* signature;
    const char* runtime;
    const char* error;
  } cases[] = {{"..", "/run", "invalid Hyprland instance"},
               {"a/b", "/run", "invalid Hyprland instance"},
               {"", "/run", "invalid Hyprland instance"},
               {"abc", "run", "XDG_RUNTIME_DIR must be absolute"},
               {"abc", "", "XDG_RUNTIME_DIR must be absolute"}};
  for (const auto& c : cases) {
    ::setenv("HYPRLAND_INSTANCE_SIGNATURE", c.signature, 1);
    ::setenv("XDG_RUNTIME_DIR", c.runtime, 1);
    EXPECT_EQ(compositor::isolated_input_socket_path(0).error().message(), c.error) << c.signature << " " << c.runtime;
  }
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(compositor::isolated_input_socket_path(0).error().message(), "missing XDG_RUNTIME_DIR");
}

TEST(HyprlandLanes, TextBecomesUsLayoutKeyActions) {
  using compositor::HyprlandKeyAction;
  auto keys = compositor::hyprland_text_key_actions("aZ1 !_\n");
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(*keys, (std::vector<HyprlandKeyAction>{
                       {30, false}, {44, true}, {2, false}, {57, false}, {2, true}, {12, true}, {28, false}}));
  EXPECT_EQ(*compositor::hyprland_text_key_action('~'), (HyprlandKeyAction{41, true}));
  EXPECT_EQ(*compositor::hyprland_text_key_action('\''), (HyprlandKeyAction{40, false}));
  EXPECT_EQ(compositor::hyprland_text_key_action('\r').error().message(),
            "foreground_unavailable: Hyprland text has no key for '\\r'; nothing was typed");
  EXPECT_EQ(compositor::hyprland_text_key_action('\x7f').error().message(),
            "foreground_unavailable: Hyprland text has no key for '\\u{7f}'; nothing was typed");
  EXPECT_EQ(compositor::hyprland_text_key_actions("ok\rno").error().message(),
            "foreground_unavailable: Hyprland text has no key for '\\r'; nothing was typed");
  EXPECT_EQ(compositor::hyprland_text_key_actions("h\xC3\xA9").error().message(),
            "foreground_unavailable: Hyprland text takes at most 4096 ASCII bytes; nothing was typed");
  EXPECT_EQ(compositor::hyprland_text_key_actions(std::string(4097, 'a')).error().message(),
            "foreground_unavailable: Hyprland text takes at most 4096 ASCII bytes; nothing was typed");
}

}  // namespace
}  // namespace kiv::platform
