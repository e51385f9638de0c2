// The session's own master pair: the pool across processes, and background
// clicks and typing with the person's pointer and focus left alone (read
// back), on Xvfb + openbox with the GTK fixture.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "person_window_support.hpp"
#include "process_probe_support.hpp"
#include "desktop_support.hpp"
#include "kiv/testing/scoped_env.hpp"
#include "input/feeder.hpp"
#include "input/keymap.hpp"
#include "input/mpx_actions.hpp"
#include "input/mpx_pool.hpp"
#include "input/pointer_target.hpp"
#include "input/process_identity.hpp"
#include "session/action_scope.hpp"
#include "x11/activation.hpp"
#include "x11/connection.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using kiv::testing::shared_desktop;

// Removes every "KIV " master, so each test starts from an empty pool.
void remove_all_kiv_masters(const x11::XConnection& conn) {
  auto masters = input::list_master_pointers(conn);
  ASSERT_TRUE(masters);
  for (const auto& m : *masters) {
    if (m.name.rfind("KIV ", 0) == 0) ASSERT_TRUE(input::remove_mpx_master(conn, m.id, m.name));
  }
}

std::vector<input::InputDevice> kiv_masters(const x11::XConnection& conn) {
  std::vector<input::InputDevice> out;
  auto masters = input::list_master_pointers(conn);
  for (auto& m : *masters) {
    if (m.name.rfind("KIV ", 0) == 0) out.push_back(m);
  }
  return out;
}

TEST(MpxPool, HolderTokensRoundTripAndClassify) {
  auto id = input::process_identity();
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->pid, static_cast<std::uint32_t>(::getpid()));
  auto token = input::holder_token(*id);
  ASSERT_EQ(token.size(), 42u);
  auto parsed = input::classify_holder(token, "KIV whatever pointer");
  EXPECT_EQ(parsed.state, input::HolderState::held);
  EXPECT_EQ(parsed.identity.pid, id->pid);
  EXPECT_EQ(parsed.identity.start_time, id->start_time);
  EXPECT_EQ(parsed.identity.scope_digest, id->scope_digest);
  EXPECT_EQ(input::classify_holder(std::string(), "KIV x pointer").state, input::HolderState::free);
  EXPECT_EQ(input::classify_holder(std::string("?"), "KIV x pointer").state, input::HolderState::unknown);
  EXPECT_EQ(input::classify_holder(std::string("v1.abc.def"), "KIV x pointer").state, input::HolderState::unknown);
  // Without the property, the name carries the holder.
  std::uint8_t counter[8] = {0, 0, 0, 0, 0, 0, 0, 7};
  std::string name = "KIV " + token + "." + input::base64url(counter, 8) + " pointer";
  EXPECT_EQ(input::classify_holder(std::nullopt, name).state, input::HolderState::held);
  EXPECT_EQ(input::classify_holder(std::nullopt, "KIV session mp-1-2 pointer").state, input::HolderState::unknown);
  // pid 0 is no holder.
  input::ProcessIdentity zero = *id;
  zero.pid = 0;
  EXPECT_EQ(input::classify_holder(input::holder_token(zero), "").state, input::HolderState::unknown);
  EXPECT_EQ(input::base64url_decode("_-B"), std::nullopt);  // not canonical
}

TEST(MpxPool, ClaimParkReclaimAndTakeOver) {
  ASSERT_TRUE(x11_fixture_desktop());
  auto conn = x11::XConnection::open();
  ASSERT_TRUE(conn);
  remove_all_kiv_masters(*conn);
  auto atom = *conn->atom("_KIV_MPX_HOLDER");
  auto own = *input::process_identity();

  auto first = input::acquire_session_master("pool-a");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*input::acquire_session_master("pool-a"), *first);  // recorded
  EXPECT_EQ(input::read_mpx_holder(*conn, first->master_pointer, atom), input::holder_token(own));
  ASSERT_EQ(kiv_masters(*conn).size(), 1u);

  // Released: parked and free; the next session takes the same master.
  input::release_session_mpx("pool-a");
  EXPECT_EQ(input::session_master("pool-a"), std::nullopt);
  EXPECT_EQ(input::read_mpx_holder(*conn, first->master_pointer, atom), std::string());
  auto again = input::acquire_session_master("pool-b");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->master_pointer, first->master_pointer);

  // A second live session of this process gets a master of its own.
  auto other = input::acquire_session_master("pool-c");
  ASSERT_TRUE(other);
  EXPECT_NE(other->master_pointer, again->master_pointer);
  EXPECT_EQ(kiv_masters(*conn).size(), 2u);

  // A holder whose process is gone (no such pid) or whose pid now names
  // another process (another start time) is taken over.
  input::release_session_mpx("pool-b");
  input::release_session_mpx("pool-c");
  input::ProcessIdentity dead = own;
  dead.pid = 4194000;  // above any pid this machine hands out
  input::ProcessIdentity reused = own;
  reused.start_time += 1;
  ASSERT_TRUE(input::set_mpx_holder(*conn, first->master_pointer, atom, input::holder_token(dead)));
  ASSERT_TRUE(input::set_mpx_holder(*conn, other->master_pointer, atom, input::holder_token(reused)));
  auto took_dead = input::acquire_session_master("pool-d");
  auto took_reused = input::acquire_session_master("pool-e");
  ASSERT_TRUE(took_dead && took_reused);
  std::set<std::int32_t> taken{took_dead->master_pointer, took_reused->master_pointer};
  EXPECT_EQ(taken, (std::set<std::int32_t>{first->master_pointer, other->master_pointer}));

  // A live holder of this scope and an unknown holder are never taken.
  input::release_session_mpx("pool-d");
  input::release_session_mpx("pool-e");
  input::ProcessIdentity live = own;
  live.pid = 1;
  auto init_start = input::pid_start_time(1);
  ASSERT_TRUE(init_start);
  live.start_time = *init_start;
  ASSERT_TRUE(input::set_mpx_holder(*conn, first->master_pointer, atom, input::holder_token(live)));
  ASSERT_TRUE(input::set_mpx_holder(*conn, other->master_pointer, atom, "?"));
  auto fresh = input::acquire_session_master("pool-f");
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(taken.count(fresh->master_pointer));
  EXPECT_EQ(kiv_masters(*conn).size(), 3u);
  input::release_session_mpx("pool-f");

  // The server grab is gone: another client's requests go through.
  auto probe = x11::XConnection::open();
  ASSERT_TRUE(probe);
  EXPECT_TRUE(probe->sync());
  remove_all_kiv_masters(*conn);
}

// A button left down on the session's master (a call dropped between its
// press and its release) goes up when the master is given back, since parking
// warps the master, which would otherwise drag with it; and when a parked
// master is claimed again.
TEST(MpxPool, AButtonLeftDownGoesUpWhenTheMasterIsParkedOrClaimed) {
  ASSERT_TRUE(x11_fixture_desktop());
  auto conn = x11::XConnection::open();
  ASSERT_TRUE(conn);
  remove_all_kiv_masters(*conn);
  auto buttons_of = [&](std::int32_t master) -> std::uint32_t {
    auto q = conn->reply(
        xcb_input_xi_query_pointer(conn->get(), conn->root(), static_cast<xcb_input_device_id_t>(master)),
        xcb_input_xi_query_pointer_reply, "XIQueryPointer");
    if (!q || (*q)->buttons_len == 0) return 0xffffffffu;
    return xcb_input_xi_query_pointer_buttons(q->get())[0];
  };
  auto devices = input::acquire_session_master("held-park");
  ASSERT_TRUE(devices) << devices.error().message();
  // A press on the master that nothing records any more: it is left down.
  auto left_down = [&](std::uint8_t button) {
    auto feeder = input::XTestMasterFeeder::open(static_cast<std::uint16_t>(devices->master_pointer));
    ASSERT_TRUE(feeder) << feeder.error().message();
    ASSERT_TRUE((*feeder)->move_to(1, 1));
    ASSERT_TRUE((*feeder)->press_button(button));
    ASSERT_TRUE((*feeder)->settle());
    (void)(*feeder)->xtest().detach_held();
  };
  left_down(1);
  ASSERT_EQ(buttons_of(devices->master_pointer), 1u << 1);
  input::release_session_mpx("held-park");
  EXPECT_EQ(buttons_of(devices->master_pointer), 0u);
  auto core = conn->reply(xcb_query_pointer(conn->get(), conn->root()), xcb_query_pointer_reply, "QueryPointer");
  ASSERT_TRUE(core);
  EXPECT_EQ((*core)->mask & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3), 0);

  // A parked master that another holder left with a button down (it ended
  // between its press and its release) is claimed with nothing down.
  left_down(1);
  ASSERT_EQ(buttons_of(devices->master_pointer), 1u << 1);
  auto again = input::acquire_session_master("held-claim");
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_EQ(again->master_pointer, devices->master_pointer);
  EXPECT_EQ(buttons_of(again->master_pointer), 0u);
  input::release_session_mpx("held-claim");
  remove_all_kiv_masters(*conn);
}

TEST(MpxPool, SingleFlightSetUpAndRemoval) {
  ASSERT_TRUE(x11_fixture_desktop());
  auto conn = x11::XConnection::open();
  ASSERT_TRUE(conn);
  remove_all_kiv_masters(*conn);
  std::vector<std::thread> threads;
  std::vector<Result<input::MpxDevices>> results(4, fail(std::string("unset")));
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] { results[i] = input::acquire_session_master("same-key"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, *results[0]);
  }
  EXPECT_EQ(kiv_masters(*conn).size(), 1u);
  input::release_session_mpx("same-key");

  // Removal: the pair goes; a second removal names what is gone.
  auto added = input::add_mpx_master(*conn, "KIV removal test");
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(added->name, "KIV removal test pointer");
  ASSERT_TRUE(input::remove_mpx_master(*conn, added->master_pointer, added->name));
  auto twice = input::remove_mpx_master(*conn, added->master_pointer, added->name);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(),
            "master pointer " + std::to_string(added->master_pointer) + " is no longer KIV removal test pointer");
  remove_all_kiv_masters(*conn);
}

TEST(UinputFeeder, WritesWholeRecordsAndRefusesWithoutADevice) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    input::UinputFeeder feeder(fds[1]);
    ASSERT_TRUE(feeder.press_button(1));
    ASSERT_TRUE(feeder.release_button(1));
    ASSERT_TRUE(feeder.press_button(3));
    auto bad = feeder.press_button(9);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "unsupported button 9 for uinput pointer");
  }  // the held right button is released
  std::vector<std::uint8_t> got(24 * 10);
  ssize_t n = ::read(fds[0], got.data(), got.size());
  ::close(fds[0]);
  ASSERT_EQ(n, 24 * 8);
  auto expect = [&](int i, std::uint16_t type, std::uint16_t code, std::int32_t value) {
    auto rec = input::input_event_record(type, code, value);
    EXPECT_TRUE(std::equal(rec.begin(), rec.end(), got.begin() + i * 24)) << "record " << i;
  };
  expect(0, 1, 0x110, 1);
  expect(1, 0, 0, 0);
  expect(2, 1, 0x110, 0);
  expect(3, 0, 0, 0);
  expect(4, 1, 0x111, 1);
  expect(6, 1, 0x111, 0);
  // After the deadline, no press is written.
  ASSERT_EQ(::pipe(fds), 0);
  {
    input::UinputFeeder feeder(fds[1]);
    session::ActionScope scope(0ms);
    EXPECT_FALSE(feeder.press_button(1));
  }
  EXPECT_EQ(::read(fds[0], got.data(), got.size()), 0);
  ::close(fds[0]);

  auto missing = input::UinputFeeder::open("/nonexistent/uinput");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::uinput_unavailable);
  EXPECT_EQ(missing.error().message().rfind("uinput unavailable: cannot open /nonexistent/uinput: ", 0), 0u);
  EXPECT_FALSE(input::uinput_route_usable("/nonexistent/uinput"));
}

class MpxBackground : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x11_fixture_desktop());
    auto c = x11::XConnection::open();
    ASSERT_TRUE(c);
    conn_.emplace(std::move(*c));
  }
  // The session's master is parked, as in use; it is not removed, because a
  // GTK client that saw the master may not survive its removal.
  void TearDown() override {
    (void)shared_desktop().fixture_command("close Person");
    input::release_session_mpx("bg");
  }

  // The person works in a second window with the pointer far from the fixture.
  xcb_window_t person_window() { return open_person_window(*conn_, {1200, 700}); }

  std::optional<x11::XConnection> conn_;
};

TEST_F(MpxBackground, ClickLeavesThePersonsPointerAndFocus) {
  ASSERT_TRUE(shared_desktop().fixture_command("label Ready"));
  xcb_window_t fixture = shared_desktop().fixture_xid();
  auto button = fixture_element("push button", "Press me");
  ASSERT_TRUE(button);
  auto ext = screen_extents(button->ref);
  ASSERT_TRUE(ext);
  xcb_window_t person = person_window();
  auto before = input::read_person_focus(*conn_);
  ASSERT_TRUE(before);
  auto pos = x11::x11_window_position(fixture);
  ASSERT_TRUE(pos);
  // The Person window may cover part of the fixture; click where it does not.
  auto delivered = input::mpx_click("bg", fixture, ext->x + ext->width / 2 - pos->x,
                                    ext->y + ext->height / 2 - pos->y, 1, 1);
  if (!delivered && delivered.error().kind() == ErrorKind::target_occluded) {
    GTEST_SKIP() << delivered.error().message();
  }
  ASSERT_TRUE(delivered) << delivered.error().message();
  EXPECT_EQ(delivered->route, "mpx_pointer");
  // The click's evidence: the screen around the point was compared (the
  // pressed button redraws), no popup of its own appeared.
  ASSERT_TRUE(delivered->evidence);
  EXPECT_TRUE(delivered->evidence->region_change);
  EXPECT_EQ(delivered->evidence->x, delivered->screen_x);
  EXPECT_TRUE(eventually(
      [] {
        for (int n = 1; n < 10; ++n) {
          if (fixture_element("label", "Clicked " + std::to_string(n))) return true;
        }
        return false;
      },
      5000ms));
  auto after = input::read_person_focus(*conn_);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->pointer_x, before->pointer_x);
  EXPECT_EQ(after->pointer_y, before->pointer_y);
  // openbox clears _NET_ACTIVE_WINDOW after input through a second master;
  // the X focus decides where the person's keys go.
  EXPECT_TRUE(!after->active || *after->active == person);
  EXPECT_TRUE(x11::focus_within_window(*conn_, after->focus, person));
}

TEST_F(MpxBackground, TheRouteProbeAnswersFromTheAvailableFeeder) {
  EXPECT_TRUE(input::background_route_usable());  // Xvfb: XInput 2.4, no uinput
  EXPECT_FALSE(input::uinput_route_usable());
  {
    kiv::testing::ScopedEnv kde("XDG_CURRENT_DESKTOP", "KDE");
    kiv::testing::ScopedEnv type("XDG_SESSION_TYPE", "x11");
    EXPECT_FALSE(input::background_route_usable());
    auto refused = input::acquire_session_master("kde");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::uinput_unavailable);
  }
  kiv::testing::ScopedEnv display("DISPLAY", "/nonexistent:0");
  EXPECT_FALSE(input::background_route_usable());
}

TEST(ProcessIdentity, KdeDetection) {
  using kiv::testing::ScopedEnv;
  struct Case {
    const char *type, *wayland, *desktop, *full, *display;
    bool kde;
  };
  for (const Case& c : {Case{"X11", nullptr, "KDE", nullptr, nullptr, true},
                        Case{"wayland", nullptr, "KDE", nullptr, ":0", false},
                        Case{nullptr, "wayland-0", "KDE", nullptr, ":0", false},
                        Case{nullptr, nullptr, "ubuntu:GNOME", nullptr, ":0", false},
                        Case{nullptr, nullptr, " Plasma ;other", nullptr, ":0", true},
                        Case{nullptr, nullptr, "KDE-extra", nullptr, ":0", false},
                        Case{nullptr, nullptr, nullptr, "True ", ":0", true},
                        Case{nullptr, nullptr, nullptr, "on", ":0", false},
                        Case{nullptr, nullptr, "KDE", nullptr, "  ", false}}) {
    ScopedEnv t("XDG_SESSION_TYPE", c.type), w("WAYLAND_DISPLAY", c.wayland), d("XDG_CURRENT_DESKTOP", c.desktop),
        sd("XDG_SESSION_DESKTOP", nullptr), ds("DESKTOP_SESSION", nullptr), f("KDE_FULL_SESSION", c.full),
        x("DISPLAY", c.display);
    EXPECT_EQ(input::is_kde_plasma_x11_session(), c.kde) << (c.desktop ? c.desktop : "") << (c.full ? c.full : "");
  }
}

TEST_F(MpxBackground, RefusalsBeforeAnyInput) {
  xcb_window_t fixture = shared_desktop().fixture_xid();
  auto outside = input::mpx_click("bg", fixture, -50, -50, 1, 1);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().kind(), ErrorKind::point_outside_window);
  // A window of this process over the fixture covers it.
  auto pos = x11::x11_window_position(fixture);
  ASSERT_TRUE(pos);
  xcb_window_t cover = xcb_generate_id(conn_->get());
  std::uint32_t values[] = {1};
  xcb_create_window(conn_->get(), XCB_COPY_FROM_PARENT, cover, conn_->root(), static_cast<std::int16_t>(pos->x),
                    static_cast<std::int16_t>(pos->y), 60, 60, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                    XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(conn_->get(), cover);
  (void)conn_->sync();
  auto covered = input::mpx_click("bg", fixture, 10, 10, 1, 1);
  xcb_destroy_window(conn_->get(), cover);
  (void)conn_->sync();
  ASSERT_FALSE(covered);
  EXPECT_EQ(covered.error().kind(), ErrorKind::target_occluded);
  EXPECT_NE(covered.error().message().find("is covered by window " + std::to_string(cover)), std::string::npos);
  EXPECT_NE(covered.error().message().find("(pid " + std::to_string(::getpid()) + ")"), std::string::npos);
  // After the deadline nothing is pressed.
  {
    session::ActionScope scope(0ms);
    auto late = input::mpx_click("bg", fixture, 20, 20, 1, 1);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind(), ErrorKind::foreground_timeout);
  }
  EXPECT_EQ(input::detect_toolkit_from_maps(static_cast<std::uint32_t>(shared_desktop().fixture_pid())), "gtk3");
}

// All borrowed keycodes are bound before the first key: a text needing more
// than the server has is refused whole, with nothing typed.
TEST_F(MpxBackground, ATextNeedingMoreSpareKeycodesThanExistTypesNothing) {
  xcb_window_t w = xcb_generate_id(conn_->get());
  std::uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS};
  xcb_create_window(conn_->get(), XCB_COPY_FROM_PARENT, w, conn_->root(), 0, 0, 50, 50, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                    XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_map_window(conn_->get(), w);
  auto before = input::read_keyboard_mapping(*conn_);
  ASSERT_TRUE(before);
  {
    // One spare keycode is left; the others carry placeholders meanwhile.
    struct OneSpare {
      const x11::XConnection& conn;
      std::uint8_t per;
      std::vector<std::uint8_t> filled;
      ~OneSpare() {
        std::vector<std::uint32_t> none(per, 0);
        for (auto k : filled) xcb_change_keyboard_mapping(conn.get(), 1, k, per, none.data());
        (void)conn.sync();
      }
    } one{*conn_, before->keysyms_per_keycode, {}};
    std::vector<std::uint8_t> spare;
    while (auto k = input::find_spare_keycode(*before, spare)) spare.push_back(*k);
    ASSERT_GE(spare.size(), 1u);
    for (std::size_t i = 1; i < spare.size(); ++i) {
      std::vector<std::uint32_t> placeholder(one.per, 0x1000100 + static_cast<std::uint32_t>(i));
      xcb_change_keyboard_mapping(conn_->get(), 1, spare[i], one.per, placeholder.data());
      one.filled.push_back(spare[i]);
    }
    ASSERT_TRUE(conn_->sync());
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn_->get())) std::free(e);
    auto refused = input::mpx_type_text("bg", w, "a\xc3\xa9\xe2\x82\xac\xc3\xa9");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "typed 0 of 4 characters: the text needs 2 spare keycodes: Keysym 0x10020AC not in keyboard map for key "
              "'\xe2\x82\xac' and no spare keycode could be remapped: no spare keycode available to remap keysym "
              "0x10020AC");
    std::this_thread::sleep_for(200ms);
    int presses = 0;
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn_->get())) {
      if ((e->response_type & 0x7f) == XCB_KEY_PRESS) ++presses;
      std::free(e);
    }
    EXPECT_EQ(presses, 0);
  }
  auto after = input::read_keyboard_mapping(*conn_);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->keysyms, before->keysyms);
  xcb_destroy_window(conn_->get(), w);
  (void)conn_->sync();
}

TEST_F(MpxBackground, TypedKeysArriveAtAPlainWindow) {
  xcb_window_t w = xcb_generate_id(conn_->get());
  // Unmanaged, so the window manager's own reaction to a focus change on it
  // (marking it active) cannot stand in for what the typing did.
  std::uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS};
  xcb_create_window(conn_->get(), XCB_COPY_FROM_PARENT, w, conn_->root(), 0, 0, 50, 50, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                    XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_map_window(conn_->get(), w);
  (void)conn_->sync();
  std::this_thread::sleep_for(200ms);
  xcb_window_t person = person_window();
  auto before = input::read_person_focus(*conn_);
  auto mapping_before = input::read_keyboard_mapping(*conn_);
  ASSERT_TRUE(before && mapping_before);
  auto report = input::mpx_type_text("bg", w, "aB€");
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->characters, 3u);
  EXPECT_EQ(report->remapped_keysyms, 1u);  // € is on no key of the US map
  int presses = 0;
  std::string detail;
  auto until = std::chrono::steady_clock::now() + 2s;
  while (presses < 3 && std::chrono::steady_clock::now() < until) {
    xcb_generic_event_t* e = xcb_poll_for_event(conn_->get());
    if (e == nullptr) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    if ((e->response_type & 0x7f) == XCB_KEY_PRESS) {
      auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
      if (k->event == w && k->detail != 50 && k->detail != 62) ++presses;  // not Shift
      detail += std::to_string(k->detail) + " ";
    }
    std::free(e);
  }
  EXPECT_EQ(presses, 3) << detail;
  // The person's pointer and focus stayed; the borrowed keycode went back.
  auto after = input::read_person_focus(*conn_);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->pointer_x, before->pointer_x);
  // openbox clears _NET_ACTIVE_WINDOW after input through a second master;
  // the X focus decides where the person's keys go.
  EXPECT_TRUE(!after->active || *after->active == person);
  EXPECT_TRUE(x11::focus_within_window(*conn_, after->focus, person));
  auto mapping_after = input::read_keyboard_mapping(*conn_);
  ASSERT_TRUE(mapping_after);
  EXPECT_EQ(mapping_after->keysyms, mapping_before->keysyms);
  xcb_destroy_window(conn_->get(), w);
  (void)conn_->sync();
}

TEST_F(MpxBackground, TypingReachesTheGtkEntryOfAnInactiveWindow) {
  xcb_window_t fixture = shared_desktop().fixture_xid();
  auto entry = fixture_element("text");
  ASSERT_TRUE(entry);
  auto text_now = [&]() -> std::string {
    auto proxies = atspi::bounded_get_proxies(atspi::bounded_accessible_proxy(connection(), entry->ref).value());
    auto text = atspi::bounded_text_proxy(proxies.value());
    if (!text.ok()) return {};
    auto t = atspi::bounded_get_text(text.value(), 0, -1);
    return t.ok() ? t.value() : std::string();
  };
  // The entry is the fixture's focus widget; then the person moves on to
  // another window.
  auto grab = *connection().bus->new_call(entry->ref.bus_name, entry->ref.path, "org.a11y.atspi.Component",
                                          "GrabFocus");
  ASSERT_TRUE(connection().bus->call(grab, 3s).ok());
  ASSERT_TRUE(eventually([&] { return x11::root_active_window(*conn_) == fixture; }));
  xcb_window_t person = person_window();
  auto before = input::read_person_focus(*conn_);
  ASSERT_TRUE(before);
  std::string start = text_now();
  // Other tests read the entry's text: put it back on every way out.
  struct Restore {
    AtspiObjectRef ref;
    std::string text;
    ~Restore() {
      auto set = *connection().bus->new_call(ref.bus_name, ref.path, "org.a11y.atspi.EditableText",
                                             "SetTextContents");
      set << text;
      (void)connection().bus->call(set, 3s);
    }
  } restore{entry->ref, start};
  const std::string typed = "Grüße €ł";
  auto report = input::mpx_type_text("bg", fixture, typed);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->characters, 8u);
  EXPECT_TRUE(eventually([&] { return text_now().find(typed) != std::string::npos; }, 5000ms))
      << "before: " << start << " now: " << text_now();
  auto after = input::read_person_focus(*conn_);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->pointer_x, before->pointer_x);
  auto chain = x11::window_ancestors(*conn_, after->focus);
  auto person_chain = x11::window_ancestors(*conn_, person);
  ASSERT_FALSE(chain.empty() || person_chain.empty());
  EXPECT_EQ(chain.back(), person_chain.back());  // the X focus is still in the person's window
}

}  // namespace
}  // namespace kiv::platform::test
