// The shared test desktop: real desktop components started for the tests
// that ask for them, each in a private runtime folder, HOME and bus.
//
// Components (a component starts the ones it needs first):
//   x11          Xvfb (free display chosen with -displayfd) and openbox
//   session_bus  a private dbus-daemon
//   atspi        the AT-SPI bus launcher and its registry (needs session_bus)
//   fixture      the GTK 3 fixture application on X11 (needs x11, atspi)
//   sway         headless sway, run as an unprivileged system user
//   sway_fixture the GTK 3 fixture application on sway (needs sway, atspi)
//
// The fixture application (testing/fixtures/gtk_fixture.py) shows a window
// titled "Kiv Fixture" with a label "Ready", a button "Press me" (a click sets
// the label to "Clicked <n>"), an entry labelled "Name" holding "hello", a
// check box "Remember me", a slider at 42 (0..100, step 5) and a list box of
// 40 rows, the first selected. Commands (`fixture_command`) hang its main loop,
// open and close second windows and set the label. (GTK answers an AT-SPI
// DoAction before it runs the action, so a click handler cannot delay it.)
//
// Every component is waited for by its own readiness signal, never by a fixed
// sleep (the display number on Xvfb's -displayfd, the bus address on
// dbus-daemon's --print-address, the window manager's root property,
// NameOwnerChanged of org.a11y.Bus, the registry's first answer, sway's IPC
// answer, the fixture's "ready" line); only the fixture's registration on the
// accessibility bus, which sends no signal, is polled. Each service runs in its
// own session (setsid), and is stopped by its process group and session, never
// by name. A component that fails to start makes every later `require` of it
// fail with the component's log.
//
// sway runs as the system user `sway_uid()` (created when missing); code that
// proves compositor peers must run as that user to talk to it (a test can do
// so in a child process).
//
// In GoogleTest:
//
//   auto& desk = kiv::testing::shared_desktop();   // one per test binary
//   ASSERT_TRUE(desk.require(kiv::testing::Component::fixture));
//   desk.export_environment(kiv::testing::Session::x11);  // setenv for this process
//   ... desk.fixture_pid() ...
//
// The shared desktop is stopped when the test binary exits, and its private
// folder removed (set KIV_DESKTOP_KEEP to keep the logs). From the shell:
// testing/desktop.sh up|env|down|run (see that script).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kiv::testing {

enum class Component : unsigned {
  x11 = 1u << 0,
  session_bus = 1u << 1,
  atspi = 1u << 2,
  fixture = 1u << 3,
  sway = 1u << 4,
  sway_fixture = 1u << 5,
};

// Components can be combined: require(Component::fixture | Component::sway).
struct Components {
  unsigned bits = 0;
  constexpr Components() = default;
  constexpr Components(Component c) : bits(static_cast<unsigned>(c)) {}
  constexpr bool has(Component c) const { return (bits & static_cast<unsigned>(c)) != 0; }
};
constexpr Components operator|(Components a, Components b) {
  Components r;
  r.bits = a.bits | b.bits;
  return r;
}
constexpr Components operator|(Component a, Component b) { return Components(a) | Components(b); }

// Which session's variables `environment` and `export_environment` give.
enum class Session { x11, wayland };

// Which fixture application a command goes to.
enum class Fixture { x11, wayland };

class Desktop {
 public:
  Desktop();
  ~Desktop();  // stops every component, last started first
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Starts the components (and those they need) that are not running yet.
  // Fails with the failing component's name, reason and log.
  ::testing::AssertionResult require(Components needed);

  // Stops everything that was started. Safe to call twice.
  void stop();

  // Facts of the running components; empty or 0 until they are started.
  std::string display() const;              // ":N"
  std::string session_bus_address() const;  // unix:path=...
  std::string atspi_bus_address() const;
  pid_t fixture_pid() const;
  std::uint32_t fixture_xid() const;  // the fixture's main X11 window
  std::string wayland_display() const;       // absolute path of sway's socket
  std::string wayland_display_name() const;  // e.g. "wayland-1"
  std::string sway_runtime_dir() const;
  std::string swaysock() const;  // sway's IPC socket
  uid_t sway_uid() const;        // the user sway runs as
  pid_t sway_pid() const;
  pid_t sway_fixture_pid() const;
  std::string root_dir() const;     // private folder of this desktop
  std::string runtime_dir() const;  // XDG_RUNTIME_DIR of the X11 clients
  std::string home_dir() const;

  // Variables a client of the session needs: DISPLAY or WAYLAND_DISPLAY,
  // XDG_RUNTIME_DIR, HOME, DBUS_SESSION_BUS_ADDRESS, AT_SPI_BUS_ADDRESS,
  // SWAYSOCK, XDG_SESSION_TYPE. Only variables of running components appear.
  std::vector<std::pair<std::string, std::string>> environment(Session session) const;

  // Sets those variables in this process and unsets the other session's
  // (DISPLAY or WAYLAND_DISPLAY/SWAYSOCK). Not thread-safe: call it while no
  // other thread of the test reads the environment.
  void export_environment(Session session) const;

  // Sends one command line to a fixture application and waits until it
  // answers (see the fixture's header comment). "hang <ms>" returns as soon
  // as the main loop is blocked; the returned text is the answer line.
  ::testing::AssertionResult fixture_command(const std::string& command, Fixture which = Fixture::x11,
                                             std::string* answer = nullptr,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Waits until a "hang" has ended (the fixture answered "ok hang").
  ::testing::AssertionResult wait_fixture_answer(const std::string& prefix, Fixture which = Fixture::x11,
                                                 std::string* answer = nullptr,
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // The last part of a component's log ("xvfb", "openbox", "dbus", "atspi",
  // "fixture", "sway", "sway-fixture").
  std::string log(const std::string& component) const;

  // The session leaders of the running services, in start order.
  std::vector<pid_t> service_pids() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The desktop of this test binary, created on first use and stopped at exit.
Desktop& shared_desktop();

}  // namespace kiv::testing
