// Keys through the session's master keyboard with the server's own proof of
// delivery (raw key reports of the master's keyboard slave), what an earlier
// action left down let go first, and the waits for slave devices; on Xvfb +
// openbox with the GTK fixture.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xcb/xtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_support.hpp"
#include "input/feeder.hpp"
#include "input/key_delivery.hpp"
#include "input/mpx_actions.hpp"
#include "input/mpx_pool.hpp"
#include "input/slave_device.hpp"
#include "input/xtest.hpp"
#include "keyboard/key_chord.hpp"
#include "keyboard/key_outcomes.hpp"
#include "person_window_support.hpp"
#include "process_probe_support.hpp"
#include "session/action_scope.hpp"
#include "tool_test_support.hpp"
#include "x11/connection.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using input::KeyEvent;
using kiv::testing::shared_desktop;

std::vector<KeyEvent> letters(int n) {
  std::vector<KeyEvent> out;
  for (int i = 0; i < n; ++i) {
    out.push_back({static_cast<std::uint8_t>(38 + i), true});
    out.push_back({static_cast<std::uint8_t>(38 + i), false});
  }
  return out;
}

TEST(KeyDeliveryPlan, FilterCheckpointsAndCompletedCharacters) {
  const KeyEvent pa{38, true}, ra{38, false}, pc{37, true}, rc{37, false}, pt{28, true}, rt{28, false};
  struct FilterCase {
    std::vector<KeyEvent> in, out;
  };
  const FilterCase filters[] = {
      {{pa, pa, ra, ra}, {pa, ra}},
      {{ra, pa, ra}, {pa, ra}},
      {{}, {}},
      {{pc, pt, pc, rt, rc, rc}, {pc, pt, rt, rc}},
  };
  for (const auto& c : filters) EXPECT_EQ(input::filter_key_events(c.in), c.out);

  // Ten letters: checkpoints after the fourth character (event 7) and the
  // eighth (event 15); never after the last event.
  auto cps = input::key_checkpoints(letters(10));
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < cps.size(); ++i)
    if (cps[i]) at.push_back(i);
  EXPECT_EQ(at, (std::vector<std::size_t>{7, 15}));
  // A chord held down to its end has none.
  std::vector<KeyEvent> held;
  for (int i = 0; i < 6; ++i) held.push_back({static_cast<std::uint8_t>(40 + i), true});
  for (int i = 5; i >= 0; --i) held.push_back({static_cast<std::uint8_t>(40 + i), false});
  for (bool c : input::key_checkpoints(held)) EXPECT_FALSE(c);

  struct CharCase {
    std::vector<KeyEvent> events;
    std::size_t count, characters;
  };
  const CharCase chars[] = {
      {letters(10), 5, 2},   // reported 5 of the first 8: two characters done
      {letters(10), 8, 4},
      {letters(10), 20, 10},
      {{pc, pt, rt, rc}, 4, 1},  // ctrl+t is one character
      {{pc, pt, rt, rc}, 3, 0},
  };
  for (const auto& c : chars) EXPECT_EQ(input::completed_characters(c.events, c.count), c.characters);
}

class MasterKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x11_fixture_desktop());
    auto c = x11::XConnection::open();
    ASSERT_TRUE(c);
    conn_.emplace(std::move(*c));
  }
  void TearDown() override {
    (void)shared_desktop().fixture_command("close Person");
    input::release_session_mpx("keys");
  }
  std::optional<x11::XConnection> conn_;
};

TEST_F(MasterKeys, OnlyTheSessionsKeyboardSlaveIsCounted) {
  auto devices = input::acquire_session_master("keys");
  ASSERT_TRUE(devices) << devices.error().message();
  auto slave = input::master_key_slave(*conn_, devices->master_keyboard);
  ASSERT_TRUE(slave) << slave.error().message();
  auto missing = input::master_key_slave(*conn_, devices->master_pointer);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "master keyboard " + std::to_string(devices->master_pointer) + " vanished");

  auto watch = input::RawKeyWatch::open(*slave);
  ASSERT_TRUE(watch) << watch.error().message();
  EXPECT_TRUE((*watch)->await(0));  // nothing written: confirmed at once
  auto feeder = input::XTestMasterFeeder::open(static_cast<std::uint16_t>(devices->master_pointer));
  ASSERT_TRUE(feeder);
  constexpr std::uint8_t kShiftL = 50;
  ASSERT_TRUE((*feeder)->press_key(kShiftL));
  ASSERT_TRUE((*feeder)->release_key(kShiftL));
  ASSERT_TRUE((*feeder)->settle());
  EXPECT_TRUE((*watch)->await(2));
  EXPECT_EQ((*watch)->confirmed(), 2u);
  // The person's keyboard (the core XTEST keyboard) is not the session's.
  {
    input::XTestInput core(*conn_);
    ASSERT_TRUE(core.press_key(kShiftL));
    ASSERT_TRUE(core.release_key(kShiftL));
    ASSERT_TRUE(core.sync());
  }
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE((*watch)->await(3, 300ms));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ((*watch)->confirmed(), 2u);
}

TEST_F(MasterKeys, WhatAnEarlierActionLeftDownIsLetGoAndTheChordIsConfirmed) {
  // The keys go to a plain window of the test's own, so they change no
  // widget other tests read.
  const auto pid = static_cast<std::uint32_t>(::getpid());
  const xcb_window_t fixture = xcb_generate_id(conn_->get());
  xcb_create_window(conn_->get(), XCB_COPY_FROM_PARENT, fixture, conn_->root(), 20, 20, 120, 80, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, conn_->screen()->root_visual, 0, nullptr);
  xcb_map_window(conn_->get(), fixture);
  ASSERT_TRUE(conn_->sync());
  struct Destroy {
    const x11::XConnection& conn;
    xcb_window_t w;
    ~Destroy() {
      xcb_destroy_window(conn.get(), w);
      (void)conn.sync();
    }
  } destroy{*conn_, fixture};
  ASSERT_TRUE(eventually([&] {
    auto a = conn_->reply(xcb_get_window_attributes(conn_->get(), fixture), xcb_get_window_attributes_reply,
                          "GetWindowAttributes");
    return a && (*a)->map_state == XCB_MAP_STATE_VIEWABLE;
  }));
  xcb_window_t person = open_person_window(*conn_, {1200, 700});
  auto devices = input::acquire_session_master("keys");
  ASSERT_TRUE(devices) << devices.error().message();
  // An earlier action left button 1 and Shift down on the session's masters
  // and Caps Lock locked on its keyboard.
  {
    auto feeder = input::XTestMasterFeeder::open(static_cast<std::uint16_t>(devices->master_pointer));
    ASSERT_TRUE(feeder);
    ASSERT_TRUE((*feeder)->press_button(1));
    ASSERT_TRUE((*feeder)->press_key(50));
    ASSERT_TRUE((*feeder)->settle());
    (void)(*feeder)->xtest().detach_held();
  }
  // The window manager acts on that press a moment later (it may focus the
  // window under the master pointer); the person's window takes the focus
  // back before the delivery measures it.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  xcb_set_input_focus(conn_->get(), XCB_INPUT_FOCUS_POINTER_ROOT, person, XCB_CURRENT_TIME);
  ASSERT_TRUE(conn_->sync());
  ASSERT_TRUE(eventually([&] { return x11::focus_within_window(*conn_, input::read_person_focus(*conn_)->focus, person); }));
  (void)conn_->reply(xcb_xkb_use_extension(conn_->get(), 1, 0), xcb_xkb_use_extension_reply, "XkbUseExtension");
  ASSERT_TRUE(conn_->check(xcb_xkb_latch_lock_state_checked(conn_->get(),
                                                            static_cast<xcb_xkb_device_spec_t>(devices->master_keyboard),
                                                            0x02, 0x02, 0, 0, 0, 0, 0),
                           "XkbLatchLockState"));
  auto state = [&] {
    auto q = conn_->reply(xcb_input_xi_query_pointer(conn_->get(), conn_->root(),
                                                     static_cast<xcb_input_device_id_t>(devices->master_pointer)),
                          xcb_input_xi_query_pointer_reply, "XIQueryPointer");
    EXPECT_TRUE(q);
    std::uint32_t buttons = (*q)->buttons_len > 0 ? xcb_input_xi_query_pointer_buttons(q->get())[0] : 0;
    return std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>(buttons & 0xE, (*q)->mods.base, (*q)->mods.locked);
  };
  auto [buttons, base, locked] = state();
  ASSERT_EQ(buttons, 2u);
  ASSERT_EQ(base, 1u);
  ASSERT_EQ(locked, 2u);

  auto sent = keyboard::mpx_send_key_chord("keys", pid, fixture, "End", {}, std::nullopt);
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_TRUE(sent->keys);
  const auto& report = *sent->keys;
  EXPECT_EQ(report.released_stuck_input,
            (std::vector<std::string>{"button1", "modifiers(base=0x1)", "locked/latched modifiers (0x2/0x0)"}));
  EXPECT_TRUE(report.delivery_confirmed);
  EXPECT_EQ(report.key_events, 2u);
  EXPECT_TRUE(report.virtual_focus_held);
  EXPECT_TRUE(report.core_focus_unchanged);
  auto [b2, base2, locked2] = state();
  EXPECT_EQ(b2, 0u);
  EXPECT_EQ(base2, 0u);
  EXPECT_EQ(locked2, 0u);
  EXPECT_TRUE(x11::focus_within_window(*conn_, input::read_person_focus(*conn_)->focus, person));

  // A clean delivery lets nothing go.
  auto again = keyboard::mpx_send_key_chord("keys", pid, fixture, "End", {}, std::nullopt);
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_TRUE(again->keys);
  EXPECT_TRUE(again->keys->released_stuck_input.empty());
  EXPECT_TRUE(again->keys->delivery_confirmed);
}

TEST(KeyDeliveryResult, UnconfirmedKeysAreSuspectedAndReleasesAreNamed) {
  struct Case {
    bool confirmed, held;
    std::vector<std::string> released;
    const char* effect;
    bool warning;
  };
  const Case cases[] = {
      {true, true, {}, "unverifiable", false},
      {false, true, {}, "suspected_noop", true},
      {true, false, {}, "suspected_noop", true},
      {true, true, {"button3", "locked/latched modifiers (0x0/0x1)"}, "unverifiable", false},
  };
  for (const auto& c : cases) {
    input::VirtualKeyReport report;
    report.key_events = 2;
    report.delivery_confirmed = c.confirmed;
    report.virtual_focus_held = c.held;
    report.core_focus_unchanged = true;
    report.released_stuck_input = c.released;
    keyboard::KeyDelivery delivery{keyboard::KeyDelivery::Kind::master_keyboard, {}, false, report};
    auto r = keyboard::key_action_result("Pressed key 'End'", delivery);
    const Json s = structured(r);
    EXPECT_EQ(s["effect"], c.effect);
    EXPECT_EQ(s["path"], "mpx_xtest");
    EXPECT_EQ(s["delivery_confirmed"], c.confirmed);
    EXPECT_EQ(s["virtual_focus_held"], c.held);
    EXPECT_EQ(s["key_events"], 2);
    const std::string text = result_text(r);
    EXPECT_EQ(text.find("Warning: the target lost the virtual keyboard's focus") != std::string::npos, c.warning);
    if (c.released.empty()) {
      EXPECT_FALSE(s.contains("released_stuck_input"));
    } else {
      EXPECT_EQ(s["released_stuck_input"], Json(c.released));
      EXPECT_NE(text.find("Released stuck virtual input left by an earlier action before delivering: button3, "
                          "locked/latched modifiers (0x0/0x1)."),
                std::string::npos)
          << text;
    }
  }
}

TEST(SlaveDevices, TheWaitFindsANewSlaveByNameAndUseAndSeesItGo) {
  ASSERT_TRUE(x11_fixture_desktop());
  auto conn = x11::XConnection::open();
  ASSERT_TRUE(conn);
  const std::string name = "KIV slave wait";
  // The master pair comes a moment after the wait started.
  std::thread later([&] {
    std::this_thread::sleep_for(200ms);
    auto c = x11::XConnection::open();
    if (c) (void)input::add_mpx_master(*c, name);
  });
  auto found = input::wait_for_slave_device(*conn, name + " XTEST keyboard", input::kSlaveKeyboardUse);
  later.join();
  ASSERT_TRUE(found) << found.error().message();
  // The same name with the other use is no match.
  const auto started = std::chrono::steady_clock::now();
  auto wrong = input::wait_for_slave_device(*conn, name + " XTEST keyboard", input::kSlavePointerUse, 300ms);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "timed out waiting for X input slave device '" + name + " XTEST keyboard'");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  {
    // Past the action's deadline the list is still read once.
    session::ActionScope spent(0ms);
    EXPECT_TRUE(input::wait_for_slave_device(*conn, name + " XTEST pointer", input::kSlavePointerUse));
    EXPECT_FALSE(input::wait_for_device_gone(*conn, name + " XTEST pointer"));
  }
  input::flatten_slave_acceleration(*conn, *found);  // no libinput property on Xvfb: left alone
  auto masters = input::list_master_pointers(*conn);
  ASSERT_TRUE(masters);
  for (const auto& m : *masters)
    if (m.name == name + " pointer") ASSERT_TRUE(input::remove_mpx_master(*conn, m.id, m.name));
  EXPECT_TRUE(input::wait_for_device_gone(*conn, name + " XTEST keyboard"));
}

}  // namespace
}  // namespace kiv::platform::test
