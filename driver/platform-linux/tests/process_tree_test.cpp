// Process-tree probes on real child processes with crafted command lines.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "actions/process_tree.hpp"
#include "actions/terminal_pty.hpp"
#include "process_probe_support.hpp"

namespace kiv::platform::actions {
namespace {

using test::eventually;
using test::ShellChild;

// A sleeper whose command line is python3 with extra arguments.
std::string sleeper(const std::string& args) { return "/usr/bin/python3 -c 'import time; time.sleep(60)' " + args; }

TEST(ProcessTree, ChildrenMapHoldsOurChild) {
  ShellChild child(sleeper(""));
  ASSERT_GT(child.pid(), 0);
  auto map = read_process_children();
  ASSERT_TRUE(map);
  const auto& ours = (*map)[static_cast<std::uint32_t>(::getpid())];
  EXPECT_NE(std::find(ours.begin(), ours.end(), static_cast<std::uint32_t>(child.pid())), ours.end());
  EXPECT_FALSE(has_webkit_helper_process(0xFFFFFFF0u));
  EXPECT_FALSE(is_chromium_family_app(0xFFFFFFF0u));
}

TEST(ProcessTree, ChromiumRolesAtAnyDepth) {
  struct Case {
    const char* name;
    std::string command;
    bool chromium;
  } cases[] = {
      // The launcher shell waits, so the renderer is a grandchild of ours.
      // The role reaches the sleeper through $R, so the launcher's own
      // command line never holds the switch itself.
      {"renderer grandchild", "R=renderer; " + sleeper("--type=$R") + " & wait", true},
      {"switches rewritten as one string", "R=gpu-process; " + sleeper("\"--no-sandbox --type=$R\"") + " & wait", true},
      {"utility role only", "R=utility; " + sleeper("--type=$R") + " & wait", false},
      {"longer word", "R=renderer-extra; " + sleeper("--type=$R") + " & wait", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShellChild launcher(c.command);
    ASSERT_GT(launcher.pid(), 0);
    const auto pid = static_cast<std::uint32_t>(launcher.pid());
    // Wait until the sleeper has exec'd python, then ask.
    ASSERT_TRUE(eventually([&] {
      auto map = read_process_children();
      if (!map || map->count(pid) == 0) return false;
      for (auto child : map->at(pid)) {
        std::ifstream in("/proc/" + std::to_string(child) + "/cmdline");
        std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmd.rfind("/usr/bin/python3", 0) == 0) return true;
      }
      return false;
    }));
    EXPECT_EQ(is_chromium_family_app(pid), c.chromium);
    EXPECT_FALSE(is_chromium_child_process(pid));  // the launcher itself is bash
  }
  ShellChild zygote("exec " + sleeper("--type=zygote"));
  EXPECT_TRUE(eventually([&] { return is_chromium_child_process(static_cast<std::uint32_t>(zygote.pid())); }));
  EXPECT_TRUE(is_chromium_family_app(static_cast<std::uint32_t>(zygote.pid())));
}

TEST(ProcessTree, WebKitHelpers) {
  ShellChild app("(exec -a /usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/WebKitWebProcess sleep 60) & wait");
  const auto pid = static_cast<std::uint32_t>(app.pid());
  EXPECT_TRUE(eventually([&] { return has_webkit_helper_process(pid); }));
  ShellChild plain("sleep 60 & wait");
  EXPECT_TRUE(eventually([&] {
    auto map = read_process_children();
    return map && map->count(static_cast<std::uint32_t>(plain.pid())) > 0;
  }));
  EXPECT_FALSE(has_webkit_helper_process(static_cast<std::uint32_t>(plain.pid())));
}

TEST(TerminalName, KnownEmulators) {
  struct Case {
    std::string argv0;
    bool terminal;
  } cases[] = {{"/usr/libexec/gnome-terminal-server", true}, {"xterm", true}, {"foot", false},
               {"terminator", false}, {"Xterm", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv0);
    ShellChild t("exec -a " + c.argv0 + " sleep 60");
    const auto pid = static_cast<std::uint32_t>(t.pid());
    // Until the exec, the child still carries the test's or the shell's name.
    const std::string last = c.argv0.substr(c.argv0.rfind('/') + 1);
    ASSERT_TRUE(eventually([&] { return terminal_process_name(pid) == last; }));
    EXPECT_EQ(is_terminal_emulator(pid), c.terminal);
  }
  EXPECT_EQ(terminal_process_name(2), "kthreadd");  // empty command line: the status Name
}

TEST(TerminalPty, OnlyOneWindowAndOneDistinctPty) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> windows;
    std::uint64_t target;
    std::vector<std::string> links;
    std::optional<std::uint32_t> pty;
  } cases[] = {
      {"one window, one shell", {10}, 10, {"/dev/pts/4"}, 4u},
      {"shell and its program share the pty", {10}, 10, {"/dev/pts/4", "/dev/null", "/dev/pts/4"}, 4u},
      {"two windows", {10, 11}, 11, {"/dev/pts/4", "/dev/pts/5"}, std::nullopt},
      {"two ptys", {10}, 10, {"/dev/pts/4", "/dev/pts/5"}, std::nullopt},
      {"window of another process", {10}, 12, {"/dev/pts/4"}, std::nullopt},
      {"no pty", {10}, 10, {"/dev/null", "pipe:[1]"}, std::nullopt},
      {"not a pty number", {10}, 10, {"/dev/pts/ptmx"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(single_pty_number(c.windows, c.target, c.links), c.pty);
  }
}

}  // namespace
}  // namespace kiv::platform::actions

// The real delivery, on the test desktop: a terminal-named process with one
// window and one shell on its pty.
#include <fstream>

#include "kiv/testing/desktop.hpp"
#include "session/action_scope.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::actions {
namespace {

TEST(TerminalPty, TextReachesTheShellOfTheOnlyWindow) {
  auto& desk = kiv::testing::shared_desktop();
  ASSERT_TRUE(desk.require(kiv::testing::Component::x11));
  desk.export_environment(kiv::testing::Session::x11);
  const std::string out = desk.root_dir() + "/pty-shell-" + std::to_string(::getpid());
  test::ShellChild terminal("export NO_AT_BRIDGE=1; exec -a xterm /usr/bin/python3 " KIV_PLATFORM_TEST_DIR "/terminal_fixture.py " +
                            out);
  const auto pid = static_cast<std::uint32_t>(terminal.pid());
  std::uint64_t window = 0;
  ASSERT_TRUE(test::eventually(
      [&] {
        auto windows = x11::x11_list_windows(pid);
        if (windows.empty()) return false;
        window = windows.front().window_id;
        return true;
      },
      std::chrono::seconds(15)));

  EXPECT_EQ(find_terminal_pty(pid, window + 1, "wrong\n").kind, PtyDelivery::Kind::no_target);
  {
    // An action whose time is up sends nothing, and says so by its kind.
    session::ActionScope scope(session::new_action_scope(std::chrono::milliseconds(0)));
    auto late = find_terminal_pty(pid, window, "echo late\n");
    EXPECT_EQ(late.kind, PtyDelivery::Kind::failed);
    EXPECT_EQ(late.error.kind(), ErrorKind::foreground_timeout) << late.error.message();
  }
  auto delivered = find_terminal_pty(pid, window, "echo hi\n");
  EXPECT_EQ(delivered.kind, PtyDelivery::Kind::delivered);
  std::string got;
  EXPECT_TRUE(test::eventually([&] {
    std::ifstream in(out);
    std::getline(in, got);
    return got == "echo hi";
  })) << got;
  std::remove(out.c_str());
}

}  // namespace
}  // namespace kiv::platform::actions

#include <nlohmann/json.hpp>

#include "actions/background_refusal.hpp"
#include "input/feeder.hpp"
#include "kiv/testing/scoped_env.hpp"
#include "session/wayland_session.hpp"

namespace kiv::platform::actions {
namespace {

TEST(BackgroundRefusal, ChromiumTargetsAndTheInjectSocket) {
  if (input::uinput_route_usable()) GTEST_SKIP() << "a writable /dev/uinput makes background input usable here";
  ShellChild renderer("exec /usr/bin/python3 -c 'import time; time.sleep(60)' --type=renderer");
  const auto pid = static_cast<std::uint32_t>(renderer.pid());
  ASSERT_TRUE(eventually([&] { return is_chromium_child_process(pid); }));
  {
    kiv::testing::ScopedEnv inject("KIV_INJECT_SOCKET", "");
    auto refused = chromium_background_refusal(pid, RequestedMode::background);
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused->structured_json())["detail"], std::string(background_reason_text(BackgroundReason::chromium)));
    EXPECT_FALSE(chromium_background_refusal(pid, RequestedMode::foreground));
  }
  kiv::testing::ScopedEnv inject("KIV_INJECT_SOCKET", "/run/kiv/inject.sock");
  EXPECT_FALSE(chromium_background_refusal(pid, RequestedMode::background));
}

TEST(BackgroundRefusal, AccessibilityBusMissingOnX11) {
  if (uinput_device_writable()) GTEST_SKIP() << "a writable /dev/uinput leaves out the uinput hint";
  kiv::testing::ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  session::detect_wayland_session();
  auto r = atspi_unavailable_outcome(false);
  ASSERT_EQ(r.content.size(), 3u);
  EXPECT_EQ(r.content[1].text,
            "AT-SPI is unavailable. Start the AT-SPI bus (`/usr/libexec/at-spi-bus-launcher`) or enable accessibility "
            "in your desktop's settings. Or use delivery_mode \"foreground\".");
  EXPECT_EQ((--r.structured_json()->end()).key(), "hint");
  EXPECT_EQ(atspi_unavailable_outcome(true).content.size(), 2u);
  EXPECT_FALSE(native_hyprland_session(RequestedMode::foreground));
}

}  // namespace
}  // namespace kiv::platform::actions
