// invoke_menu on native Hyprland (which cannot run here: stand-ins serve its
// IPC and its input plug-in's lanes from this process, the menus are the GTK
// fixture's, read over AT-SPI): the target window is activated through the
// plug-in, for exactly the window that Hyprland lists for the pid, before the
// menu walk runs the item; a window of another process is refused before
// anything reaches the plug-in; a refused or unavailable activation ends the
// call with its reason and the item does not run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "compositor_stand_in.hpp"
#include "desktop_support.hpp"
#include "kiv/core/sessions/session_tools.hpp"
#include "kiv/core/pipeline/session_registry.hpp"
#include "lane_stand_in.hpp"
#include "tool_test_support.hpp"
#include "tools/linux_tools.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using kiv::testing::shared_desktop;

constexpr std::uint64_t kWindow = 0xabc;
constexpr std::uint64_t kOtherWindow = 0xdef;
constexpr const char* kTitle = "Menus Hypr";
constexpr const char* kForegroundOk = R"({"ok":true,"effect":"unverifiable","route":"primary_foreground"})";

std::string client(std::uint64_t address, std::int64_t pid, const std::string& title) {
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(address));
  return "{\"address\":\"" + std::string(hex) + "\",\"pid\":" + std::to_string(pid) + ",\"title\":\"" + title +
         "\",\"class\":\"c\",\"at\":[0,0],\"size\":[320,200],\"xwayland\":false}";
}

class InvokeMenuHyprland : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x11_fixture_desktop());
    pid_ = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
    ASSERT_NE(open_fixture_window("menubar", kTitle), 0u);
    opened_ = true;
    status_ = fixture_element("label", std::string("Nothing activated"));
    ASSERT_TRUE(status_);
  }
  void TearDown() override {
    if (registry_) core::end_session_call(*registry_, who_);
    if (opened_) shared_desktop().fixture_command(std::string("close ") + kTitle);
  }
  // The caller's admitted session; ended in TearDown.
  Json admitted(const std::string& label) {
    registry_ = core::process_session_registry();
    who_ = Json{{"session", label}, {"_transport_session_id", "conn:" + label}};
    auto started = core::start_session_call(
        *registry_,
        Json{{"session", label}, {"_public_session_label", label}, {"_transport_session_id", "conn:" + label}});
    EXPECT_FALSE(started.error()) << result_text(started);
    return who_;
  }
  std::string status() { return name_of(status_->ref); }
  std::string status_soon(const std::string& want) {
    std::string now;
    for (int i = 0; i < 40; ++i) {
      now = status();
      if (now == want) break;
      std::this_thread::sleep_for(50ms);
    }
    return now;
  }

  std::uint32_t pid_ = 0;
  bool opened_ = false;
  std::optional<FoundElement> status_;
  std::shared_ptr<core::SessionRegistry> registry_;
  Json who_;
};

TEST_F(InvokeMenuHyprland, ThePluginActivatesTheProvenWindowBeforeTheItemRunsAndRefusalsRunNothing) {
  ScopedEnv plugin("KIV_DRIVER_EXPERIMENTAL_HYPRLAND_INPUT", nullptr);
  WaylandSessionScope scope(WaylandSessionScope::Vars{{"HYPRLAND_INSTANCE_SIGNATURE", "menusig"}});
  // Hyprland lists the fixture's window and one of another process.
  const std::string clients = "[" + client(kWindow, pid_, kTitle) + "," +
                              client(kOtherWindow, static_cast<std::int64_t>(::getpid()), "Elsewhere") + "]";
  SocketServer ipc(
      scope.dir() + "/hypr/menusig/.socket.sock",
      [clients](const std::string& r) { return r == "j/clients" ? clients : std::string("unknown"); }, false);
  std::atomic<bool> refuse{false};
  LaneStandIn lanes(scope.dir() + "/hypr/menusig", false);
  lanes.set_override([&refuse](unsigned, const std::string& r) -> std::string {
    if (r.rfind("ACTIVATE", 0) != 0) return "";
    if (refuse) return R"({"ok":false,"code":"activation_refused","detail":"the window cannot be activated"})";
    return kForegroundOk;
  });
  session::detect_wayland_session();
  ASSERT_TRUE(session::cached_wayland_session().hyprland());

  auto tool = tools::make_invoke_menu_tool(nullptr);
  const std::string target_line = "FOREGROUND_TARGET " + std::to_string(pid_) + " abc";
  auto activations = [&] { return lanes.count("ACTIVATE "); };
  auto call = [&](Json args) {
    args["pid"] = pid_;
    if (!args.contains("window_id")) args["window_id"] = kWindow;
    return call_tool(*tool, args);
  };

  // Without an admitted session the plug-in is not asked; nothing runs.
  auto unadmitted = call(Json{{"path", {"File", "Save As..."}}, {"delivery_mode", "foreground"}});
  EXPECT_TRUE(unadmitted.error());
  EXPECT_EQ(result_text(unadmitted),
            "invoke_menu: target window could not be activated: foreground_unavailable (unsupported_operation): "
            "authenticated admitted lifecycle required");
  EXPECT_EQ(structured(unadmitted)["refusal"]["code"], "menu_path_unavailable");
  EXPECT_EQ(activations(), 0);

  Json who = admitted("menu-hypr");
  // A window Hyprland lists for another process: refused before the plug-in.
  Json foreign = who;
  foreign["path"] = {"File", "Save As..."};
  foreign["window_id"] = kOtherWindow;
  auto refused_window = call(foreign);
  EXPECT_EQ(result_text(refused_window), "invoke_menu: window_id does not belong to pid");
  EXPECT_EQ(activations(), 0);
  EXPECT_EQ(status(), "Nothing activated");

  // The window is activated (the plug-in is given exactly that window of
  // that pid), then the item runs; a background call takes the same way on
  // native Wayland.
  Json args = who;
  args["path"] = {" File ", "Save As..."};
  args["delivery_mode"] = "background";
  auto r = call(args);
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(result_text(r).rfind("Resolved the live native menu path and dispatched its final accessibility action "
                                 "(delivery_mode=foreground)",
                                 0),
            0u)
      << result_text(r);
  EXPECT_EQ(structured(r)["delivery_mode"], "foreground");
  EXPECT_EQ(structured(r)["effect"], "unverifiable");
  EXPECT_EQ(activations(), 1);
  EXPECT_GE(lanes.count(target_line), 1) << ::testing::PrintToString(lanes.requests());
  EXPECT_EQ(status_soon("Activated Save As..."), "Activated Save As...");

  // The plug-in refuses the activation: its reason ends the call, the item
  // does not run.
  refuse = true;
  args["path"] = {"File", "New"};
  auto no = call(args);
  EXPECT_TRUE(no.error());
  EXPECT_EQ(result_text(no).rfind("invoke_menu: target window could not be activated: ", 0), 0u) << result_text(no);
  EXPECT_NE(result_text(no).find("the window cannot be activated"), std::string::npos) << result_text(no);
  EXPECT_EQ(structured(no)["refusal"]["code"], "menu_path_unavailable");
  EXPECT_EQ(activations(), 2);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(status(), "Activated Save As...");
  lanes.hang_up_all();
}

// Without the plug-in's lanes no Hyprland window can be activated exactly:
// refused, nothing runs.
TEST_F(InvokeMenuHyprland, WithoutThePluginTheActivationIsRefused) {
  ScopedEnv plugin("KIV_DRIVER_EXPERIMENTAL_HYPRLAND_INPUT", nullptr);
  WaylandSessionScope scope(WaylandSessionScope::Vars{{"HYPRLAND_INSTANCE_SIGNATURE", "nosig"}});
  const std::string clients = "[" + client(kWindow, pid_, kTitle) + "]";
  SocketServer ipc(
      scope.dir() + "/hypr/nosig/.socket.sock",
      [clients](const std::string& r) { return r == "j/clients" ? clients : std::string("unknown"); }, false);
  session::detect_wayland_session();
  Json args = admitted("menu-noplugin");
  args["pid"] = pid_;
  args["window_id"] = kWindow;
  args["path"] = {"File", "Save As..."};
  auto tool = tools::make_invoke_menu_tool(nullptr);
  auto r = call_tool(*tool, args);
  EXPECT_TRUE(r.error());
  EXPECT_EQ(result_text(r),
            "invoke_menu: target window could not be activated: foreground_unavailable (unsupported_operation): "
            "production Hyprland input plugin is unavailable");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(status(), "Nothing activated");
}

}  // namespace
}  // namespace kiv::platform::test
