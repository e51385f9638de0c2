// The built `kiv-driver mcp` on the shared test desktop, driven over its
// pipes as an agent would: the window and application tools are listed and
// act on the GTK fixture and on an application launched from a private
// desktop entry.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "kiv/contract/json.hpp"
#include "driver_process.hpp"
#include "kiv/testing/desktop.hpp"
#include "kiv/testing/processes.hpp"

namespace {

using kiv::Json;
using kiv::tools_test::McpDriver;
using kiv::tools_test::text_of;

TEST(DesktopToolsE2E, WindowsAppsAndConfigOverMcp) {
  auto& desk = kiv::testing::shared_desktop();
  ASSERT_TRUE(desk.require(kiv::testing::Component::fixture));
  char tmpl[] = "/tmp/kiv-e2e-XXXXXX";
  const std::string data = ::mkdtemp(tmpl);
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{data};
  std::filesystem::create_directories(data + "/applications");
  std::ofstream(data + "/applications/org.kiv.E2eFactory.desktop")
      << "[Desktop Entry]\nType=Application\nName=Kiv E2E Factory\nExec=\"/usr/bin/gtk3-widget-factory\" %U\n";

  auto env = desk.environment(kiv::testing::Session::x11);
  env.emplace_back("XDG_DATA_HOME", data);
  env.emplace_back("XDG_DATA_DIRS", "/usr/share");  // GLib finds its schemas there
  env.emplace_back("GDK_BACKEND", "x11");
  env.emplace_back("GSETTINGS_BACKEND", "memory");
  for (auto& [k, v] : env)
    if (k == "HOME") v = data;
  McpDriver driver(env);
  Json init = driver.initialize();
  ASSERT_TRUE(init.contains("result")) << init.dump();
  const std::vector<std::string> names = driver.tool_names();
  for (const char* expected : {"list_apps", "list_windows", "launch_app", "kill_app", "bring_to_front",
                               "set_window_frame", "clipboard_read", "clipboard_write", "check_permissions",
                               "get_config", "set_config"})
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;

  // list_windows finds the fixture.
  Json listed = driver.call("list_windows", {{"pid", desk.fixture_pid()}});
  ASSERT_FALSE(listed.value("isError", false)) << text_of(listed);
  bool found = false;
  for (const auto& w : listed["structuredContent"]["windows"]) found |= w["window_id"] == desk.fixture_xid();
  EXPECT_TRUE(found) << text_of(listed);

  // The keyboard tools are served in the core's order and answer through the
  // pipeline's published action outcome.
  auto at = [&](const char* name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
  EXPECT_LT(at("type_text"), at("press_key"));
  EXPECT_LT(at("press_key"), at("hotkey"));
  EXPECT_LT(at("hotkey"), static_cast<std::ptrdiff_t>(names.size()));
  Json control = driver.call("type_text", {{"pid", desk.fixture_pid()}, {"window_id", desk.fixture_xid()},
                                           {"text", "a\u0001b"}});
  EXPECT_TRUE(control.value("isError", false)) << control.dump();
  EXPECT_EQ(control["structuredContent"]["code"], "invalid_arguments") << control.dump();
  Json escape = driver.call("press_key", {{"pid", desk.fixture_pid()}, {"window_id", desk.fixture_xid()},
                                          {"key", "Escape"}, {"session", "e2e-keys"}});
  EXPECT_FALSE(escape.value("isError", false)) << escape.dump();
  EXPECT_EQ(escape["structuredContent"]["effect"], "unverifiable") << escape.dump();

  // launch_app starts the application of the private entry and sees its window.
  Json launched = driver.call("launch_app", {{"name", "Kiv E2E Factory"}});
  ASSERT_FALSE(launched.value("isError", false)) << text_of(launched);
  const Json& s = launched["structuredContent"];
  ASSERT_TRUE(s["launcher_pid"].is_number_unsigned()) << launched.dump();
  const std::uint64_t pid = s["launcher_pid"];
  // Only the program itself: once kill_app ended it, its pid may be another
  // process's.
  struct Stop {
    std::optional<kiv::testing::SeenProcess> seen;
    ~Stop() {
      if (seen && kiv::testing::still_running(*seen)) ::kill(seen->pid, SIGKILL);
    }
  } stop{kiv::testing::see_process(static_cast<pid_t>(pid))};
  ASSERT_FALSE(s["windows"].empty()) << text_of(launched);
  const std::uint64_t xid = s["windows"][0]["window_id"];

  // Its window is managed and read back.
  const Json bounds = s["windows"][0]["bounds"];
  Json frame = driver.call("set_window_frame", {{"pid", pid},
                                                {"window_id", xid},
                                                {"x", 50},
                                                {"y", 60},
                                                {"width", bounds["width"]},
                                                {"height", bounds["height"]}});
  EXPECT_EQ(text_of(frame), "Set and verified the requested window frame.") << frame.dump();
  Json front = driver.call("bring_to_front", {{"pid", pid}, {"window_id", xid}});
  EXPECT_FALSE(front.value("isError", false)) << text_of(front);

  // list_apps reports it as the running entry.
  Json apps = driver.call("list_apps", Json::object());
  bool merged = false;
  for (const auto& app : apps["structuredContent"]["apps"])
    merged |= app["pid"] == pid && app["bundle_id"] == "org.kiv.E2eFactory";
  EXPECT_TRUE(merged);

  // kill_app ends it.
  Json killed = driver.call("kill_app", {{"pid", pid}});
  ASSERT_FALSE(killed.value("isError", false)) << killed.dump();
  EXPECT_EQ(killed["structuredContent"]["status"], "terminated");

  // Configuration and clipboard round trips.
  Json set = driver.call("set_config", {{"cursor.halo", "off"}});
  EXPECT_EQ(text_of(set), "Config updated: cursor.halo=off (applies now)") << set.dump();
  Json got = driver.call("get_config", Json::object());
  EXPECT_EQ(got["structuredContent"]["cursor"]["halo"], false) << got.dump();
  Json wrote = driver.call("clipboard_write", {{"text", "e2e clipboard"}});
  EXPECT_FALSE(wrote.value("isError", false)) << wrote.dump();
  Json read = driver.call("clipboard_read", {{"include_text", true}});
  EXPECT_EQ(read["structuredContent"]["text"], "e2e clipboard") << read.dump();
}

}  // namespace
