// A key list of several plain keys on native Wayland through real headless
// sway: the modifiers are held while each plain key is pressed and released
// in the order given, and let go afterwards. The GTK fixture's entry holds
// the focus and reads every key back over AT-SPI.
//
// sway's IPC only talks to its own user: the key half runs in a child process
// of this test binary as sway's user (WaylandKeyListChild, which does nothing
// unless its environment names the fixture).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "atspi/native/bounded.hpp"
#include "atspi/native/connection.hpp"
#include "compositor/keyboard_backends.hpp"
#include "compositor/sway_ipc.hpp"
#include "desktop_support.hpp"
#include "focus/compositor_sway.hpp"
#include "keyboard/tool_makers.hpp"
#include "kiv/core/sessions/snapshot_store.hpp"
#include "kiv/testing/desktop.hpp"
#include "process_probe_support.hpp"
#include "session/wayland_session.hpp"
#include "sway_child.hpp"
#include "tool_test_support.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using compositor::Clock;

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}


TEST(WaylandKeyList, WtypeTapsEveryPlainKeyWhileTheModifiersAreHeld) {
  EXPECT_EQ(joined(compositor::wtype_chord_args({"ctrl"}, std::vector<std::string>{"a", "Return"})),
            "-k Shift_L -s 30 -M ctrl -s 20 -k a -s 20 -k Return -s 20 -m ctrl");
  EXPECT_EQ(joined(compositor::wtype_chord_args({}, std::vector<std::string>{"End", "x"})),
            "-k Shift_L -s 30 -s 20 -k End -s 20 -k x -s 20");
}

TEST(WaylandKeyListChild, Steps) {
  const char* steps = std::getenv("KIV_WAYLAND_KEY_LIST_STEPS");
  if (steps == nullptr) GTEST_SKIP() << "run by WaylandKeyList as sway's user";
  std::istringstream in(steps);
  pid_t fixture = 0;
  in >> fixture;
  session::detect_wayland_session();
  ASSERT_TRUE(session::cached_wayland_session().native());
  std::optional<std::uint64_t> con;
  for (int i = 0; i < 200 && !con; ++i) {
    if (auto windows = compositor::sway_windows(Clock::now() + 1s))
      for (const auto& w : *windows)
        if (w.pid == fixture && w.width > 0) con = static_cast<std::uint64_t>(w.id);
    if (!con) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(con);
  ASSERT_TRUE(focus::sway_focus_container(fixture, *con, Clock::now() + 2s));

  auto context = std::make_shared<core::PlatformToolContext>();
  context->snapshots = std::make_shared<core::SnapshotStore>();
  auto hotkey = keyboard::make_hotkey_tool(context);
  auto type = keyboard::make_type_text_tool(context);
  // Three plain keys in order (the caret leaves GTK's select-on-focus first),
  // then two under a held shift, then a plain character: it is lower case
  // only when shift was let go.
  const Json calls[] = {
      {{"scope", "desktop"}, {"keys", {"End", "x", "y"}}},
      {{"scope", "desktop"}, {"keys", {"shift", "a", "b"}}},
  };
  for (const auto& args : calls) {
    auto r = call_tool(*hotkey, args);
    ASSERT_FALSE(r.error()) << args.dump() << ": " << result_text(r);
  }
  auto last = call_tool(*type, {{"scope", "desktop"}, {"text", "c"}});
  ASSERT_FALSE(last.error()) << result_text(last);
}

TEST(WaylandKeyList, EveryPlainKeyOfTheListReachesTheFocusedEntry) {
  auto& desk = kiv::testing::shared_desktop();
  ASSERT_TRUE(desk.require(kiv::testing::Component::sway_fixture));
  desk.export_environment(kiv::testing::Session::wayland);
  auto app = application_of(static_cast<std::uint32_t>(desk.sway_fixture_pid()));
  ASSERT_TRUE(app);
  auto entry = find_element(app->app.ref, "text");
  ASSERT_TRUE(entry);
  auto call = [&](const char* interface, const char* method, const std::string* text) {
    auto m = *connection().bus->new_call(entry->ref.bus_name, entry->ref.path, interface, method);
    if (text) m << *text;
    return connection().bus->call(m, 3s).ok();
  };
  auto read = [&]() -> std::string {
    auto proxies = atspi::bounded_get_proxies(atspi::bounded_accessible_proxy(connection(), entry->ref).value());
    auto text = atspi::bounded_text_proxy(proxies.value());
    if (!text.ok()) return "<no text>";
    auto t = atspi::bounded_get_text(text.value(), 0, -1);
    return t.ok() ? t.value() : std::string("<unreadable>");
  };
  const std::string hello = "hello";
  ASSERT_TRUE(call("org.a11y.atspi.EditableText", "SetTextContents", &hello));
  ASSERT_TRUE(call("org.a11y.atspi.Component", "GrabFocus", nullptr));
  ASSERT_TRUE(eventually([&] { return read() == hello; })) << read();

  auto [status, output] = run_self_in_sway_session(
      "WaylandKeyListChild.Steps", {"KIV_WAYLAND_KEY_LIST_STEPS=" + std::to_string(desk.sway_fixture_pid())});
  ASSERT_EQ(status, 0) << output;
  ASSERT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  EXPECT_TRUE(eventually([&] { return read() == "helloxyABc"; })) << read();
  EXPECT_TRUE(call("org.a11y.atspi.EditableText", "SetTextContents", &hello));
}

}  // namespace
}  // namespace kiv::platform::test
