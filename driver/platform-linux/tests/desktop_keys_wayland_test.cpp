// The key tools on native Wayland through real headless sway: with the
// desktop scope, press_key, hotkey and type_text (at once and paced) send to
// whatever holds sway's keyboard focus through the keyboard back ends; on
// the window road, press_key and hotkey answer in their own words. The GTK
// fixture's entry holds the focus, and every step leaves its mark in its
// text, read back over AT-SPI.
//
// sway's IPC only talks to its own user: the key half runs in a child
// process of this test binary as sway's user (DesktopKeysWaylandChild, which
// does nothing unless its environment names the steps).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "atspi/native/bounded.hpp"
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

std::optional<std::uint64_t> fixture_container(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (auto windows = compositor::sway_windows(Clock::now() + 1s))
      for (const auto& w : *windows)
        if (w.pid == pid && w.width > 0) return static_cast<std::uint64_t>(w.id);
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

TEST(DesktopKeysWaylandChild, Steps) {
  const char* steps = std::getenv("KIV_DESKTOP_KEYS_WAYLAND_STEPS");
  if (steps == nullptr) GTEST_SKIP() << "run by DesktopKeysWayland as sway's user";
  std::istringstream in(steps);
  pid_t fixture = 0;
  in >> fixture;
  session::detect_wayland_session();
  ASSERT_TRUE(session::cached_wayland_session().native());
  auto con = fixture_container(fixture);
  ASSERT_TRUE(con);
  ASSERT_TRUE(focus::sway_focus_container(fixture, *con, Clock::now() + 2s));

  auto context = std::make_shared<core::PlatformToolContext>();
  context->snapshots = std::make_shared<core::SnapshotStore>();
  auto press = keyboard::make_press_key_tool(context);
  auto hotkey = keyboard::make_hotkey_tool(context);
  auto type = keyboard::make_type_text_tool(context);
  const Json desktop_evidence = Json::parse(R"({"scope":"desktop","path":"wayland_focused","effect":"unverifiable"})");
  const std::string typed = "Typed text into the focused desktop application.";
  struct Step {
    core::DriverTool* tool;
    Json args;
    std::string summary;
  } desktop[] = {
      // A single key: the caret leaves the selection GTK made on focus.
      {press.get(), {{"scope", "desktop"}, {"key", "End"}}, "Pressed desktop key 'End'."},
      {type.get(), {{"scope", "desktop"}, {"text", "12"}}, typed},
      // A key with a modifier: the last character selected.
      {press.get(), {{"scope", "desktop"}, {"key", "Left"}, {"modifiers", {"shift"}}}, "Pressed desktop key 'Left'."},
      // Paced: one character at a time, replacing the selection.
      {type.get(), {{"scope", "desktop"}, {"text", "\xC3\xA9" "3"}, {"delay_ms", 30}}, typed},
      {hotkey.get(), {{"scope", "desktop"}, {"keys", {"ctrl", "Home"}}}, "Pressed desktop hotkey ctrl+Home."},
      {type.get(), {{"scope", "desktop"}, {"text", "A"}}, typed},
  };
  for (const auto& s : desktop) {
    auto r = call_tool(*s.tool, s.args);
    ASSERT_FALSE(r.error()) << s.args.dump() << ": " << result_text(r);
    EXPECT_EQ(result_text(r), s.summary);
    EXPECT_EQ(structured(r), desktop_evidence) << structured(r).dump();
  }

  // The window road: the exact window confirmed in sway's tree, the keys
  // through the same back ends, the answers in each tool's own words.
  const Json target = {{"pid", fixture}, {"window_id", *con}, {"delivery_mode", "foreground"}};
  Json end = target;
  end["key"] = "End";
  auto pressed = call_tool(*press, end);
  ASSERT_FALSE(pressed.error()) << result_text(pressed);
  EXPECT_EQ(result_text(pressed), "Pressed key 'End' (via Wayland virtual-keyboard).");
  Json select = target;
  select["keys"] = {"shift", "Left"};
  auto chord = call_tool(*hotkey, select);
  ASSERT_FALSE(chord.error()) << result_text(chord);
  EXPECT_EQ(result_text(chord), "Pressed shift+Left on pid " + std::to_string(fixture) + " (delivery_mode=foreground).");
  EXPECT_EQ(structured(chord), Json::parse(R"({"verified":false,"delivery_mode":"foreground"})"))
      << structured(chord).dump();
  auto last = call_tool(*type, {{"scope", "desktop"}, {"text", "Z"}});
  ASSERT_FALSE(last.error()) << result_text(last);
}

TEST(DesktopKeysWayland, DesktopAndWindowKeysReachTheFocusedEntry) {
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
      "DesktopKeysWaylandChild.Steps", {"KIV_DESKTOP_KEYS_WAYLAND_STEPS=" + std::to_string(desk.sway_fixture_pid())});
  ASSERT_EQ(status, 0) << output;
  ASSERT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  // End, "12", shift+Left over the 2, "é3" in its place, ctrl+Home, "A" at
  // the start; then End, shift+Left over the 3 and "Z" in its place: a step
  // that did nothing would leave a different text.
  EXPECT_TRUE(eventually([&] { return read() == "Ahello1\xC3\xA9Z"; })) << read();
  EXPECT_TRUE(call("org.a11y.atspi.EditableText", "SetTextContents", &hello));
}

}  // namespace
}  // namespace kiv::platform::test
