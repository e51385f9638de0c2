// Keyboard-grabbing popups and the background key road's choice of master
// keyboard, the window watch and focus-after classification of foreground
// actions, and the Qt5 focus bridge's refusals: against Xvfb + openbox with
// windows of this test process (the X server attributes them to it) and the
// GTK fixture.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "desktop_support.hpp"
#include "focus/focus_guard.hpp"
#include "keyboard/key_chord.hpp"
#include "input/click_evidence.hpp"
#include "input/mpx_actions.hpp"
#include "input/mpx_lifetime.hpp"
#include "input/mpx_pool.hpp"
#include "input/popup_grab.hpp"
#include "input/server_check.hpp"
#include "kiv/testing/scoped_env.hpp"
#include "input/qt5_focus_bridge.hpp"
#include "keyboard/entry_insert.hpp"
#include "process_probe_support.hpp"
#include "session/action_scope.hpp"
#include "x11/connection.hpp"
#include "x11/window_watch.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using kiv::testing::shared_desktop;

// A window of this process: a managed top-level one, or an override-redirect
// popup (optionally typed), mapped and titled.
class TestWindow {
 public:
  TestWindow(const x11::XConnection& conn, const std::string& title, bool popup, std::uint16_t w = 120,
             std::uint16_t h = 80, xcb_window_t parent = 0)
      : conn_(conn), id_(xcb_generate_id(conn.get())) {
    std::uint32_t values[] = {popup ? 1u : 0u};
    xcb_create_window(conn.get(), XCB_COPY_FROM_PARENT, id_, parent ? parent : conn.root(), 30, 30, w, h, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_change_property(conn.get(), XCB_PROP_MODE_REPLACE, id_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
  }
  void type(const char* name) {
    auto type = conn_.atom("_NET_WM_WINDOW_TYPE");
    auto value = conn_.atom(name);
    xcb_atom_t v = *value;
    xcb_change_property(conn_.get(), XCB_PROP_MODE_REPLACE, id_, *type, XCB_ATOM_ATOM, 32, 1, &v);
  }
  void map() {
    xcb_map_window(conn_.get(), id_);
    (void)conn_.sync();
  }
  ~TestWindow() {
    xcb_destroy_window(conn_.get(), id_);
    (void)conn_.sync();
  }
  xcb_window_t id() const { return id_; }

 private:
  const x11::XConnection& conn_;
  xcb_window_t id_;
};

std::uint32_t me() { return static_cast<std::uint32_t>(::getpid()); }

class PopupGrab : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x11_fixture_desktop());
    auto c = x11::XConnection::open();
    ASSERT_TRUE(c) << c.error().message();
    conn_.emplace(std::move(*c));
  }
  void focus(xcb_window_t w) {
    xcb_set_input_focus(conn_->get(), XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
    (void)conn_->sync();
  }
  std::optional<x11::XConnection> conn_;
};

TEST_F(PopupGrab, OnlyKeyboardTakingPopupsOfThePidCount) {
  // Nothing of this process is open: no popup.
  EXPECT_EQ(input::find_grab_popup(me()), std::nullopt);

  TestWindow menu(*conn_, "menu", true);
  menu.map();
  TestWindow tip(*conn_, "tip", true);
  tip.type("_NET_WM_WINDOW_TYPE_TOOLTIP");
  tip.map();  // above the menu
  TestWindow tiny(*conn_, "tiny", true, 1, 1);
  tiny.map();
  TestWindow unmapped(*conn_, "unmapped", true);
  (void)conn_->sync();

  // The tooltip on top is skipped; a popup without any type counts.
  auto found = input::find_grab_popup(me());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->window, menu.id());
  EXPECT_EQ(found->title, "menu");
  // Another process's popups are never considered.
  EXPECT_EQ(input::find_grab_popup(static_cast<std::uint32_t>(shared_desktop().fixture_pid())), std::nullopt);

  // A typed menu popup still counts; a notification does not.
  TestWindow note(*conn_, "note", true);
  note.type("_NET_WM_WINDOW_TYPE_NOTIFICATION");
  note.map();
  TestWindow combo(*conn_, "combo", true);
  combo.type("_NET_WM_WINDOW_TYPE_COMBO");
  combo.map();
  note.map();  // raise the notification above the combo list
  xcb_configure_window(conn_->get(), note.id(), XCB_CONFIG_WINDOW_STACK_MODE,
                       std::array<std::uint32_t, 1>{XCB_STACK_MODE_ABOVE}.data());
  (void)conn_->sync();
  found = input::find_grab_popup(me());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->window, combo.id());
}

TEST_F(PopupGrab, CoreFocusOwnerIsFoundFromANestedFocusWindow) {
  TestWindow top(*conn_, "focus owner", false);
  top.map();
  ASSERT_TRUE(eventually([&] {
    auto attrs = conn_->reply(xcb_get_window_attributes(conn_->get(), top.id()), xcb_get_window_attributes_reply, "a");
    return attrs && (*attrs)->map_state == XCB_MAP_STATE_VIEWABLE;
  }));
  TestWindow child(*conn_, "", false, 20, 20, top.id());
  child.map();
  TestWindow grandchild(*conn_, "", false, 10, 10, child.id());
  grandchild.map();
  // (openbox takes a focus left at None, PointerRoot or the root back at
  // once, so those are not shown live.)
  EXPECT_TRUE(eventually([&] {
    focus(grandchild.id());
    return input::core_focus_owner_pid() == me();
  }));
  focus(static_cast<xcb_window_t>(shared_desktop().fixture_xid()));
  EXPECT_EQ(input::core_focus_owner_pid(), static_cast<std::uint32_t>(shared_desktop().fixture_pid()));
}

TEST_F(PopupGrab, TheBackgroundRoadPicksTheOpenersKeyboardOrRefusesWithWords) {
  const std::uint64_t target = 4242;
  // No popup: the caller's keyboard on the target window.
  auto plain = input::choose_popup_aware_route(me(), target, "caller");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->session_key, "caller");
  EXPECT_EQ(plain->window, target);
  EXPECT_FALSE(plain->grab_popup);

  TestWindow top(*conn_, "popup owner", false);
  top.map();
  const auto before = input::popup_ids_of(me());
  TestWindow menu(*conn_, "File", true);
  menu.map();

  // Opened by no session, the core focus with another process: refused,
  // naming the pid, the popup and the focus owner.
  const auto fixture = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
  focus(static_cast<xcb_window_t>(shared_desktop().fixture_xid()));
  auto refused = input::choose_popup_aware_route(me(), target, "caller");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::popup_keyboard_grab);
  auto popup = input::find_grab_popup(me());
  ASSERT_TRUE(popup);
  EXPECT_EQ(refused.error().message(),
            "pid " + std::to_string(me()) + " has " + x11::describe_popup_window(*popup) +
                " open, which holds a keyboard grab that drops keys from the virtual keyboard, and the core focus "
                "belongs to pid " + std::to_string(fixture) + "; no key was sent");
  // With no focus window at all, "no window" (the window manager does not
  // leave the focus at None long enough to show it live).
  EXPECT_EQ(input::popup_keyboard_grab_error(7, *popup, std::nullopt).message(),
            "pid 7 has " + x11::describe_popup_window(*popup) +
                " open, which holds a keyboard grab that drops keys from the virtual keyboard, and the core focus "
                "belongs to no window; no key was sent");
  // The core focus in the target itself: only the person's core keyboard
  // would reach the popup, and the background road never uses it.
  ASSERT_TRUE(eventually([&] {
    focus(top.id());
    return input::core_focus_owner_pid() == me();
  }));
  refused = input::choose_popup_aware_route(me(), target, "caller");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::popup_keyboard_grab);
  EXPECT_NE(refused.error().message().find("background delivery never uses"), std::string::npos);

  // Opened by a session's click: that session's keyboard, on the popup.
  auto devices = input::acquire_session_master("opener");
  ASSERT_TRUE(devices) << devices.error().message();
  input::record_session_popups("opener", me(), before);
  auto routed = input::choose_popup_aware_route(me(), target, "caller");
  ASSERT_TRUE(routed) << routed.error().message();
  EXPECT_EQ(routed->session_key, "opener");
  EXPECT_EQ(routed->window, menu.id());
  ASSERT_TRUE(routed->grab_popup);
  // That session gone: no owner again.
  input::forget_session_popups("opener");
  EXPECT_EQ(input::resolve_key_session(menu.id()).error().kind(), ErrorKind::popup_owner_gone);
  input::release_session_mpx("opener");
  focus(static_cast<xcb_window_t>(shared_desktop().fixture_xid()));
}

TEST_F(PopupGrab, KeysForAMenuASessionsClickOpenedGoThroughThatSessionsKeyboard) {
  auto& desk = shared_desktop();
  const auto pid = static_cast<std::uint32_t>(desk.fixture_pid());
  const auto window = open_fixture_window("menubar", "Popup Keys");
  ASSERT_NE(window, 0u);
  std::optional<FoundElement> file;
  ASSERT_TRUE(eventually([&] {
    auto app = application_of(pid);
    if (!app) return false;
    file = find_element(app->app.ref, "menu", std::string("File"));
    return file.has_value();
  }));
  auto ext = screen_extents(file->ref);
  auto pos = x11::x11_window_position(window);
  ASSERT_TRUE(ext && pos);
  auto clicked = input::mpx_click("popup-opener", window, ext->x + ext->width / 2 - pos->x,
                                  ext->y + ext->height / 2 - pos->y, 1, 1);
  ASSERT_TRUE(clicked) << clicked.error().message();
  ASSERT_TRUE(clicked->evidence);
  std::optional<std::uint64_t> menu;
  for (const auto& p : clicked->evidence->appeared_popups)
    if (p.pid == pid) menu = p.window;
  ASSERT_TRUE(menu) << "the click opened no menu";
  auto holder = input::resolve_key_session(*menu);
  ASSERT_TRUE(holder) << holder.error().message();
  EXPECT_EQ(*holder, "popup-opener");

  // Another session's keys for the window go through the opener's keyboard
  // to the open menu: the first item is activated.
  auto down = keyboard::send_keys_to_x11_window("popup-other", pid, window, "Down", {}, std::nullopt);
  ASSERT_TRUE(down) << down.error().message();
  auto enter = keyboard::send_keys_to_x11_window("popup-other", pid, window, "Return", {}, std::nullopt);
  ASSERT_TRUE(enter) << enter.error().message();
  std::string status;
  EXPECT_TRUE(eventually([&] {
    std::string answer;
    desk.fixture_command("status Popup Keys", kiv::testing::Fixture::x11, &answer);
    status = answer;
    return answer.find("Activated") != std::string::npos;
  })) << status;
  desk.fixture_command("close Popup Keys");
  input::release_session_mpx("popup-opener");
  input::release_session_mpx("popup-other");
}

// ---- how long a session keeps its master pair --------------------------------

void retire(const std::string& key) {
  std::lock_guard action(input::mpx_action_lock());
  input::retire_session_mpx(key);
}

TEST_F(PopupGrab, ASessionsMastersWaitForThePopupsItsClicksOpened) {
  // No popups: retired at once.
  ASSERT_TRUE(input::acquire_session_master("lifetime-a"));
  retire("lifetime-a");
  EXPECT_FALSE(input::session_master("lifetime-a"));

  // A popup of its click still open: the release waits, and a new use
  // cancels it.
  input::set_popup_wait_limit_for_tests(20000ms);
  ASSERT_TRUE(input::acquire_session_master("lifetime-b"));
  std::optional<TestWindow> menu;
  menu.emplace(*conn_, "held menu", true);
  menu->map();
  input::add_session_popups("lifetime-b", {menu->id()});
  retire("lifetime-b");
  EXPECT_TRUE(input::release_waiting("lifetime-b"));
  EXPECT_TRUE(input::session_master("lifetime-b"));
  input::touch_session_mpx("lifetime-b");
  EXPECT_FALSE(input::release_waiting("lifetime-b"));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(input::session_master("lifetime-b"));
  // Retired again, then the menu closes: released once it stayed gone.
  retire("lifetime-b");
  retire("lifetime-b");  // a second retire starts no second waiter
  EXPECT_TRUE(input::release_waiting("lifetime-b"));
  const auto closed_at = std::chrono::steady_clock::now();
  menu.reset();
  EXPECT_TRUE(eventually([] { return !input::session_master("lifetime-b"); }, 3s));
  EXPECT_GE(std::chrono::steady_clock::now() - closed_at, 250ms);
  EXPECT_FALSE(input::release_waiting("lifetime-b"));
  input::set_popup_wait_limit_for_tests(std::nullopt);

  // The idle sweep: a fresh use is kept, an old enough one retired.
  ASSERT_TRUE(input::acquire_session_master("lifetime-c"));
  auto kept = input::retire_idle_sessions(std::chrono::seconds(3600));
  EXPECT_EQ(std::count(kept.begin(), kept.end(), "lifetime-c"), 0);
  EXPECT_TRUE(input::session_master("lifetime-c"));
  auto swept = input::retire_idle_sessions(std::chrono::seconds(0));
  EXPECT_EQ(std::count(swept.begin(), swept.end(), "lifetime-c"), 1);
  EXPECT_FALSE(input::session_master("lifetime-c"));
}

// ---- the window watch --------------------------------------------------------

x11::WindowSnapshotEntry entry(std::uint64_t w, const std::string& label, bool own) { return {label, w, own}; }

TEST(WindowSnapshotDiff, AppearedAndClosedAreWordedInOrder) {
  const x11::WindowSnapshot before = {entry(1, "window 1 \"Main\"", true), entry(2, "window 2", false)};
  EXPECT_EQ(x11::diff_window_snapshots(before, before), std::nullopt);
  // Labels may change; ids decide.
  EXPECT_EQ(x11::diff_window_snapshots(before, {entry(1, "renamed", true), entry(2, "x", false)}), std::nullopt);

  auto opened = x11::diff_window_snapshots(before, {before[0], before[1], entry(3, "window 3 \"Save\"", true),
                                                    entry(4, "popup window 4 (10x10 at 1,1)", false)});
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->text, "appeared: window 3 \"Save\", popup window 4 (10x10 at 1,1)");
  EXPECT_TRUE(opened->own);

  auto closed = x11::diff_window_snapshots(before, {before[1]});
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->text, "closed: window 1 \"Main\"");
  EXPECT_TRUE(closed->own);

  auto both = x11::diff_window_snapshots(before, {before[0], entry(5, "window 5", false)});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->text, "appeared: window 5; closed: window 2");
  EXPECT_FALSE(both->own);
}

TEST_F(PopupGrab, TheWatchSeesAWindowOfTheTargetOpenAndIgnoresOtherProcesses) {
  auto before = x11::snapshot_target_windows(me());
  for (const auto& e : before) EXPECT_TRUE(e.own);

  // Timeout zero: one snapshot, never a change.
  TestWindow early(*conn_, "early", true);
  early.map();
  auto [once, none] = x11::poll_window_change(before, me(), std::chrono::steady_clock::now() + 1s, 0ms, 10ms);
  EXPECT_EQ(none, std::nullopt);
  EXPECT_EQ(once.size(), before.size() + 1);

  // A popup of the fixture (another known pid) is never part of it; a
  // dialog of the target opening during the watch is the change.
  before = x11::snapshot_target_windows(me());
  auto second = x11::XConnection::open();
  ASSERT_TRUE(second) << second.error().message();
  std::optional<TestWindow> dialog;
  std::thread opener([&] {
    std::this_thread::sleep_for(150ms);
    dialog.emplace(*second, "Save As", false);
    dialog->map();
  });
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  auto [after, change] = x11::poll_window_change(before, me(), deadline, 3000ms, 20ms);
  opener.join();
  ASSERT_TRUE(change);
  EXPECT_EQ(change->text, "appeared: window " + std::to_string(dialog->id()) + " \"Save As\"");
  EXPECT_TRUE(change->own);
  EXPECT_LT(std::chrono::steady_clock::now(), deadline);

  // Closing it is the change measured against the snapshot that held it.
  dialog.reset();
  auto [gone, closed] = x11::poll_window_change(after, me(), std::chrono::steady_clock::now() + 3s, 3000ms, 20ms);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->text.rfind("closed: window ", 0), 0u) << closed->text;
  EXPECT_TRUE(closed->own);

  // Nothing changes: the watch ends at its deadline without a change.
  auto t0 = std::chrono::steady_clock::now();
  auto [same, nothing] = x11::poll_window_change(gone, me(), t0 + 200ms, 200ms, 20ms);
  EXPECT_EQ(nothing, std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
}

TEST_F(PopupGrab, FocusAfterTellsTargetSameProcessAndElsewhere) {
  TestWindow target(*conn_, "focus target", false);
  target.map();
  TestWindow other(*conn_, "focus other", false);
  other.map();
  ASSERT_TRUE(eventually([&] {
    auto list = x11::snapshot_target_windows(me());
    std::size_t seen = 0;
    for (const auto& e : list) seen += e.window == target.id() || e.window == other.id();
    return seen == 2;
  }));
  const auto snapshot = x11::snapshot_target_windows(me());
  const auto soon = [] { return std::chrono::steady_clock::now() + 500ms; };

  focus(target.id());
  EXPECT_EQ(x11::classify_focus_after(snapshot, me(), target.id(), soon()), x11::FocusAfterWord::target);
  focus(other.id());
  EXPECT_EQ(x11::classify_focus_after(snapshot, me(), target.id(), soon()), x11::FocusAfterWord::same_pid);
  focus(static_cast<xcb_window_t>(shared_desktop().fixture_xid()));
  EXPECT_EQ(x11::classify_focus_after(snapshot, me(), target.id(), soon()), x11::FocusAfterWord::elsewhere);
  // On the window manager's own window until the deadline: unknown, after
  // waiting for it.
  auto check_atom = conn_->atom("_NET_SUPPORTING_WM_CHECK");
  ASSERT_TRUE(check_atom);
  auto check = conn_->property(conn_->root(), *check_atom, XCB_ATOM_WINDOW, 0, 1);
  ASSERT_TRUE(check && !check->items32().empty());
  focus(check->items32()[0]);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(x11::classify_focus_after(snapshot, me(), target.id(), t0 + 150ms), x11::FocusAfterWord::unknown);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
  focus(static_cast<xcb_window_t>(shared_desktop().fixture_xid()));
}

TEST_F(PopupGrab, TheGuardedRunReportsTheDialogItsActionOpenedAndWhereTheFocusWent) {
  auto& desk = shared_desktop();
  const auto pid = static_cast<std::uint32_t>(desk.fixture_pid());
  const auto window = static_cast<std::uint32_t>(desk.fixture_xid());
  session::ActionScope scope(session::new_action_scope(20s));
  auto before = std::make_shared<x11::WindowSnapshot>();
  auto watch = x11::x11_window_watch(before, pid, window);
  focus::GuardOptions options;
  options.probe.expected_pid = pid;
  options.probe.timeout = 3000ms;
  options.watch = watch.watch;
  options.describe = watch.describe;
  auto run = focus::run_x11_focus_guard({static_cast<std::int32_t>(pid), window}, options, [&]() -> Result<Done> {
    *before = x11::snapshot_target_windows(pid);
    if (!desk.fixture_command("dialog Watch Dialog")) return fail("the fixture did not open its dialog");
    return Done{};
  });
  desk.fixture_command("close Watch Dialog");
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_TRUE(run->window_change);
  ASSERT_TRUE(run->window_change->description);
  const std::string& text = *run->window_change->description;
  EXPECT_EQ(text.rfind("appeared: window ", 0), 0u) << text;
  EXPECT_NE(text.find("\"Watch Dialog\""), std::string::npos) << text;
  EXPECT_EQ(run->window_change->flags & 1u, 1u);
  // The dialog of the target's own process, or the target, holds the focus.
  EXPECT_TRUE(run->window_change->verdict == 0 || run->window_change->verdict == 1)
      << x11::focus_after_text(run->window_change->verdict);
}

TEST(ClickEvidence, TheRegionChangeLeavesThePointersCentreOut) {
  input::PointRegion a;
  a.width = 100;
  a.height = 80;
  a.pixels.assign(100 * 80 * 4, '\x10');
  input::PointRegion b = a;
  EXPECT_EQ(input::region_change_percent(a, b), 0.0);
  // The centre (65 x 65 around 50,40) does not count, however it changed.
  for (int row = 40 - 32; row <= 40 + 32; ++row)
    for (int col = 50 - 32; col <= 50 + 32; ++col) b.pixels[(row * 100 + col) * 4] = '\x7f';
  EXPECT_EQ(input::region_change_percent(a, b), 0.0);
  // A channel counts when it moved by more than 24; the fourth byte never.
  b = a;
  b.pixels[0] = static_cast<char>(0x10 + 24);
  b.pixels[3] = '\x7f';
  EXPECT_EQ(input::region_change_percent(a, b), 0.0);
  b.pixels[1] = static_cast<char>(0x10 + 25);
  const double counted = 100.0 * 80.0 - 65.0 * 65.0;
  EXPECT_DOUBLE_EQ(*input::region_change_percent(a, b), 100.0 / counted);
  // Regions of other sizes are not compared.
  b.width = 80;
  b.height = 100;
  EXPECT_EQ(input::region_change_percent(a, b), std::nullopt);
}

TEST_F(PopupGrab, TheCapturedSquareStaysOnTheScreen) {
  auto corner = input::capture_point_region(*conn_, -500, -500);
  ASSERT_TRUE(corner);
  EXPECT_EQ(corner->width, 1u);
  EXPECT_EQ(corner->height, 1u);
  auto inside = input::capture_point_region(*conn_, 400, 300);
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->width, 240u);
  EXPECT_EQ(inside->height, 240u);
  EXPECT_GE(inside->pixels.size(), 240u * 240u * 4u);
}

TEST_F(PopupGrab, TheServerProcessIsNamedAndXvfbTakesMasters) {
  // (The test desktop's Xvfb may keep its lock file elsewhere: then none.)
  const auto name = input::x_server_process_name();
  EXPECT_TRUE(!name || *name == "Xvfb") << *name;
  EXPECT_TRUE(input::check_mpx_capable_server(*conn_));
  // A lock file naming another process names that process; a display or
  // lock file that says nothing usable names none.
  char dir[] = "/tmp/kiv-xlock-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string lock = std::string(dir) + "/.X77-lock";
  {
    std::ofstream out(lock);
    out << "      " << ::getpid() << "\n";
  }
  std::string comm;
  {
    std::ifstream in("/proc/self/exe");
    char target[4096];
    auto n = ::readlink("/proc/self/exe", target, sizeof target - 1);
    ASSERT_GT(n, 0);
    std::string path(target, static_cast<std::size_t>(n));
    comm = path.substr(path.rfind('/') + 1);
  }
  {
    kiv::testing::ScopedEnv display("DISPLAY", ":77.0");
    EXPECT_EQ(input::x_server_process_name(dir), std::optional<std::string>(comm));
    {
      std::ofstream out(lock);
      out << "12ab\n";
    }
    EXPECT_EQ(input::x_server_process_name(dir), std::nullopt);
  }
  {
    kiv::testing::ScopedEnv display("DISPLAY", "nocolon");
    EXPECT_EQ(input::x_server_process_name(dir), std::nullopt);
  }
  std::remove(lock.c_str());
  ::rmdir(dir);
}

// ---- the entry guess's arithmetic and the Qt5 bridge's refusals -------------

TEST(EntryGuess, RolesAndCentres) {
  EXPECT_EQ(keyboard::extents_centre(100, 50, 7, -3), std::make_pair(103, 50));
  EXPECT_EQ(keyboard::extents_centre(-10, 0, 21, 9), std::make_pair(0, 4));
  // Case-folded for the guess, as stored for the count.
  for (const char* role : {"entry", "Entry", "TEXT", "password text", "terminal text"})
    EXPECT_TRUE(keyboard::is_entry_or_text_role(role)) << role;
  for (const char* role : {"push button", "label", ""}) EXPECT_FALSE(keyboard::is_entry_or_text_role(role)) << role;
  EXPECT_EQ(keyboard::count_entry_text_roles({"entry", "Entry", "TEXT", "password text", "label"}), 2u);
}

TEST(Qt5FocusBridge, OnlyQt5ProcessesAndOnlyWithinTheActionsTime) {
  EXPECT_TRUE(input::maps_name_qt5("7f00 r-xp /usr/lib/x86_64-linux-gnu/libQt5Widgets.so.5.15.8\n"));
  EXPECT_TRUE(input::maps_name_qt5("... libQt5Gui.so.5 ..."));
  EXPECT_FALSE(input::maps_name_qt5("... libQt6Gui.so.6 ... libQt6Widgets.so.6 ..."));

  // This test binary maps no Qt: nothing is sent, the write never runs.
  bool wrote = false;
  auto not_qt = input::qt5_focus_bridge_insert(me(), 1234, [&]() -> Result<Done> {
    wrote = true;
    return Done{};
  });
  ASSERT_FALSE(not_qt);
  EXPECT_EQ(not_qt.error().message(), "not a Qt5 process; synthetic-FocusIn bridge workaround skipped");
  EXPECT_FALSE(wrote);
}

}  // namespace
}  // namespace kiv::platform::test
