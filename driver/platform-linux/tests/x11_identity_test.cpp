// Window facts, strict process attribution, the client window list and the
// activation request, against Xvfb + openbox with the GTK fixture.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "process_probe_support.hpp"
#include "desktop_support.hpp"
#include "x11/activation.hpp"
#include "x11/connection.hpp"
#include "x11/foreground.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using kiv::testing::shared_desktop;

// A top-level window of this test process, mapped and titled.
class OwnWindow {
 public:
  OwnWindow(const x11::XConnection& conn, const std::string& title, bool override_redirect = false,
            std::uint16_t w = 120, std::uint16_t h = 80)
      : conn_(conn), id_(xcb_generate_id(conn.get())) {
    std::uint32_t values[] = {override_redirect ? 1u : 0u};
    xcb_create_window(conn.get(), XCB_COPY_FROM_PARENT, id_, conn.root(), 10, 10, w, h, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_change_property(conn.get(), XCB_PROP_MODE_REPLACE, id_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    xcb_map_window(conn.get(), id_);
    (void)conn.sync();
  }
  ~OwnWindow() {
    xcb_destroy_window(conn_.get(), id_);
    (void)conn_.sync();
  }
  xcb_window_t id() const { return id_; }
  void set_pid(std::uint32_t pid, std::uint8_t format = 32) {
    auto atom = conn_.atom("_NET_WM_PID");
    std::uint16_t small = static_cast<std::uint16_t>(pid);
    xcb_change_property(conn_.get(), XCB_PROP_MODE_REPLACE, id_, *atom, XCB_ATOM_CARDINAL, format, 1,
                        format == 32 ? static_cast<const void*>(&pid) : static_cast<const void*>(&small));
    (void)conn_.sync();
  }

 private:
  const x11::XConnection& conn_;
  xcb_window_t id_;
};

TEST(X11Identity, AttributionTrustsTheServerNotTheWindowsWord) {
  ASSERT_TRUE(x11_fixture_desktop());
  auto conn = x11::XConnection::open();
  ASSERT_TRUE(conn) << conn.error().message();
  auto me = static_cast<std::uint32_t>(::getpid());
  auto fixture = static_cast<std::uint32_t>(shared_desktop().fixture_pid());

  OwnWindow w(*conn, "attribution");
  x11::WindowOwnerContext ctx(*conn);
  ASSERT_TRUE(ctx.xres_available());
  // No _NET_WM_PID: the server's answer.
  EXPECT_EQ(x11::x11_window_client_pid(ctx, w.id()), me);
  // An agreeing _NET_WM_PID changes nothing; a spoofed one leaves no owner;
  // 0 and format 16 are no pid of the window's own.
  w.set_pid(me);
  EXPECT_EQ(x11::x11_window_client_pid(ctx, w.id()), me);
  w.set_pid(fixture);
  EXPECT_EQ(x11::x11_window_client_pid(ctx, w.id()), std::nullopt);
  EXPECT_EQ(x11::x11_window_pid(w.id()), std::nullopt);
  w.set_pid(0);
  EXPECT_EQ(x11::x11_window_client_pid(ctx, w.id()), me);
  auto raw = x11::connection_window_pid(*conn, w.id());
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, std::optional<std::uint32_t>(0));
  w.set_pid(fixture, 16);
  EXPECT_EQ(*x11::connection_window_pid(*conn, w.id()), std::nullopt);

  // The fixture's window belongs to the fixture.
  EXPECT_EQ(x11::x11_window_pid(shared_desktop().fixture_xid()), fixture);
  // Ids beyond 32 bits and vanished windows have no owner.
  EXPECT_EQ(x11::x11_window_pid(4294967296ull), std::nullopt);
  EXPECT_EQ(x11::x11_window_client_pid(ctx, 0x7fffff), std::nullopt);
}

TEST(X11Identity, DeclaredHostsMustBeThisHost) {
  EXPECT_TRUE(x11::same_host("Build-Box.office", "build-box"));
  EXPECT_TRUE(x11::same_host("BUILD-BOX", "build-box"));
  EXPECT_FALSE(x11::same_host("other-box", "build-box"));
  EXPECT_FALSE(x11::same_host("localhost", "build-box"));

  ASSERT_TRUE(x11_fixture_desktop());
  auto conn = x11::XConnection::open();
  ASSERT_TRUE(conn);
  OwnWindow w(*conn, "host check");
  auto machine = std::string("elsewhere.example\0\0", 19);
  xcb_change_property(conn->get(), XCB_PROP_MODE_REPLACE, w.id(), XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(machine.size()), machine.data());
  (void)conn->sync();
  x11::WindowOwnerContext ctx(*conn);
  EXPECT_EQ(x11::x11_window_client_pid(ctx, w.id()), std::nullopt);
  x11::WindowOwnerContext unreadable(*conn);
  unreadable.hostname_file = "/nonexistent/hostname";
  EXPECT_EQ(x11::x11_window_client_pid(unreadable, w.id()), std::nullopt);
}

TEST(X11Identity, WindowListFollowsTheStackingListWithProvenOwners) {
  ASSERT_TRUE(x11_fixture_desktop());
  auto fixture = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
  auto xid = shared_desktop().fixture_xid();
  auto all = x11::x11_list_windows(std::nullopt);
  ASSERT_FALSE(all.empty());
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].z_index, i);
  auto mine = x11::x11_list_windows(fixture);
  auto it = std::find_if(mine.begin(), mine.end(), [&](const auto& w) { return w.window_id == xid; });
  ASSERT_NE(it, mine.end());
  EXPECT_EQ(it->pid, fixture);
  EXPECT_EQ(it->title, "Kiv Fixture");
  EXPECT_FALSE(it->app_name.empty());
  EXPECT_TRUE(it->is_on_screen);
  EXPECT_GT(it->width, 0);
  EXPECT_EQ(it->z_index, static_cast<std::size_t>(it - mine.begin()));  // counted over the filtered records

  // A third client writes another pid on the fixture's window: it is listed
  // with no owner and never for either pid.
  auto conn = x11::XConnection::open();
  ASSERT_TRUE(conn);
  auto atom = conn->atom("_NET_WM_PID");
  std::uint32_t spoof = static_cast<std::uint32_t>(::getpid());
  xcb_change_property(conn->get(), XCB_PROP_MODE_REPLACE, xid, *atom, XCB_ATOM_CARDINAL, 32, 1, &spoof);
  (void)conn->sync();
  auto spoofed = x11::x11_list_windows(std::nullopt);
  auto sit = std::find_if(spoofed.begin(), spoofed.end(), [&](const auto& w) { return w.window_id == xid; });
  ASSERT_NE(sit, spoofed.end());
  EXPECT_EQ(sit->pid, std::nullopt);
  auto filtered = x11::x11_list_windows(fixture);
  EXPECT_TRUE(std::none_of(filtered.begin(), filtered.end(), [&](const auto& w) { return w.window_id == xid; }));
  EXPECT_TRUE(x11::x11_list_windows(spoof).empty());
  xcb_change_property(conn->get(), XCB_PROP_MODE_REPLACE, xid, *atom, XCB_ATOM_CARDINAL, 32, 1, &fixture);
  (void)conn->sync();
  EXPECT_EQ(x11::x11_window_pid(xid), fixture);
}

TEST(X11Identity, PopupsAreOverrideRedirectAndLargerThanOnePixel) {
  ASSERT_TRUE(x11_fixture_desktop());
  auto conn = x11::XConnection::open();
  ASSERT_TRUE(conn);
  OwnWindow popup(*conn, "Menu", true, 40, 30);
  OwnWindow thin(*conn, "thin", true, 1, 500);
  auto popups = x11::list_popup_windows();
  auto has = [&](xcb_window_t w) {
    return std::any_of(popups.begin(), popups.end(), [&](const auto& p) { return p.window == w; });
  };
  EXPECT_TRUE(has(popup.id()));
  EXPECT_FALSE(has(thin.id()));
  EXPECT_FALSE(has(shared_desktop().fixture_xid()));
  auto p = std::find_if(popups.begin(), popups.end(), [&](const auto& q) { return q.window == popup.id(); });
  ASSERT_NE(p, popups.end());
  EXPECT_EQ(p->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(p->title, "Menu");
  EXPECT_EQ(x11::describe_popup_window({77, 0, 0, 10, 10, "", std::nullopt}), "popup window 77 (10x10 at 0,0)");
  EXPECT_EQ(x11::describe_popup_window({5, 1, 2, 3, 4, "Open", 9}), "popup window 5 \"Open\" (3x4 at 1,2)");
}

TEST(X11Identity, ActivationRequestAndFocusReads) {
  ASSERT_TRUE(x11_fixture_desktop());
  auto conn = x11::XConnection::open();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(shared_desktop().fixture_command("open Second"));
  xcb_window_t fixture = shared_desktop().fixture_xid();
  auto second_id = [&]() -> xcb_window_t {
    for (const auto& w : x11::x11_list_windows(std::nullopt)) {
      if (w.title == "Second") return static_cast<xcb_window_t>(w.window_id);
    }
    return 0;
  };
  ASSERT_TRUE(eventually([&] { return second_id() != 0; }));
  xcb_window_t second = second_id();

  for (xcb_window_t target : {second, fixture}) {
    auto active = x11::root_active_window(*conn).value_or(0);
    ASSERT_TRUE(x11::request_window_activation(*conn, target, active, session::Clock::now() + 1s));
    EXPECT_TRUE(eventually([&] {
      auto focus = x11::input_focus_window(*conn);
      return x11::root_active_window(*conn) == target && focus && x11::focus_within_window(*conn, *focus, target);
    })) << "target " << target;
  }
  EXPECT_FALSE(x11::focus_within_window(*conn, conn->root(), fixture));
  auto chain = x11::window_ancestors(*conn, fixture);
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(chain.front(), fixture);
  auto cls = x11::x11_window_class(*conn, fixture);
  ASSERT_TRUE(cls);
  EXPECT_FALSE(cls->shown().empty());

  // After the action's deadline nothing is sent.
  {
    session::ActionScope scope(0ms);
    auto refused = x11::request_window_activation(*conn, second, fixture, session::Clock::now());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::foreground_timeout);
  }
  EXPECT_EQ(x11::root_active_window(*conn), fixture);

  // Closing needs the proven owner.
  auto wrong = x11::close_x11_window(second, static_cast<std::int32_t>(::getpid()));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "window_id " + std::to_string(second) + " belongs to pid " +
                                         std::to_string(shared_desktop().fixture_pid()) + ", not pid " +
                                         std::to_string(::getpid()));
  EXPECT_EQ(x11::close_x11_window(4294967296ull, 1).error().message(), "window_id is out of X11 range");
  ASSERT_TRUE(x11::close_x11_window(second, shared_desktop().fixture_pid()));
  EXPECT_TRUE(eventually([&] { return second_id() == 0; }));
}

TEST(X11Identity, KeyboardGrabCheckNamesTheForeignPopup) {
  ASSERT_TRUE(x11_fixture_desktop());
  auto conn = x11::XConnection::open();
  auto grabber = x11::XConnection::open();
  ASSERT_TRUE(conn && grabber);
  xcb_window_t fixture = shared_desktop().fixture_xid();
  auto fixture_pid = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
  using x11::GrabMode;
  auto check = [&](GrabMode mode) {
    return x11::check_foreign_keyboard_grab(*conn, true, fixture, fixture_pid, mode);
  };
  // Nobody grabs.
  auto free = check(GrabMode::after_activation);
  ASSERT_TRUE(free);
  EXPECT_TRUE(std::holds_alternative<x11::NoForeignGrab>(*free));
  EXPECT_TRUE(std::holds_alternative<x11::NoForeignGrab>(
      *x11::check_foreign_keyboard_grab(*conn, false, fixture, fixture_pid, GrabMode::first_try)));

  // Another client grabs the keyboard on a window of its own.
  OwnWindow holder(*grabber, "grabber", true, 1, 1);
  auto grab = grabber->reply(xcb_grab_keyboard(grabber->get(), 0, holder.id(), XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC,
                                               XCB_GRAB_MODE_ASYNC),
                             xcb_grab_keyboard_reply, "GrabKeyboard");
  ASSERT_TRUE(grab);
  ASSERT_EQ((*grab)->status, XCB_GRAB_STATUS_SUCCESS);
  EXPECT_TRUE(std::holds_alternative<x11::GrabHeldButAcceptable>(*check(GrabMode::first_try)));
  auto after = check(GrabMode::after_activation);
  ASSERT_TRUE(std::holds_alternative<x11::GrabRefusal>(*after));
  EXPECT_EQ(std::get<x11::GrabRefusal>(*after).sentence.rfind("another X client holds an active keyboard grab", 0), 0u);
  {
    // With its popup open, the popup is named.
    OwnWindow popup(*grabber, "menu", true, 50, 40);
    popup.set_pid(4242);
    auto named = check(GrabMode::first_try);
    ASSERT_TRUE(std::holds_alternative<x11::GrabRefusal>(*named));
    char hexid[16];
    std::snprintf(hexid, sizeof hexid, "%x", popup.id());
    EXPECT_NE(std::get<x11::GrabRefusal>(*named).sentence.find(std::string("(popup window 0x") + hexid + " of pid 4242, likely a menu)"),
              std::string::npos)
        << std::get<x11::GrabRefusal>(*named).sentence;
    // The same popup declared as the target's own is acceptable.
    popup.set_pid(fixture_pid);
    EXPECT_TRUE(std::holds_alternative<x11::GrabHeldButAcceptable>(*check(GrabMode::first_try)));
  }
  xcb_ungrab_keyboard(grabber->get(), XCB_CURRENT_TIME);
  (void)grabber->sync();
}

TEST(X11Identity, ObservationActivatesTheTarget) {
  ASSERT_TRUE(x11_fixture_desktop());
  xcb_window_t fixture = shared_desktop().fixture_xid();
  auto conn = x11::XConnection::open();
  ASSERT_TRUE(conn);
  OwnWindow other(*conn, "elsewhere");
  // The window manager maps the new window a little later; ask until it is active.
  ASSERT_TRUE(eventually([&] {
    (void)x11::request_window_activation(*conn, other.id(), x11::root_active_window(*conn).value_or(0),
                                         session::Clock::now() + 100ms);
    return x11::root_active_window(*conn) == other.id();
  }));
  auto seen = x11::observe_foreground_target(fixture, std::nullopt, session::Clock::now() + 2s, true);
  ASSERT_TRUE(seen) << seen.error().message();
  ASSERT_TRUE(std::holds_alternative<x11::Observed>(*seen));
  EXPECT_FALSE(std::get<x11::Observed>(*seen).first_try);
  auto again = x11::observe_foreground_target(fixture, std::nullopt, session::Clock::now() + 2s, true);
  ASSERT_TRUE(again && std::holds_alternative<x11::Observed>(*again));
  EXPECT_TRUE(std::get<x11::Observed>(*again).first_try);
  // An unmapped window never becomes active: the focus is described.
  xcb_window_t hidden = xcb_generate_id(conn->get());
  xcb_create_window(conn->get(), XCB_COPY_FROM_PARENT, hidden, conn->root(), 0, 0, 10, 10, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
  (void)conn->sync();
  auto never = x11::observe_foreground_target(hidden, std::nullopt, session::Clock::now() + 300ms, false);
  xcb_destroy_window(conn->get(), hidden);
  (void)conn->sync();
  ASSERT_TRUE(never) << never.error().message();
  ASSERT_TRUE(std::holds_alternative<x11::NotObserved>(*never));
  EXPECT_TRUE(std::get<x11::NotObserved>(*never).re_requested);
  EXPECT_FALSE(std::get<x11::NotObserved>(*never).focus_description.empty());
}

}  // namespace
}  // namespace kiv::platform::test
