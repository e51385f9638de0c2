#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "kiv/core/pipeline/call_context.hpp"
#include "kiv/core/pipeline/tool_list.hpp"
#include "kiv/sdk/linux_startup.hpp"
#include "run_task.hpp"
#include "test_runtime.hpp"

namespace kiv::sdk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A fake /proc: one folder per process with its comm, environ and cmdline.
class FakeProc {
 public:
  FakeProc() {
    char tmpl[] = "/tmp/kiv-proc-XXXXXX";
    root_ = mkdtemp(tmpl);
    fs::create_directories(root_ + "/proc");
    fs::create_directories(root_ + "/run");
  }
  ~FakeProc() { fs::remove_all(root_); }
  std::string proc() const { return root_ + "/proc"; }
  std::string run() const { return root_ + "/run"; }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }
  void process(const std::string& pid, const std::string& comm, const std::string& environ, unsigned uid,
               const std::string& cmdline = "") {
    std::string dir = proc() + "/" + pid;
    fs::create_directories(dir);
    std::ofstream(dir + "/comm") << comm << "\n";
    std::ofstream(dir + "/environ", std::ios::binary) << environ;
    std::ofstream(dir + "/cmdline", std::ios::binary) << cmdline;
    ::chown(dir.c_str(), uid, uid);
  }

 private:
  std::string root_;
};

std::string env_block(std::initializer_list<const char*> items) {
  std::string out;
  for (const char* i : items) {
    out += i;
    out.push_back('\0');
  }
  return out;
}

TEST(SessionBusDiscovery, RunUserBusWinsWithoutScanning) {
  FakeProc p;
  const unsigned uid = ::geteuid();
  fs::create_directories(p.run() + "/" + std::to_string(uid));
  std::ofstream(p.run() + "/" + std::to_string(uid) + "/bus") << "";
  p.process("100", "gnome-shell", env_block({"DBUS_SESSION_BUS_ADDRESS=unix:path=/other"}), uid);
  EXPECT_EQ(discover_session_bus_address(p.proc(), p.run(), uid),
            "unix:path=" + p.run() + "/" + std::to_string(uid) + "/bus");
}

TEST(SessionBusDiscovery, ScansSessionProcessesOfThisUserOnly) {
  const unsigned uid = ::geteuid();
  {
    FakeProc p;
    // Cut to 15 bytes by the kernel: still gnome-session-binary.
    p.process("200", "gnome-session-b", env_block({"A=1", "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/x"}), uid);
    EXPECT_EQ(discover_session_bus_address(p.proc(), p.run(), uid), std::optional<std::string>("unix:path=/run/x"));
  }
  {
    FakeProc p;
    p.process("201", "sway", env_block({"DBUS_SESSION_BUS_ADDRESS="}), uid);
    p.process("202", "bash", env_block({"DBUS_SESSION_BUS_ADDRESS=unix:path=/wrong"}), uid);
    EXPECT_EQ(discover_session_bus_address(p.proc(), p.run(), uid), std::nullopt);
  }
  {
    // Another user's session is never adopted, not even by root.
    FakeProc p;
    p.process("300", "xfce4-session", env_block({"DBUS_SESSION_BUS_ADDRESS=unix:path=/theirs"}), uid + 1000);
    EXPECT_EQ(discover_session_bus_address(p.proc(), p.run(), uid), std::nullopt);
  }
}

TEST(XAuthorityDiscovery, TakesTheCookieOfThisUsersXServer) {
  const unsigned uid = ::geteuid();
  FakeProc p;
  std::ofstream(p.path("cookie")) << "x";
  std::ofstream(p.path("theirs")) << "x";
  ::chown(p.path("theirs").c_str(), uid + 1000, uid + 1000);
  std::string cmd = std::string("/usr/bin/Xorg") + '\0' + ":0" + '\0' + "-auth" + '\0' + p.path("cookie") + '\0';
  p.process("400", "Xorg", "", uid, cmd);
  EXPECT_EQ(discover_xauthority_path(p.proc(), uid), std::optional<std::string>(p.path("cookie")));
  FakeProc q;
  std::string theirs = std::string("Xwayland") + '\0' + "-auth" + '\0' + p.path("theirs") + '\0';
  q.process("401", "Xwayland", "", uid, theirs);
  q.process("402", "Xorg", "", uid + 1000, cmd);
  EXPECT_EQ(discover_xauthority_path(q.proc(), uid), std::nullopt);
}

class StartupHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = platform_hooks();
    // The environment step finds nothing to set.
    setenv("DBUS_SESSION_BUS_ADDRESS", "", 0);
    unsetenv("NO_AT_BRIDGE");
  }
  void TearDown() override { set_platform_hooks(saved_); }
  PlatformHooks saved_;
};

TEST_F(StartupHooks, ListenerIsAwaitedForABoundedTime) {
  struct Case {
    int report_after_ms;  // -1: never reports
    const char* no_at_bridge;
    bool expect_called;
    std::chrono::milliseconds max_wait;
  } cases[] = {
      {10, nullptr, true, 150ms},
      {-1, nullptr, true, 1000ms},
      {-1, "0", true, 1000ms},
      {-1, " 1", true, 1000ms},
      {10, "1", false, 100ms},
  };
  for (const auto& c : cases) {
    auto called = std::make_shared<std::atomic<bool>>(false);
    PlatformHooks hooks = saved_;
    hooks.listener_wait = 200ms;
    int delay = c.report_after_ms;
    hooks.atspi_listener = [called, delay](std::function<void(std::optional<std::string>)> report) {
      *called = true;
      if (delay >= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        report(std::nullopt);
      }
      std::this_thread::sleep_for(300ms);  // keeps listening, then ends for the test
    };
    set_platform_hooks(hooks);
    if (c.no_at_bridge) {
      setenv("NO_AT_BRIDGE", c.no_at_bridge, 1);
    } else {
      unsetenv("NO_AT_BRIDGE");
    }
    DirectRuntimeOptions o = testing::test_runtime_options();
    o.prepare_session_environment = true;
    auto started = std::chrono::steady_clock::now();
    auto record = start_linux_platform(o);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, c.max_wait) << c.report_after_ms;
    if (c.report_after_ms < 0 && c.expect_called) EXPECT_GE(took, 190ms);
    EXPECT_EQ(called->load(), c.expect_called);
    unsetenv("NO_AT_BRIDGE");
  }
}

TEST_F(StartupHooks, RegistryHookAndPerceptionTool) {
  DirectRuntimeOptions o = testing::test_runtime_options();
  auto record = start_linux_platform(o);
  EXPECT_EQ(record->session_end_observers.size(), 2u);  // session_state and recording
  ASSERT_NE(record->core().tools.find("parse_visual_regions"), nullptr);
  core::CallContext ctx;
  auto r = testing::run_task(record->core().tools.find("parse_visual_regions")->call(Json::object(), ctx));
  EXPECT_TRUE(r.error());
  EXPECT_EQ(r.first_text()->text, "the optional kiv-perception extension is not installed");
  EXPECT_EQ(to_text(*r.structured_json()),
            R"({"code":"not_installed","message":"the optional kiv-perception extension is not installed","retryable":false})");

  // A hook that registers its own parse_visual_regions: no second one and no
  // "session_state" observer, but still the "recording" one.
  o.tool_registry_hook = [](core::ToolRegistry& registry) { registry.register_tool(make_perception_tool()); };
  auto other = start_linux_platform(o);
  EXPECT_EQ(other->session_end_observers.size(), 1u);
  std::size_t count = 0;
  for (const auto& name : other->core().tools.names()) count += name == "parse_visual_regions";
  EXPECT_EQ(count, 1u);
}

TEST_F(StartupHooks, AgentCursorState) {
  DirectRuntimeOptions o = testing::test_runtime_options();
  o.agent_cursor_enabled = false;
  (void)start_linux_platform(o);
  EXPECT_FALSE(agent_cursor_switch());
  auto first = stored_overlay_settings();
  ASSERT_TRUE(first);
  o.agent_cursor_enabled = true;
  o.cursor.theme_name = "other";
  (void)start_linux_platform(o);
  EXPECT_TRUE(agent_cursor_switch());
  EXPECT_EQ(stored_overlay_settings(), first);  // the first offer in the process wins
}

}  // namespace
}  // namespace kiv::sdk
