// The window and application tools on the shared test desktop (Xvfb,
// openbox, the GTK fixture) and on a real GTK application from Debian:
// listing, moving and activating windows, launching from a private desktop
// entry and ending the launched process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "desktop_support.hpp"
#include "kiv/contract/inputs.hpp"
#include "kiv/testing/processes.hpp"
#include "kiv/core/pipeline/execution_record.hpp"
#include "tool_test_support.hpp"
#include "tools/linux_tools.hpp"
#include "tools/x11_ops.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::tools {
namespace {

using test::call_tool;
using test::result_text;
using test::structured;

std::shared_ptr<core::PlatformToolContext> context() {
  auto c = std::make_shared<core::PlatformToolContext>();
  c->settings = std::make_shared<core::CaptureSettings>();
  return c;
}

Json window_of(const Json& listing, std::uint64_t xid) {
  for (const auto& w : listing.at("windows"))
    if (w["window_id"] == xid) return w;
  return Json();
}

TEST(WindowTools, DescriptorsBuild) {
  for (const auto& tool : {make_list_windows_tool(context()), make_set_window_frame_tool(context()),
                           make_bring_to_front_tool(context()), make_launch_app_tool(context()),
                           make_list_apps_tool(context()), make_kill_app_tool(context()),
                           make_get_config_tool(context()), make_set_config_tool(context()),
                           make_check_permissions_tool(context())}) {
    const auto& d = tool->definition();
    EXPECT_FALSE(d.name.empty());
    EXPECT_EQ(d.input_schema.get()["type"], "object") << d.name;
  }
}

TEST(WindowTools, StackingRanksAreDense) {
  std::vector<session::SessionWindow> w(4);
  w[0].z_index = 7;
  w[1].z_index = 3;
  w[2].z_index = 3;
  rank_stacking_keys(w);
  EXPECT_EQ(w[0].z_index, 1u);
  EXPECT_EQ(w[1].z_index, 0u);
  EXPECT_EQ(w[2].z_index, 0u);
  EXPECT_FALSE(w[3].z_index);
}

TEST(WindowTools, FrameChecks) {
  struct Case {
    double x, y, w, h;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {0, 0, 0, 10, "set_window_frame: x/y must be finite and width/height must be finite positive numbers"},
      {0, 0, 10, -1, "set_window_frame: x/y must be finite and width/height must be finite positive numbers"},
      {INFINITY, 0, 10, 10, "set_window_frame: x/y must be finite and width/height must be finite positive numbers"},
      {0, 0, 0.4, 10, "set_window_frame: width is out of range for an X11 size"},
      {2147483647.5, 0, 10, 10, "set_window_frame: x is out of range for an X11 coordinate"},
      {-2147483648.4, 0, 10, 10, nullptr},
      {1.5, -2.5, 99.5, 10, nullptr},
  };
  for (const auto& c : cases) {
    contract::SetWindowFrameInput in;
    in.x = c.x, in.y = c.y, in.width = c.w, in.height = c.h;
    auto f = checked_frame(in);
    if (c.error) {
      ASSERT_FALSE(f) << c.x;
      EXPECT_EQ(f.error(), c.error);
    } else {
      ASSERT_TRUE(f) << f.error();
    }
  }
  contract::SetWindowFrameInput in;
  in.x = 1.5, in.y = -2.5, in.width = 99.5, in.height = 10;
  EXPECT_EQ(*checked_frame(in), (Frame{2, -3, 100, 10}));
}

TEST(WindowTools, ListFindsFixtureWithFilters) {
  ASSERT_TRUE(test::x11_fixture_desktop());
  auto& desk = kiv::testing::shared_desktop();
  auto tool = make_list_windows_tool(context());
  const std::uint32_t pid = static_cast<std::uint32_t>(desk.fixture_pid());
  auto all = call_tool(*tool, Json::object());
  EXPECT_FALSE(all.error());
  Json mine = window_of(structured(all), desk.fixture_xid());
  ASSERT_FALSE(mine.is_null()) << result_text(all);
  EXPECT_EQ(mine["pid"], pid);
  EXPECT_EQ(mine["title"], "Kiv Fixture");
  EXPECT_TRUE(mine["z_index"].is_number_unsigned());
  EXPECT_NE(result_text(all).find("window_id=" + std::to_string(desk.fixture_xid()) + " pid=" + std::to_string(pid) +
                                  " \"Kiv Fixture\""),
            std::string::npos);

  struct Case {
    Json args;
    bool listed;
  };
  const Case cases[] = {
      {{{"pid", pid}}, true},
      {{{"pid", std::to_string(pid)}}, true},  // a string is no pid: unfiltered
      {{{"pid", pid + 1000000}}, false},
      {{{"app", "   "}}, true},
      {{{"app", "no-such-app-name"}}, false},
      {{{"on_screen_only", true}}, true},
  };
  for (const auto& c : cases) {
    auto r = call_tool(*tool, c.args);
    EXPECT_EQ(!window_of(structured(r), desk.fixture_xid()).is_null(), c.listed) << c.args.dump();
  }
  auto by_class = call_tool(*tool, {{"app", std::string(mine["app_name"]).substr(1)}});
  EXPECT_FALSE(window_of(structured(by_class), desk.fixture_xid()).is_null()) << mine["app_name"];
}

TEST(WindowTools, SetFrameReadsBackAndRefusesForeignWindows) {
  ASSERT_TRUE(test::x11_fixture_desktop());
  auto& desk = kiv::testing::shared_desktop();
  const std::uint32_t pid = static_cast<std::uint32_t>(desk.fixture_pid());
  auto tool = make_set_window_frame_tool(context());
  Json args = {{"pid", pid}, {"window_id", desk.fixture_xid()}, {"x", 140}, {"y", 90}, {"width", 520}, {"height", 400}};
  auto r = call_tool(*tool, args);
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(result_text(r), "Set and verified the requested window frame.");
  ASSERT_TRUE(r.execution);
  EXPECT_EQ(r.execution->effect, contract::ActionEffect::confirmed);
  auto pos = x11::x11_window_position(desk.fixture_xid());
  ASSERT_TRUE(pos);
  EXPECT_EQ(*pos, (x11::Rect{140, 90, 520, 400}));

  args["pid"] = pid + 1;
  auto foreign = call_tool(*tool, args);
  EXPECT_TRUE(foreign.error());
  EXPECT_EQ(result_text(foreign), "set_window_frame: window_id " + std::to_string(desk.fixture_xid()) +
                                      " belongs to pid " + std::to_string(pid) + ", not pid " +
                                      std::to_string(pid + 1));
  args["pid"] = pid;
  args["window_id"] = 4294967296ull;
  EXPECT_EQ(result_text(call_tool(*tool, args)), "set_window_frame: window_id is out of X11 range");
  auto bad = call_tool(*tool, {{"pid", pid}});
  EXPECT_TRUE(bad.error());
  EXPECT_EQ(structured(bad)["code"], "invalid_arguments");
}

TEST(WindowTools, BringToFrontActivatesTheFixture) {
  ASSERT_TRUE(test::x11_fixture_desktop());
  auto& desk = kiv::testing::shared_desktop();
  const std::uint32_t pid = static_cast<std::uint32_t>(desk.fixture_pid());
  auto tool = make_bring_to_front_tool(context());
  auto r = call_tool(*tool, {{"pid", pid}});
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(structured(r)["window_id"], desk.fixture_xid());
  EXPECT_EQ(result_text(r),
            "\xE2\x9C\x85 Brought window " + std::to_string(desk.fixture_xid()) + " to front (X11 _NET_ACTIVE_WINDOW).");
  auto none = call_tool(*tool, {{"pid", -5}});
  EXPECT_EQ(result_text(none), "bring_to_front: no window_id given and no windows found for pid 0.");
  auto foreign = call_tool(*tool, {{"pid", pid + 1}, {"window_id", desk.fixture_xid()}});
  EXPECT_TRUE(foreign.error());
}

// The process fingerprint approved for kill_app, as the dispatcher passes it.
Json approved_fingerprint(core::DriverTool& kill, std::uint32_t pid) {
  auto identity = test::run_task(kill.protected_resource_identity("process_control", Json{{"pid", pid}}));
  EXPECT_TRUE(identity.identity) << (identity.error ? identity.error->message : "");
  return identity.identity ? identity.identity->get()["fingerprint"] : Json();
}

bool alive(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close != std::string::npos && text.size() > close + 2 && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

TEST(AppTools, LaunchFromPrivateEntryListAndKill) {
  ASSERT_TRUE(test::x11_fixture_desktop());
  test::TempDir data;
  std::filesystem::create_directories(data.path() + "/applications");
  // A private entry whose Exec quotes its program and carries a field code.
  std::ofstream(data.path() + "/applications/org.kiv.WidgetFactory.desktop")
      << "[Desktop Entry]\nType=Application\nName=Kiv Widget Factory\nExec=\"/usr/bin/gtk3-widget-factory\" %U\n"
         "StartupWMClass=Gtk3-widget-factory\n";
  test::ScopedEnv data_home("XDG_DATA_HOME", data.path().c_str());
  test::ScopedEnv gdk("GDK_BACKEND", "x11");
  test::ScopedEnv gsettings("GSETTINGS_BACKEND", "memory");

  auto launch = make_launch_app_tool(context());
  auto r = call_tool(*launch, {{"name", "Kiv Widget Factory"}});
  ASSERT_FALSE(r.error()) << result_text(r);
  Json s = structured(r);
  EXPECT_EQ(s["name"], "Kiv Widget Factory");
  EXPECT_EQ(s["running"], true);
  ASSERT_FALSE(s["windows"].empty()) << result_text(r);
  const std::uint32_t pid = s["launcher_pid"];
  // Whatever fails below, the launched program does not outlive the test.
  struct Stop {
    std::optional<kiv::testing::SeenProcess> seen;
    ~Stop() {
      if (seen && kiv::testing::still_running(*seen)) ::kill(seen->pid, SIGKILL);
    }
  } stop{kiv::testing::see_process(static_cast<pid_t>(pid))};
  EXPECT_EQ(s["pid"], pid);
  EXPECT_FALSE(s.contains("handoff"));
  const std::uint64_t xid = s["windows"][0]["window_id"];

  // The launched program got the accessibility variables and no terminal.
  std::ifstream env_file("/proc/" + std::to_string(pid) + "/environ");
  std::string env((std::istreambuf_iterator<char>(env_file)), std::istreambuf_iterator<char>());
  EXPECT_NE(env.find("NO_AT_BRIDGE=0"), std::string::npos);
  EXPECT_NE(env.find(std::string("ACCESSIBILITY_ENABLED=1")), std::string::npos);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/1"), "/dev/null");

  // list_apps merges the process with its entry; list_windows lists it.
  auto apps = call_tool(*make_list_apps_tool(context()), Json::object());
  const Json app_list = structured(apps)["apps"];
  bool merged = false;
  for (const auto& app : app_list)
    if (app["pid"] == pid && app["bundle_id"] == "org.kiv.WidgetFactory") {
      merged = true;
      EXPECT_EQ(app["launch_path"], "/usr/bin/gtk3-widget-factory");
      EXPECT_EQ(app["running"], true);
      EXPECT_FALSE(app["windows"].empty());
    }
  EXPECT_TRUE(merged) << result_text(apps).substr(0, 300);

  // Its window can be managed like the fixture's.
  const Json& bounds = s["windows"][0]["bounds"];
  auto frame = call_tool(*make_set_window_frame_tool(context()), {{"pid", pid},
                                                                  {"window_id", xid},
                                                                  {"x", 30},
                                                                  {"y", 40},
                                                                  {"width", bounds["width"]},
                                                                  {"height", bounds["height"]}});
  EXPECT_FALSE(frame.error()) << result_text(frame);
  EXPECT_EQ(result_text(frame), "Set and verified the requested window frame.");
  auto front = call_tool(*make_bring_to_front_tool(context()), {{"pid", pid}, {"window_id", xid}});
  EXPECT_FALSE(front.error()) << result_text(front);

  auto kill = make_kill_app_tool(context());
  auto refused = call_tool(*kill, {{"pid", pid}});
  EXPECT_TRUE(refused.error());
  EXPECT_EQ(structured(refused)["status"], "refused");
  EXPECT_TRUE(alive(pid));
  Json stale = approved_fingerprint(*kill, pid);
  stale["start_time"] = stale["start_time"].get<std::uint64_t>() + 1;
  auto changed = call_tool(*kill, {{"pid", pid}, {"_protected_process_fingerprint", stale}});
  EXPECT_EQ(result_text(changed), "the process identity changed at the termination boundary");
  EXPECT_TRUE(alive(pid));

  auto killed = call_tool(*kill, {{"pid", pid}, {"_protected_process_fingerprint", approved_fingerprint(*kill, pid)}});
  ASSERT_FALSE(killed.error()) << result_text(killed);
  EXPECT_EQ(structured(killed)["status"], "terminated");
  EXPECT_FALSE(alive(pid));
}

TEST(AppTools, KillRefusesProtectedProcessesAndBadPids) {
  auto kill = make_kill_app_tool(context());
  // The driver's own process: refused even with its approved fingerprint.
  const auto self = static_cast<std::uint32_t>(::getpid());
  auto own = call_tool(*kill, {{"pid", self}, {"_protected_process_fingerprint", approved_fingerprint(*kill, self)}});
  EXPECT_TRUE(own.error());
  EXPECT_EQ(structured(own)["code"], "signal_refused");
  auto init = call_tool(*kill, {{"pid", 1}, {"_protected_process_fingerprint", approved_fingerprint(*kill, 1)}});
  EXPECT_EQ(structured(init)["code"], "signal_refused");

  Json fp = approved_fingerprint(*kill, self);
  for (const Json& pid : {Json(0), Json(-3), Json(2147483648ll)}) {
    Json args = {{"pid", pid}, {"_protected_process_fingerprint", fp}};
    EXPECT_TRUE(call_tool(*kill, args).error());
  }
}

TEST(AppTools, LaunchRefusalsAndUnknownNames) {
  auto launch = make_launch_app_tool(context());
  struct Case {
    Json args;
    std::string text;
  };
  const Case cases[] = {
      {{{"bundle_id", "x"}}, "Provide at least one of: launch_path, name, or urls."},
      {{{"urls", {1, 2}}}, "Provide at least one of: launch_path, name, or urls."},
      {{{"launch_path", "/bin/true"}, {"cdp_debugging_port", nullptr}},
       "cdp_debugging_port moved to browser_prepare so DevTools is never enabled on an unproven user profile"},
      {{{"additional_arguments", {"--REMOTE-DEBUGGING-PORT=9222"}}},
       "Chromium remote-debugging flags moved to browser_prepare so DevTools is never enabled on an unproven user "
       "profile"},
      {{{"name", "no-such-program-kiv-test"}},
       "Failed to launch: 'no-such-program-kiv-test' is not an executable on PATH and matches no installed .desktop "
       "application. Call list_apps and round-trip its launch_path."},
  };
  test::TempDir empty;
  test::ScopedEnv data_home("XDG_DATA_HOME", empty.path().c_str());
  test::ScopedEnv data_dirs("XDG_DATA_DIRS", empty.path().c_str());
  for (const auto& c : cases) {
    auto r = call_tool(*launch, c.args);
    EXPECT_TRUE(r.error()) << c.args.dump();
    EXPECT_EQ(result_text(r), c.text) << c.args.dump();
  }
}

}  // namespace
}  // namespace kiv::platform::tools
