// Held buttons on the persistent virtual pointer, against a compositor
// stand-in that records what the pointer sends: one connection kept between
// the calls, the owner's refusals, and every held button released on every
// path (late press, silent compositor, broken connection, the owner's own
// bound, a driver session's end, the table's hold bound), with nothing sent
// after an action's deadline.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "actions/held_buttons.hpp"
#include "compositor/niri.hpp"
#include "compositor_stand_in.hpp"
#include "drag/drag_tool_support.hpp"
#include "drag/drag_tools.hpp"
#include "input/persistent_vptr.hpp"
#include "kiv/testing/scoped_env.hpp"
#include "session/action_scope.hpp"
#include "session/wayland_session.hpp"
#include "tool_test_support.hpp"
#include "virtual_pointer_stand_in.hpp"
#include "wayland/virtual_pointer.hpp"

namespace kiv::platform::input {
namespace {

using namespace std::chrono_literals;
using Log = std::vector<std::string>;
using kiv::testing::ScopedEnv;

constexpr const char* kLate = "foreground_timeout: the call ran out of time, so no further input was sent";

class PersistentPointer : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kiv-vptr-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/wayland-vp";
    server_ = std::make_unique<test::VirtualPointerStandIn>(path_);
    display_.emplace("WAYLAND_DISPLAY", path_.c_str());
  }
  void TearDown() override {
    set_persistent_hold_bound_for_tests(kPersistentHoldBound);
    server_.reset();
    display_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Waits (up to 3 s) until the stand-in's log holds `line`.
  bool logged(const std::string& line) {
    for (int i = 0; i < 300; ++i) {
      auto log = server_->log();
      if (std::find(log.begin(), log.end(), line) != log.end()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Waits until a pointer device ended: its destroy request, or the
  // disconnect right after it when the compositor sees the hang-up first.
  bool device_ended() {
    for (int i = 0; i < 300; ++i) {
      auto log = server_->log();
      if (std::count(log.begin(), log.end(), "destroy") + std::count(log.begin(), log.end(), "gone") > 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Waits until the stand-in's log is `expected` (it trails the client).
  // A device that ended by the disconnect right after its destroy request
  // reads as destroyed.
  Log settled_log(const Log& expected) {
    auto read = [&] {
      auto log = server_->log();
      if (!log.empty() && log.back() == "gone") log.back() = "destroy";
      return log;
    };
    for (int i = 0; i < 300 && read() != expected; ++i) std::this_thread::sleep_for(10ms);
    return read();
  }
  std::size_t count(const std::string& line) {
    auto log = server_->log();
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), line));
  }

  std::string dir_, path_;
  std::unique_ptr<test::VirtualPointerStandIn> server_;
  std::optional<ScopedEnv> display_;
};

TEST_F(PersistentPointer, PressMoveAndReleaseOnOneConnectionKeptBetweenCalls) {
  const std::string c = "pv-main";
  int recorded = 0;
  ASSERT_TRUE(vptr_press_held_button(c, 7, {100, 50}, 1, [&] { ++recorded; }));
  EXPECT_EQ(recorded, 1);
  EXPECT_TRUE(persistent_pointer_holds(c));
  EXPECT_EQ(pending_press_count(c), 0u);
  EXPECT_EQ(server_->pressed(), (std::set<std::uint32_t>{272}));

  ASSERT_TRUE(vptr_move_held_button(c, 300, 200));
  // Outside the output: moved to its nearest edge.
  ASSERT_TRUE(vptr_move_held_button(c, 5000, -20));
  EXPECT_EQ(server_->pointers(), 1);
  ASSERT_TRUE(vptr_release_held_button(c, 1));
  EXPECT_FALSE(persistent_pointer_claimed(c));
  const Log expected = {"create",       "motion 99 50 1000 800",  "motion 100 50 1000 800",
                        "button 272 1", "motion 300 200 1000 800", "motion 999 0 1000 800",
                        "button 272 0", "destroy"};
  EXPECT_EQ(settled_log(expected), expected);
  EXPECT_TRUE(server_->pressed().empty());

  // Right and middle map to their own codes; ending the hold releases it.
  struct Case {
    std::uint8_t button;
    const char* press;
    const char* release;
  } cases[] = {{3, "button 273 1", "button 273 0"}, {2, "button 274 1", "button 274 0"}};
  for (const auto& k : cases) {
    ASSERT_TRUE(vptr_press_held_button(c, 7, {1, 1}, k.button, [] {}));
    EXPECT_TRUE(logged(k.press));
    auto ended = persistent_vptr_end(c);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->released);
    EXPECT_TRUE(ended->release_confirmed);
    EXPECT_TRUE(logged(k.release));
  }
  EXPECT_TRUE(server_->pressed().empty());
}

TEST_F(PersistentPointer, OwnerRefusalsLeaveTheHoldAsItWas) {
  const std::string c = "pv-refusals";
  auto moved = vptr_move_held_button(c, 1, 1);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "no held mouse button for cursor 'pv-refusals'; call mouse_button_down first");
  auto released = vptr_release_held_button(c, 1);
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error().message(), "no held mouse button for cursor 'pv-refusals'");
  auto ended = persistent_vptr_end(c);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->released);
  EXPECT_TRUE(server_->log().empty());

  ASSERT_TRUE(vptr_press_held_button(c, 7, {10, 10}, 1, [] {}));
  int recorded = 0;
  auto second = vptr_press_held_button(c, 7, {20, 20}, 3, [&] { ++recorded; });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "cursor 'pv-refusals' still holds a button from an earlier call whose release niri did not confirm; call "
            "mouse_button_up first");
  EXPECT_EQ(recorded, 0);
  EXPECT_EQ(pending_press_count(c), 0u);
  EXPECT_TRUE(persistent_pointer_holds(c));
  EXPECT_EQ(count("button 273 1"), 0u);
  ASSERT_TRUE(vptr_release_held_button(c, 1));
  EXPECT_TRUE(device_ended());
  EXPECT_TRUE(server_->pressed().empty());
}

TEST_F(PersistentPointer, NothingIsSentAfterTheDeadline) {
  struct Case {
    const char* name;
    std::chrono::milliseconds budget;
  } cases[] = {{"deadline passed before the owner took the press", 0ms},
               {"deadline passes while the new device settles", 60ms}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string c = std::string("pv-late-") + std::to_string(k.budget.count());
    session::ActionScope scope(session::new_action_scope(k.budget));
    int recorded = 0;
    auto r = vptr_press_held_button(c, 7, {10, 10}, 1, [&] { ++recorded; });
    ASSERT_FALSE(r);
    // The owner's refusal, or the caller's wait ending at the same instant.
    EXPECT_TRUE(r.error().message() == kLate || r.error().message() == "kiv-persistent-vptr owner did not answer")
        << r.error().message();
    EXPECT_EQ(recorded, 0);
    for (int i = 0; i < 300 && persistent_pointer_claimed(c); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(persistent_pointer_claimed(c));
  }
  EXPECT_EQ(count("button 272 1"), 0u);
  EXPECT_EQ(count("motion 9 10 1000 800"), 0u);

  // A move under a spent action sends nothing and keeps the hold.
  const std::string c = "pv-late-move";
  ASSERT_TRUE(vptr_press_held_button(c, 7, {10, 10}, 1, [] {}));
  {
    auto ctx = session::new_action_scope(5s);
    session::cancel_action_io(*ctx);
    session::ActionScope scope(ctx);
    auto m = vptr_move_held_button(c, 500, 500);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), kLate);
  }
  EXPECT_TRUE(persistent_pointer_holds(c));
  ASSERT_TRUE(vptr_release_held_button(c, 1));
  EXPECT_TRUE(logged("button 272 0"));
  EXPECT_EQ(count("motion 500 500 1000 800"), 0u);
}

TEST_F(PersistentPointer, APressThatLandsAsTheCallEndsIsReleasedAgain) {
  const std::string c = "pv-cancel";
  auto ctx = session::new_action_scope(10s);
  server_->on_press([ctx](std::uint32_t) { session::cancel_action_io(*ctx); });
  int recorded = 0;
  Result<Done> r = Done{};
  {
    session::ActionScope scope(ctx);
    r = vptr_press_held_button(c, 7, {40, 40}, 1, [&] { ++recorded; });
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            std::string(kLate) + "; the button went down as the call ended, and it was released");
  EXPECT_EQ(recorded, 0);
  EXPECT_FALSE(persistent_pointer_claimed(c));
  EXPECT_TRUE(logged("button 272 0"));
  EXPECT_TRUE(server_->pressed().empty());
}

// A one-shot drag or click whose action is cancelled right after its press:
// the cancel shuts the gesture's connection down, and the release still
// reaches the seat, through a new pointer.
TEST_F(PersistentPointer, AOneShotGestureCancelledAfterItsPressStillReleasesTheButton) {
  struct Case {
    const char* name;
    std::function<Result<Done>()> run;
  } cases[] = {
      {"drag", [] { return wayland::wayland_pointer_drag({100, 100}, {400, 300}, 1, 10, 500ms); }},
      {"click", [] { return wayland::wayland_pointer_click(100, 100, 1, 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t start = server_->log().size();
    auto ctx = session::new_action_scope(10s);
    server_->on_press([ctx](std::uint32_t) { session::cancel_action_io(*ctx); });
    Result<Done> r = Done{};
    {
      session::ActionScope scope(ctx);
      r = c.run();
    }
    server_->on_press(nullptr);
    EXPECT_FALSE(r);
    // The case's own lines, once the release is among them.
    Log log;
    for (int i = 0; i < 300; ++i) {
      auto all = server_->log();
      log.assign(all.begin() + static_cast<std::ptrdiff_t>(start), all.end());
      auto press = std::find(log.begin(), log.end(), "button 272 1");
      if (press != log.end() && std::find(press, log.end(), "button 272 0") != log.end()) break;
      std::this_thread::sleep_for(10ms);
    }
    auto press = std::find(log.begin(), log.end(), "button 272 1");
    ASSERT_NE(press, log.end());
    EXPECT_NE(std::find(press, log.end(), "button 272 0"), log.end()) << ::testing::PrintToString(log);
    EXPECT_EQ(std::count(log.begin(), log.end(), "button 272 1"), 1);
    for (int i = 0; i < 300 && server_->pointers() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server_->pointers(), 0);
  }
}

TEST_F(PersistentPointer, AnUnconfirmedReleaseKeepsTheHoldUntilOneIsConfirmed) {
  const std::string c = "pv-silent";
  ASSERT_TRUE(vptr_press_held_button(c, 7, {10, 10}, 1, [] {}));
  server_->set_silent(true);
  auto r = vptr_release_held_button(c, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("compositor roundtrip failed: ", 0), 0u) << r.error().message();
  EXPECT_TRUE(persistent_pointer_holds(c));
  auto again = vptr_press_held_button(c, 7, {10, 10}, 1, [] {});
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("still holds a button"), std::string::npos);
  server_->set_silent(false);
  ASSERT_TRUE(vptr_release_held_button(c, 1));
  EXPECT_FALSE(persistent_pointer_claimed(c));
  EXPECT_TRUE(device_ended());
  EXPECT_TRUE(server_->pressed().empty());
}

TEST_F(PersistentPointer, ABrokenConnectionCountsAsReleased) {
  const std::string c = "pv-broken";
  ASSERT_TRUE(vptr_press_held_button(c, 7, {10, 10}, 1, [] {}));
  server_->disconnect_clients();
  EXPECT_TRUE(logged("gone"));
  EXPECT_TRUE(server_->pressed().empty());
  ASSERT_TRUE(vptr_release_held_button(c, 1));
  EXPECT_FALSE(persistent_pointer_claimed(c));
}

TEST_F(PersistentPointer, TheOwnerLetsGoOfAHoldNobodyTouches) {
  const std::string c = "pv-bound";
  set_persistent_hold_bound_for_tests(400ms);
  ASSERT_TRUE(vptr_press_held_button(c, 7, {10, 10}, 1, [] {}));
  std::this_thread::sleep_for(250ms);
  ASSERT_TRUE(vptr_move_held_button(c, 20, 20));  // a move starts the bound again
  std::this_thread::sleep_for(250ms);
  EXPECT_TRUE(persistent_pointer_holds(c));
  EXPECT_TRUE(logged("button 272 0"));
  EXPECT_TRUE(device_ended());
  EXPECT_FALSE(persistent_pointer_claimed(c));
  EXPECT_TRUE(server_->pressed().empty());
}

TEST_F(PersistentPointer, APressTheCallerStoppedWaitingForIsEndedAfterIt) {
  // The owner is held up by a release the compositor does not confirm, so
  // the next caller's wait ends first.
  const std::string busy = "pv-busy", c = "pv-waiting";
  ASSERT_TRUE(vptr_press_held_button(busy, 7, {10, 10}, 1, [] {}));
  server_->set_silent(true);
  std::thread slow([&] { (void)vptr_release_held_button(busy, 1); });
  std::this_thread::sleep_for(100ms);
  Result<Done> r = Done{};
  {
    session::ActionScope scope(session::new_action_scope(300ms));
    r = vptr_press_held_button(c, 7, {30, 30}, 3, [] {});
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "kiv-persistent-vptr owner did not answer");
  // The owner still has the press: its claim stands until it handled it.
  EXPECT_EQ(pending_press_count(c), 1u);
  slow.join();
  server_->set_silent(false);
  ASSERT_TRUE(vptr_release_held_button(busy, 1));
  for (int i = 0; i < 300 && persistent_pointer_claimed(c); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(persistent_pointer_claimed(c));
  EXPECT_EQ(count("button 273 1"), 0u);
  EXPECT_TRUE(server_->pressed().empty());
}

TEST_F(PersistentPointer, AFullQueueRefusesWithinTheCallersTime) {
  const std::string held = "pv-full";
  ASSERT_TRUE(vptr_press_held_button(held, 7, {10, 10}, 1, [] {}));
  server_->set_silent(true);
  // The owner waits on a release the compositor does not confirm while 32
  // requests fill its queue.
  std::thread blocked([&] { (void)vptr_release_held_button(held, 1); });
  std::this_thread::sleep_for(100ms);
  std::atomic<int> answered{0};
  std::vector<std::thread> fillers;
  for (int i = 0; i < 32; ++i)
    fillers.emplace_back([&] {
      session::ActionScope scope(session::new_action_scope(5s));
      if (persistent_vptr_end("pv-full-other")) ++answered;
    });
  std::this_thread::sleep_for(200ms);
  Result<Done> r = Done{};
  const auto start = std::chrono::steady_clock::now();
  {
    session::ActionScope scope(session::new_action_scope(150ms));
    r = vptr_press_held_button("pv-full-late", 7, {10, 10}, 1, [] {});
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  server_->set_silent(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "kiv-persistent-vptr owner is busy: its queue stayed full");
  EXPECT_LT(waited, 600ms);
  // Never handed over, so its claim went with it.
  EXPECT_FALSE(persistent_pointer_claimed("pv-full-late"));
  blocked.join();
  for (auto& t : fillers) t.join();
  EXPECT_EQ(answered.load(), 32);
  ASSERT_TRUE(persistent_vptr_end(held));
  EXPECT_TRUE(server_->pressed().empty());
}

TEST_F(PersistentPointer, SessionEndAndTheHoldBoundReleaseThroughThePointer) {
  ScopedEnv native("KIV_DRIVER_RS_ENABLE_WAYLAND", "1");
  ScopedEnv no_inject("KIV_INJECT_SOCKET", nullptr);
  session::detect_wayland_session();
  const actions::HeldButton record{7, 10, 10, 42, actions::MouseButton::left};

  // A driver session ends: its recorded hold, and a press not recorded.
  auto context = std::make_shared<core::PlatformToolContext>();
  auto table = drag::held_button_table(context);
  for (bool recorded : {true, false}) {
    SCOPED_TRACE(recorded ? "recorded" : "not recorded");
    const std::string label = recorded ? "pv-session-a" : "pv-session-b";
    ASSERT_TRUE(vptr_press_held_button(label, 7, {10, 10}, 1, [&] {
      if (recorded) table->record(label, record);
    }));
    EXPECT_EQ(drag::release_session_held_buttons(label, *context), std::nullopt);
    EXPECT_FALSE(table->find(label));
    EXPECT_FALSE(persistent_pointer_claimed(label));
  }
  EXPECT_EQ(count("button 272 0"), 2u);

  // The table's bound lets go of a hold an agent stopped calling about.
  {
    actions::HeldButtonTable bounded(300ms, drag::release_expired_hold);
    const std::string c = "pv-table-bound";
    ASSERT_TRUE(vptr_press_held_button(c, 7, {10, 10}, 1, [&] { bounded.record(c, record); }));
    EXPECT_TRUE(logged("button 272 1"));
    for (int i = 0; i < 300 && persistent_pointer_claimed(c); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(bounded.find(c));
    EXPECT_FALSE(persistent_pointer_claimed(c));
  }
  EXPECT_EQ(count("button 272 0"), 3u);
  EXPECT_TRUE(server_->pressed().empty());

  // A compositor that does not answer: the session's end says so.
  const std::string c = "pv-session-silent";
  ASSERT_TRUE(vptr_press_held_button(c, 7, {10, 10}, 1, [&] { table->record(c, record); }));
  server_->set_silent(true);
  auto said = drag::release_session_held_buttons(c, *context);
  server_->set_silent(false);
  ASSERT_TRUE(said);
  EXPECT_EQ(*said, "the persistent pointer did not release cursor 'pv-session-silent' within 5s: another pointer "
                   "command or the compositor is holding it up; retry");
  ASSERT_TRUE(persistent_vptr_end(c));
  EXPECT_TRUE(server_->pressed().empty());
  session::detect_wayland_session();
}

}  // namespace
}  // namespace kiv::platform::input

namespace kiv::platform::input {
namespace {

std::string niri_ok(const std::string& key, const std::string& value) {
  return "{\"Ok\":{\"" + key + "\":" + value + "}}\n";
}

// The held-button tools on a niri session: niri's IPC and the compositor's
// display are stand-ins served by this process, so the driver's peer proofs
// hold as on a real session. Window 7 of pid 400 shows at (102, 53).
class HeldButtonToolsOnNiri : public PersistentPointer {
 protected:
  void SetUp() override {
    PersistentPointer::SetUp();
    for (const auto& [k, v] : std::vector<std::pair<const char*, const char*>>{
             {"KIV_DRIVER_RS_ENABLE_WAYLAND", "1"}, {"XDG_RUNTIME_DIR", dir_.c_str()}, {"SWAYSOCK", nullptr},
             {"KIV_INJECT_SOCKET", nullptr}, {"HYPRLAND_INSTANCE_SIGNATURE", nullptr}, {"DISPLAY", nullptr}})
      env_.push_back(std::make_unique<ScopedEnv>(k, v));
    niri_ = std::make_unique<test::SocketServer>(
        dir_ + "/niri.sock",
        [width = output_width_](const std::string& request) {
          if (request == "\"Windows\"")
            return niri_ok("Windows",
                           R"([{"id":7,"pid":400,"title":"Canvas","workspace_id":1,"layout":{"window_size":[640,480],)"
                           R"("tile_pos_in_workspace_view":[100,50],"window_offset_in_tile":[2,3]}}])");
          if (request == "\"Workspaces\"")
            return niri_ok("Workspaces", R"([{"id":1,"output":"HDMI-1","is_active":true}])");
          if (request == "\"Outputs\"")
            return niri_ok("Outputs", R"({"HDMI-1":{"logical":{"x":0,"y":0,"width":)" + std::to_string(width->load()) +
                                          R"(,"height":800}}})");
          return std::string("{\"Err\":\"unknown\"}\n");
        },
        true);
    env_.push_back(std::make_unique<ScopedEnv>("NIRI_SOCKET", niri_->path().c_str()));
    session::detect_wayland_session();
    compositor::reset_niri_connection_memory_for_tests();
  }
  void TearDown() override {
    niri_.reset();
    env_.clear();
    session::detect_wayland_session();
    compositor::reset_niri_connection_memory_for_tests();
    PersistentPointer::TearDown();
  }
  Json at(const std::string& cursor, double x, double y) const {
    return Json{{"session", cursor}, {"pid", 400}, {"window_id", 7}, {"x", x}, {"y", y},
                {"_native_window_pixels", true}};
  }

  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::shared_ptr<std::atomic<int>> output_width_ = std::make_shared<std::atomic<int>>(1000);
  std::unique_ptr<test::SocketServer> niri_;
};

TEST_F(HeldButtonToolsOnNiri, DownDragAndUpMoveOneHeldPointerInTheWindow) {
  auto context = std::make_shared<core::PlatformToolContext>();
  auto down = drag::make_mouse_button_down_tool(context);
  auto move = drag::make_mouse_drag_tool(context);
  auto up = drag::make_mouse_button_up_tool(context);

  auto r = test::call_tool(*down, at("niri-trio", 10, 20));
  ASSERT_FALSE(r.error()) << test::result_text(r);
  EXPECT_EQ(test::result_text(r), "\u2705 Cursor 'niri-trio' held left button down at (10.0, 20.0).");
  auto state = test::structured(r);
  EXPECT_EQ(state["held"], true);
  EXPECT_EQ(state["window_id"], 7);
  EXPECT_GT(state["hold_expires_in_ms"].get<std::int64_t>(), 50000);
  EXPECT_TRUE(logged("button 272 1"));
  auto again = test::call_tool(*down, at("niri-trio", 10, 20));
  EXPECT_EQ(test::result_text(again), "Cursor 'niri-trio' already has a held mouse button. Call mouse_button_up first.");

  Json to = at("niri-trio", 50, 60);
  to["steps"] = 4;
  to["duration_ms"] = 0;
  r = test::call_tool(*move, to);
  ASSERT_FALSE(r.error()) << test::result_text(r);
  EXPECT_EQ(test::structured(r)["x"], 50.0);

  r = test::call_tool(*up, Json{{"session", "niri-trio"}});
  ASSERT_FALSE(r.error()) << test::result_text(r);
  EXPECT_EQ(test::structured(r)["held"], false);
  // The press and every step at the window's place in niri's layout.
  const Log expected = {"create",
                        "motion 111 73 1000 800",
                        "motion 112 73 1000 800",
                        "button 272 1",
                        "motion 122 83 1000 800",
                        "motion 132 93 1000 800",
                        "motion 142 103 1000 800",
                        "motion 152 113 1000 800",
                        "button 272 0",
                        "destroy"};
  EXPECT_EQ(settled_log(expected), expected);

  // Nothing recorded and nothing held: the unrecorded release says so.
  r = test::call_tool(*up, Json{{"session", "niri-trio"}});
  EXPECT_TRUE(r.error());
  EXPECT_EQ(test::result_text(r), "No mouse button is currently held for cursor 'niri-trio'.");
}

TEST_F(HeldButtonToolsOnNiri, ReleasesOfHoldsTheTableAndThePointerDisagreeAbout) {
  auto context = std::make_shared<core::PlatformToolContext>();
  auto up = drag::make_mouse_button_up_tool(context);
  auto down = drag::make_mouse_button_down_tool(context);
  // A press whose record was lost (its caller gave up as it landed).
  ASSERT_TRUE(vptr_press_held_button("niri-lost", 7, {300, 300}, 3, [] {}));
  auto r = test::call_tool(*up, Json{{"session", "niri-lost"}});
  ASSERT_FALSE(r.error()) << test::result_text(r);
  EXPECT_EQ(test::result_text(r), "\u2705 Cursor 'niri-lost' released a button an earlier call pressed but could not record.");
  EXPECT_EQ(test::structured(r)["held"], false);
  EXPECT_TRUE(logged("button 273 0"));

  // A hold the pointer let go of by itself (its own bound, a broken
  // connection): the release says so, and the record goes, so the cursor
  // can press again.
  Json press = at("niri-dropped", 10, 10);
  r = test::call_tool(*down, press);
  ASSERT_FALSE(r.error()) << test::result_text(r);
  ASSERT_TRUE(persistent_vptr_end("niri-dropped"));
  r = test::call_tool(*up, Json{{"session", "niri-dropped"}});
  EXPECT_TRUE(r.error());
  EXPECT_EQ(test::result_text(r), "no held mouse button for cursor 'niri-dropped'");
  EXPECT_EQ(test::structured(r)["held"], false);
  r = test::call_tool(*down, press);
  EXPECT_FALSE(r.error()) << test::result_text(r);
  r = test::call_tool(*up, Json{{"session", "niri-dropped"}});
  EXPECT_FALSE(r.error()) << test::result_text(r);

  // A window niri does not have is refused before anything is sent.
  Json gone = at("niri-gone", 10, 10);
  gone["window_id"] = 9;
  r = test::call_tool(*down, gone);
  EXPECT_TRUE(r.error());
  EXPECT_EQ(test::structured(r)["held"], false);
  EXPECT_EQ(count("button 272 1"), 2u);
  EXPECT_TRUE(server_->pressed().empty());
}

TEST_F(HeldButtonToolsOnNiri, ADragIntoAChangedLayoutEndsTheHoldWhereThePointerIs) {
  auto context = std::make_shared<core::PlatformToolContext>();
  auto down = drag::make_mouse_button_down_tool(context);
  auto move = drag::make_mouse_drag_tool(context);
  auto r = test::call_tool(*down, at("niri-moved", 10, 20));
  ASSERT_FALSE(r.error()) << test::result_text(r);
  output_width_->store(1280);
  Json to = at("niri-moved", 50, 60);
  to["steps"] = 4;
  to["duration_ms"] = 0;
  r = test::call_tool(*move, to);
  EXPECT_TRUE(r.error());
  EXPECT_EQ(test::result_text(r),
            "mouse_drag stopped after 0 of 4 steps: the niri pointer space changed from (0, 0, 1000, 800) to (0, 0, "
            "1280, 800); take a new screenshot; no motion was sent, and the held button was released where the "
            "pointer was, which the app may take as a drop");
  EXPECT_EQ(test::structured(r)["held"], false);
  EXPECT_EQ(test::structured(r)["effect"], "partial");
  EXPECT_FALSE(persistent_pointer_claimed("niri-moved"));
  EXPECT_TRUE(logged("button 272 0"));
  EXPECT_TRUE(device_ended());
  EXPECT_EQ(count("motion 122 83 1000 800"), 0u);
}

TEST(NiriPointerSpace, TheBoxAroundTheOutputsWithALogicalPlace) {
  struct Case {
    const char* outputs;
    const char* space;  // or the error
  } cases[] = {
      {R"({"A":{"logical":{"x":0,"y":0,"width":1280,"height":800}}})", "(0, 0, 1280, 800)"},
      {R"({"A":{"logical":{"x":0,"y":0,"width":1280,"height":800}},
           "B":{"logical":{"x":1280,"y":-200,"width":1000,"height":600}}})",
       "(0, -200, 2280, 1000)"},
      {R"({"A":{"logical":{"x":0,"y":0,"width":1280,"height":800}},"Off":{"logical":null}})", "(0, 0, 1280, 800)"},
      {R"({"Off":{"name":"Off"}})", "niri has no enabled output"},
      {R"([])", "niri has no enabled output"},
  };
  for (const auto& c : cases) {
    auto space = compositor::niri_pointer_space_of(nlohmann::json::parse(c.outputs));
    EXPECT_EQ(space ? compositor::describe_pointer_space(*space) : space.error().message(), c.space) << c.outputs;
  }
}

}  // namespace
}  // namespace kiv::platform::input
