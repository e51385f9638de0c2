// Which authority vouches for a browser's window and whether it is the
// process's only one: the X server on Xvfb, Sway on real headless sway, and
// stand-ins of the Hyprland and niri sockets; plus the agent cursor's
// bindings over browser windows.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <limits>
#include <mutex>

#include "browser/browser_proc.hpp"
#include "browser/window_authority.hpp"
#include "compositor/niri.hpp"
#include "compositor/sway_ipc.hpp"
#include "compositor_stand_in.hpp"
#include "desktop_support.hpp"
#include "process_probe_support.hpp"
#include "session/action_deadline.hpp"
#include "session/wayland_session.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::test {
namespace {

using browser::browser_window_count;
using browser::prove_browser_window;
using core::BrowserRefusalCode;
using core::WindowCardinality;
using core::WindowOwnerProof;
using kiv::testing::Component;
using kiv::testing::shared_desktop;

std::string refusal_text(const core::BrowserResult<WindowOwnerProof>& r) {
  if (auto* x = core::refusal_of(r)) return std::string(core::browser_refusal_wire_name(x->code)) + ": " + x->message;
  return "proof";
}
template <class T>
std::string refusal_text(const core::BrowserResult<T>& r) {
  if (auto* x = core::refusal_of(r)) return std::string(core::browser_refusal_wire_name(x->code)) + ": " + x->message;
  return "value";
}

// ---- X11 (real Xvfb, the GTK fixture) ---------------------------------------

TEST(BrowserWindowAuthority, TheXServerVouchesForItsClientsWindows) {
  auto& desk = shared_desktop();
  ASSERT_TRUE(desk.require(Component::fixture));
  desk.export_environment(kiv::testing::Session::x11);
  session::detect_wayland_session();
  const auto pid = static_cast<std::uint32_t>(desk.fixture_pid());
  std::uint64_t window = 0;
  for (const auto& w : x11::x11_list_windows(pid))
    if (w.title == "Kiv Fixture") window = w.window_id;
  ASSERT_NE(window, 0u);

  auto proof = prove_browser_window(pid, window);
  ASSERT_FALSE(core::refusal_of(proof)) << refusal_text(proof);
  const auto& p = std::get<WindowOwnerProof>(proof);
  EXPECT_EQ(p.evidence, "X11 _NET_WM_PID corroborated independently by the owned endpoint pid");
  EXPECT_EQ(p.proof_class, 2);
  EXPECT_TRUE(p.authenticated);
  EXPECT_EQ(p.owner_pid, pid);
  EXPECT_EQ(p.title, "Kiv Fixture");
  auto info = x11::x11_window_info(window);
  ASSERT_TRUE(info);
  EXPECT_EQ(p.x, info->x);
  EXPECT_EQ(p.width, info->width);

  // Another pid (the window names first, then the pid) and a pid past the
  // Linux range.
  EXPECT_EQ(refusal_text(prove_browser_window(pid + 100000, window)),
            "browser_binding_stale: X11 window " + std::to_string(window) + " is not owned by pid " +
                std::to_string(pid + 100000));
  EXPECT_EQ(refusal_text(prove_browser_window(4294967296ULL, window)),
            "browser_wrong_target_refused: pid 4294967296 is outside the Linux process-id range");
  EXPECT_EQ(refusal_text(browser_window_count(4294967296ULL, window)),
            "browser_wrong_target_refused: pid 4294967296 is outside the Linux process-id range");

  // A window the pid does not own is "not sole", not an error; with a
  // second window the first is no longer the only one.
  EXPECT_EQ(std::get<WindowCardinality>(browser_window_count(pid + 100000, window)), WindowCardinality::not_sole);
  const auto count_now = x11::x11_list_windows(pid).size();
  EXPECT_EQ(std::get<WindowCardinality>(browser_window_count(pid, window)),
            count_now == 1 ? WindowCardinality::sole : WindowCardinality::not_sole);
  ASSERT_TRUE(desk.fixture_command("open Second"));
  ASSERT_TRUE(eventually([&] { return x11::x11_list_windows(pid).size() > count_now; }));
  EXPECT_EQ(std::get<WindowCardinality>(browser_window_count(pid, window)), WindowCardinality::not_sole);
  EXPECT_TRUE(desk.fixture_command("close Second"));
}

// ---- Hyprland (stand-in socket) ----------------------------------------------

struct HyprlandWorld {
  std::mutex mutex;
  nlohmann::json clients = nlohmann::json::array();
  nlohmann::json monitors = nlohmann::json::array();
  std::string answer(const std::string& request) {
    std::lock_guard lock(mutex);
    if (request.find("clients") != std::string::npos) return clients.dump();
    if (request.find("monitors") != std::string::npos) return monitors.dump();
    return "unknown request";
  }
};

nlohmann::json hypr_client(const char* address, int pid, int monitor) {
  return {{"address", address}, {"pid", pid},       {"at", {100, 50}}, {"size", {800, 600}},
          {"title", "Web"},     {"class", "chromium"}, {"monitor", monitor}};
}
nlohmann::json hypr_monitor(int id, double scale, bool disabled = false, const char* mirror = "none") {
  return {{"id", id},   {"name", "M"},          {"x", 20},       {"y", 10}, {"width", 3840}, {"height", 2160},
          {"scale", scale}, {"disabled", disabled}, {"mirrorOf", mirror}, {"transform", 0}};
}

TEST(BrowserWindowAuthority, HyprlandProofsAndCountsComeFromItsSocket) {
  WaylandSessionScope scope(WaylandSessionScope::Vars{{"HYPRLAND_INSTANCE_SIGNATURE", "sig"}});
  HyprlandWorld world;
  auto server = std::make_unique<SocketServer>(
      scope.dir() + "/hypr/sig/.socket.sock", [&](const std::string& r) { return world.answer(r); }, false);
  const std::uint64_t a = 0x1a, b = 0x1b;
  world.clients = nlohmann::json::array({hypr_client("0x1a", 4242, 1)});

  struct MonitorCase {
    const char* name;
    nlohmann::json monitor;
    bool authenticated;
    double x, y, width, height;
  };
  const MonitorCase monitors[] = {
      {"scaled output", hypr_monitor(1, 2.0), true, 160, 80, 1600, 1200},
      {"disabled output", hypr_monitor(1, 2.0, true), false, 100, 50, 800, 600},
      {"mirroring output", hypr_monitor(1, 2.0, false, "DP-2"), false, 100, 50, 800, 600},
      {"zero scale", hypr_monitor(1, 0.0), false, 100, 50, 800, 600},
      {"another output", hypr_monitor(2, 1.0), false, 100, 50, 800, 600},
  };
  for (const auto& c : monitors) {
    {
      std::lock_guard lock(world.mutex);
      world.monitors = nlohmann::json::array({c.monitor});
    }
    auto proof = prove_browser_window(4242, a);
    ASSERT_FALSE(core::refusal_of(proof)) << c.name << ": " << refusal_text(proof);
    const auto& p = std::get<WindowOwnerProof>(proof);
    EXPECT_EQ(p.evidence, "authenticated Hyprland IPC pid, full address, and mapped window rect on its output") << c.name;
    EXPECT_EQ(p.proof_class, 0) << c.name;
    EXPECT_EQ(p.authenticated, c.authenticated) << c.name;
    EXPECT_EQ(p.x, c.x) << c.name;
    EXPECT_EQ(p.y, c.y) << c.name;
    EXPECT_EQ(p.width, c.width) << c.name;
    EXPECT_EQ(p.height, c.height) << c.name;
    EXPECT_EQ(p.title, "Web");
  }

  EXPECT_EQ(refusal_text(prove_browser_window(4243, a)),
            "browser_wrong_target_refused: Hyprland browser window does not match the requested pid and full address");
  EXPECT_EQ(refusal_text(prove_browser_window(4242, 0x99)),
            "browser_route_unavailable: Hyprland could not attest the exact mapped browser window");

  struct CountCase {
    const char* name;
    nlohmann::json clients;
    std::uint64_t pid, window;
    WindowCardinality expected;
  };
  const CountCase counts[] = {
      {"one client", nlohmann::json::array({hypr_client("0x1a", 4242, 1)}), 4242, a, WindowCardinality::sole},
      {"another window", nlohmann::json::array({hypr_client("0x1a", 4242, 1)}), 4242, b, WindowCardinality::not_sole},
      {"two clients, first asked",
       nlohmann::json::array({hypr_client("0x1a", 4242, 1), hypr_client("0x1b", 4242, 1)}), 4242, a,
       WindowCardinality::not_sole},
      {"other pids beside it",
       nlohmann::json::array({hypr_client("0x1c", 77, 1), hypr_client("0x1a", 4242, 1)}), 4242, a,
       WindowCardinality::sole},
      {"window id 0", nlohmann::json::array({hypr_client("0x0", 4242, 1)}), 4242, 0, WindowCardinality::not_sole},
      {"no client of the pid", nlohmann::json::array({hypr_client("0x1c", 77, 1)}), 4242, a,
       WindowCardinality::not_sole},
  };
  for (const auto& c : counts) {
    {
      std::lock_guard lock(world.mutex);
      world.clients = c.clients;
    }
    auto r = browser_window_count(c.pid, c.window);
    ASSERT_FALSE(core::refusal_of(r)) << c.name << ": " << refusal_text(r);
    EXPECT_EQ(std::get<WindowCardinality>(r), c.expected) << c.name;
  }

  server.reset();  // Hyprland stops answering
  EXPECT_EQ(refusal_text(browser_window_count(4242, a)),
            "browser_route_unavailable: Hyprland could not attest browser window cardinality");
}

// ---- niri (stand-in socket) ------------------------------------------------

std::string niri_answer(const std::string& request, bool windows_fail) {
  auto placed = nlohmann::json{{"id", 5},
                               {"pid", 500},
                               {"title", "Web"},
                               {"app_id", "chromium"},
                               {"workspace_id", 1},
                               {"is_focused", true},
                               {"layout", {{"window_size", {640, 480}}, {"tile_pos_in_workspace_view", {30, 40}}}}};
  auto unplaced = nlohmann::json{{"id", 6}, {"pid", 600}, {"title", "Hidden"}, {"workspace_id", 2}};
  nlohmann::json ok;
  if (request == "\"Windows\"") {
    if (windows_fail) return R"({"Err":"busy"})" "\n";
    ok = {{"Windows", nlohmann::json::array({placed, unplaced})}};
  } else if (request == "\"Workspaces\"") {
    ok = {{"Workspaces", nlohmann::json::array({{{"id", 1}, {"idx", 1}, {"output", "HDMI-A-1"}, {"is_active", true}},
                                                {{"id", 2}, {"idx", 2}, {"output", "HDMI-A-1"}, {"is_active", false}}})}};
  } else if (request == "\"Outputs\"") {
    ok = {{"Outputs", {{"HDMI-A-1", {{"name", "HDMI-A-1"}, {"logical", {{"x", 1000}, {"y", 0}, {"width", 1920},
                                                                       {"height", 1080}, {"scale", 1.0}}}}}}}};
  } else if (request == "\"FocusedWindow\"") {
    ok = {{"FocusedWindow", placed}};
  } else {
    return R"({"Err":"unknown request"})" "\n";
  }
  return nlohmann::json{{"Ok", ok}}.dump() + "\n";
}

TEST(BrowserWindowAuthority, NiriProofsAndCountsComeFromItsSocket) {
  WaylandSessionScope scope;
  std::atomic<bool> windows_fail{false};
  SocketServer niri(scope.dir() + "/niri.sock", [&](const std::string& r) { return niri_answer(r, windows_fail); },
                    true);
  ::setenv("NIRI_SOCKET", niri.path().c_str(), 1);
  session::detect_wayland_session();
  compositor::reset_niri_connection_memory_for_tests();
  ASSERT_TRUE(compositor::wayland_native_input_active());

  auto proof = prove_browser_window(500, 5);
  ASSERT_FALSE(core::refusal_of(proof)) << refusal_text(proof);
  const auto& p = std::get<WindowOwnerProof>(proof);
  EXPECT_EQ(p.evidence, "authenticated niri IPC pid, window id, and placed rect");
  EXPECT_EQ(p.proof_class, 0);
  EXPECT_TRUE(p.authenticated);
  EXPECT_EQ(p.x, 1030);
  EXPECT_EQ(p.y, 40);
  EXPECT_EQ(p.width, 640);
  EXPECT_EQ(p.height, 480);

  struct Case {
    std::uint64_t pid, window;
    const char* expected;
  };
  const Case refusals[] = {
      {700, 5, "browser_wrong_target_refused: niri window 5 is not owned by pid 700"},
      {700, 6, "browser_wrong_target_refused: niri window 6 is not owned by pid 700"},
      {500, 99, "browser_route_unavailable: niri could not attest the exact browser window"},
  };
  for (const auto& c : refusals) EXPECT_EQ(refusal_text(prove_browser_window(c.pid, c.window)), c.expected) << c.pid;
  // Not on an output: niri gives up; the session's window list still names
  // it, which is only a heuristic, never an authenticated proof.
  auto unplaced = prove_browser_window(600, 6);
  ASSERT_FALSE(core::refusal_of(unplaced)) << refusal_text(unplaced);
  EXPECT_FALSE(std::get<WindowOwnerProof>(unplaced).authenticated);
  EXPECT_EQ(std::get<WindowOwnerProof>(unplaced).proof_class, 2);

  EXPECT_EQ(std::get<WindowCardinality>(browser_window_count(500, 5)), WindowCardinality::sole);
  EXPECT_EQ(std::get<WindowCardinality>(browser_window_count(500, 6)), WindowCardinality::not_sole);
  EXPECT_EQ(std::get<WindowCardinality>(browser_window_count(800, 5)), WindowCardinality::not_sole);
  windows_fail = true;
  EXPECT_EQ(refusal_text(browser_window_count(500, 5)),
            "browser_route_unavailable: niri could not attest browser window cardinality");
  ::unsetenv("NIRI_SOCKET");
  compositor::reset_niri_connection_memory_for_tests();
}

// ---- a Wayland desktop nobody can answer for ----------------------------------

TEST(BrowserWindowAuthority, AWaylandDesktopWithoutAnAuthorityCannotTell) {
  WaylandSessionScope scope;
  // A Sway socket that does not answer passes the question on.
  ::setenv("SWAYSOCK", (scope.dir() + "/sway-gone.sock").c_str(), 1);
  session::detect_wayland_session();
  compositor::reset_niri_connection_memory_for_tests();
  auto r = browser_window_count(4242, 7);
  ASSERT_FALSE(core::refusal_of(r)) << refusal_text(r);
  EXPECT_EQ(std::get<WindowCardinality>(r), WindowCardinality::unknown);
  EXPECT_EQ(refusal_text(prove_browser_window(4242, 7)),
            "browser_route_unavailable: the active Wayland compositor cannot prove this window's pid and geometry");
}

// ---- Sway (real headless sway) --------------------------------------------

bool in_death_test_child() { return !GTEST_FLAG_GET(internal_run_death_test).empty(); }

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// In a child that has become sway's user (Sway's IPC proves the same user).
[[noreturn]] void sway_authority_checks() {
  auto uid = static_cast<uid_t>(std::stoul(env("KIV_TEST_SWAY_UID")));
  passwd* pw = ::getpwuid(uid);
  gid_t gid = pw ? pw->pw_gid : uid;
  if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
    std::fprintf(stderr, "cannot become the sway user\n");
    std::exit(2);
  }
  ::setenv("WAYLAND_DISPLAY", env("KIV_TEST_WAYLAND_DISPLAY").c_str(), 1);
  ::setenv("SWAYSOCK", env("KIV_TEST_SWAYSOCK").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", env("KIV_TEST_SWAY_RUNTIME").c_str(), 1);
  ::setenv("KIV_DRIVER_RS_ENABLE_WAYLAND", "1", 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("NIRI_SOCKET");
  ::unsetenv("HYPRLAND_INSTANCE_SIGNATURE");
  session::detect_wayland_session();
  const auto pid = static_cast<std::uint32_t>(std::stoul(env("KIV_TEST_SWAY_FIXTURE_PID")));
  std::optional<compositor::SwayWindow> main;
  std::size_t of_pid = 0;
  auto windows = compositor::sway_windows(session::action_deadline_after(std::chrono::seconds(1)));
  if (windows)
    for (const auto& w : *windows)
      if (w.pid == static_cast<std::int32_t>(pid)) {
        ++of_pid;
        if (w.name == "Kiv Fixture") main = w;
      }
  if (!main) {
    std::fprintf(stderr, "the fixture's window is not in sway's tree\n");
    std::exit(1);
  }
  const auto id = static_cast<std::uint64_t>(main->id);
  std::string failures;
  auto proof = prove_browser_window(pid, id);
  if (auto* p = std::get_if<WindowOwnerProof>(&proof)) {
    if (p->evidence != "Sway IPC pid and rect" || p->proof_class != 0 || !p->authenticated || p->x != main->x ||
        p->y != main->y || p->width != main->width || p->height != main->height || p->title != "Kiv Fixture")
      failures += "proof fields differ; ";
  } else {
    failures += "proof refused: " + refusal_text(proof) + "; ";
  }
  const auto other = refusal_text(prove_browser_window(pid + 1, id));
  if (other != "browser_wrong_target_refused: Sway window " + std::to_string(id) + " is not owned by pid " +
                   std::to_string(pid + 1))
    failures += "other pid: " + other + "; ";
  const auto unknown = refusal_text(prove_browser_window(pid, id + 100000));
  if (unknown != "browser_route_unavailable: the active Wayland compositor cannot prove this window's pid and geometry")
    failures += "unknown window: " + unknown + "; ";
  auto count = browser_window_count(pid, id);
  const auto want = of_pid == 1 ? WindowCardinality::sole : WindowCardinality::not_sole;
  if (!std::holds_alternative<WindowCardinality>(count) || std::get<WindowCardinality>(count) != want)
    failures += "count: " + refusal_text(count) + "; ";
  auto other_count = browser_window_count(pid, id + 100000);
  if (!std::holds_alternative<WindowCardinality>(other_count) ||
      std::get<WindowCardinality>(other_count) != WindowCardinality::not_sole)
    failures += "count of another window; ";
  std::fprintf(stderr, failures.empty() ? "sway authority ok\n" : "%s\n", failures.c_str());
  std::exit(failures.empty() ? 0 : 1);
}

TEST(BrowserWindowAuthority, SwayVouchesForItsWindowsOnHeadlessSway) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (!in_death_test_child()) {
    auto& desk = shared_desktop();
    ASSERT_TRUE(desk.require(Component::sway_fixture));
    ::setenv("KIV_TEST_SWAY_UID", std::to_string(desk.sway_uid()).c_str(), 1);
    ::setenv("KIV_TEST_WAYLAND_DISPLAY", desk.wayland_display().c_str(), 1);
    ::setenv("KIV_TEST_SWAYSOCK", desk.swaysock().c_str(), 1);
    ::setenv("KIV_TEST_SWAY_RUNTIME", desk.sway_runtime_dir().c_str(), 1);
    ::setenv("KIV_TEST_SWAY_FIXTURE_PID", std::to_string(desk.sway_fixture_pid()).c_str(), 1);
  }
  EXPECT_EXIT(sway_authority_checks(), ::testing::ExitedWithCode(0), "sway authority ok");
  if (!in_death_test_child()) {
    for (const char* v : {"KIV_TEST_SWAY_UID", "KIV_TEST_WAYLAND_DISPLAY", "KIV_TEST_SWAYSOCK", "KIV_TEST_SWAY_RUNTIME",
                          "KIV_TEST_SWAY_FIXTURE_PID"})
      ::unsetenv(v);
  }
}

// ---- the agent cursor over browser windows -----------------------------------

struct Recorded {
  std::vector<std::string> lines;
  browser::CursorOverlaySink sink() {
    browser::CursorOverlaySink s;
    s.visibility = [this](const std::string& c, bool v) { lines.push_back(c + (v ? " shown" : " hidden")); };
    s.window = [this](const std::string& c, std::uint64_t w) { lines.push_back(c + " window " + std::to_string(w)); };
    s.glide = [this](const std::string& c, double x, double y) {
      lines.push_back(c + " glide " + std::to_string(int(x)) + "," + std::to_string(int(y)));
    };
    s.arrival = [this](const std::string& c, double x, double y) {
      lines.push_back(c + " arrived " + std::to_string(int(x)) + "," + std::to_string(int(y)));
    };
    return s;
  }
};

core::BrowserOverlaySync at(const char* cursor, const char* key, std::uint64_t window, bool visible,
                            std::optional<double> x, std::optional<double> y, std::uint8_t action_class = 0) {
  core::BrowserOverlaySync s;
  s.cursor_name = cursor;
  s.binding_key = key;
  s.window_id = window;
  s.page_visible = visible;
  s.x = x;
  s.y = y;
  s.action_class = action_class;
  return s;
}

TEST(BrowserCursorSync, OneCursorPerWindowIsShownAndGlides) {
  Recorded rec;
  browser::BrowserCursorSync sync([](const std::string& label) { return label == "session-a"; }, rec.sink());
  const double inf = std::numeric_limits<double>::infinity();
  struct Step {
    const char* name;
    core::BrowserOverlaySync request;
    std::vector<std::string> lines;
  };
  const Step steps[] = {
      {"a first cursor: created, shown, glides, arrives", at("agent-1", "b1", 7, true, 10, 20),
       {"agent-1 shown", "agent-1 window 7", "agent-1 glide 10,20", "agent-1 arrived 10,20"}},
      {"a second cursor on the window hides the first", at("agent-2", "b2", 7, true, 30, 40, 1),
       {"agent-1 hidden", "agent-2 shown", "agent-2 window 7", "agent-2 glide 30,40", "agent-2 arrived 30,40"}},
      {"an invisible page hides the cursor and moves nothing", at("agent-2", "b2", 7, false, 50, 60),
       {"agent-2 hidden"}},
      {"y missing: shown, not moved", at("agent-1", "b1", 7, true, 5, std::nullopt),
       {"agent-1 shown", "agent-2 hidden"}},
      {"y infinite: shown, not moved", at("agent-1", "b1", 7, true, 5, inf), {"agent-1 shown", "agent-2 hidden"}},
      {"other pointer actions glide without the arrival", at("agent-1", "b1", 7, true, 1, 2, 2),
       {"agent-1 shown", "agent-2 hidden", "agent-1 window 7", "agent-1 glide 1,2"}},
      {"class 5 too", at("agent-1", "b1", 7, true, 3, 4, 5),
       {"agent-1 shown", "agent-2 hidden", "agent-1 window 7", "agent-1 glide 3,4"}},
      {"a driver session's own label changes nothing", at("session-a", "b1", 7, true, 1, 1), {}},
      {"an empty binding key changes nothing", at("agent-3", "", 7, true, 1, 1), {}},
      {"a cursor on another window leaves these alone", at("agent-3", "b3", 8, true, 9, 9, 6),
       {"agent-3 shown", "agent-3 window 8", "agent-3 glide 9,9", "agent-3 arrived 9,9"}},
  };
  for (const auto& s : steps) {
    rec.lines.clear();
    sync.sync(s.request);
    EXPECT_EQ(rec.lines, s.lines) << s.name;
  }
  EXPECT_FALSE(sync.binding("session-a"));
  auto first = sync.cursor("agent-1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->look, "kiv.default");
  EXPECT_EQ(first->position, std::make_pair(3.0, 4.0));
  EXPECT_EQ(sync.binding("agent-2"), std::make_pair(std::string("b2"), std::uint64_t{7}));

  // A disabled cursor is hidden and never moved.
  sync.set_enabled("agent-1", false);
  rec.lines.clear();
  sync.sync(at("agent-1", "b1", 7, true, 8, 8));
  EXPECT_EQ(rec.lines, (std::vector<std::string>{"agent-1 hidden", "agent-2 hidden"}));
}

TEST(BrowserCursorSync, WithoutAnOverlayOnlyTheBindingsAreKept) {
  browser::BrowserCursorSync sync;
  EXPECT_FALSE(sync.has_overlay());
  sync.sync(at("agent-1", "b1", 7, true, 10, 20));
  EXPECT_EQ(sync.binding("agent-1"), std::make_pair(std::string("b1"), std::uint64_t{7}));
  auto entry = sync.cursor("agent-1");
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->position) << "no overlay moved the cursor";
}

// ---- endpoint texts ------------------------------------------------------------

TEST(BrowserEndpointText, LoopbackPortsAndEndpointIds) {
  struct Port {
    const char* url;
    std::optional<std::uint16_t> port;
  };
  const Port ports[] = {
      {"ws://127.0.0.1:9222/devtools/browser/abc", 9222},
      {"ws://localhost:+9222", 9222},
      {"ws://[::1]:0009222/x", 9222},
      {"ws://127.0.0.1:0/x", 0},
      {"ws://127.0.0.1:65535", 65535},
      {"ws://127.0.0.1:65536/x", std::nullopt},
      {"ws://127.0.0.1:/x", std::nullopt},
      {"ws://127.0.0.1:+/x", std::nullopt},
      {"ws://127.0.0.1:-1/x", std::nullopt},
      {"ws://LOCALHOST:9222/", std::nullopt},
      {"wss://127.0.0.1:9222/", std::nullopt},
      {"ws://10.0.0.1:9222/", std::nullopt},
  };
  for (const auto& c : ports) EXPECT_EQ(browser::loopback_devtools_port(c.url), c.port) << c.url;

  struct Token {
    const char* text;
    bool non_token;
  };
  const Token tokens[] = {{"3f2a-B_9", false}, {"", false}, {"abc/def", true}, {"a b", true}, {"é", true}};
  for (const auto& c : tokens) EXPECT_EQ(browser::has_non_token_char(c.text), c.non_token) << c.text;
}

}  // namespace
}  // namespace kiv::platform::test
