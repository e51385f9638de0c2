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
#include <grp.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "atspi/native/bounded.hpp"
#include "atspi/native/connection.hpp"
#include "atspi/native/element_ops.hpp"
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

TEST(DesktopKeysWaylandChild, Steps) {
  const char* steps = std::getenv("KIV_DESKTOP_KEYS_WAYLAND_STEPS");
  if (steps == nullptr) GTEST_SKIP() << "run by DesktopKeysWayland as sway's user";
  std::istringstream in(steps);
  pid_t fixture = 0;
  in >> fixture;
  session::detect_wayland_session();
  ASSERT_TRUE(session::cached_wayland_session().native());
  auto con = sway_container_of(fixture);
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
  // A window sway does not have gets nothing: press_key answers with the
  // error's own text, hotkey with the refusal as an outcome.
  Json gone = {{"pid", fixture}, {"window_id", 999999}, {"delivery_mode", "foreground"}};
  const std::string unconfirmed = "foreground_unavailable: no trusted Wayland compositor adapter can confirm exact "
                                  "target window 999999 for pid " + std::to_string(fixture) +
                                  "; no global keyboard input was sent";
  gone["key"] = "End";
  auto refused_key = call_tool(*press, gone);
  ASSERT_TRUE(refused_key.error());
  EXPECT_EQ(result_text(refused_key), unconfirmed);
  EXPECT_FALSE(refused_key.structured);
  gone.erase("key");
  gone["keys"] = {"shift", "Home"};
  auto refused_chord = call_tool(*hotkey, gone);
  ASSERT_TRUE(refused_chord.error());
  EXPECT_EQ(structured(refused_chord)["code"], "foreground_unavailable") << structured(refused_chord).dump();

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

// ---- a disabled element on the browser-engine road ---------------------------

// The text element of the fixture's tree that reads `value`.
std::optional<AtspiObjectRef> text_reading(const AtspiObjectRef& root, const std::string& value, int depth = 0) {
  if (depth > 30) return std::nullopt;
  auto children = atspi::read_children(connection(), root);
  if (!children.ok()) return std::nullopt;
  for (const auto& child : children.value()) {
    auto proxy = atspi::bounded_accessible_proxy(connection(), child);
    if (proxy.ok()) {
      auto role = atspi::bounded_get_role_name(proxy.value());
      if (role.ok() && role.value() == "text") {
        auto v = atspi::read_value(child);
        if (v && *v && **v == value) return child;
      }
    }
    if (auto deeper = text_reading(child, value, depth + 1)) return deeper;
  }
  return std::nullopt;
}

TEST(DesktopKeysWaylandDisabledChild, Steps) {
  const char* steps = std::getenv("KIV_DISABLED_ELEMENT_STEPS");
  if (steps == nullptr) GTEST_SKIP() << "run by DesktopKeysWayland as sway's user";
  std::istringstream in(steps);
  pid_t fixture = 0;
  uid_t uid = 0;
  in >> fixture >> uid;
  // The accessibility bus admits only its own user: connected first, then
  // down to sway's user for the compositor.
  ASSERT_TRUE(atspi::atspi_connection()) << "the accessibility bus is out of reach";
  ASSERT_EQ(::setgroups(0, nullptr), 0);
  ASSERT_EQ(::setresgid(uid, uid, uid), 0);
  ASSERT_EQ(::setresuid(uid, uid, uid), 0);
  session::detect_wayland_session();
  ASSERT_TRUE(session::cached_wayland_session().native());
  std::optional<std::uint64_t> con;
  for (int i = 0; i < 200 && !con; ++i) {
    if (auto windows = compositor::sway_windows(Clock::now() + 1s))
      for (const auto& w : *windows)
        if (w.pid == fixture && w.name == "Kiv Locked" && w.width > 0) con = static_cast<std::uint64_t>(w.id);
    if (!con) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(con) << "the values window is not in sway's tree";
  auto app = application_of(static_cast<std::uint32_t>(fixture));
  ASSERT_TRUE(app);
  auto locked = text_reading(app->app.ref, "locked");
  ASSERT_TRUE(locked) << "no insensitive entry reading \"locked\"";

  auto context = std::make_shared<core::PlatformToolContext>();
  context->snapshots = std::make_shared<core::SnapshotStore>();
  core::ElementTable table;
  core::CachedElement cached;
  cached.accessible = core::AccessibleRef{locked->bus_name, locked->path};
  cached.role = "text";
  table[3] = cached;
  auto stored = context->snapshots->store_snapshot(static_cast<std::int32_t>(fixture), *con,
                                                   std::make_shared<const core::ElementTable>(std::move(table)),
                                                   std::nullopt, core::ScreenshotInput{}, true);
  ASSERT_TRUE(stored);
  auto type = keyboard::make_type_text_tool(context);
  auto r = call_tool(*type, {{"pid", fixture},
                             {"window_id", *con},
                             {"element_token", core::element_token_text(stored->key, 3)},
                             {"text", "x"},
                             {"delivery_mode", "foreground"}});
  ASSERT_TRUE(r.error()) << result_text(r);
  EXPECT_EQ(structured(r)["code"], "element_disabled") << structured(r).dump();
  EXPECT_EQ(structured(r)["pid"], fixture) << structured(r).dump();
  EXPECT_EQ(structured(r)["window_id"], *con) << structured(r).dump();
  auto v = atspi::read_value(*locked);
  EXPECT_TRUE(v && *v && **v == "locked");
}

TEST(DesktopKeysWayland, ADisabledElementIsRefusedBeforeAnyWaylandTyping) {
  auto& desk = kiv::testing::shared_desktop();
  ASSERT_TRUE(desk.require(kiv::testing::Component::sway_fixture));
  desk.export_environment(kiv::testing::Session::wayland);
  ASSERT_TRUE(desk.fixture_command("values Kiv Locked", kiv::testing::Fixture::wayland));
  std::vector<std::string> env = {"XDG_SESSION_TYPE=wayland", "KIV_DISABLED_ELEMENT_STEPS=" +
                                                                   std::to_string(desk.sway_fixture_pid()) + " " +
                                                                   std::to_string(desk.sway_uid())};
  for (const auto& [k, v] : desk.environment(kiv::testing::Session::wayland))
    if (k == "AT_SPI_BUS_ADDRESS" || k == "DBUS_SESSION_BUS_ADDRESS") env.push_back(k + "=" + v);
  auto [status, output] = run_self_in_sway_session("DesktopKeysWaylandDisabledChild.Steps", std::move(env), false);
  (void)desk.fixture_command("close Kiv Locked", kiv::testing::Fixture::wayland);
  ASSERT_EQ(status, 0) << output;
  ASSERT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
}  // namespace kiv::platform::test
