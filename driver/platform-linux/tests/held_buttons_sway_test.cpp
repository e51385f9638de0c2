// The held-button tools with native Wayland input on headless sway: the
// press, the drag and the release go through one persistent virtual pointer
// that sway lists as an input device exactly while the button is held, and a
// driver session's end lets go of it. The Sway client proves that sway runs
// as the same user, so the tools run in a child process that has taken
// sway's user; the slider the drag crosses is read back over AT-SPI.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "compositor/sway_ipc.hpp"
#include "desktop_support.hpp"
#include "drag/drag_tool_support.hpp"
#include "drag/drag_tools.hpp"
#include "input/persistent_vptr.hpp"
#include "session/action_deadline.hpp"
#include "session/wayland_session.hpp"
#include "tool_test_support.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using kiv::testing::Component;
using kiv::testing::shared_desktop;

bool in_death_test_child() { return !GTEST_FLAG_GET(internal_run_death_test).empty(); }

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

[[noreturn]] void fail_child(const std::string& why) {
  std::fprintf(stderr, "held buttons on sway: %s\n", why.c_str());
  std::exit(1);
}

// sway's virtual pointer devices (its input list).
int virtual_pointers() {
  auto reply = compositor::sway_ipc_request(100, "", session::action_deadline_after(1s));
  if (!reply) fail_child("get_inputs: " + reply.error().message());
  int n = 0;
  for (const auto& input : Json::parse(*reply))
    if (input.value("type", "") == "pointer" && input.value("identifier", "").find("virtual") != std::string::npos) ++n;
  return n;
}

bool virtual_pointers_become(int n) {
  for (int i = 0; i < 100; ++i) {
    if (virtual_pointers() == n) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

[[noreturn]] void held_trio_on_sway() {
  auto uid = static_cast<uid_t>(std::stoul(env("KIV_TEST_SWAY_UID")));
  passwd* pw = ::getpwuid(uid);
  gid_t gid = pw ? pw->pw_gid : uid;
  if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) fail_child("cannot become sway's user");
  ::setenv("WAYLAND_DISPLAY", env("KIV_TEST_WAYLAND_DISPLAY").c_str(), 1);
  ::setenv("SWAYSOCK", env("KIV_TEST_SWAYSOCK").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", env("KIV_TEST_SWAY_RUNTIME").c_str(), 1);
  ::setenv("KIV_DRIVER_RS_ENABLE_WAYLAND", "1", 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("KIV_INJECT_SOCKET");
  session::detect_wayland_session();
  const auto pid = static_cast<std::int32_t>(std::stol(env("KIV_TEST_SWAY_FIXTURE_PID")));
  const double x0 = std::stod(env("KIV_TEST_SLIDER_X")), width = std::stod(env("KIV_TEST_SLIDER_W")),
               y = std::stod(env("KIV_TEST_SLIDER_Y"));
  auto windows = compositor::sway_windows(session::action_deadline_after(1s));
  if (!windows) fail_child("sway_windows: " + windows.error().message());
  std::int64_t window = -1;
  for (const auto& w : *windows)
    if (w.pid == pid && w.name == "Kiv Fixture") window = w.id;
  if (window < 0) fail_child("the fixture's window is not in sway's tree");
  if (virtual_pointers() != 0) fail_child("sway lists a virtual pointer before the press");

  auto context = std::make_shared<core::PlatformToolContext>();
  auto down = drag::make_mouse_button_down_tool(context);
  auto move = drag::make_mouse_drag_tool(context);
  auto up = drag::make_mouse_button_up_tool(context);
  auto args = [&](const std::string& cursor, double fx) {
    return Json{{"session", cursor}, {"pid", pid}, {"window_id", window}, {"x", x0 + width * fx}, {"y", y},
                {"_native_window_pixels", true}};
  };

  auto r = call_tool(*down, args("wl-trio", 0.15));
  if (r.error() || structured(r)["held"] != true) fail_child("mouse_button_down: " + result_text(r));
  if (!virtual_pointers_become(1)) fail_child("no virtual pointer while the button is held");
  r = call_tool(*down, args("wl-trio", 0.15));
  if (result_text(r) != "Cursor 'wl-trio' already has a held mouse button. Call mouse_button_up first.")
    fail_child("second press: " + result_text(r));

  Json to = args("wl-trio", 0.85);
  to["duration_ms"] = 200;
  to["steps"] = 8;
  r = call_tool(*move, to);
  if (r.error() || structured(r)["held"] != true) fail_child("mouse_drag: " + result_text(r));
  // The same device carries the drag: the connection stays between calls.
  if (virtual_pointers() != 1) fail_child("the drag did not keep the one virtual pointer");

  r = call_tool(*up, Json{{"session", "wl-trio"}});
  if (r.error() || structured(r)["held"] != false) fail_child("mouse_button_up: " + result_text(r));
  if (!virtual_pointers_become(0)) fail_child("the virtual pointer outlived the release");
  // No record and nothing held by the pointer either.
  r = call_tool(*up, Json{{"session", "wl-trio"}});
  if (result_text(r) != "No mouse button is currently held for cursor 'wl-trio'.")
    fail_child("second release: " + result_text(r));

  // A driver session that ends with its button down lets go of it.
  r = call_tool(*down, args("wl-ending", 0.5));
  if (r.error()) fail_child("mouse_button_down (ending): " + result_text(r));
  if (!virtual_pointers_become(1)) fail_child("no virtual pointer for the ending session");
  if (auto said = drag::release_session_held_buttons("wl-ending", *context)) fail_child("session end: " + *said);
  if (input::persistent_pointer_claimed("wl-ending")) fail_child("the session's hold outlived its end");
  if (!virtual_pointers_become(0)) fail_child("the virtual pointer outlived the session");
  std::fprintf(stderr, "held ok\n");
  std::exit(0);
}

TEST(HeldButtonsOnSway, OnePersistentPointerFromPressToReleaseAndSessionEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::optional<double> before;
  std::optional<FoundElement> slider;
  auto value_of = [&]() -> std::optional<double> {
    auto proxies = atspi::bounded_get_proxies(atspi::bounded_accessible_proxy(connection(), slider->ref).value());
    auto value = atspi::bounded_value_proxy(proxies.value());
    if (!value.ok()) return std::nullopt;
    auto v = atspi::bounded_value_property(value.value(), "CurrentValue");
    if (!v.ok()) return std::nullopt;
    return v.value();
  };
  if (!in_death_test_child()) {
    auto& desk = shared_desktop();
    ASSERT_TRUE(desk.require(Component::fixture | Component::sway_fixture));
    desk.export_environment(kiv::testing::Session::x11);
    auto app = application_of(static_cast<std::uint32_t>(desk.sway_fixture_pid()));
    ASSERT_TRUE(app);
    slider = find_element(app->app.ref, "slider");
    ASSERT_TRUE(slider);
    // GTK on sway reports extents relative to its window: window-local points.
    auto ext = screen_extents(slider->ref);
    ASSERT_TRUE(ext);
    before = value_of();
    ASSERT_TRUE(before);
    ::setenv("KIV_TEST_SWAY_UID", std::to_string(desk.sway_uid()).c_str(), 1);
    ::setenv("KIV_TEST_WAYLAND_DISPLAY", desk.wayland_display().c_str(), 1);
    ::setenv("KIV_TEST_SWAYSOCK", desk.swaysock().c_str(), 1);
    ::setenv("KIV_TEST_SWAY_RUNTIME", desk.sway_runtime_dir().c_str(), 1);
    ::setenv("KIV_TEST_SWAY_FIXTURE_PID", std::to_string(desk.sway_fixture_pid()).c_str(), 1);
    ::setenv("KIV_TEST_SLIDER_X", std::to_string(ext->x).c_str(), 1);
    ::setenv("KIV_TEST_SLIDER_W", std::to_string(ext->width).c_str(), 1);
    ::setenv("KIV_TEST_SLIDER_Y", std::to_string(ext->y + ext->height / 2).c_str(), 1);
  }
  EXPECT_EXIT(held_trio_on_sway(), ::testing::ExitedWithCode(0), "held ok");
  if (!in_death_test_child()) {
    for (const char* v : {"KIV_TEST_SWAY_UID", "KIV_TEST_WAYLAND_DISPLAY", "KIV_TEST_SWAYSOCK", "KIV_TEST_SWAY_RUNTIME",
                          "KIV_TEST_SWAY_FIXTURE_PID", "KIV_TEST_SLIDER_X", "KIV_TEST_SLIDER_W", "KIV_TEST_SLIDER_Y"})
      ::unsetenv(v);
    std::this_thread::sleep_for(300ms);
    auto after = value_of();
    ASSERT_TRUE(after);
    std::printf("sway fixture slider: %.1f before, %.1f after the held drag\n", *before, *after);
  }
}

}  // namespace
}  // namespace kiv::platform::test
