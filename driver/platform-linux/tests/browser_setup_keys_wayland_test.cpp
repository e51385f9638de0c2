// The browser setup's address steps on real headless sway, with the GTK
// fixture's entry standing in for the browser's address field: the steps go
// to the exact window in one guarded run through the keyboard back ends,
// typed or pasted from the data-control clipboard, and the entry's text is
// read back over AT-SPI.
//
// The accessibility bus admits only its own user and sway's IPC only sway's:
// the steps run in a child process of this binary that connects to the bus
// first and then becomes sway's user (BrowserSetupKeysWaylandChild, which
// does nothing unless its environment names the fixture).
#include <gtest/gtest.h>
#include <grp.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "atspi/native/bounded.hpp"
#include "atspi/native/connection.hpp"
#include "browser/setup_keys.hpp"
#include "browser/setup_ui.hpp"
#include "compositor/sway_ipc.hpp"
#include "desktop_support.hpp"
#include "kiv/testing/desktop.hpp"
#include "process_probe_support.hpp"
#include "session/wayland_session.hpp"
#include "sway_child.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using compositor::Clock;

TEST(BrowserSetupKeysWaylandChild, Steps) {
  const char* steps = std::getenv("KIV_SETUP_KEYS_WAYLAND_STEPS");
  if (steps == nullptr) GTEST_SKIP() << "run by BrowserSetupKeysWayland as sway's user";
  std::istringstream in(steps);
  pid_t fixture = 0;
  uid_t uid = 0;
  in >> fixture >> uid;
  ASSERT_TRUE(atspi::atspi_connection()) << "the accessibility bus is out of reach";
  auto app = application_of(static_cast<std::uint32_t>(fixture));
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

  ASSERT_EQ(::setgroups(0, nullptr), 0);
  ASSERT_EQ(::setresgid(uid, uid, uid), 0);
  ASSERT_EQ(::setresuid(uid, uid, uid), 0);
  session::detect_wayland_session();
  ASSERT_TRUE(session::cached_wayland_session().native());
  std::optional<std::uint64_t> con;
  for (int i = 0; i < 200 && !con; ++i) {
    if (auto windows = compositor::sway_windows(Clock::now() + 1s))
      for (const auto& w : *windows)
        if (w.pid == fixture && w.width > 0) con = static_cast<std::uint64_t>(w.id);
    if (!con) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(con) << "the fixture is not in sway's tree";

  // sway is a Wayland session without niri's input: back ends, pasted.
  auto desk = browser::default_setup_desktop();
  EXPECT_TRUE(desk.key_road.use_backends);
  EXPECT_FALSE(desk.key_road.niri_text);
  const auto fixture_pid = static_cast<std::uint32_t>(fixture);

  // Typed: select all, then the address, in one run (niri's typing falls to
  // the virtual keyboard where niri is not the compositor).
  const std::string typed = "chrome://inspect/#remote-debugging";
  const auto typed_steps = browser::address_key_steps({true, true}, typed);
  ASSERT_FALSE(browser::address_steps_paste(typed_steps));
  auto sent = desk.address_steps(fixture_pid, *con, typed_steps);
  ASSERT_FALSE(sent) << *sent;
  EXPECT_TRUE(eventually([&] { return read() == typed; })) << read();

  // Pasted: the session's road, the address staged on the clipboard and the
  // earlier text given back after the paste is seen.
  const std::string pasted = "edge://inspect/#remote-debugging";
  auto saved = desk.read_clipboard();
  auto staged = desk.write_clipboard(pasted);
  ASSERT_FALSE(staged) << *staged;
  const auto paste_steps = browser::address_key_steps(desk.key_road, pasted);
  ASSERT_TRUE(browser::address_steps_paste(paste_steps));
  sent = desk.address_steps(fixture_pid, *con, paste_steps);
  ASSERT_FALSE(sent) << *sent;
  EXPECT_TRUE(eventually([&] { return read() == pasted; })) << read();
  if (saved) (void)desk.write_clipboard(*saved);

  // Enter goes to the same window (the entry keeps its text).
  sent = desk.enter(fixture_pid, *con);
  ASSERT_FALSE(sent) << *sent;
  EXPECT_EQ(read(), pasted);
  EXPECT_TRUE(call("org.a11y.atspi.EditableText", "SetTextContents", &hello));
}

TEST(BrowserSetupKeysWayland, TheAddressStepsReachTheFocusedFieldInOneRun) {
  auto& desk = kiv::testing::shared_desktop();
  ASSERT_TRUE(desk.require(kiv::testing::Component::sway_fixture));
  std::vector<std::string> env = {"XDG_SESSION_TYPE=wayland", "KIV_SETUP_KEYS_WAYLAND_STEPS=" +
                                                                   std::to_string(desk.sway_fixture_pid()) + " " +
                                                                   std::to_string(desk.sway_uid())};
  for (const auto& [k, v] : desk.environment(kiv::testing::Session::wayland))
    if (k == "AT_SPI_BUS_ADDRESS" || k == "DBUS_SESSION_BUS_ADDRESS") env.push_back(k + "=" + v);
  auto [status, output] = run_self_in_sway_session("BrowserSetupKeysWaylandChild.Steps", std::move(env), false);
  ASSERT_EQ(status, 0) << output;
  ASSERT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
}  // namespace kiv::platform::test
