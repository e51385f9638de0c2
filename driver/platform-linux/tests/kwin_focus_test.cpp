// The KWin focus adapter and the KWin helper client, against a stand-in of
// KWin with the driver's helper script loaded, on a private session bus
// (KWin cannot run here): the helper's owner proof, its window list, the
// live-id and route checks, the active-window read and the guarded run's
// KWin refusals.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "compositor/kwin_helper.hpp"
#include "compositor/kwin_window_management.hpp"
#include "focus/compositor_guard.hpp"
#include "focus/compositor_kwin.hpp"
#include "kiv/testing/line_child.hpp"
#include "kiv/testing/scoped_env.hpp"
#include "keyboard/tool_makers.hpp"
#include "kwin_window_management_stand_in.hpp"
#include "session/wayland_session.hpp"
#include "tool_test_support.hpp"

namespace kiv::platform::focus {
namespace {

namespace fs = std::filesystem;
using compositor::kKwinIdBase;
using compositor::kwin_id_registry;
using kiv::testing::ScopedEnv;
using nlohmann::json;

json window(std::uint64_t token, std::uint32_t pid, bool active = false, const char* uuid = nullptr) {
  json w = {{"token", token}, {"active", active}, {"pid", pid}, {"title", "t"}, {"app_id", "a"}, {"x", 0},
            {"y", 0},         {"w", 10},          {"h", 10},    {"minimized", false}, {"stacking", 1}};
  if (uuid != nullptr) w["uuid"] = uuid;
  return w;
}

TEST(KwinHelperReply, ReadsWindowsAndRefusesSpoiledReplies) {
  auto with = [](const char* key, json value) {
    json w = window(7, 100);
    if (value.is_discarded()) w.erase(key);
    else w[key] = std::move(value);
    return json::array({w}).dump();
  };
  const json gone = json(json::value_t::discarded);
  struct Case {
    const char* name;
    std::string text;
    bool readable;
  } cases[] = {
      {"empty list", "  [ ]\n", true},
      {"two windows, one active", json::array({window(1, 10, true), window(2, 11)}).dump(), true},
      {"no title or app id", with("title", gone), true},
      {"not an array", R"({"token":1})", false},
      {"not json", "[{", false},
      {"an element that is not an object", "[1]", false},
      {"token zero", with("token", 0), false},
      {"token with a fraction", with("token", 7.5), false},
      {"token repeated", json::array({window(3, 10), window(3, 11)}).dump(), false},
      {"two active windows", json::array({window(1, 10, true), window(2, 11, true)}).dump(), false},
      {"negative pid", with("pid", -1), false},
      {"pid past 32 bits", with("pid", 4294967296ull), false},
      {"x past 32 bits", with("x", 2147483648.0), false},
      {"negative width", with("w", -1), false},
      {"negative zero width", with("w", -0.0), true},
      {"active not a boolean", with("active", 1), false},
      {"no minimized flag", with("minimized", gone), false},
      {"no stacking", with("stacking", gone), false},
  };
  for (const auto& c : cases) {
    auto windows = compositor::parse_kwin_helper_windows(c.text);
    EXPECT_EQ(windows.has_value(), c.readable) << c.name;
  }

  json rounded = window(9, 42, true);
  rounded["x"] = -2.5;
  rounded["y"] = 3.49;
  rounded["w"] = 10.5;
  rounded["title"] = 5;
  auto one = compositor::parse_kwin_helper_windows(json::array({rounded}).dump());
  ASSERT_TRUE(one && one->size() == 1);
  EXPECT_EQ((*one)[0].token, 9u);
  EXPECT_EQ((*one)[0].pid, 42u);
  EXPECT_TRUE((*one)[0].active);
  EXPECT_EQ((*one)[0].x, -3) << "halves round away from zero";
  EXPECT_EQ((*one)[0].y, 3);
  EXPECT_EQ((*one)[0].w, 11u);
  EXPECT_EQ((*one)[0].title, "") << "a title that is not text is empty";
}

TEST(KwinIdRegistry, IdsLookupsAndPoisoning) {
  compositor::KwinIdRegistry registry;
  EXPECT_EQ(registry.intern("{aaaa}"), kKwinIdBase);
  EXPECT_EQ(registry.intern("bbbb"), kKwinIdBase + 1);
  EXPECT_EQ(registry.intern("{aaaa}"), kKwinIdBase) << "a known uuid keeps its id";
  EXPECT_EQ(*registry.entry(kKwinIdBase + 1), std::optional<std::string>("bbbb"));
  EXPECT_EQ(*registry.entry(kKwinIdBase + 2), std::nullopt);
  EXPECT_EQ(*registry.entry(kKwinIdBase - 1), std::nullopt);
  EXPECT_EQ(*registry.find("aaaa"), std::optional<std::uint64_t>(kKwinIdBase)) << "braces are ignored";
  EXPECT_EQ(*registry.find("{bbbb}"), std::optional<std::uint64_t>(kKwinIdBase + 1));
  EXPECT_EQ(*registry.find("cccc"), std::nullopt);
  compositor::poison_kwin_id_registry_for_tests(registry);
  EXPECT_EQ(registry.entry(kKwinIdBase).error(), "KWin id registry poisoned");
  EXPECT_EQ(registry.find("aaaa").error(), "KWin id registry poisoned");
  EXPECT_EQ(registry.intern("dddd"), std::nullopt);
  registry.reset();
  EXPECT_EQ(registry.intern("dddd"), kKwinIdBase);
}

// A permission store that says no to screenshots for applications without an id.
constexpr const char* kDenyingStore = R"py(
from gi.repository import Gio, GLib
XML = """<node><interface name="org.freedesktop.impl.portal.PermissionStore">
<method name="Lookup"><arg type="s" direction="in"/><arg type="s" direction="in"/>
<arg type="a{sas}" direction="out"/><arg type="v" direction="out"/></method></interface></node>"""
def handle(_c, _s, _p, _i, method, params, invocation):
    invocation.return_value(GLib.Variant("(a{sas}v)", ({"": ["no"]}, GLib.Variant("b", True))))
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
bus.register_object("/org/freedesktop/impl/portal/PermissionStore",
                    Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0], handle, None, None)
Gio.bus_own_name_on_connection(bus, "org.freedesktop.impl.portal.PermissionStore", Gio.BusNameOwnerFlags.NONE,
                               lambda *_: print("ready", flush=True), None)
GLib.MainLoop().run()
)py";

// A private session bus, a home with the KWin capture switch, and the
// stand-in KWin run through an executable named kwin_wayland.
class KwinFocusAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kiv-kwin-focus-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    bus_ = std::make_unique<kiv::testing::LineChild>(std::vector<std::string>{
        "/usr/bin/dbus-daemon", "--session", "--nofork", "--address=unix:path=" + dir_ + "/bus", "--print-address=1"});
    const std::string address = bus_->first_line();
    ASSERT_EQ(address.rfind("unix:path=", 0), 0u) << address;
    env_.push_back(std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", address.c_str()));
    env_.push_back(std::make_unique<ScopedEnv>("HOME", dir_.c_str()));
    wayland_ = dir_ + "/wayland-kwin";
    env_.push_back(std::make_unique<ScopedEnv>("WAYLAND_DISPLAY", wayland_.c_str()));
    for (const char* name : {"SWAYSOCK", "NIRI_SOCKET", "KIV_INJECT_SOCKET"})
      env_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
    fs::create_directories(dir_ + "/.kiv-driver");
    ASSERT_EQ(::geteuid(), 0u) << "the stand-in KWin executable must be owned by root";
    kwin_exe_ = dir_ + "/kwin_wayland";
    fs::copy_file("/usr/bin/python3.11", kwin_exe_);
    ::chmod(kwin_exe_.c_str(), 0755);
    kwin_id_registry().reset();
    target_ = *kwin_id_registry().intern("{11111111-aaaa}");
    other_ = *kwin_id_registry().intern("{22222222-bbbb}");
  }
  void TearDown() override {
    wm_.reset();
    kwin_id_registry().reset();
    kwin_.reset();
    bus_.reset();
    env_.clear();
    fs::remove_all(dir_);
  }
  void kwin(const json& spec, const std::string& exe = "") {
    kwin_.reset();
    kwin_ = std::make_unique<kiv::testing::LineChild>(std::vector<std::string>{
        exe.empty() ? kwin_exe_ : exe, std::string(KIV_PLATFORM_TEST_DIR) + "/kwin_target_stand_in.py", spec.dump()});
    ASSERT_EQ(kwin_->first_line(), "ready");
  }
  // KWin's window management with the target (pid 10) and the other window (pid 11).
  void wm(bool obey, bool global = true, bool other_listed = true) {
    wm_.reset();
    test::KwinWmConfig config;
    config.windows.push_back({"{11111111-aaaa}", 10u, false});
    if (other_listed) config.windows.push_back({"{22222222-bbbb}", 11u, true});
    config.obey_activation = obey;
    config.global = global;
    wm_ = std::make_unique<test::KwinWindowManagementStandIn>(wayland_, config);
  }
  void capture_switch(const char* word) { std::ofstream(dir_ + "/.kiv-driver/kwin-window-capture") << word << "\n"; }

  std::string dir_, kwin_exe_, wayland_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::unique_ptr<test::KwinWindowManagementStandIn> wm_;
  std::unique_ptr<kiv::testing::LineChild> bus_, kwin_;
  std::uint64_t target_ = 0, other_ = 0;
};

TEST_F(KwinFocusAdapter, TheHelperIsBelievedOnlyOnKwinsOwnConnection) {
  EXPECT_FALSE(compositor::resolve_kwin_helper_owner()) << "no helper on the bus";
  kwin({{"version", 2}});
  auto helper = compositor::resolve_kwin_helper_owner();
  ASSERT_TRUE(helper);
  EXPECT_EQ(helper->version, 2u);
  EXPECT_EQ(helper->owner.rfind(":", 0), 0u) << helper->owner;

  // The helper name on a connection other than KWin's, and a KWin that is
  // not the trusted executable, are not believed.
  kwin({{"version", 2}, {"helper_elsewhere", true}});
  EXPECT_FALSE(compositor::resolve_kwin_helper_owner());
  kwin({{"version", 2}}, "/usr/bin/python3.11");
  EXPECT_FALSE(compositor::resolve_kwin_helper_owner());
}

TEST_F(KwinFocusAdapter, TheHelperRecordOfExactlyThePidAndWindow) {
  const json listed = json::array({window(0xE0000005, 4242, true), window(77, 4343)});
  struct Case {
    const char* name;
    json spec;
    std::int32_t pid;
    std::uint64_t window;
    bool present;
  } cases[] = {
      {"protocol 2 lists the pair", {{"version", 2}, {"windows", listed}}, 4242, 0xE0000005, true},
      {"protocol 1 lists the pair", {{"version", 1}, {"windows", listed}}, 4343, 77, true},
      {"the window under another pid", {{"version", 2}, {"windows", listed}}, 4343, 0xE0000005, false},
      {"an unknown window", {{"version", 2}, {"windows", listed}}, 4242, 78, false},
      {"protocol 3", {{"version", 3}, {"windows", listed}}, 4242, 0xE0000005, false},
      {"GetWindows fails", {{"version", 2}, {"fail", "org.example.Failed"}}, 4242, 0xE0000005, false},
      {"a spoiled reply", {{"version", 2}, {"windows", "[{\"token\": 0}]"}}, 4242, 0xE0000005, false},
      {"the helper not on KWin's connection",
       {{"version", 2}, {"windows", listed}, {"helper_elsewhere", true}}, 4242, 0xE0000005, false},
  };
  for (const auto& c : cases) {
    kwin(c.spec);
    auto record = kwin_helper_window_record(c.pid, c.window);
    EXPECT_EQ(record.has_value(), c.present) << c.name;
    if (record) {
      EXPECT_EQ(record->token, c.window) << c.name;
    }
  }
}

TEST_F(KwinFocusAdapter, TheActiveWindowThroughTheHelper) {
  struct Case {
    const char* name;
    json spec;
    const char* active;  // "target", "other" or none; ignored when error is set
    std::string error;
  } cases[] = {
      {"no windows", {{"version", 2}, {"windows", json::array()}}, nullptr, ""},
      {"the active uuid in braces",
       {{"version", 2}, {"windows", json::array({window(1, 10, false, "{11111111-aaaa}"),
                                                 window(2, 11, true, "{22222222-bbbb}")})}},
       "other", ""},
      {"the active uuid bare", {{"version", 2}, {"windows", json::array({window(1, 10, true, "11111111-aaaa")})}},
       "target", ""},
      {"an active window the driver never listed",
       {{"version", 2}, {"windows", json::array({window(1, 10, true, "{33333333}")})}}, nullptr, ""},
      {"no active window", {{"version", 2}, {"windows", json::array({window(1, 10, false, "{11111111-aaaa}")})}},
       nullptr, ""},
      {"an unreadable reply", {{"version", 2}, {"windows", "not json"}}, nullptr, ""},
      {"protocol 1", {{"version", 1}, {"windows", json::array()}}, nullptr,
       "the Kiv KWin helper's input gate is not loaded"},
      {"GetWindows fails", {{"version", 2}, {"fail", "org.example.Failed"}}, nullptr,
       "KWin helper GetWindows: org.example.Failed: the helper failed"},
  };
  for (const auto& c : cases) {
    kwin(c.spec);
    auto active = kwin_active_window();
    if (!c.error.empty()) {
      ASSERT_FALSE(active) << c.name;
      EXPECT_EQ(active.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(active) << c.name << ": " << active.error().message();
    std::optional<std::uint64_t> want;
    if (c.active) want = std::string(c.active) == "target" ? target_ : other_;
    EXPECT_EQ(*active, want) << c.name;
  }
  kwin_.reset();
  auto gone = kwin_active_window();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "the Kiv KWin helper's input gate is not loaded");
}

TEST_F(KwinFocusAdapter, LiveIdsFollowTheCaptureSwitchAndTheRouteTheHelper) {
  kwin({{"version", 2}, {"windows", json::array()}});
  EXPECT_FALSE(kwin_window_id_live(target_)) << "no switch: KWin capture is off";
  EXPECT_EQ(kwin_foreground_route(target_), std::nullopt);
  for (const char* word : {"on", "override-portal-deny"}) {
    capture_switch(word);
    EXPECT_TRUE(kwin_window_id_live(target_)) << word;
    EXPECT_FALSE(kwin_window_id_live(kKwinIdBase - 1)) << word;
    EXPECT_FALSE(kwin_window_id_live(other_ + 1)) << word << ": an id with no registry entry";
    EXPECT_EQ(kwin_foreground_route(target_), std::nullopt) << word << ": the protocol 2 helper binds it";
  }
  capture_switch("off");
  EXPECT_FALSE(kwin_window_id_live(target_));

  // The plain switch yields to the person's portal refusal of screenshots;
  // the override does not.
  kiv::testing::LineChild store({"/usr/bin/python3", "-c", kDenyingStore});
  ASSERT_EQ(store.first_line(), "ready");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the portal answer is reused for a second
  capture_switch("on");
  EXPECT_FALSE(kwin_window_id_live(target_));
  EXPECT_EQ(kwin_foreground_route(target_), std::nullopt);
  capture_switch("override-portal-deny");
  EXPECT_TRUE(kwin_window_id_live(target_));

  capture_switch("override-portal-deny");
  kwin({{"version", 1}, {"windows", json::array()}});
  EXPECT_EQ(kwin_foreground_route(target_), kwin_input_binding_refusal(target_));
  kwin_.reset();
  EXPECT_EQ(kwin_foreground_route(target_), kwin_input_binding_refusal(target_)) << "no helper";
  EXPECT_NE(kwin_input_binding_refusal(target_).find("window 3758096384 only through"), std::string::npos);
}

TEST_F(KwinFocusAdapter, KwinsWindowListNamesWindowsByRegistryId) {
  wm(true);
  auto windows = compositor::kwin_plasma_windows();
  ASSERT_TRUE(windows) << windows.error();
  ASSERT_EQ(windows->size(), 2u);
  EXPECT_EQ((*windows)[0].id, target_);
  EXPECT_EQ((*windows)[0].pid, std::optional<std::int32_t>(10));
  EXPECT_EQ((*windows)[1].id, other_);
  wm_.reset();
  test::KwinWmConfig fresh;
  fresh.windows.push_back({"{33333333-cccc}", std::nullopt, false});
  wm_ = std::make_unique<test::KwinWindowManagementStandIn>(wayland_, fresh);
  windows = compositor::kwin_plasma_windows();
  ASSERT_TRUE(windows) << windows.error();
  ASSERT_EQ(windows->size(), 1u);
  EXPECT_EQ((*windows)[0].id, other_ + 1) << "a new uuid gets the next id";
  EXPECT_EQ((*windows)[0].pid, std::nullopt);
}

TEST_F(KwinFocusAdapter, ActivationIsConfirmedFromKwinsState) {
  const std::string gone = "foreground_unavailable: window " + std::to_string(other_) +
                           " no longer exists or belongs to another process";
  struct Case {
    const char* name;
    bool obey, global, other_listed;
    std::optional<std::int32_t> pid;
    std::string error;  // empty: activated
    bool requested;     // a set_state request reached KWin
  } cases[] = {
      {"confirmed", true, true, true, std::nullopt, "", true},
      {"confirmed with its pid", true, true, true, 11, "", true},
      {"another pid", true, true, true, 12, gone, false},
      {"KWin no longer lists it", true, true, false, std::nullopt, gone, false},
      {"KWin never reports it active", false, true, true, std::nullopt,
       "foreground_unavailable: KWin did not confirm the window became active: wayland capture timed out waiting "
       "for KWin activation",
       true},
      {"no window management global", true, false, true, std::nullopt, "KWin window management protocol unavailable",
       false},
  };
  for (const auto& c : cases) {
    wm(c.obey, c.global, c.other_listed);
    const auto started = std::chrono::steady_clock::now();
    auto r = kwin_activate_window(other_, c.pid);
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
    const auto log = wm_->log();
    EXPECT_EQ(!log.empty(), c.requested) << c.name;
    if (!log.empty()) {
      EXPECT_EQ(log[0], "set_state {22222222-bbbb} 1 1") << c.name;
    }
    if (!c.obey) {
      EXPECT_GE(took, std::chrono::milliseconds(900)) << c.name << ": KWin has a second to answer";
    }
  }
  wm_.reset();
  auto none = kwin_activate_window(other_, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message().rfind("wayland connect failed", 0), 0u) << none.error().message();
}

TEST_F(KwinFocusAdapter, ActivationNeedsAnEnumeratedWindow) {
  wm(true);
  auto unknown = kwin_activate_window(other_ + 1, std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "KWin window was not enumerated in this connection");
  compositor::poison_kwin_id_registry_for_tests(kwin_id_registry());
  auto poisoned = kwin_activate_window(target_, std::nullopt);
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().message(), "KWin id registry poisoned");
  EXPECT_TRUE(wm_->log().empty());
  capture_switch("on");
  EXPECT_FALSE(kwin_window_id_live(target_)) << "a poisoned registry has no live ids";
  EXPECT_EQ(bind_kwin_input(target_), std::nullopt);
}

TEST_F(KwinFocusAdapter, TheGuardedRunRefusesEveryKwinInput) {
  const std::string restore_failed =
      "; the prior focus also could not be restored: foreground_unavailable: KWin did not confirm the window became "
      "active: wayland capture timed out waiting for KWin activation";
  struct Case {
    const char* name;
    const char* capture;
    json spec;
    std::int32_t pid;
    std::string error;  // the beginning of the refusal
    bool restore_failed;
    bool kwin_obeys = true;  // KWin's window management makes a window active on request
  } cases[] = {
      {"protocol 2, the target already active", "override-portal-deny",
       {{"version", 2}, {"windows", json::array({window(1, 10, true, "{11111111-aaaa}")})}}, 10,
       kKwinNoLibeiRefusal, false},
      {"protocol 2, another window active", "override-portal-deny",
       {{"version", 2}, {"windows", json::array({window(2, 11, true, "{22222222-bbbb}")})}}, 10,
       kKwinNoLibeiRefusal, false},
      {"protocol 2, another window active that KWin does not give back", "override-portal-deny",
       {{"version", 2}, {"windows", json::array({window(2, 11, true, "{22222222-bbbb}")})}}, 10,
       kKwinNoLibeiRefusal, true, false},
      {"protocol 1", "override-portal-deny", {{"version", 1}, {"windows", json::array()}}, 10, "", false},
      {"capture off, the helper lists the pair", "off",
       {{"version", 1}, {"windows", json::array({window(0xE0000000, 10)})}}, 10, kKwinFocusBoundRefusal, false},
      {"capture off, the helper lists it under another pid", "off",
       {{"version", 1}, {"windows", json::array({window(0xE0000000, 11)})}}, 10, "", false},
  };
  for (const auto& c : cases) {
    capture_switch(c.capture);
    kwin(c.spec);
    wm(c.kwin_obeys);
    std::atomic<int> ran{0};
    auto result = run_compositor_focus_guard({10, target_}, [&]() -> Result<Done> {
      ++ran;
      return Done{};
    });
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(ran.load(), 0) << c.name << ": no input is sent";
    const std::string want = c.error.empty() ? kwin_input_binding_refusal(target_) : c.error;
    EXPECT_EQ(result.error().message().rfind(want, 0), 0u) << c.name << ": " << result.error().message();
    EXPECT_EQ(result.error().message().find(restore_failed) != std::string::npos, c.restore_failed)
        << c.name << ": " << result.error().message();
    // The prior window is given back only when it is not the target.
    const bool other_active = c.spec.dump().find("22222222") != std::string::npos;
    EXPECT_EQ(wm_->log(), other_active ? std::vector<std::string>{"set_state {22222222-bbbb} 1 1"}
                                       : std::vector<std::string>{})
        << c.name;
    if (!c.restore_failed && c.error == kKwinNoLibeiRefusal) {
      EXPECT_EQ(result.error().message(), kKwinNoLibeiRefusal) << c.name;
    }
  }
}

// A window KWin lists for another process, named with a pid, is refused by
// the acting tools with the owner mismatch before KWin is asked to activate
// anything; named with its own pid, the call goes on to KWin's adapter.
TEST_F(KwinFocusAdapter, AWindowKwinListsForAnotherPidIsRefusedBeforeAnyActivation) {
  {
    ScopedEnv native("KIV_DRIVER_RS_ENABLE_WAYLAND", "1");
    session::detect_wayland_session();
    ASSERT_TRUE(session::cached_wayland_session().native());
    capture_switch("override-portal-deny");
    kwin({{"version", 2}, {"windows", json::array({window(2, 11, true, "{22222222-bbbb}")})}});
    wm(true);
    auto context = std::make_shared<core::PlatformToolContext>();
    context->snapshots = std::make_shared<core::SnapshotStore>("kwin-owner");
    const json args{{"pid", 11}, {"window_id", target_}, {"key", "a"}, {"delivery_mode", "foreground"}};
    auto r = test::call_tool(*keyboard::make_press_key_tool(context), args);
    EXPECT_TRUE(r.error());
    EXPECT_EQ(test::result_text(r), "press_key: window_id " + std::to_string(target_) +
                                        " belongs to pid 10, not pid 11; no input was sent. Pass the pid that owns "
                                        "the window (list_windows gives both).");
    const Json refused{{"code", "window_owner_pid_mismatch"}, {"effect", "refused"}, {"pid", 11},
                       {"window_id", target_},                {"owner_pid", 10}};
    EXPECT_EQ(test::structured(r).dump(), refused.dump());
    EXPECT_EQ(wm_->log(), std::vector<std::string>{});
    json right = args;
    right["pid"] = 10;
    auto on = test::call_tool(*keyboard::make_press_key_tool(context), right);
    // KWin's adapter refuses it in turn: no input is ever bound to a KWin window.
    EXPECT_TRUE(on.error());
    EXPECT_EQ(test::result_text(on).rfind("foreground_unavailable", 0), 0u) << test::result_text(on);
    EXPECT_EQ(test::result_text(on).find("belongs to pid"), std::string::npos) << test::result_text(on);
  }
  session::detect_wayland_session();
}

}  // namespace
}  // namespace kiv::platform::focus
