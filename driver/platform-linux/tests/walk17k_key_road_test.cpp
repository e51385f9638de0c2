// The key tools' window road between reading the chord and delivering it:
// which background refusal comes first, when a Qt target's shortcut is
// refused (a real Qt 5 window on the test desktop), the desktop roads'
// cursor glide, and press_key on the Hyprland plug-in lane (a stand-in:
// Hyprland cannot run here).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "actions/background_refusal.hpp"
#include "compositor_stand_in.hpp"
#include "cursor_recorder.hpp"
#include "desktop_support.hpp"
#include "keyboard/chord_road.hpp"
#include "keyboard/tool_makers.hpp"
#include "kiv/core/pipeline/execution_record.hpp"
#include "kiv/core/pipeline/session_registry.hpp"
#include "kiv/core/sessions/session_tools.hpp"
#include "lane_stand_in.hpp"
#include "process_probe_support.hpp"
#include "pointer/agent_cursor.hpp"
#include "tool_test_support.hpp"
#include "x11/activation.hpp"
#include "x11/connection.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using keyboard::AppFamily;
using actions::RequestedMode;

constexpr const char* kChromium = "Chromium/Electron drops synthetic pointer and keyboard events";
constexpr const char* kNoBackend = "the requested target has no focus-free input backend";
constexpr const char* kQt = "Qt runs a keyboard shortcut sent to a window that is not active";

// The refusal's reason sentence, or "" when the call may go on.
std::string reason_of(const std::optional<core::ToolResult>& r) {
  if (!r) return "";
  const std::string text = result_text(*r);
  for (const char* reason : {kChromium, kNoBackend, kQt})
    if (text.find(reason) != std::string::npos) return reason;
  return "unexpected: " + text;
}

TEST(Walk17kKeyRefusals, BackgroundRefusalsComeInTheirOrder) {
  ASSERT_TRUE(x11_fixture_desktop());
  const auto pid = static_cast<std::uint32_t>(::getpid());
  struct Case {
    const char* name;
    bool native;
    bool inject;
    AppFamily family;
    RequestedMode mode;
    const char* reason;
  } cases[] = {
      {"a plain X11 target", false, false, {}, RequestedMode::unspecified, ""},
      {"Chromium in the background", false, false, {true, false}, RequestedMode::background, kChromium},
      {"Chromium in the foreground", false, false, {true, false}, RequestedMode::foreground, ""},
      {"Chromium through the driver's compositor", false, true, {true, false}, RequestedMode::background, ""},
      {"WebKitGTK has no focus-free key route", false, false, {false, true}, RequestedMode::unspecified, kNoBackend},
      {"WebKitGTK through the driver's compositor", false, true, {false, true}, RequestedMode::background, ""},
      {"Chromium on native Wayland names Chromium", true, false, {true, false}, RequestedMode::background, kChromium},
      {"a plain native Wayland target", true, false, {}, RequestedMode::background, kNoBackend},
      {"native Wayland in the foreground", true, false, {}, RequestedMode::foreground, ""},
      {"native Wayland with the driver's compositor", true, true, {}, RequestedMode::background, ""},
  };
  for (const auto& c : cases) {
    std::optional<WaylandSessionScope> wayland;
    if (c.native) wayland.emplace();
    ScopedEnv inject("KIV_INJECT_SOCKET", c.inject ? "/tmp/walk17k-no-such-socket" : nullptr);
    EXPECT_EQ(reason_of(keyboard::background_key_refusals(pid, c.mode, c.family)), c.reason) << c.name;
    if (c.native) {
      wayland.reset();
      session::detect_wayland_session();
    }
  }
}

TEST(Walk17kKeyRefusals, OnlyACommandModifierOtherThanShiftMakesAQtShortcut) {
  struct Case {
    std::vector<std::string> modifiers;
    bool command;
  } cases[] = {
      {{}, false},          {{"shift"}, false},        {{"SHIFT", "Shift"}, false}, {{"ctrl"}, true},
      {{"Shift", "CTRL"}, true}, {{"alt"}, true},      {{"super"}, true},           {{"option"}, false},
      {{"hyper"}, false},   {{"shift", "Command"}, true},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& m : c.modifiers) joined += m + " ";
    EXPECT_EQ(keyboard::qt_command_chord(c.modifiers), c.command) << "(" << joined << ")";
  }
}

// A real Qt 5 window of its own (the fixture script prints "ready <pid> <xid>").
struct QtWindow {
  QtWindow() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::string script = std::string(KIV_PLATFORM_TEST_DIR) + "/../../../testing/fixtures/qt5_fixture.py";
      ::execl("/usr/bin/python3", "python3", script.c_str(), "Kiv Qt5 Shortcut", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_fd = in[1];
    stdout_fd = out[0];
    std::string buffer;
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < until && buffer.find('\n') == std::string::npos) {
      pollfd p{stdout_fd, POLLIN, 0};
      if (::poll(&p, 1, 500) <= 0) continue;
      char chunk[256];
      auto n = ::read(stdout_fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    if (buffer.rfind("ready ", 0) == 0) {
      auto rest = buffer.substr(6, buffer.find('\n') - 6);
      xid = std::stoull(rest.substr(rest.find(' ') + 1));
    }
  }
  ~QtWindow() {
    if (stdin_fd >= 0) ::close(stdin_fd);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (stdout_fd >= 0) ::close(stdout_fd);
  }
  pid_t pid = -1;
  int stdin_fd = -1, stdout_fd = -1;
  std::uint64_t xid = 0;
};

TEST(Walk17kKeyRefusals, AQtShortcutIsRefusedOnlyForAnInactiveQtWindow) {
  ASSERT_TRUE(x11_fixture_desktop());
  QtWindow qt;
  ASSERT_NE(qt.xid, 0u) << "the Qt 5 window did not start";
  auto conn = x11::XConnection::open();
  ASSERT_TRUE(conn) << conn.error().message();
  const auto qt_pid = static_cast<std::uint32_t>(qt.pid);
  const auto gtk = static_cast<xcb_window_t>(kiv::testing::shared_desktop().fixture_xid());
  const auto gtk_pid = static_cast<std::uint32_t>(kiv::testing::shared_desktop().fixture_pid());
  auto activate = [&](xcb_window_t w) {
    return eventually([&] {
      if (x11::root_active_window(*conn) == w) return true;
      (void)x11::request_window_activation(*conn, w, x11::root_active_window(*conn).value_or(0),
                                           session::Clock::now() + 1s);
      std::this_thread::sleep_for(100ms);
      return x11::root_active_window(*conn) == w;
    });
  };

  // The person works in the GTK fixture: the Qt window is inactive (once the
  // window manager has focused the new window, as it does with new windows).
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(activate(gtk));
  const std::vector<std::string> ctrl{"ctrl"};
  EXPECT_EQ(reason_of(keyboard::qt_shortcut_refusal(qt_pid, qt.xid, ctrl, RequestedMode::background)), kQt);
  EXPECT_EQ(reason_of(keyboard::qt_shortcut_refusal(qt_pid, qt.xid, ctrl, RequestedMode::unspecified)), kQt);
  // Shift alone is no shortcut; foreground delivery activates the window; a
  // GTK target is no Qt one.
  EXPECT_EQ(reason_of(keyboard::qt_shortcut_refusal(qt_pid, qt.xid, {"shift"}, RequestedMode::background)), "");
  EXPECT_EQ(reason_of(keyboard::qt_shortcut_refusal(qt_pid, qt.xid, ctrl, RequestedMode::foreground)), "");
  EXPECT_EQ(reason_of(keyboard::qt_shortcut_refusal(gtk_pid, gtk, ctrl, RequestedMode::background)), "");

  // The active Qt window takes the shortcut from any keyboard.
  ASSERT_TRUE(activate(static_cast<xcb_window_t>(qt.xid)));
  EXPECT_EQ(reason_of(keyboard::qt_shortcut_refusal(qt_pid, qt.xid, ctrl, RequestedMode::background)), "");

  // The hotkey tool refuses the inactive window's shortcut before any key.
  ASSERT_TRUE(activate(gtk));
  auto hotkey = keyboard::make_hotkey_tool(nullptr);
  auto r = call_tool(*hotkey, Json{{"pid", qt_pid}, {"window_id", qt.xid}, {"keys", {"ctrl", "a"}}});
  EXPECT_TRUE(r.error());
  EXPECT_EQ(reason_of(r), kQt) << result_text(r);
  EXPECT_EQ(structured(r)["code"], "background_unavailable") << to_text(structured(r));
}

// gnome-shell's stand-in, run from a root-owned executable of that name (a
// hard link to the Python interpreter), listing the windows it is given.
class GnomeShellStandIn {
 public:
  explicit GnomeShellStandIn(const std::string& rects) {
    char tmpl[] = "/tmp/kiv-w17k-shell-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::string exe = dir_ + "/gnome-shell";
    if (::link("/usr/bin/python3.11", exe.c_str()) != 0) std::filesystem::copy_file("/usr/bin/python3.11", exe);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::string script = std::string(KIV_PLATFORM_TEST_DIR) + "/gnome_shell_stand_in.py";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::setenv("PYTHONHOME", "/usr", 1);
      ::execl(exe.c_str(), "gnome-shell", script.c_str(), rects.c_str(), "11", "same", "", rects.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    char line[64] = {};
    ready_ = std::fgets(line, sizeof line, f) != nullptr && std::string(line) == "ready\n";
    std::fclose(f);
  }
  ~GnomeShellStandIn() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  bool ready() const { return ready_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// A key tool proves that a token's element still belongs to the window its
// read named before any other step: with a second window of the process the
// frame of window 41 is unproven, so every tool refuses and nothing is typed.
TEST(Walk17kElementProof, AnUnprovenElementWindowIsRefusedBeforeAnyKey) {
  ASSERT_TRUE(x11_fixture_desktop());
  const auto pid = static_cast<std::uint32_t>(kiv::testing::shared_desktop().fixture_pid());
  auto entry = fixture_element("text");
  ASSERT_TRUE(entry);
  auto context = std::make_shared<core::PlatformToolContext>();
  context->snapshots = std::make_shared<core::SnapshotStore>("walk17k-proof");
  core::CachedElement cached;
  cached.accessible = core::AccessibleRef{entry->ref.bus_name, entry->ref.path};
  cached.role = entry->role;
  cached.name = entry->name;
  auto table = std::make_shared<core::ElementTable>();
  (*table)[4] = cached;
  auto stored = context->snapshots->store_snapshot(static_cast<std::int32_t>(pid), 41, table, std::nullopt,
                                                   core::ScreenshotInput{}, true);
  ASSERT_TRUE(stored);
  const std::string token = core::element_token_text(stored->key, 4);
  auto text_now = [&] {
    auto proxies = atspi::bounded_get_proxies(atspi::bounded_accessible_proxy(connection(), entry->ref).value());
    auto text = atspi::bounded_text_proxy(proxies.value());
    auto t = atspi::bounded_get_text(text.value(), 0, -1);
    return t.ok() ? t.value() : std::string("<unreadable>");
  };
  const std::string before = text_now();

  const std::string rects = "[{\"id\":41,\"pid\":" + std::to_string(pid) +
                            ",\"x\":100,\"y\":50,\"w\":640,\"h\":480,\"title\":\"w\"},{\"id\":43,\"pid\":" +
                            std::to_string(pid) + ",\"x\":800,\"y\":50,\"w\":640,\"h\":480,\"title\":\"w\"}]";
  GnomeShellStandIn shell(rects);
  ASSERT_TRUE(shell.ready());
  {
    WaylandSessionScope scope;
    struct Case {
      const char* tool;
      Json args;
    } cases[] = {
        {"press_key", {{"key", "BackSpace"}, {"delivery_mode", "foreground"}}},
        {"hotkey", {{"keys", {"ctrl", "a"}}, {"delivery_mode", "foreground"}}},
        {"press_key", {{"key", "x"}}},
        // type_text proves it too before its write into the element.
        {"type_text", {{"text", "zz"}, {"delivery_mode", "foreground"}}},
        {"type_text", {{"text", "zz"}}},
    };
    for (auto& c : cases) {
      auto tool = std::string(c.tool) == "hotkey"      ? keyboard::make_hotkey_tool(context)
                  : std::string(c.tool) == "type_text" ? keyboard::make_type_text_tool(context)
                                                       : keyboard::make_press_key_tool(context);
      Json args = c.args;
      args["pid"] = pid;
      args["element_token"] = token;
      auto r = call_tool(*tool, args);
      EXPECT_TRUE(r.error()) << c.tool;
      EXPECT_EQ(result_text(r), std::string(c.tool) +
                                    ": the element's membership in window_id 41 is unproven (the accessibility frame "
                                    "of this GNOME window is unproven and its process has other windows); call "
                                    "get_window_state again");
      EXPECT_EQ(structured(r)["refusal"]["code"], "window_scope_unproven") << to_text(structured(r));
    }
  }
  session::detect_wayland_session();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(text_now(), before);
}


TEST(Walk17kDesktopGlide, TheDesktopRoadsGlideTheAgentCursorFirst) {
  ASSERT_TRUE(x11_fixture_desktop());
  const std::string session = "walk17k-glide";
  struct Case {
    const char* tool;
    Json args;
  } cases[] = {
      // Keys that change no text: the focused application keeps its state.
      {"press_key", {{"scope", "desktop"}, {"key", "Escape"}}},
      {"press_key", {{"coordinate_frame", "desktop"}, {"key", "Escape"}}},
      {"hotkey", {{"scope", "desktop"}, {"keys", {"shift", "Escape"}}}},
  };
  for (auto& c : cases) {
    pointer::forget_agent_cursor(session);
    CursorRecorder recorder(session);
    auto tool = std::string(c.tool) == "hotkey" ? keyboard::make_hotkey_tool(nullptr)
                                                : keyboard::make_press_key_tool(nullptr);
    Json args = c.args;
    args["session"] = session;
    auto r = call_tool(*tool, args);
    ASSERT_FALSE(r.error()) << c.tool << ": " << result_text(r);
    EXPECT_EQ(structured(r), (Json{{"scope", "desktop"}, {"path", "xtest"}, {"effect", "unverifiable"}}));
    EXPECT_FALSE(recorder.rows().empty()) << c.tool << " " << to_text(c.args);
  }
  pointer::forget_agent_cursor(session);
}

// Hyprland's client record for a window of `pid`.
std::string client_json(std::uint64_t address, std::int64_t pid) {
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(address));
  return "{\"address\":\"" + std::string(hex) + "\",\"pid\":" + std::to_string(pid) +
         ",\"title\":\"t\",\"class\":\"c\",\"at\":[100,200],\"size\":[800,600],\"xwayland\":false}";
}

TEST(Walk17kHyprlandKeys, PressKeyIsNotHeldToTheHotkeysOneKeyRule) {
  ASSERT_TRUE(x11_fixture_desktop());
  const auto self = static_cast<std::uint32_t>(::getpid());
  ScopedEnv plugin("KIV_DRIVER_EXPERIMENTAL_HYPRLAND_INPUT", nullptr);
  WaylandSessionScope scope(WaylandSessionScope::Vars{{"HYPRLAND_INSTANCE_SIGNATURE", "w17k"}});
  const std::string clients = "[" + client_json(0xf3, self) + "]";
  SocketServer ipc(
      scope.dir() + "/hypr/w17k/.socket.sock",
      [clients](const std::string& r) { return r == "j/clients" ? clients : std::string("unknown"); }, false);
  LaneStandIn lanes(scope.dir() + "/hypr/w17k", false);
  lanes.set_override([](unsigned, const std::string& r) -> std::string {
    if (r.rfind("KEY", 0) == 0) return R"({"ok":true,"effect":"unverifiable","route":"primary_foreground"})";
    return "";
  });
  session::detect_wayland_session();
  auto registry = core::process_session_registry();
  const Json session{{"session", "w17k-keys"}, {"_transport_session_id", "conn:w17k"}};
  auto started = core::start_session_call(*registry, Json{{"session", "w17k-keys"},
                                                          {"_public_session_label", "w17k-keys"},
                                                          {"_transport_session_id", "conn:w17k"}});
  ASSERT_FALSE(started.error()) << result_text(started);
  auto press_key = keyboard::make_press_key_tool(nullptr);
  auto hotkey = keyboard::make_hotkey_tool(nullptr);
  struct Case {
    const char* name;
    core::DriverTool& tool;
    Json args;
    std::string text;  // empty: pressed
    int key_lines;
  } cases[] = {
      {"press_key with a stray keys list", *press_key, {{"key", "F5"}, {"keys", {"ctrl", "a", "b"}}}, "", 1},
      {"press_key with a keys list of numbers", *press_key, {{"key", "F5"}, {"keys", {1, 2}}}, "", 1},
      {"hotkey with two keys", *hotkey, {{"keys", {"ctrl", "a", "b"}}},
       "foreground_unavailable (unsupported_operation): hotkeys require exactly one non-modifier key", 0},
  };
  for (auto& c : cases) {
    Json args = session;
    args["pid"] = self;
    args["window_id"] = 0xf3;
    args["delivery_mode"] = "foreground";
    for (auto it = c.args.begin(); it != c.args.end(); ++it) args[it.key()] = it.value();
    const int before = lanes.count("KEY ");
    auto r = call_tool(c.tool, args);
    if (c.text.empty()) {
      EXPECT_FALSE(r.error()) << c.name << ": " << result_text(r);
      ASSERT_TRUE(r.execution) << c.name;
      EXPECT_EQ(r.execution->path, core::DeliveryPath::linux_hyprland_foreground_input) << c.name;
    } else {
      EXPECT_EQ(result_text(r), c.text) << c.name;
    }
    EXPECT_EQ(lanes.count("KEY "), before + c.key_lines) << c.name;
  }
  core::end_session_call(*registry, session);
  lanes.hang_up_all();
}

// The isolated lane addresses the top-level itself; the agent cursor still
// glides to the window before the chord goes out.
TEST(Walk17kHyprlandKeys, TheIsolatedRouteGlidesTheCursorFirst) {
  ASSERT_TRUE(x11_fixture_desktop());
  const auto self = static_cast<std::uint32_t>(::getpid());
  ScopedEnv plugin("KIV_DRIVER_EXPERIMENTAL_HYPRLAND_INPUT", "1");
  WaylandSessionScope scope(WaylandSessionScope::Vars{{"HYPRLAND_INSTANCE_SIGNATURE", "w17i"}});
  const std::string clients = "[" + client_json(0xf4, self) + "]";
  SocketServer ipc(
      scope.dir() + "/hypr/w17i/.socket.sock",
      [clients](const std::string& r) { return r == "j/clients" ? clients : std::string("unknown"); }, false);
  LaneStandIn lanes(scope.dir() + "/hypr/w17i", true);
  session::detect_wayland_session();
  auto registry = core::process_session_registry();
  const Json session{{"session", "w17k-iso"}, {"_transport_session_id", "conn:w17i"}};
  auto started = core::start_session_call(*registry, Json{{"session", "w17k-iso"},
                                                          {"_public_session_label", "w17k-iso"},
                                                          {"_transport_session_id", "conn:w17i"}});
  ASSERT_FALSE(started.error()) << result_text(started);
  auto press_key = keyboard::make_press_key_tool(nullptr);
  auto hotkey = keyboard::make_hotkey_tool(nullptr);
  struct Case {
    core::DriverTool& tool;
    Json args;
  } cases[] = {{*press_key, {{"key", "F5"}}}, {*hotkey, {{"keys", {"ctrl", "s"}}}}};
  for (auto& c : cases) {
    pointer::forget_agent_cursor("w17k-iso");
    // The stand-in cannot place the window on a screen: the cursor glides
    // from where it last was.
    pointer::record_cursor_position("w17k-iso", 300, 300);
    CursorRecorder recorder("w17k-iso");
    Json args = session;
    for (auto it = c.args.begin(); it != c.args.end(); ++it) args[it.key()] = it.value();
    args["pid"] = self;
    args["window_id"] = 0xf4;
    const int before = lanes.count("KEY ");
    auto r = call_tool(c.tool, args);
    EXPECT_FALSE(r.error()) << result_text(r);
    EXPECT_EQ(lanes.count("KEY "), before + 1);
    const auto rows = recorder.rows();
    ASSERT_FALSE(rows.empty()) << to_text(c.args);
    EXPECT_EQ(rows.front(), "window " + std::to_string(0xf4)) << to_text(c.args);
  }
  pointer::forget_agent_cursor("w17k-iso");
  core::end_session_call(*registry, session);
  lanes.hang_up_all();
}

// hotkey in the foreground focuses the token's element before the chord: an
// element that has left the accessibility bus since the snapshot is a stale
// token naming the token's row, with nothing pressed, not an input failure.
TEST(Walk17kStaleElement, AForegroundHotkeyToAGoneElementIsAStaleToken) {
  ASSERT_TRUE(x11_fixture_desktop());
  auto& desk = kiv::testing::shared_desktop();
  const auto pid = static_cast<std::uint32_t>(desk.fixture_pid());
  auto entry = fixture_element("text");
  ASSERT_TRUE(entry);
  auto context = std::make_shared<core::PlatformToolContext>();
  context->snapshots = std::make_shared<core::SnapshotStore>("walk17k-stale");
  // The fixture's own bus and window, an object path it no longer serves.
  core::CachedElement gone;
  gone.accessible = core::AccessibleRef{entry->ref.bus_name, "/org/a11y/atspi/accessible/99999999"};
  gone.role = "text";
  gone.name = "gone";
  auto table = std::make_shared<core::ElementTable>();
  (*table)[6] = gone;
  auto stored = context->snapshots->store_snapshot(static_cast<std::int32_t>(pid), desk.fixture_xid(), table,
                                                   std::nullopt, core::ScreenshotInput{}, true);
  ASSERT_TRUE(stored);
  auto hotkey = keyboard::make_hotkey_tool(context);
  for (const Json& keys : {Json{"ctrl", "a"}, Json{"Escape"}}) {
    Json args{{"pid", pid}, {"keys", keys}, {"delivery_mode", "foreground"},
              {"element_token", core::element_token_text(stored->key, 6)}};
    auto r = call_tool(*hotkey, args);
    EXPECT_TRUE(r.error()) << to_text(args);
    const std::string prefix = "hotkey: stale_element_token: observed AT-SPI object [6] is no longer present (";
    EXPECT_EQ(result_text(r).substr(0, prefix.size()), prefix) << result_text(r);
    EXPECT_NE(result_text(r).find("); re-snapshot with get_window_state"), std::string::npos) << result_text(r);
    EXPECT_EQ(structured(r), Json::parse(R"({"code":"stale_element_token","effect":"none"})")) << to_text(structured(r));
  }
}

}  // namespace
}  // namespace kiv::platform::test
