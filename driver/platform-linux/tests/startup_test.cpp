// Start-up of the accessibility layer (listener, advertising), the focus
// tracker, and the X11 key taps, on the test desktop.
#include <sdbus-c++/sdbus-c++.h>
#include <xcb/xcb.h>

#include <thread>

#include "a11y/advertise.hpp"
#include "atspi/native/dbus.hpp"
#include "desktop_support.hpp"
#include "input/key_tap.hpp"
#include "kiv/platform/accessibility.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using a11y::A11yAdvertiseMode;
using kiv::testing::shared_desktop;

TEST(Advertise, ModeFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    A11yAdvertiseMode mode;
  };
  const Case cases[] = {
      {{}, A11yAdvertiseMode::all},
      {{{"KIV_DRIVER_RS_DISABLE_A11Y_ADVERTISE", ""}}, A11yAdvertiseMode::none},
      {{{"KIV_DRIVER_RS_A11Y_ADVERTISE_MODE", " IS_ENABLED_ONLY "}}, A11yAdvertiseMode::is_enabled_only},
      {{{"KIV_DRIVER_RS_A11Y_ADVERTISE_MODE", "none"}}, A11yAdvertiseMode::none},
      {{{"KIV_DRIVER_RS_A11Y_ADVERTISE_MODE", "bogus"}, {"XDG_CURRENT_DESKTOP", "GNOME"}},
       A11yAdvertiseMode::is_enabled_only},
      {{{"XDG_CURRENT_DESKTOP", "X-Cinnamon"}}, A11yAdvertiseMode::none},
      {{{"XDG_CURRENT_DESKTOP", "ubuntu; gnome "}}, A11yAdvertiseMode::is_enabled_only},
      {{{"XDG_CURRENT_DESKTOP", "COSMIC"}}, A11yAdvertiseMode::is_enabled_only},
      {{{"XDG_SESSION_DESKTOP", "cinnamon"}}, A11yAdvertiseMode::none},
      {{{"DESKTOP_SESSION", "sway"}}, A11yAdvertiseMode::all},
      {{{"XDG_CURRENT_DESKTOP", "KDE"}, {"XDG_SESSION_DESKTOP", "gnome"}}, A11yAdvertiseMode::all},
  };
  for (const auto& c : cases) {
    auto mode = a11y::advertise_mode_from([&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(mode, c.mode) << (c.env.empty() ? "(empty)" : c.env.begin()->first + "=" + c.env.begin()->second);
  }
}

// The org.a11y.Status flags on the desktop's session bus.
class StatusFlags {
 public:
  StatusFlags() : bus_(*dbus::Bus::connect_session()) {}
  bool get(const std::string& name) {
    auto call = *bus_->new_call("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get");
    call << std::string("org.a11y.Status") << name;
    auto reply = bus_->call(call, 3s);
    sdbus::Variant v;
    reply.value() >> v;
    return v.get<bool>();
  }
  void set(const std::string& name, bool value) {
    auto call = *bus_->new_call("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set");
    call << std::string("org.a11y.Status") << name << sdbus::Variant(value);
    ASSERT_TRUE(bus_->call(call, 3s).ok());
  }

 private:
  std::shared_ptr<dbus::Bus> bus_;
};

TEST(Advertise, SetsTheStatusFlagsTheModeAllows) {
  ASSERT_TRUE(x11_fixture_desktop());
  StatusFlags flags;
  flags.set("IsEnabled", false);
  flags.set("ScreenReaderEnabled", false);
  ASSERT_TRUE(a11y::advertise_accessibility(A11yAdvertiseMode::is_enabled_only));
  EXPECT_TRUE(flags.get("IsEnabled"));
  EXPECT_FALSE(flags.get("ScreenReaderEnabled"));
  ASSERT_TRUE(a11y::advertise_accessibility(A11yAdvertiseMode::all));
  EXPECT_TRUE(flags.get("IsEnabled"));
  EXPECT_TRUE(flags.get("ScreenReaderEnabled"));
  // The once-per-process start-up reads the same environment and bus.
  start_accessibility_advertise();
  EXPECT_TRUE(flags.get("IsEnabled"));
}

TEST(Advertise, NoSessionBusEndsWithAnError) {
  ASSERT_TRUE(x11_fixture_desktop());
  std::string saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kiv-session", 1);
  auto r = a11y::advertise_accessibility(A11yAdvertiseMode::all);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  EXPECT_FALSE(r);
}

TEST(Listener, StartsAndReports) {
  ASSERT_TRUE(x11_fixture_desktop());
  EXPECT_EQ(start_atspi_listener(3000ms), std::nullopt);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  EXPECT_EQ(start_atspi_listener(3000ms), std::nullopt);  // skipped altogether
  ::unsetenv("NO_AT_BRIDGE");
}

TEST(FocusTracker, KeepsTheLastFocusOfEachApplication) {
  using atspi::ObjectEvent;
  auto state = [](const char* app, const char* path, bool gained) {
    return ObjectEvent{"org.a11y.atspi.Event.Object", "StateChanged", app, path, "focused", gained ? 1 : 0, {}};
  };
  const std::string a = ":9.1", b = ":9.2";
  atspi::focus_tracker_handle(state(":9.1", "/A", true));
  atspi::focus_tracker_handle(state(":9.1", "/B", true));
  atspi::focus_tracker_handle(state(":9.1", "/A", false));  // late loss of A keeps B
  EXPECT_EQ(atspi::focused_object_path(a), "/B");
  atspi::focus_tracker_handle(state(":9.2", "/C", true));
  EXPECT_EQ(atspi::focused_object_path(b), "/C");
  EXPECT_EQ(atspi::focused_object_path(a), "/B");
  atspi::focus_tracker_handle(state(":9.1", "/B", false));
  EXPECT_EQ(atspi::focused_object_path(a), std::nullopt);
  auto selected = state(":9.2", "/D", true);
  selected.detail = "selected";
  atspi::focus_tracker_handle(selected);
  EXPECT_EQ(atspi::focused_object_path(b), "/C");
  ObjectEvent descendant{"org.a11y.atspi.Event.Object", "ActiveDescendantChanged", ":9.3", "/list", "", 0,
                         atspi::AtspiObjectRef{":9.3", "/row"}};
  atspi::focus_tracker_handle(descendant);
  EXPECT_EQ(atspi::active_descendant_path(":9.3"), "/row");
  descendant.descendant.reset();
  atspi::focus_tracker_handle(descendant);
  EXPECT_EQ(atspi::active_descendant_path(":9.3"), "/org/a11y/atspi/null");
  EXPECT_EQ(atspi::active_descendant_path(":9.4"), std::nullopt);
}

TEST(FocusTracker, FollowsTheFixturesFocus) {
  ASSERT_TRUE(x11_fixture_desktop());
  auto entry = fixture_element("text");
  auto check = fixture_element("check box", "Remember me");
  ASSERT_TRUE(entry && check);
  auto grab = [](const atspi::AtspiObjectRef& ref) {
    auto call = *connection().bus->new_call(ref.bus_name, ref.path, "org.a11y.atspi.Component", "GrabFocus");
    return connection().bus->call(call, 3s).ok();
  };
  auto focused_becomes = [&](const std::string& path) {
    auto until = std::chrono::steady_clock::now() + 3s;
    while (atspi::focused_object_path(entry->ref.bus_name) != path && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    return atspi::focused_object_path(entry->ref.bus_name) == path;
  };
  ASSERT_TRUE(grab(check->ref));
  EXPECT_TRUE(focused_becomes(check->ref.path));
  ASSERT_TRUE(grab(entry->ref));
  EXPECT_TRUE(focused_becomes(entry->ref.path));
}

bool caps_locked(xcb_connection_t* c) {
  auto root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  auto reply = xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr);
  bool locked = (reply->mask & XCB_MOD_MASK_LOCK) != 0;
  std::free(reply);
  return locked;
}

TEST(KeyTap, TapsAndTheCapsLockGuard) {
  ASSERT_TRUE(x11_fixture_desktop());
  xcb_connection_t* c = xcb_connect(shared_desktop().display().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  constexpr std::uint8_t kCapsLock = 66;
  ASSERT_FALSE(caps_locked(c));
  ASSERT_TRUE(input::xtest_tap_key_unless_caps_locked(c, kCapsLock));
  EXPECT_TRUE(caps_locked(c));
  // Locked: nothing is sent, so Caps Lock stays on.
  ASSERT_TRUE(input::xtest_tap_key_unless_caps_locked(c, kCapsLock));
  EXPECT_TRUE(caps_locked(c));
  ASSERT_TRUE(input::xtest_tap_key(c, kCapsLock));
  EXPECT_FALSE(caps_locked(c));
  xcb_disconnect(c);
  // A broken connection: the error, nothing sent.
  xcb_connection_t* broken = xcb_connect("/nonexistent:0", nullptr);
  EXPECT_FALSE(input::xtest_tap_key(broken, kCapsLock));
  EXPECT_FALSE(input::xtest_tap_key_unless_caps_locked(broken, kCapsLock));
  xcb_disconnect(broken);
}

}  // namespace
}  // namespace kiv::platform::test
