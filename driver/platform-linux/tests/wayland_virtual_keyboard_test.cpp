// The Wayland virtual keyboard and the session facts on real headless sway:
// a chord and typed text (accents and a symbol through a keymap made for the
// text) reach the GTK fixture's entry, read back over the accessibility bus;
// a press after the deadline sends nothing; a key held when a cancel shuts
// the keyboard's connection down still goes up; the desktop is not taken for KDE
// on X11; and a process of another user has another process identity.
//
// sway talks only to its own user, so the input half runs in a child process
// of this test binary started as sway's user (WaylandVirtualKeyboardChild,
// which does nothing unless its environment names the steps).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/input-event-codes.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "atspi/native/bounded.hpp"
#include "compositor/sway_ipc.hpp"
#include "desktop_support.hpp"
#include "focus/compositor_sway.hpp"
#include "input/process_identity.hpp"
#include "kiv/testing/desktop.hpp"
#include "kiv/testing/scoped_env.hpp"
#include "session/action_scope.hpp"
#include "session/wayland_session.hpp"
#include "wayland/virtual_keyboard.hpp"
#include "sway_child.hpp"

namespace kiv::platform {
namespace {

using namespace std::chrono_literals;
using compositor::Clock;

constexpr const char* kTyped = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93 1";

std::string hex(const std::array<std::uint8_t, 16>& bytes) {
  std::string out;
  char buf[3];
  for (auto b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

// ---- the child half: runs as sway's user -------------------------------

TEST(WaylandVirtualKeyboardChild, Steps) {
  const char* steps = std::getenv("KIV_VKBD_STEPS");
  if (steps == nullptr) GTEST_SKIP() << "run by WaylandVirtualKeyboard as sway's user";
  std::istringstream in(steps);
  pid_t fixture = 0;
  std::string parent_digest;
  in >> fixture >> parent_digest;

  // Identity: the same boot and PID namespace as the parent, another user.
  auto self = input::process_identity();
  ASSERT_TRUE(self) << self.error().message();
  EXPECT_EQ(self->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(self->start_time, *input::pid_start_time(self->pid));
  EXPECT_NE(hex(self->scope_digest), parent_digest);
  {
    // A Wayland session is never KDE on X11, whatever the desktop names.
    kiv::testing::ScopedEnv kde("XDG_CURRENT_DESKTOP", "KDE");
    kiv::testing::ScopedEnv display("DISPLAY", ":0");
    EXPECT_FALSE(input::is_kde_plasma_x11_session());
  }

  session::detect_wayland_session();
  ASSERT_TRUE(session::cached_wayland_session().native());
  std::optional<std::int64_t> con;
  for (int i = 0; i < 200 && !con; ++i) {
    if (auto windows = compositor::sway_windows(Clock::now() + 1s))
      for (const auto& w : *windows)
        if (w.pid == fixture && w.width > 0) con = w.id;
    if (!con) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(con) << "the fixture's window is not in sway's tree";
  ASSERT_TRUE(focus::sway_focus_container(fixture, static_cast<std::uint64_t>(*con), Clock::now() + 2s));

  {
    session::ActionScope scope(20s);
    auto select = wayland::chord_events({"ctrl"}, KEY_A);
    ASSERT_TRUE(select);
    auto selected = wayland::send_chord_events(*select);
    ASSERT_TRUE(selected) << selected.error().error.message();
    auto typed = wayland::type_text_virtual_keyboard(kTyped);
    ASSERT_TRUE(typed) << typed.error().error.message();
  }
  {
    // Out of time: nothing goes out.
    session::ActionScope late(session::new_action_scope(0ms));
    auto refused = wayland::type_text_virtual_keyboard("zzz");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().sent, 0u) << refused.error().error.message();
    EXPECT_EQ(refused.error().error.message(), session::foreground_timeout_error().message());
  }
  {
    // The step's time limit cancels it while x is held (the releases of a
    // key nothing pressed keep it busy): the cancel shuts the keyboard's
    // connection down, and x still goes up, so the client does not repeat it.
    std::vector<wayland::KeyboardEvent> events{{KEY_X, 0, true}};
    for (int i = 0; i < 200; ++i) events.push_back({KEY_F13, 0, false});
    events.push_back({KEY_X, 0, false});
    auto held = session::run_action_step<Done>("held x", 400ms,
                                               [events](const std::shared_ptr<session::ActionContext>&) -> Result<Done> {
                                                 auto sent = wayland::send_chord_events(events);
                                                 if (!sent) return fail(sent.error().error);
                                                 return Done{};
                                               });
    EXPECT_FALSE(held);
    // Past the client's repeat delay.
    std::this_thread::sleep_for(1500ms);
  }
}

// ---- the parent half ------------------------------------------------------

std::pair<int, std::string> run_child_as_sway_user(const std::string& steps) {
  return test::run_self_in_sway_session("WaylandVirtualKeyboardChild.Steps", {"KIV_VKBD_STEPS=" + steps});
}

TEST(WaylandVirtualKeyboard, ChordAndTextReachTheFocusedEntryAndNothingAfterTheDeadline) {
  auto& desk = kiv::testing::shared_desktop();
  ASSERT_TRUE(desk.require(kiv::testing::Component::sway_fixture));
  desk.export_environment(kiv::testing::Session::wayland);
  auto app = test::application_of(static_cast<std::uint32_t>(desk.sway_fixture_pid()));
  ASSERT_TRUE(app);
  auto entry = test::find_element(app->app.ref, "text");
  ASSERT_TRUE(entry);
  const auto& c = test::connection();
  auto entry_text = [&]() -> std::string {
    auto proxies = atspi::bounded_get_proxies(atspi::bounded_accessible_proxy(c, entry->ref).value());
    auto text = atspi::bounded_text_proxy(proxies.value());
    if (!text.ok()) return "<no text>";
    auto t = atspi::bounded_get_text(text.value(), 0, -1);
    return t.ok() ? t.value() : std::string("<unreadable>");
  };
  auto set_entry_text = [&](const std::string& text) {
    auto set = *c.bus->new_call(entry->ref.bus_name, entry->ref.path, "org.a11y.atspi.EditableText",
                                "SetTextContents");
    set << text;
    (void)c.bus->call(set, 3s);
  };
  const std::string saved = entry_text();
  set_entry_text("old text");
  ASSERT_EQ(entry_text(), "old text");
  // The entry becomes the window's focus widget; the child gives the window
  // sway's keyboard focus.
  auto grab = *c.bus->new_call(entry->ref.bus_name, entry->ref.path, "org.a11y.atspi.Component", "GrabFocus");
  ASSERT_TRUE(c.bus->call(grab, 3s).ok());

  auto parent = input::process_identity();
  ASSERT_TRUE(parent) << parent.error().message();
  std::ostringstream steps;
  steps << desk.sway_fixture_pid() << ' ' << hex(parent->scope_digest);
  auto [status, output] = run_child_as_sway_user(steps.str());
  ASSERT_EQ(status, 0) << output;
  ASSERT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;

  // ctrl+a selected the old text and the typed text replaced it; the late
  // "zzz" never arrived; the x held at the cancel arrived once.
  const std::string expected = std::string(kTyped) + "x";
  std::string now;
  for (int i = 0; i < 40 && (now = entry_text()) != expected; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(now, expected);
  set_entry_text(saved);
}

}  // namespace
}  // namespace kiv::platform
