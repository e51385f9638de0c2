// Drags on the test desktop: the drag tool on the fixture's slider in the
// background (the person's pointer and active window unchanged) and at
// desktop scope, the held-button trio, parallel drags on two masters, and
// every button released on deadline, cancel, bounded-hold and session-end
// paths. Effects are read back from the application.
#include <gtest/gtest.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "person_window_support.hpp"
#include "cursor_recorder.hpp"
#include "desktop_support.hpp"
#include "drag/drag_tool_support.hpp"
#include "drag/drag_tools.hpp"
#include "drag/gestures.hpp"
#include "drag/xsend.hpp"
#include "focus/interaction_lock.hpp"
#include "focus/wm_round_trip.hpp"
#include "input/mpx_actions.hpp"
#include "input/mpx_pool.hpp"
#include "input/xtest.hpp"
#include "process_probe_support.hpp"
#include "pointer/agent_cursor.hpp"
#include "session/action_scope.hpp"
#include "tool_test_support.hpp"
#include "tools/pointer_tools.hpp"
#include "x11/activation.hpp"
#include "x11/connection.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using kiv::testing::shared_desktop;

constexpr double kRest = 0.7853981633974483;
constexpr pointer::ScreenPoint kOffset{11.313708498984761, 11.31370849898476};

std::optional<double> slider_value(const FoundElement& slider) {
  auto proxies = atspi::bounded_get_proxies(atspi::bounded_accessible_proxy(connection(), slider.ref).value());
  auto value = atspi::bounded_value_proxy(proxies.value());
  if (!value.ok()) return std::nullopt;
  auto v = atspi::bounded_value_property(value.value(), "CurrentValue");
  if (!v.ok()) return std::nullopt;
  return v.value();
}

// The buttons the master pointer of a session holds down (bit n: button n).
std::uint32_t master_buttons(const x11::XConnection& conn, const std::string& session) {
  auto devices = input::session_master(session);
  if (!devices) return 0;
  auto reply = conn.reply(xcb_input_xi_query_pointer(conn.get(), conn.root(),
                                                     static_cast<xcb_input_device_id_t>(devices->master_pointer)),
                          xcb_input_xi_query_pointer_reply, "XIQueryPointer");
  if (!reply) return 0xffffffffu;
  const std::uint32_t* mask = xcb_input_xi_query_pointer_buttons(reply->get());
  int words = xcb_input_xi_query_pointer_buttons_length(reply->get());
  return words > 0 ? (mask[0] & 0xeu) : 0;  // buttons 1..3
}

std::pair<int, int> core_pointer(const x11::XConnection& conn) {
  auto p = conn.reply(xcb_query_pointer(conn.get(), conn.root()), xcb_query_pointer_reply, "QueryPointer");
  if (!p) return {-1, -1};
  return {(*p)->root_x, (*p)->root_y};
}

class DragDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x11_fixture_desktop());
    auto c = x11::XConnection::open();
    ASSERT_TRUE(c);
    conn_.emplace(std::move(*c));
    fixture_ = shared_desktop().fixture_xid();
    auto found = fixture_element("slider");
    ASSERT_TRUE(found);
    slider_ = *found;
    auto ext = screen_extents(slider_.ref);
    ASSERT_TRUE(ext);
    auto pos = x11::x11_window_position(fixture_);
    ASSERT_TRUE(pos);
    // Window-local points along the slider's middle line.
    local_y_ = ext->y + ext->height / 2 - pos->y;
    local_x0_ = ext->x - pos->x;
    width_ = ext->width;
  }
  void TearDown() override {
    // Other tests of this binary read the fixture's slider at its starting
    // value; put it back.
    if (!slider_.ref.path.empty()) {
      auto reset = [&] {
        auto proxies = atspi::bounded_get_proxies(atspi::bounded_accessible_proxy(connection(), slider_.ref).value());
        if (auto value = atspi::bounded_value_proxy(proxies.value()); value.ok())
          (void)atspi::bounded_set_current_value(value.value(), 42);
      };
      // A release the application reads late may still move the slider after
      // the first reset (seen under load): then it is put back once more.
      reset();
      if (!value_settles([](double v) { return v == 42; })) reset();
      EXPECT_TRUE(value_settles([](double v) { return v == 42; }));
    }
    (void)shared_desktop().fixture_command("close Person");
    for (const char* s : {"dragbg", "dragfg", "trio", "deadline", "cancel", "bounded", "ending", "unconfirmed"}) input::release_session_mpx(s);
  }

  double at(double fraction) const { return local_x0_ + width_ * fraction; }

  // The person works in a second window, away from the fixture, with the
  // pointer in a corner.
  xcb_window_t person_window() {
    xcb_window_t found = open_person_window(*conn_, {1250, 780}, [this](xcb_window_t w) {
      const std::uint32_t where[] = {940, 600};
      xcb_configure_window(conn_->get(), w, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, where);
      (void)conn_->sync();
    });
    std::this_thread::sleep_for(150ms);
    return found;
  }

  Json window_args(const std::string& session) const {
    return Json{{"session", session},
                {"pid", shared_desktop().fixture_pid()},
                {"window_id", fixture_},
                {"_native_window_pixels", true}};
  }

  bool value_settles(const std::function<bool(double)>& ok) {
    return eventually([&] {
      auto v = slider_value(slider_);
      return v && ok(*v);
    }, 3s);
  }

  std::optional<x11::XConnection> conn_;
  xcb_window_t fixture_ = 0;
  FoundElement slider_;
  double local_x0_ = 0, local_y_ = 0, width_ = 0;
};

TEST_F(DragDesktop, BackgroundDragMovesTheSliderAndLeavesThePersonAlone) {
  auto person = person_window();
  auto before = core_pointer(*conn_);
  auto tool = drag::make_drag_tool(nullptr);
  Json args = window_args("dragbg");
  args["from_x"] = at(0.1);
  args["from_y"] = local_y_;
  args["to_x"] = at(0.92);
  args["to_y"] = local_y_;
  args["duration_ms"] = 200;
  args["steps"] = 10;
  auto r = call_tool(*tool, args);
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_NE(result_text(r).find("real held pointer gesture"), std::string::npos) << result_text(r);
  const std::string pid = std::to_string(shared_desktop().fixture_pid());
  EXPECT_EQ(result_text(r).rfind("Dragged (left) pid " + pid + " from (", 0), 0u) << result_text(r);
  EXPECT_NE(result_text(r).find(" in 200ms / 10 steps with a real held pointer gesture (delivery_mode=background, "
                                "path=mpx_pointer, focus "),
            std::string::npos)
      << result_text(r);
  EXPECT_TRUE(value_settles([](double v) { return v > 80; })) << slider_value(slider_).value_or(-1);
  EXPECT_EQ(core_pointer(*conn_), before);
  EXPECT_EQ(x11::root_active_window(*conn_), person);
  EXPECT_EQ(master_buttons(*conn_, "dragbg"), 0u);

  args["from_x"] = at(0.9);
  args["to_x"] = at(0.15);
  r = call_tool(*tool, args);
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_TRUE(value_settles([](double v) { return v < 25; })) << slider_value(slider_).value_or(-1);
  EXPECT_EQ(core_pointer(*conn_), before);
  EXPECT_EQ(x11::root_active_window(*conn_), person);
}

TEST_F(DragDesktop, ForegroundDragMovesTheSliderAndGivesTheFocusBack) {
  auto person = person_window();
  auto tool = drag::make_drag_tool(nullptr);
  Json args = window_args("dragfg");
  args["delivery_mode"] = "foreground";
  args["from_x"] = at(0.1);
  args["from_y"] = local_y_;
  args["to_x"] = at(0.9);
  args["to_y"] = local_y_;
  args["duration_ms"] = 150;
  args["steps"] = 6;
  auto r = call_tool(*tool, args);
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_NE(result_text(r).find("(delivery_mode=foreground)"), std::string::npos) << result_text(r);
  EXPECT_EQ(result_text(r).rfind("Dragged (left) to pid " + std::to_string(shared_desktop().fixture_pid()) +
                                     " from (",
                                 0),
            0u)
      << result_text(r);
  EXPECT_EQ(structured(r)["path"], "x11_xtest_fg");
  EXPECT_TRUE(value_settles([](double v) { return v > 75; })) << slider_value(slider_).value_or(-1);
  // The person's window is active again, and the core pointer holds no button.
  EXPECT_TRUE(eventually([&] { return x11::root_active_window(*conn_) == person; }, 2s));
  auto p = conn_->reply(xcb_query_pointer(conn_->get(), conn_->root()), xcb_query_pointer_reply, "QueryPointer");
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->mask & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3), 0);

}

TEST_F(DragDesktop, TheAgentCursorShowsTheHeldButtonAndEndsAtTheDrop) {
  auto tool = drag::make_drag_tool(nullptr);
  struct Case {
    const char* mode;
    double from_x, to_x;
    bool lands;
  } cases[] = {
      {"background", at(0.2), at(0.6), true},
      {"foreground", at(0.2), at(0.4), true},
      // A start point outside the window is refused before any input.
      {"background", 99999, at(0.4), false},
  };
  for (const auto& c : cases) {
    const std::string key = std::string("cursor-") + c.mode;
    pointer::forget_agent_cursor(key);
    CursorRecorder updates(key);
    Json args = window_args(key);
    args["delivery_mode"] = c.mode;
    args["from_x"] = c.from_x;
    args["from_y"] = local_y_;
    args["to_x"] = c.to_x;
    args["to_y"] = local_y_;
    args["duration_ms"] = 400;
    args["steps"] = 8;
    std::atomic<bool> held_seen{false}, done{false};
    std::thread watch([&] {
      while (!done) {
        if (auto e = pointer::agent_cursor_entry(key); e && e->button_held) held_seen = true;
        std::this_thread::sleep_for(5ms);
      }
    });
    auto r = call_tool(*tool, args);
    done = true;
    watch.join();
    auto e = pointer::agent_cursor_entry(key);
    ASSERT_TRUE(e) << c.mode;
    EXPECT_FALSE(e->button_held) << c.mode;
    EXPECT_EQ(e->target_window, std::optional<std::uint64_t>(fixture_)) << c.mode;
    // The cursor points at the window and glides to the start point on the
    // screen before any input; a refused drag leaves it there.
    auto start = drag::window_point_to_root(fixture_, c.from_x, local_y_);
    auto drop = drag::window_point_to_root(fixture_, c.to_x, local_y_);
    ASSERT_TRUE(start && drop);
    const pointer::ScreenPoint s{double(start->first), double(start->second)};
    const pointer::ScreenPoint d{double(drop->first), double(drop->second)};
    std::vector<std::string> expected{"window " + std::to_string(fixture_),
                                      cursor_row(pointer::GlideFrameUpdate{s, kRest}), position_row(s),
                                      cursor_row(pointer::TargetPointUpdate{s})};
    if (!c.lands) {
      EXPECT_TRUE(r.error()) << result_text(r);
      expected.insert(expected.end(), {"button_held true", "button_held false"});
      EXPECT_EQ(updates.rows(), expected) << c.mode;
      EXPECT_EQ(e->position, s) << c.mode;
      continue;
    }
    ASSERT_FALSE(r.error()) << c.mode << ": " << result_text(r);
    EXPECT_TRUE(held_seen) << c.mode;
    if (std::string(c.mode) == "background") {
      // The gesture runs as one step: the cursor shows the button held for
      // it, then rests at the drop in its pose.
      expected.insert(expected.end(), {"button_held true", "button_held false",
                                       position_row({d.first + kOffset.first, d.second + kOffset.second}, kRest)});
    } else {
      // The cursor glides beside the gesture, one frame per step.
      expected.insert(expected.end(), {"visibility true", "button_held true"});
      for (int i = 0; i <= 8; ++i) {
        const double t = i / 8.0;
        expected.push_back(position_row({s.first + t * (d.first - s.first) + kOffset.first,
                                         s.second + t * (d.second - s.second) + kOffset.second},
                                        kRest));
      }
      expected.push_back("button_held false");
    }
    EXPECT_EQ(updates.rows(), expected) << c.mode;
    // The cursor rests at the drop point on the screen.
    EXPECT_EQ(e->position, d) << c.mode;
  }
}

TEST_F(DragDesktop, HeldButtonTrioDragsTheSlider) {
  auto person = person_window();
  auto before = core_pointer(*conn_);
  auto context = std::make_shared<core::PlatformToolContext>();
  auto down = drag::make_mouse_button_down_tool(context);
  auto move = drag::make_mouse_drag_tool(context);
  auto up = drag::make_mouse_button_up_tool(context);

  pointer::forget_agent_cursor("trio");
  CursorRecorder updates("trio");
  // Screen points of window-local ones, and the window's origin.
  auto screen = [&](double x) {
    auto p = drag::window_point_to_root(fixture_, x, local_y_).value();
    return pointer::ScreenPoint{double(p.first), double(p.second)};
  };
  auto origin = drag::window_point_to_root(fixture_, 0, 0).value();
  const std::string window_row = "window " + std::to_string(fixture_);

  Json args = window_args("trio");
  args["x"] = at(0.5);
  args["y"] = local_y_;
  auto r = call_tool(*down, args);
  ASSERT_FALSE(r.error()) << result_text(r);
  // The cursor glides to the point, comes to rest there and shows the held
  // button once the press went out.
  const auto pressed_at = screen(at(0.5));
  EXPECT_EQ(updates.rows(), (std::vector<std::string>{window_row, cursor_row(pointer::GlideFrameUpdate{pressed_at, kRest}),
                                                      cursor_row(pointer::TargetPointUpdate{pressed_at}),
                                                      position_row(pressed_at), "button_held true"}));
  updates.clear();
  EXPECT_EQ(structured(r)["held"], true);
  EXPECT_GT(structured(r)["hold_expires_in_ms"].get<std::int64_t>(), 50000);
  EXPECT_EQ(master_buttons(*conn_, "trio"), 2u);  // button 1
  // A second press for the same cursor is refused and sends nothing.
  auto again = call_tool(*down, args);
  EXPECT_TRUE(again.error());
  EXPECT_EQ(result_text(again), "Cursor 'trio' already has a held mouse button. Call mouse_button_up first.");

  Json to = Json{{"session", "trio"}, {"x", at(0.85)}, {"y", local_y_}, {"duration_ms", 100}, {"steps", 5},
                 {"_native_window_pixels", true}};
  r = call_tool(*move, to);
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(structured(r)["held"], true);
  EXPECT_DOUBLE_EQ(structured(r)["x"].get<double>(), at(0.85));
  EXPECT_TRUE(value_settles([](double v) { return v > 75; })) << slider_value(slider_).value_or(-1);
  {
    // Glide to the held point, then one frame per delivered step turned
    // along the step, then the rest at the target turned along the move.
    std::vector<std::string> expected{window_row, cursor_row(pointer::GlideFrameUpdate{pressed_at, kRest}),
                                      position_row(pressed_at), "button_held true"};
    for (int i = 1; i <= 5; ++i) {
      const double px = at(0.5) + (at(0.85) - at(0.5)) * (i / 5.0);
      expected.push_back(cursor_row(pointer::GlideFrameUpdate{
          {double(origin.first + input::to_pixel(px)), double(origin.second + input::to_pixel(local_y_))}, 0}));
    }
    expected.push_back(position_row(screen(at(0.85)), 0));
    expected.push_back(cursor_row(pointer::TargetPointUpdate{screen(at(0.85))}));
    EXPECT_EQ(updates.rows(), expected);
    updates.clear();
  }
  // A target equal to the held point still sends every step: each frame at
  // the rest heading, the final rest unturned.
  to["steps"] = 2;
  r = call_tool(*move, to);
  ASSERT_FALSE(r.error()) << result_text(r);
  {
    const auto held_at = screen(at(0.85));
    const pointer::ScreenPoint frame{double(origin.first + input::to_pixel(at(0.85))),
                                     double(origin.second + input::to_pixel(local_y_))};
    EXPECT_EQ(updates.rows(),
              (std::vector<std::string>{window_row, cursor_row(pointer::GlideFrameUpdate{held_at, kRest}),
                                        position_row(held_at), "button_held true",
                                        cursor_row(pointer::GlideFrameUpdate{frame, kRest}),
                                        cursor_row(pointer::GlideFrameUpdate{frame, kRest}), position_row(held_at, 0),
                                        cursor_row(pointer::TargetPointUpdate{held_at})}));
    updates.clear();
  }

  // Another target is refused; the button stays held.
  Json wrong = Json{{"session", "trio"}, {"pid", 1}};
  r = call_tool(*up, wrong);
  EXPECT_TRUE(r.error());
  EXPECT_EQ(result_text(r).rfind("Cursor 'trio' is holding a button for pid ", 0), 0u) << result_text(r);
  EXPECT_EQ(structured(r)["held"], true);

  updates.clear();
  r = call_tool(*up, Json{{"session", "trio"}});
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(structured(r)["held"], false);
  const auto released_at = screen(at(0.85));
  EXPECT_EQ(updates.rows(),
            (std::vector<std::string>{window_row, cursor_row(pointer::GlideFrameUpdate{released_at, kRest}),
                                      position_row(released_at), "button_held false"}));
  EXPECT_EQ(pointer::agent_cursor_entry("trio")->position, released_at);
  EXPECT_EQ(master_buttons(*conn_, "trio"), 0u);
  EXPECT_EQ(core_pointer(*conn_), before);
  EXPECT_EQ(x11::root_active_window(*conn_), person);
  r = call_tool(*up, Json{{"session", "trio"}});
  EXPECT_EQ(result_text(r), "No mouse button is currently held for cursor 'trio'.");
}

TEST_F(DragDesktop, ButtonsAreReleasedAtTheDeadlineAndOnCancel) {
  auto plan_for = [&](double from, double to) {
    drag::GesturePlan plan;
    auto a = drag::window_point_to_root(fixture_, at(from), local_y_);
    auto b = drag::window_point_to_root(fixture_, at(to), local_y_);
    EXPECT_TRUE(a && b);
    plan.from = *a;
    plan.to = *b;
    plan.duration_ms = 4000;
    plan.steps = 40;
    return plan;
  };
  {
    session::ActionScope scope(400ms);
    auto r = drag::mpx_drag("deadline", fixture_, plan_for(0.2, 0.8));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::foreground_timeout) << r.error().message();
  }
  EXPECT_EQ(master_buttons(*conn_, "deadline"), 0u);

  // The person works in a second window while the drag is cancelled.
  auto person = person_window();
  auto devices = input::acquire_session_master("cancel");
  ASSERT_TRUE(devices);
  const auto keyboard_focus = input::master_keyboard_focus(*conn_, devices->master_keyboard);
  ASSERT_TRUE(keyboard_focus);
  auto context = session::new_action_scope(20s);
  auto plan = plan_for(0.8, 0.2);
  auto pending = std::async(std::launch::async, [context, plan, this] {
    auto previous = session::enter_action_scope(context);
    auto r = drag::mpx_drag("cancel", fixture_, plan);
    session::exit_action_scope(previous);
    return r;
  });
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(master_buttons(*conn_, "cancel"), 2u);  // mid-gesture
  // The press made the window manager move the master keyboard's focus.
  EXPECT_NE(input::master_keyboard_focus(*conn_, devices->master_keyboard), keyboard_focus);
  session::cancel_action_io(*context);
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(pending.get());
  EXPECT_TRUE(eventually([&] { return master_buttons(*conn_, "cancel") == 0u; }, 2s));
  // The clean-up ran although the action's own connections were shut down:
  // the master keyboard's focus and the person's window are back, and the
  // window manager marks windows active again when they are activated.
  EXPECT_EQ(input::master_keyboard_focus(*conn_, devices->master_keyboard), keyboard_focus);
  EXPECT_EQ(x11::root_active_window(*conn_), person);
  for (xcb_window_t next : {static_cast<xcb_window_t>(fixture_), person}) {
    auto active = x11::root_active_window(*conn_).value_or(0);
    EXPECT_TRUE(x11::request_window_activation(*conn_, next, active, session::Clock::now() + 1s));
    EXPECT_TRUE(eventually([&] { return x11::root_active_window(*conn_) == next; }, 2s)) << next;
  }

  // A gesture that cannot start presses nothing.
  auto outside = drag::mpx_drag("deadline", fixture_, drag::GesturePlan{{-500, -500}, {0, 0}, 0, 1, 1});
  EXPECT_FALSE(outside);
  EXPECT_EQ(master_buttons(*conn_, "deadline"), 0u);
}

TEST_F(DragDesktop, BoundedHoldAndSessionEndReleaseTheButton) {
  {
    auto table = std::make_shared<actions::HeldButtonTable>(300ms, drag::release_expired_hold);
    const auto x = static_cast<std::int32_t>(at(0.3)), y = static_cast<std::int32_t>(local_y_);
    ASSERT_TRUE(drag::mpx_held_press("bounded", fixture_, x, y, 1));
    table->record("bounded", actions::HeldButton{fixture_, double(x), double(y), 1, actions::MouseButton::left});
    EXPECT_EQ(master_buttons(*conn_, "bounded"), 2u);
    EXPECT_GT(actions::held_button_state_json(*table, "bounded")["hold_expires_in_ms"].get<std::int64_t>(), 0);
    EXPECT_TRUE(eventually([&] { return !table->find("bounded"); }, 3s));
    EXPECT_TRUE(eventually([&] { return master_buttons(*conn_, "bounded") == 0u; }, 3s));
    EXPECT_TRUE(actions::held_button_state_json(*table, "bounded")["hold_expires_in_ms"].is_null());
  }
  auto context = std::make_shared<core::PlatformToolContext>();
  auto down = drag::make_mouse_button_down_tool(context);
  Json args = window_args("ending");
  args["x"] = at(0.4);
  args["y"] = local_y_;
  auto r = call_tool(*down, args);
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(master_buttons(*conn_, "ending"), 2u);
  EXPECT_FALSE(drag::release_session_held_buttons("ending", *context));
  EXPECT_EQ(master_buttons(*conn_, "ending"), 0u);
  EXPECT_FALSE(drag::held_button_table(context)->find("ending"));
}

// A press whose confirmation never comes (the step's time limit shuts the
// connection down after the press reached the server) is released, and the
// cursor records no hold: nothing stays down that mouse_button_up could not
// name and no hold bound would end.
TEST_F(DragDesktop, APressCancelledBeforeItsConfirmationIsReleasedAndNotRecorded) {
  auto context = std::make_shared<core::PlatformToolContext>();
  auto down = drag::make_mouse_button_down_tool(context);
  std::atomic<bool> seen_down{false};
  input::set_held_press_probe([&] {
    // The server has the press (the master's button reads down), then the
    // action is cancelled as its time limit does.
    seen_down = eventually([&] { return master_buttons(*conn_, "unconfirmed") == 2u; }, 2s);
    if (auto action = session::current_action_context()) session::cancel_action_io(*action);
  });
  Json args = window_args("unconfirmed");
  args["x"] = at(0.4);
  args["y"] = local_y_;
  auto r = call_tool(*down, args);
  input::set_held_press_probe({});
  ASSERT_TRUE(seen_down);
  EXPECT_TRUE(r.error()) << result_text(r);
  EXPECT_EQ(structured(r)["held"], false) << structured(r).dump();
  EXPECT_FALSE(drag::held_button_table(context)->find("unconfirmed"));
  EXPECT_TRUE(eventually([&] { return master_buttons(*conn_, "unconfirmed") == 0u; }, 2s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(master_buttons(*conn_, "unconfirmed"), 0u);

  // The cursor presses again as if nothing had happened, and lets go.
  auto again = call_tool(*down, args);
  ASSERT_FALSE(again.error()) << result_text(again);
  EXPECT_EQ(master_buttons(*conn_, "unconfirmed"), 2u);
  auto up = drag::make_mouse_button_up_tool(context);
  auto released = call_tool(*up, Json{{"session", "unconfirmed"}});
  EXPECT_FALSE(released.error()) << result_text(released);
  EXPECT_EQ(master_buttons(*conn_, "unconfirmed"), 0u);
  input::release_session_mpx("unconfirmed");
}

TEST_F(DragDesktop, DesktopDragAndDesktopCursorMoveUseTheRealPointer) {
  auto ext = screen_extents(slider_.ref);
  ASSERT_TRUE(ext);
  auto tool = drag::make_drag_tool(nullptr);
  const int y = ext->y + ext->height / 2;
  Json args{{"scope", "desktop"}, {"from_x", ext->x + ext->width * 0.1}, {"from_y", y},
            {"to_x", ext->x + ext->width * 0.6},  {"to_y", y},           {"duration_ms", 100},
            {"steps", 5},          {"cursor_id", "ignored"}};
  pointer::forget_agent_cursor("ignored");
  CursorRecorder updates("ignored");
  auto r = call_tool(*tool, args);
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(result_text(r), "Dragged on the desktop.");
  EXPECT_EQ(structured(r).dump(), R"({"scope":"desktop","path":"xtest","effect":"unverifiable"})");
  EXPECT_TRUE(value_settles([](double v) { return v > 45 && v < 75; })) << slider_value(slider_).value_or(-1);
  // The cursor named by cursor_id glides beside the gesture between the
  // rounded points and rests at the end.
  {
    const pointer::ScreenPoint a{double(input::to_pixel(ext->x + ext->width * 0.1)), double(y)};
    const pointer::ScreenPoint b{double(input::to_pixel(ext->x + ext->width * 0.6)), double(y)};
    std::vector<std::string> expected{"visibility true", "button_held true"};
    for (int i = 0; i <= 5; ++i) {
      const double t = i / 5.0;
      expected.push_back(position_row(
          {a.first + t * (b.first - a.first) + kOffset.first, a.second + t * (b.second - a.second) + kOffset.second},
          kRest));
    }
    expected.push_back("button_held false");
    EXPECT_EQ(updates.rows(), expected);
    EXPECT_EQ(pointer::agent_cursor_entry("ignored")->position, b);
  }

  auto mover = drag::make_move_cursor_tool(nullptr);
  r = call_tool(*mover, Json{{"scope", "desktop"}, {"x", 1201.5}, {"y", 33}});
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(result_text(r), "Moved the real desktop pointer to (1202, 33).");
  EXPECT_EQ(core_pointer(*conn_), (std::pair<int, int>{1202, 33}));
  // Without a desktop scope only the agent's own cursor moves.
  r = call_tool(*mover, Json{{"x", 5}, {"y", 6}, {"session", "m"}});
  EXPECT_EQ(result_text(r), "Agent cursor 'm' moved to (5.0, 6.0); the user pointer was unchanged.");
  EXPECT_EQ(core_pointer(*conn_), (std::pair<int, int>{1202, 33}));
}

// A slider window of our own (one application per slider).
class SliderApp {
 public:
  SliderApp(const std::string& name, int x, int y)
      : name_(name),
        child_("GDK_BACKEND=x11 GSETTINGS_BACKEND=memory exec /usr/bin/python3 " +
               std::string(KIV_PLATFORM_TEST_DIR) + "/drag_fixture.py " + name + " " + std::to_string(x) + " " +
               std::to_string(y) + " >/dev/null 2>&1") {
    eventually([&] { return window() != 0; }, 10s);
  }
  pid_t pid() const { return child_.pid(); }
  std::uint64_t window() const {
    for (const auto& w : x11::x11_list_windows(static_cast<std::uint32_t>(child_.pid())))
      if (w.title.rfind(name_ + "=", 0) == 0) return w.window_id;
    return 0;
  }
  int value() const {
    for (const auto& w : x11::x11_list_windows(static_cast<std::uint32_t>(child_.pid())))
      if (w.title.rfind(name_ + "=", 0) == 0) return std::atoi(w.title.c_str() + name_.size() + 1);
    return -1;
  }
  std::optional<FoundElement> slider() const {
    auto found = application_of(static_cast<std::uint32_t>(child_.pid()));
    if (!found) return std::nullopt;
    return find_element(found->app.ref, "slider", name_);
  }

 private:
  std::string name_;
  ShellChild child_;
};

TEST_F(DragDesktop, ParallelDragsRunOnTwoMasters) {
  SliderApp left_app("left", 40, 420), right_app("right", 560, 420);
  const std::uint64_t left_window = left_app.window(), right_window = right_app.window();
  ASSERT_NE(left_window, 0u);
  ASSERT_NE(right_window, 0u);
  std::optional<FoundElement> left, right;
  ASSERT_TRUE(eventually([&] {
    left = left_app.slider();
    right = right_app.slider();
    return left && right;
  }, 10s));
  auto item = [&](const FoundElement& slider, std::uint64_t window, const char* session) {
    auto pos = x11::x11_window_position(window).value();
    auto e = screen_extents(slider.ref).value();
    double y = e.y + e.height / 2.0 - pos.y;
    return Json{{"session", session},          {"window_id", window},
                {"from_x", e.x - pos.x + 4},   {"from_y", y},
                {"to_x", e.x - pos.x + e.width - 2}, {"to_y", y},
                {"duration_ms", 400},          {"steps", 20}};
  };
  auto before = core_pointer(*conn_);
  auto tool = drag::make_parallel_mouse_drag_tool(nullptr);
  CursorRecorder par1("par1"), par2("par2");
  const Json left_item = item(*left, left_window, "par1"), right_item = item(*right, right_window, "par2");
  auto r = call_tool(*tool, Json{{"drags", Json::array({left_item, right_item})}});
  ASSERT_FALSE(r.error()) << result_text(r);
  // Each session's cursor waits at its first point with the button held,
  // follows its drag step by step turned along it, and rests at the last
  // point with the button released.
  for (auto [recorder, drag_item] : {std::pair{&par1, &left_item}, std::pair{&par2, &right_item}}) {
    const std::uint64_t window = (*drag_item)["window_id"];
    const double y = (*drag_item)["from_y"];
    auto first = drag::window_point_to_root(window, (*drag_item)["from_x"].get<double>(), y).value();
    auto last = drag::window_point_to_root(window, (*drag_item)["to_x"].get<double>(), y).value();
    const pointer::ScreenPoint a{double(first.first), double(first.second)}, b{double(last.first), double(last.second)};
    auto rows = recorder->rows();
    ASSERT_GE(rows.size(), 7u) << ::testing::PrintToString(rows);
    EXPECT_EQ(std::vector<std::string>(rows.begin(), rows.begin() + 3),
              (std::vector<std::string>{"window " + std::to_string(window), position_row(a), "button_held true"}));
    EXPECT_EQ(std::vector<std::string>(rows.end() - 3, rows.end()),
              (std::vector<std::string>{position_row(b, 0), "button_held false",
                                        cursor_row(pointer::TargetPointUpdate{b})}));
    // The steps between: positions along the slider's line, turned right.
    for (auto it = rows.begin() + 3; it != rows.end() - 3; ++it) {
      EXPECT_EQ(it->rfind("position ", 0), 0u) << *it;
      EXPECT_EQ(it->substr(it->size() - 3), " @0") << *it;
    }
    EXPECT_EQ(rows[rows.size() - 4], position_row(b, 0));
  }
  EXPECT_EQ(result_text(r), "\u2705 Ran 2 MPX drag gesture(s) concurrently.");
  EXPECT_EQ(structured(r).dump(), R"({"count":2})");
  auto m1 = input::session_master("par1"), m2 = input::session_master("par2");
  ASSERT_TRUE(m1 && m2);
  EXPECT_NE(m1->master_pointer, m2->master_pointer);
  EXPECT_TRUE(eventually([&] { return left_app.value() >= 90 && right_app.value() >= 90; }, 3s))
      << left_app.value() << " " << right_app.value();
  EXPECT_EQ(master_buttons(*conn_, "par1"), 0u);
  EXPECT_EQ(master_buttons(*conn_, "par2"), 0u);
  EXPECT_EQ(core_pointer(*conn_), before);

  // A failing expression is refused before any input.
  auto bad = item(*left, left_window, "par1");
  bad.erase("from_x");
  bad["fn"] = "y+1";
  bad["x_from"] = 0;
  bad["x_to"] = 10;
  r = call_tool(*tool, Json{{"drags", Json::array({bad, item(*right, right_window, "par2")})}});
  EXPECT_TRUE(r.error());
  EXPECT_EQ(result_text(r).rfind("fn must be in terms of x: ", 0), 0u) << result_text(r);
  input::release_session_mpx("par1");
  input::release_session_mpx("par2");
}

TEST(WindowManagerRoundTrip, OpenboxAnswers) {
  ASSERT_TRUE(x11_fixture_desktop());
  // The window manager answers for a window of ours; an unreachable display
  // gives no answer within the limit.
  EXPECT_TRUE(focus::window_manager_round_trip(2, std::chrono::seconds(2)));
  ScopedEnv none("DISPLAY", ":999");
  EXPECT_FALSE(focus::window_manager_round_trip(1, std::chrono::milliseconds(20)));
}

// The synthetic events: a plain window of our own sees the press, the held
// motions and the release with the held button's state; in a cancelled
// action the press is refused and the release still goes out.
TEST(XSendDrag, PressHeldMotionsAndAlwaysARelease) {
  ASSERT_TRUE(x11_fixture_desktop());
  auto c = x11::XConnection::open();
  ASSERT_TRUE(c);
  xcb_window_t w = xcb_generate_id(c->get());
  std::uint32_t values[] = {1, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                   XCB_EVENT_MASK_POINTER_MOTION};
  xcb_create_window(c->get(), XCB_COPY_FROM_PARENT, w, c->root(), 30, 40, 200, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_map_window(c->get(), w);
  ASSERT_TRUE(c->sync());
  auto events = [&] {
    std::vector<std::tuple<int, int, int, int, int>> out;  // code, detail, x, y, state
    auto until = std::chrono::steady_clock::now() + 500ms;
    while (std::chrono::steady_clock::now() < until) {
      while (xcb_generic_event_t* e = xcb_poll_for_event(c->get())) {
        int code = e->response_type & 0x7f;
        if (code >= 4 && code <= 6) {
          auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
          out.emplace_back(code, b->detail, b->event_x, b->event_y, b->state);
        }
        std::free(e);
      }
      std::this_thread::sleep_for(10ms);
    }
    return out;
  };
  ASSERT_TRUE(drag::x11_send_button_press(w, 10, 10, 1));
  ASSERT_TRUE(drag::x11_send_held_motion(w, 20, 15, 1));
  ASSERT_TRUE(drag::x11_send_held_motion(w, 50, 30, 1));
  ASSERT_TRUE(drag::x11_send_button_release(w, 50, 30, 1));
  EXPECT_EQ(events(), (std::vector<std::tuple<int, int, int, int, int>>{
                          {4, 1, 10, 10, 0}, {6, 0, 20, 15, 0x100}, {6, 0, 50, 30, 0x100}, {5, 1, 50, 30, 0x100}}));

  auto cancelled = session::new_action_scope(5s);
  session::cancel_action_io(*cancelled);
  {
    session::ActionScope scope(cancelled);
    EXPECT_FALSE(drag::x11_send_button_press(w, 10, 10, 3));
    EXPECT_FALSE(drag::x11_send_held_motion(w, 50, 30, 3));
    EXPECT_TRUE(drag::x11_send_button_release(w, 50, 30, 3));
  }
  EXPECT_EQ(events(), (std::vector<std::tuple<int, int, int, int, int>>{{5, 3, 50, 30, 0x400}}));
  EXPECT_EQ(drag::button_state_mask(7), 0);
  xcb_destroy_window(c->get(), w);
  (void)c->sync();
}

TEST(DragTools, WindowDragArgumentRefusals) {
  auto tool = drag::make_drag_tool(nullptr);
  struct Case {
    const char* args;
    const char* text;
  } cases[] = {
      {R"({"scope": "desktop", "pid": null, "from_x": 1, "from_y": 1, "to_x": 2, "to_y": 2})",
       "Missing required integer field: pid"},
      {R"({"scope": "DESKTOP", "from_x": 1, "from_y": 1, "to_x": 2, "to_y": 2})",
       "Missing required integer field: pid"},
      {R"({"pid": 1, "from_x": 1, "from_y": 1, "to_x": 2, "to_y": 2})", "window_id is required on Linux."},
      {R"({"pid": 4294967296, "window_id": 1})", "Field pid is out of range for u32: 4294967296"},
      {R"({"scope": "desktop", "from_x": 1, "from_y": 1, "to_x": 2})",
       "drag: invalid arguments: missing field `to_y`"},
      {R"({"scope": "desktop", "from_x": 1, "from_y": 1, "to_x": 2, "to_y": 2, "button": "Left"})",
       "drag: invalid arguments: unknown variant `Left`, expected one of `left`, `right`, `middle`"},
  };
  for (const auto& c : cases) {
    auto r = call_tool(*tool, Json::parse(c.args));
    EXPECT_TRUE(r.error()) << c.args;
    EXPECT_EQ(result_text(r).rfind(c.text, 0), 0u) << c.args << " -> " << result_text(r);
  }
  auto context = std::make_shared<core::PlatformToolContext>();
  auto move = drag::make_mouse_drag_tool(context);
  auto r = call_tool(*move, Json{{"cursor_id", "nobody"}, {"x", 1}, {"y", 2}});
  EXPECT_EQ(result_text(r), "No mouse button is currently held for cursor 'nobody'. Call mouse_button_down first.");
  EXPECT_EQ(structured(r)["held"], false);
  EXPECT_EQ(structured(r)["cursor_id"], "nobody");
  auto down = drag::make_mouse_button_down_tool(context);
  r = call_tool(*down, Json{{"pid", 1}, {"window_id", "12"}, {"x", 1}, {"y", 1}});
  EXPECT_EQ(result_text(r), "window_id is required on Linux.");
}

}  // namespace
}  // namespace kiv::platform::test

namespace kiv::platform::test {
namespace {

// Desktop-scope input moves the person's own pointer, so it must wait for
// another action's guarded foreground run (which holds the interaction lock)
// instead of landing inside it.
TEST_F(DragDesktop, DesktopPointerMovesAndWheelStepsWaitForTheInteractionLock) {
  auto ext = screen_extents(slider_.ref);
  ASSERT_TRUE(ext);
  struct Case {
    const char* name;
    std::shared_ptr<core::DriverTool> tool;
    Json args;
  };
  const double sx = ext->x + 4, sy = ext->y + ext->height / 2.0;
  const std::vector<Case> cases = {
      {"move_cursor", drag::make_move_cursor_tool(nullptr), Json{{"scope", "desktop"}, {"x", 1203}, {"y", 37}}},
      {"scroll", tools::make_scroll_tool(nullptr),
       Json{{"scope", "desktop"}, {"x", sx}, {"y", sy}, {"direction", "down"}, {"amount", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = core_pointer(*conn_);
    std::promise<void> taken, let_go;
    std::thread holder([&] {
      auto guard = focus::acquire_interaction_lock();
      EXPECT_TRUE(guard);
      taken.set_value();
      let_go.get_future().wait();
    });
    taken.get_future().wait();
    auto call = std::async(std::launch::async, [&] { return call_tool(*c.tool, c.args); });
    // While the lock is held nothing is sent: the call waits and the
    // person's pointer stays where it was.
    EXPECT_EQ(call.wait_for(400ms), std::future_status::timeout);
    EXPECT_EQ(core_pointer(*conn_), before);
    let_go.set_value();
    holder.join();
    ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
    auto r = call.get();
    EXPECT_FALSE(r.error()) << result_text(r);
  }
  EXPECT_EQ(core_pointer(*conn_), (std::pair<int, int>{static_cast<int>(std::lround(sx)), static_cast<int>(std::lround(sy))}));
}

}  // namespace
}  // namespace kiv::platform::test
