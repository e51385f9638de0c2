// The isolated input lane client against a stand-in of the compositor input
// plug-in (Hyprland cannot run here): the stand-in serves the two lane
// sockets, Hyprland's IPC socket and the Wayland display from this process,
// so the same-compositor peer proof holds as on a real session. Also the
// command lines, the socket paths, the background qualification and the
// person's admission list, and the session-admitted dispatch.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "compositor_stand_in.hpp"
#include "cursor_recorder.hpp"
#include "kiv/core/pipeline/execution_record.hpp"
#include "kiv/core/pipeline/session_registry.hpp"
#include "kiv/core/sessions/session_tools.hpp"
#include "actions/route_outcome.hpp"
#include "lane/admitted_route.hpp"
#include "lane/isolated_lane.hpp"
#include "lane_stand_in.hpp"
#include "pointer/agent_cursor.hpp"
#include "session/action_scope.hpp"
#include "tool_test_support.hpp"
#include "drag/drag_tools.hpp"
#include "tools/pointer_tools.hpp"

namespace kiv::platform::test {
namespace {

using lane::IsolatedInputAction;
using Kind = IsolatedInputAction::Kind;
using namespace std::chrono_literals;

IsolatedInputAction click_at(double x, double y) {
  IsolatedInputAction a;
  a.kind = Kind::click;
  a.x = x;
  a.y = y;
  return a;
}
IsolatedInputAction scroll_step(std::string direction, std::uint64_t amount = 1) {
  IsolatedInputAction a;
  a.kind = Kind::scroll;
  a.direction = std::move(direction);
  a.amount = amount;
  return a;
}
IsolatedInputAction chord(std::string name, std::vector<std::string> modifiers) {
  IsolatedInputAction a;
  a.kind = Kind::key_chord;
  a.name = std::move(name);
  a.modifiers = std::move(modifiers);
  return a;
}

std::string client_json(std::uint64_t address, std::int64_t pid, const std::string& xwayland) {
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(address));
  std::string json = "{\"address\":\"" + std::string(hex) + "\",\"pid\":" + std::to_string(pid) +
                     ",\"title\":\"t\",\"class\":\"c\",\"at\":[100,200],\"size\":[800,600]";
  if (!xwayland.empty()) json += ",\"xwayland\":" + xwayland;
  return json + "}";
}

// A native-Wayland Hyprland session with the plug-in's lanes.
// Hyprland's IPC answers "j/clients" with `clients` and the other requests
// from `answers`.
struct PluginSession {
  explicit PluginSession(bool test_protocol, const std::string& clients = "[]", bool foreground = true,
                         std::map<std::string, std::string> answers = {})
      : mode("KIV_DRIVER_EXPERIMENTAL_HYPRLAND_INPUT", test_protocol ? "1" : nullptr),
        scope(WaylandSessionScope::Vars{{"HYPRLAND_INSTANCE_SIGNATURE", "testsig"}}),
        ipc(scope.dir() + "/hypr/testsig/.socket.sock",
            [clients, answers](const std::string& r) {
              if (r == "j/clients") return clients;
              auto it = answers.find(r);
              return it != answers.end() ? it->second : std::string("unknown");
            },
            false),
        lanes(scope.dir() + "/hypr/testsig", test_protocol, foreground) {}
  ScopedEnv mode;
  WaylandSessionScope scope;
  SocketServer ipc;
  LaneStandIn lanes;
};

lane::LaneResult<Json> background(const std::string& session, std::uint32_t pid, std::uint64_t window,
                                  IsolatedInputAction action, lane::CancelFlag cancel = lane::new_cancel_flag()) {
  return lane::send_isolated_input_action(session, pid, window, std::move(action), nullptr, std::move(cancel), false);
}

TEST(LaneProtocol, CommandLines) {
  const std::string t(32, 'c');
  auto line = [&](const IsolatedInputAction& a) {
    auto r = lane::format_input_command(a, 1, t, 7, 800, 600);
    return r ? *r : "error: " + r.error();
  };
  EXPECT_EQ(line(scroll_step("down", 3)), "SCROLL 1 " + t + " 7 400 300 0 30");
  EXPECT_EQ(line(scroll_step("left", 1)), "SCROLL 1 " + t + " 7 400 300 1 -10");
  EXPECT_EQ(line(scroll_step("sideways")), "error: unsupported scroll direction");
  EXPECT_EQ(line(scroll_step("up", 101)), "error: unsupported scroll amount");
  EXPECT_EQ(line(chord("a", {"Ctrl", "SHIFT"})), "KEY 1 " + t + " 7 30 3");
  EXPECT_EQ(line(chord("a", {"hyper"})), "error: unsupported modifier");
  EXPECT_EQ(line(click_at(0, 12.5)), "CLICK 1 " + t + " 7 0 12.5 272 1");
  EXPECT_EQ(line(click_at(800, 10)), "error: input point outside attested logical target geometry");
  auto right = click_at(10, 10);
  right.button = 3;
  right.count = 2;
  EXPECT_EQ(line(right), "CLICK 1 " + t + " 7 10 10 273 2");
  right.count = 3;
  EXPECT_EQ(line(right), "error: isolated input supports only single or double clicks");
  IsolatedInputAction drag;
  drag.kind = Kind::drag;
  drag.x = 1;
  drag.y = 2;
  drag.to_x = 30;
  drag.to_y = 40;
  for (auto [ms, ok] : std::vector<std::pair<std::uint64_t, bool>>{{49, false}, {50, true}, {2000, true}, {2001, false}}) {
    drag.duration_ms = ms;
    EXPECT_EQ(line(drag).rfind("DRAG 1 ", 0) == 0, ok) << ms;
  }
  IsolatedInputAction key;
  key.kind = Kind::key;
  key.code = 58;
  EXPECT_EQ(line(key), "error: unsupported text key");
  EXPECT_EQ(lane::protocol_number(640), "640");
  EXPECT_EQ(lane::protocol_number(0.1), "0.1");
}

TEST(LaneProtocol, SocketPathsAndPluginSwitch) {
  struct Case {
    const char* runtime;
    const char* signature;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {nullptr, "sig", "missing XDG_RUNTIME_DIR"},
      {"/run/user/1", nullptr, "missing Hyprland instance"},
      {"relative", "sig", "XDG_RUNTIME_DIR must be absolute"},
      {"/run/user/1", "", "invalid Hyprland instance"},
      {"/run/user/1", "..", "invalid Hyprland instance"},
      {"/run/user/1", "a/b", "invalid Hyprland instance"},
      {"/run/user/1", "a b", "invalid Hyprland instance"},
      {"/run/user/1", "v0.41_x-y", "/run/user/1/hypr/v0.41_x-y/kiv-input-v3.sock"},
  };
  ScopedEnv off("KIV_DRIVER_EXPERIMENTAL_HYPRLAND_INPUT", nullptr);
  for (const auto& c : cases) {
    ScopedEnv r("XDG_RUNTIME_DIR", c.runtime);
    ScopedEnv s("HYPRLAND_INSTANCE_SIGNATURE", c.signature);
    auto p = lane::isolated_input_socket_path(0);
    EXPECT_EQ(p ? *p : p.error(), c.expected) << (c.signature ? c.signature : "(unset)");
  }
  ScopedEnv r("XDG_RUNTIME_DIR", "/run/user/1");
  ScopedEnv s("HYPRLAND_INSTANCE_SIGNATURE", "sig");
  EXPECT_EQ(lane::isolated_input_socket_path(2).error(), "invalid isolated input lane");
  {
    ScopedEnv on("KIV_DRIVER_EXPERIMENTAL_HYPRLAND_INPUT", "1");
    EXPECT_EQ(*lane::isolated_input_socket_path(1), "/run/user/1/hypr/sig/kiv-input-test-2.sock");
  }

  // Not a native-Wayland Hyprland session: false, even with the switch.
  {
    ScopedEnv on("KIV_DRIVER_EXPERIMENTAL_HYPRLAND_INPUT", "1");
    WaylandSessionScope x11_like;  // native Wayland, but not Hyprland
    EXPECT_FALSE(lane::hyprland_input_plugin_enabled());
  }
  WaylandSessionScope hypr(WaylandSessionScope::Vars{{"HYPRLAND_INSTANCE_SIGNATURE", "sig"}});
  {
    ScopedEnv on("KIV_DRIVER_EXPERIMENTAL_HYPRLAND_INPUT", "1");
    EXPECT_TRUE(lane::hyprland_input_plugin_enabled());
  }
  for (const char* v : {"true", "01", " 1"}) {
    ScopedEnv other("KIV_DRIVER_EXPERIMENTAL_HYPRLAND_INPUT", v);
    EXPECT_FALSE(lane::hyprland_input_plugin_enabled()) << v;
  }
  const std::string dir = hypr.dir() + "/hypr/sig";
  std::filesystem::create_directories(dir);
  // A regular file and a link to a real socket do not count; a socket does.
  { std::ofstream(dir + "/kiv-input-v3.sock") << "x"; }
  EXPECT_FALSE(lane::hyprland_input_plugin_enabled());
  std::filesystem::remove(dir + "/kiv-input-v3.sock");
  {
    LaneStandIn real(hypr.dir() + "/elsewhere", false);
    std::filesystem::create_symlink(hypr.dir() + "/elsewhere/kiv-input-v3-2.sock", dir + "/kiv-input-v3-2.sock");
    EXPECT_FALSE(lane::hyprland_input_plugin_enabled());
    std::filesystem::remove(dir + "/kiv-input-v3-2.sock");
  }
  LaneStandIn lanes(dir, false);
  EXPECT_TRUE(lane::hyprland_input_plugin_enabled());
}

TEST(LaneQualification, ClientsAndTheAdmissionList) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  std::vector<IsolatedInputAction> pointer{click_at(1, 1)};
  std::vector<IsolatedInputAction> keys{chord("a", {})};
  using Q = lane::Qualification::Kind;
  auto code = [](const lane::Qualification& q) { return q.kind == Q::refused ? q.code : std::string("ok"); };
  EXPECT_EQ(code(lane::qualify_background_client(self, std::nullopt, pointer)), "target_unavailable");
  EXPECT_EQ(code(lane::qualify_background_client(self, lane::ClientFacts{static_cast<std::int32_t>(self) + 1, false},
                                                 pointer)),
            "target_unavailable");
  EXPECT_EQ(code(lane::qualify_background_client(self, lane::ClientFacts{static_cast<std::int32_t>(self), std::nullopt},
                                                 pointer)),
            "client_unattested");
  EXPECT_EQ(code(lane::qualify_background_client(self, lane::ClientFacts{static_cast<std::int32_t>(self), true},
                                                 pointer)),
            "client_xwayland");
  // This process maps no Qt 6 GUI library: keys qualify without the list.
  EXPECT_EQ(code(lane::qualify_background_client(self, lane::ClientFacts{static_cast<std::int32_t>(self), false}, keys)),
            "ok");

  TempDir dir;
  const std::string exe = dir.path() + "/app";
  { std::ofstream(exe) << "x"; }
  std::filesystem::create_symlink(exe, dir.path() + "/link");
  const std::string list = dir.path() + "/list.txt";
  {
    std::ofstream out(list);
    out << "  " << dir.path() << "/link  \n# " << exe << "\nrelative/app\n" << dir.path() << "/missing\n";
  }
  EXPECT_EQ(lane::read_admission_list(list), std::vector<std::string>{exe});
  EXPECT_TRUE(lane::read_admission_list(dir.path() + "/none.txt").empty());
  {
    // Entries past the first 64 KiB are not seen; a cut inside a character empties the list.
    std::ofstream out(list);
    out << exe << "\n" << std::string(65536 - exe.size() - 2, '#') << "\xC3\xA9\n";
  }
  EXPECT_TRUE(lane::read_admission_list(list).empty());
  {
    std::ofstream out(list);
    out << exe << "\n" << std::string(65536 - exe.size() - 1, '#') << "\n" << exe << "\n";
  }
  EXPECT_EQ(lane::read_admission_list(list).size(), 1u);

  ScopedEnv home("HOME", dir.path().c_str());
  {
    ScopedEnv config("XDG_CONFIG_HOME", "relative");
    EXPECT_EQ(*lane::admission_list_path(), dir.path() + "/.config/kiv-driver/hyprland-apps.txt");
  }
  ScopedEnv config("XDG_CONFIG_HOME", "/etc/x");
  EXPECT_EQ(*lane::admission_list_path(), "/etc/x/kiv-driver/hyprland-apps.txt");
}

TEST(IsolatedLane, BackgroundCallsKeepOneLanePerSession) {
  const auto self = static_cast<std::int64_t>(::getpid());
  PluginSession s(false, "[" + client_json(0xa1, self, "false") + "," + client_json(0xa2, self, "true") + "]");
  auto first = background("lane-keep", static_cast<std::uint32_t>(self), 0xa1, click_at(10, 20));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->dump(), R"({"ok":true,"effect":"unverifiable","route":"synthetic_events","lane":0})");
  auto second = background("lane-keep", static_cast<std::uint32_t>(self), 0xa1, scroll_step("down", 2));
  ASSERT_TRUE(second);
  // One greeting and one claim: the connection was kept.
  EXPECT_EQ(s.lanes.count("HELLO"), 1);
  EXPECT_EQ(s.lanes.count("CLAIM"), 1);
  const auto requests = s.lanes.requests();
  const std::string t(32, 'c');
  EXPECT_NE(std::find(requests.begin(), requests.end(), "TARGET " + std::to_string(self) + " a1 1"), requests.end());
  EXPECT_NE(std::find(requests.begin(), requests.end(), "CLICK 1 " + t + " 7 10 20 272 1"), requests.end());
  EXPECT_NE(std::find(requests.begin(), requests.end(), "SCROLL 2 " + t + " 7 400 300 0 20"), requests.end());

  // An XWayland window is refused before anything is sent, as a reply.
  const auto before = s.lanes.requests().size();
  auto xwayland = background("lane-keep", static_cast<std::uint32_t>(self), 0xa2, click_at(1, 1));
  ASSERT_TRUE(xwayland);
  EXPECT_EQ(xwayland->dump(), R"({"ok":false,"code":"client_xwayland","detail":"client_xwayland"})");
  EXPECT_EQ(s.lanes.requests().size(), before);

  // The plug-in hung up: the next call opens a new lane within the call.
  s.lanes.hang_up_all();
  std::this_thread::sleep_for(50ms);
  auto again = background("lane-keep", static_cast<std::uint32_t>(self), 0xa1, click_at(5, 5));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(s.lanes.count("HELLO"), 2);

  // Refusals before any lane: pid 0, no session, "default".
  EXPECT_EQ(background("lane-keep", 0, 0xa1, click_at(1, 1)).error().text(), "exact pid and window address required");
  EXPECT_EQ(lane::send_isolated_input_action(std::nullopt, 1, 0xa1, click_at(1, 1), nullptr, lane::new_cancel_flag(),
                                             false)
                .error()
                .text(),
            "authenticated lifecycle required");
  EXPECT_EQ(background("default", static_cast<std::uint32_t>(self), 0xa1, click_at(1, 1)).error().text(),
            "authenticated lifecycle required");
  auto cancel = lane::new_cancel_flag();
  cancel->store(true);
  EXPECT_EQ(background("lane-keep", static_cast<std::uint32_t>(self), 0xa1, click_at(1, 1), cancel).error().kind,
            lane::RouteError::Kind::action_cancelled);
  s.lanes.hang_up_all();
}

TEST(IsolatedLane, BusyLanesAndTheThirdSession) {
  PluginSession s(true);
  const auto self = static_cast<std::uint32_t>(::getpid());
  s.lanes.set_busy(0, true);
  auto on_one = background("busy-a", self, 0xb1, click_at(1, 1));
  ASSERT_TRUE(on_one) << on_one.error().text();
  EXPECT_EQ((*on_one)["lane"], 1);
  s.lanes.set_busy(0, false);
  auto on_zero = background("busy-b", self, 0xb1, click_at(1, 1));
  ASSERT_TRUE(on_zero) << on_zero.error().text();
  EXPECT_EQ((*on_zero)["lane"], 0);
  // Both slots are alive and held: a third session is refused, nothing sent.
  const auto sent = s.lanes.requests().size();
  auto third = background("busy-c", self, 0xb1, click_at(1, 1));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().kind, lane::RouteError::Kind::lane_busy);
  EXPECT_EQ(s.lanes.requests().size(), sent);
  // Once the lanes are hung up, the dead slots are evicted for a newcomer.
  s.lanes.hang_up_all();
  std::this_thread::sleep_for(50ms);
  auto fourth = background("busy-d", self, 0xb1, click_at(1, 1));
  ASSERT_TRUE(fourth) << fourth.error().text();
  // The test protocol's target line has no action bit, and refusals carry the greeting's words.
  EXPECT_EQ(s.lanes.requests().back().rfind("CLICK", 0), 0u);
  EXPECT_EQ(s.lanes.count("TARGET " + std::to_string(self) + " b1"), 3);
  // Foreground is never sent under the test protocol.
  auto fg = lane::send_isolated_input_action("busy-d", self, 0xb1, click_at(1, 1), nullptr, lane::new_cancel_flag(), true);
  EXPECT_EQ(fg.error().text(), "foreground input requires production protocol; no downgrade is permitted");
  s.lanes.hang_up_all();
}

TEST(IsolatedLane, SequencesAndUnknownDelivery) {
  PluginSession s(true);
  const auto self = static_cast<std::uint32_t>(::getpid());
  // The third wheel step is refused: a partial delivery of two.
  int scrolls = 0;
  s.lanes.set_override([&scrolls](unsigned, const std::string& r) -> std::string {
    if (r.rfind("SCROLL", 0) == 0 && ++scrolls == 3) return R"({"ok":false,"code":"desktop_changed","detail":"moved"})";
    return "";
  });
  std::vector<IsolatedInputAction> steps(5, scroll_step("down"));
  auto partial = lane::send_isolated_scroll("seq-a", self, 0xc1, steps, lane::new_cancel_flag());
  ASSERT_TRUE(partial) << partial.error().text();
  EXPECT_EQ(partial->dump(),
            R"({"ok":false,"code":"desktop_changed","detail":"moved","epoch":")" + std::string(32, 'a') +
                R"(","challenge":")" + std::string(32, 'b') + R"(","target":")" + std::string(32, 'c') +
                R"(","revision":7,"effect":"partial","delivery":{"mode":"background","delivered_count":2},"lane":0})");
  EXPECT_EQ(lane::send_isolated_scroll("seq-a", self, 0xc1, {}, lane::new_cancel_flag()).error().text(),
            "scroll requires wheel actions");

  // A command whose acknowledgement never comes: unknown delivery, within the action's deadline.
  s.lanes.set_override([](unsigned, const std::string& r) -> std::string {
    return r.rfind("CLICK", 0) == 0 ? "SILENT" : "";
  });
  session::ActionScope scope(300ms);
  const auto start = std::chrono::steady_clock::now();
  auto unknown = background("seq-b", self, 0xc1, click_at(1, 1));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, lane::RouteError::Kind::dispatch_unknown);
  EXPECT_EQ(unknown.error().text(), "Hyprland input timeout; dispatch effect is unknown; final input delivery is unknown");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  s.lanes.hang_up_all();
}

TEST(IsolatedLane, CancelEndsAWaitWithinOneSlice) {
  PluginSession s(true);
  const auto self = static_cast<std::uint32_t>(::getpid());
  s.lanes.set_override([](unsigned, const std::string& r) -> std::string {
    return r.rfind("TARGET", 0) == 0 ? "SILENT" : "";
  });
  auto cancel = lane::new_cancel_flag();
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(150ms);
    cancel->store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = background("cancel-a", self, 0xd1, click_at(1, 1), cancel);
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, lane::RouteError::Kind::action_cancelled);
  EXPECT_LT(took, 1s);
  s.lanes.hang_up_all();
}

// A cancel while the target is still being proven refuses (nothing was sent);
// a cancel while the sent action's acknowledgement is awaited leaves its
// effect unknown, never "refused".
TEST(IsolatedLane, ACancelBeforeTheSendRefusesAndOneAfterItIsUnknown) {
  struct Case {
    const char* silent_at;
    lane::RouteError::Kind kind;
    const char* effect;
    bool refused_record;
  };
  const Case cases[] = {
      {"TARGET", lane::RouteError::Kind::action_cancelled, "refused", true},
      {"CLICK", lane::RouteError::Kind::dispatch_unknown, "unverifiable", false},
  };
  const auto self = static_cast<std::uint32_t>(::getpid());
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.silent_at);
    PluginSession s(true);
    const std::string prefix = c.silent_at;
    s.lanes.set_override([prefix](unsigned, const std::string& r) -> std::string {
      return r.rfind(prefix, 0) == 0 ? "SILENT" : "";
    });
    auto cancel = lane::new_cancel_flag();
    std::thread canceller([cancel] {
      std::this_thread::sleep_for(150ms);
      cancel->store(true);
    });
    auto r = background("cancel-after-" + std::to_string(n++), self, 0xd2, click_at(1, 1), cancel);
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().text();
    auto outcome = actions::action_outcome_from_route_reply(kiv::unexpected(r.error()), false);
    EXPECT_TRUE(outcome.error());
    EXPECT_EQ(structured(outcome)["effect"], c.effect) << structured(outcome).dump();
    ASSERT_TRUE(outcome.execution);
    EXPECT_EQ(outcome.execution->effect == contract::ActionEffect::refused, c.refused_record);
    s.lanes.hang_up_all();
  }
}

TEST(IsolatedLane, UnavailableRefusalsAreExplainedByHyprlandsState) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  const std::string locked_hint =
      "The Hyprland session is locked, so input is refused until the person unlocks it. Typed browser tools with "
      "input_route dom_event do not need input focus.";
  const std::string asleep_hint =
      "The display is powered off (DPMS standby), so Hyprland input is refused until it is on. Typed browser tools "
      "(browser_navigate, browser_type, browser_click with input_route dom_event) and accessibility actions do not "
      "need the display.";
  struct Case {
    const char* name;
    std::string refusal;  // the plug-in's answer to the click
    std::string locked, monitors;
    const char* flag;  // the explanation's flag, or none
    std::string hint;
  } cases[] = {
      {"locked session", R"({"ok":false,"code":"session_unavailable","detail":"session_unavailable"})",
       R"({"locked":true})", "[]", "session_locked", locked_hint},
      {"a monitor asleep", R"({"ok":false,"code":"x","detail":"foreground_session_unavailable"})",
       R"({"locked":false})", R"([{"name":"A","dpmsStatus":true},{"name":"B","dpmsStatus":false}])", "display_asleep",
       asleep_hint},
      {"the plug-in's own word", R"({"ok":false,"code":"session_unavailable","detail":"off","unavailable":"compositor_dpms_off"})",
       R"({"locked":true})", "[]", "display_asleep", asleep_hint},
      {"an empty word explains nothing", R"({"ok":false,"code":"session_unavailable","detail":"off","unavailable":""})",
       R"({"locked":true})", "[]", nullptr, ""},
      {"awake and unlocked", R"({"ok":false,"code":"x","detail":"y","reason":"session_unavailable"})", R"({"locked":false})",
       R"([{"name":"A","dpmsStatus":true}])", nullptr, ""},
      {"no monitors", R"({"ok":false,"code":"session_unavailable","detail":"off"})", R"({"locked":false})", "[]", nullptr, ""},
      {"unreadable lock state", R"({"ok":false,"code":"session_unavailable","detail":"off"})", "locked", "[]", nullptr, ""},
      {"another refusal is not explained", R"({"ok":false,"code":"desktop_busy","detail":"busy"})", R"({"locked":true})", "[]",
       nullptr, ""},
  };
  for (const auto& c : cases) {
    PluginSession s(true, "[]", true, {{"j/locked", c.locked}, {"j/monitors", c.monitors}});
    s.lanes.set_override([&c](unsigned, const std::string& r) -> std::string {
      return r.rfind("CLICK", 0) == 0 ? c.refusal : "";
    });
    auto r = background("explain", self, 0xe1, click_at(1, 1));
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ((*r)["ok"], false) << c.name;
    EXPECT_EQ((*r)["lane"], 0) << c.name;
    for (const char* flag : {"session_locked", "display_asleep"}) {
      const bool expected = c.flag != nullptr && std::string(flag) == c.flag;
      EXPECT_EQ(r->contains(flag), expected) << c.name << " " << flag;
      EXPECT_EQ(r->value(flag, false), expected) << c.name << " " << flag;
    }
    EXPECT_EQ(r->value("hint", std::string()), c.hint) << c.name;
    s.lanes.hang_up_all();
  }
}

// ---- session admission ------------------------------------------------------------

struct AdmittedSession {
  std::shared_ptr<core::SessionRegistry> registry = std::make_shared<core::SessionRegistry>();
  explicit AdmittedSession(const std::string& label) {
    auto started = core::start_session_call(
        *registry, Json{{"session", label}, {"_public_session_label", label}, {"_transport_session_id", "conn:t"}});
    EXPECT_FALSE(started.error()) << result_text(started);
  }
  std::uint64_t in_flight(const std::string& label) {
    std::lock_guard lock(registry->mutex());
    auto it = registry->slots.find(label);
    return it == registry->slots.end() ? 999 : it->second.in_flight;
  }
};

TEST(AdmittedRoute, AdmissionRefusalsAndTheDispatch) {
  PluginSession s(true);
  const auto self = static_cast<std::uint32_t>(::getpid());
  AdmittedSession session("adm");
  auto dispatch = [&](const Json& args) {
    return run_task(lane::dispatch_admitted_action(click_at(3, 4), args, 0xe1, self, session.registry));
  };
  EXPECT_EQ(result_text(dispatch(Json::object())), "background_unavailable: authenticated lifecycle required");
  EXPECT_EQ(result_text(dispatch(Json{{"session", 5}})), "background_unavailable: authenticated lifecycle required");
  EXPECT_EQ(result_text(dispatch(Json{{"session", "other"}, {"_transport_session_id", "conn:t"}})),
            "background_unavailable: admitted lifecycle required");
  // Another transport does not see the session.
  EXPECT_EQ(result_text(dispatch(Json{{"session", "adm"}, {"_transport_session_id", "conn:x"}})),
            "background_unavailable: admitted lifecycle required");
  EXPECT_EQ(s.lanes.requests().size(), 0u);

  // "_session_id" names the session when "session" is empty.
  auto ok = dispatch(Json{{"session", ""}, {"_session_id", "adm"}, {"_transport_session_id", "conn:t"}});
  EXPECT_FALSE(ok.error()) << result_text(ok);
  EXPECT_EQ(result_text(ok), "Dispatched exact-target Hyprland input; application effect is unverifiable.");
  EXPECT_EQ(ok.execution->path, core::DeliveryPath::linux_hyprland_isolated_input);
  EXPECT_EQ(session.in_flight("adm"), 0u);

  // A closing session is refused with its own words.
  {
    std::lock_guard lock(session.registry->mutex());
    session.registry->slots["adm"].in_flight = 1;
  }
  session.registry->request_session_end("adm", std::string("conn:t"));
  EXPECT_EQ(result_text(dispatch(Json{{"session", "adm"}, {"_transport_session_id", "conn:t"}})),
            "background_unavailable: session is ending");
  s.lanes.hang_up_all();
}

TEST(AdmittedRoute, ARouteThatThrowsStillEndsTheSessionCall) {
  AdmittedSession session("thrower");
  auto started = lane::spawn_admitted_route(
      Json{{"session", "thrower"}, {"_transport_session_id", "conn:t"}},
      [](const lane::CancelFlag&) -> lane::LaneResult<Json> { throw std::runtime_error("route broke"); },
      session.registry);
  ASSERT_TRUE(std::holds_alternative<lane::AdmittedRoute>(started));
  EXPECT_EQ(session.in_flight("thrower"), 1u);
  auto& route = std::get<lane::AdmittedRoute>(started);
  auto answer = run_task(std::move(route.answer));
  ASSERT_TRUE(std::holds_alternative<std::string>(answer));
  EXPECT_EQ(std::get<std::string>(answer), "route broke");
  EXPECT_EQ(session.in_flight("thrower"), 0u);
}

TEST(AdmittedRoute, PluginDispatchInTheForeground) {
  // Switched off: no admission is attempted.
  AdmittedSession session("fg");
  auto off = run_task(lane::dispatch_hyprland_plugin_action(chord("a", {"ctrl"}), Json{{"session", "fg"}}, 0xf1, 1,
                                                            session.registry));
  EXPECT_EQ(result_text(off),
            "foreground_unavailable (unsupported_operation): production Hyprland input plugin is unavailable");

  const auto self = static_cast<std::int64_t>(::getpid());
  PluginSession s(false, "[" + client_json(0xf1, self, "false") + "]");
  auto unadmitted = run_task(lane::dispatch_hyprland_plugin_action(chord("a", {"ctrl"}), Json::object(), 0xf1,
                                                                   static_cast<std::uint32_t>(self), session.registry));
  EXPECT_EQ(result_text(unadmitted),
            "foreground_unavailable (unsupported_operation): authenticated admitted lifecycle required");
  s.lanes.set_override([](unsigned, const std::string& r) -> std::string {
    if (r.rfind("KEY", 0) == 0) return R"({"ok":true,"effect":"unverifiable","route":"primary_foreground"})";
    return "";
  });
  auto sent = run_task(lane::dispatch_hyprland_plugin_action(
      chord("a", {"ctrl"}), Json{{"session", "fg"}, {"_transport_session_id", "conn:t"}}, 0xf1,
      static_cast<std::uint32_t>(self), session.registry));
  EXPECT_FALSE(sent.error()) << result_text(sent);
  EXPECT_EQ(sent.execution->path, core::DeliveryPath::linux_hyprland_foreground_input);
  EXPECT_EQ(s.lanes.count("FOREGROUND_TARGET " + std::to_string(self) + " f1 2"), 1);
  EXPECT_EQ(s.lanes.count("KEY 1 " + std::string(32, 'c') + " 7 30 2"), 1);
  EXPECT_EQ(session.in_flight("fg"), 0u);
  s.lanes.hang_up_all();
}

// Waits (on the stand-in's thread) until the recorded glide has shown its
// button released, at most 10 s.
void glide_ended(CursorRecorder& updates) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    auto rows = updates.rows();
    if (!rows.empty() && rows.back() == "button_held false") return;
    std::this_thread::sleep_for(5ms);
  }
}

// The rows a started lane drag gives its cursor: shown at the start without
// a heading, then the glide's frames (drawn 16 pixels along the rest
// heading) with the button held, ending with it released.
std::vector<std::string> lane_drag_rows(pointer::ScreenPoint a, pointer::ScreenPoint b, int steps, int frames) {
  const pointer::ScreenPoint offset{11.313708498984761, 11.31370849898476};
  std::vector<std::string> rows{position_row(a), "visibility true", "button_held true"};
  for (int i = 0; i < frames; ++i) {
    const double t = double(i) / steps;
    rows.push_back(position_row({a.first + t * (b.first - a.first) + offset.first,
                                 a.second + t * (b.second - a.second) + offset.second},
                                0.7853981633974483));
  }
  rows.push_back("button_held false");
  return rows;
}

TEST(AdmittedRoute, PointerToolsTakeTheLaneOnHyprland) {
  PluginSession s(true);
  const auto self = static_cast<std::uint32_t>(::getpid());
  auto registry = core::process_session_registry();
  auto started = core::start_session_call(
      *registry, Json{{"session", "scroll-lane"}, {"_public_session_label", "scroll-lane"},
                      {"_transport_session_id", "conn:scroll"}});
  ASSERT_FALSE(started.error()) << result_text(started);
  auto tool = tools::make_scroll_tool(nullptr);
  Json args{{"session", "scroll-lane"}, {"_transport_session_id", "conn:scroll"}, {"pid", self},
            {"window_id", 0xabc}, {"x", 40}, {"y", 50}, {"direction", "down"}, {"amount", 50}, {"by", "page"},
            {"_native_window_pixels", true}};
  auto r = call_tool(*tool, args);
  EXPECT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(result_text(r), "Dispatched exact-target Hyprland input; application effect is unverifiable.");
  // 150 steps go as two wheel actions of 100 and 50 at the point.
  const std::string t(32, 'c');
  EXPECT_EQ(s.lanes.count("SCROLL 1 " + t + " 7 40 50 0 1000"), 1);
  EXPECT_EQ(s.lanes.count("SCROLL 2 " + t + " 7 40 50 0 500"), 1);

  // Without an exact window the lane refuses before anything is sent.
  args.erase("window_id");
  const auto sent = s.lanes.requests().size();
  auto refused = call_tool(*tool, args);
  EXPECT_EQ(result_text(refused),
            "background_unavailable: an exact window_id or window-bound element token is required");
  // Without a session of the caller, the admission refuses.
  args["window_id"] = 0xabc;
  args["session"] = "nobody";
  EXPECT_EQ(result_text(call_tool(*tool, args)), "background_unavailable: admitted lifecycle required");
  EXPECT_EQ(s.lanes.requests().size(), sent);

  // A pixel click and a double click through the same lane.
  auto click = tools::make_click_tool(nullptr);
  Json at{{"session", "scroll-lane"}, {"_transport_session_id", "conn:scroll"}, {"pid", self},
          {"window_id", 0xabc}, {"x", 12.5}, {"y", 30}, {"_native_window_pixels", true}};
  auto clicked = call_tool(*click, at);
  EXPECT_FALSE(clicked.error()) << result_text(clicked);
  EXPECT_EQ(clicked.execution->path, core::DeliveryPath::linux_hyprland_isolated_input);
  EXPECT_EQ(s.lanes.count("CLICK 3 " + t + " 7 12.5 30 272 1"), 1);
  auto twice = call_tool(*tools::make_double_click_tool(nullptr), at);
  EXPECT_FALSE(twice.error()) << result_text(twice);
  EXPECT_EQ(s.lanes.count("CLICK 4 " + t + " 7 12.5 30 272 2"), 1);
  // Modified clicks would press keys: refused before the lane.
  at["modifier"] = Json::array({"ctrl"});
  auto modified = call_tool(*click, at);
  EXPECT_EQ(result_text(modified), "background_unavailable: modified clicks are unsupported by isolated input");

  // A drag: one gesture, acknowledged as started and then as done.
  auto drag = drag::make_drag_tool(nullptr);
  Json gesture{{"session", "scroll-lane"}, {"_transport_session_id", "conn:scroll"}, {"pid", self},
               {"window_id", 0xabc}, {"from_x", 10}, {"from_y", 20}, {"to_x", 300.5}, {"to_y", 40},
               {"duration_ms", 100}, {"steps", 5}, {"_native_window_pixels", true}};
  auto dragged = call_tool(*drag, gesture);
  EXPECT_FALSE(dragged.error()) << result_text(dragged);
  EXPECT_EQ(s.lanes.count("DRAG 5 " + t + " 7 10 20 300.5 40 100"), 1);
  // The drag's cursor glides in the call's steps; a window Hyprland does
  // not list keeps its rounded points.
  {
    CursorRecorder updates("scroll-lane");
    s.lanes.set_override([](unsigned, const std::string& r) -> std::string {
      return r.rfind("DRAG", 0) == 0 ? R"({"ok":true,"phase":"started"})" "\nPAUSE\n"
                                       R"({"ok":true,"effect":"unverifiable","route":"synthetic_events"})"
                                     : "";
    });
    s.lanes.set_pause([&updates] { glide_ended(updates); });
    Json three = gesture;
    three["steps"] = 3;
    auto glided = call_tool(*drag, three);
    s.lanes.set_pause(nullptr);
    s.lanes.set_override(nullptr);
    EXPECT_FALSE(glided.error()) << result_text(glided);
    EXPECT_EQ(updates.rows(), lane_drag_rows({10, 20}, {301, 40}, 3, 4));
  }
  // The lane drags with the left button and no keys held: other drags are
  // refused before anything reaches it.
  const auto before_refusals = s.lanes.requests().size();
  for (const auto& change : {Json{{"button", "right"}}, Json{{"button", "middle"}},
                             Json{{"modifier", Json::array({"shift"})}}}) {
    Json other = gesture;
    for (auto it = change.begin(); it != change.end(); ++it) other[it.key()] = it.value();
    auto refused_drag = call_tool(*drag, other);
    EXPECT_TRUE(refused_drag.error()) << change.dump();
    EXPECT_EQ(result_text(refused_drag), "background_unavailable: isolated drag supports only an unmodified left button")
        << change.dump();
  }
  EXPECT_EQ(s.lanes.requests().size(), before_refusals);
  core::end_session_call(*registry, Json{{"session", "scroll-lane"}, {"_transport_session_id", "conn:scroll"}});
  s.lanes.hang_up_all();
}

// move_cursor on a window hovers the app through the admitted lane; the text
// says what the app saw: the hover, none (refused, or a foreground call), or
// an unknown outcome.
TEST(AdmittedRoute, MoveCursorHoversTheWindowThroughTheLane) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  // The production protocol: the plug-in announces hover.
  PluginSession s(false, "[" + client_json(0xabc, self, "false") + "]");
  auto registry = core::process_session_registry();
  auto started = core::start_session_call(
      *registry, Json{{"session", "hover-lane"}, {"_public_session_label", "hover-lane"},
                      {"_transport_session_id", "conn:hover"}});
  ASSERT_FALSE(started.error()) << result_text(started);
  auto tool = drag::make_move_cursor_tool(nullptr);
  const Json args{{"session", "hover-lane"}, {"_transport_session_id", "conn:hover"}, {"pid", self},
                  {"window_id", 0xabc}, {"x", 12}, {"y", 30}, {"_native_window_pixels", true}};
  const std::string lead = "Agent cursor 'hover-lane' moved over window 2748 at (12, 30)";
  auto hovers = [&] {
    int n = 0;
    for (const auto& r : s.lanes.requests()) n += r.rfind("HOVER", 0) == 0;
    return n;
  };

  pointer::forget_agent_cursor("hover-lane");
  CursorRecorder updates("hover-lane");
  auto r = call_tool(*tool, args);
  EXPECT_FALSE(r.error()) << result_text(r);
  // The cursor names the window and glides to the point placed at the
  // window's origin that Hyprland reports, (100, 200).
  EXPECT_EQ(updates.rows(), (std::vector<std::string>{
                                "window 2748", cursor_row(pointer::GlideFrameUpdate{{112, 230}, 0.7853981633974483})}));
  EXPECT_EQ(result_text(r), lead + ", and hovered the app there through Kiv's own input seat; the user's pointer, "
                                   "focus and windows did not change. Hover styles, hover-only controls and tooltips "
                                   "react to it. Call get_window_state to see them.");
  EXPECT_EQ(r.execution->path, core::DeliveryPath::linux_hyprland_isolated_input);
  EXPECT_EQ(hovers(), 1);

  // A foreground call never hovers.
  Json fg = args;
  fg["delivery_mode"] = "foreground";
  auto none = call_tool(*tool, fg);
  EXPECT_EQ(result_text(none).rfind(lead + "; the user's pointer did not move. The app saw no hover", 0), 0u)
      << result_text(none);
  EXPECT_EQ(none.execution->path, core::DeliveryPath::agent_cursor_overlay);
  EXPECT_EQ(hovers(), 1);

  // The plug-in refusing the hover: no hover.
  s.lanes.set_override([](unsigned, const std::string& q) -> std::string {
    return q.rfind("HOVER", 0) == 0 ? R"({"ok":false,"code":"hover_unsupported","detail":"hover_unsupported"})" : "";
  });
  auto refused = call_tool(*tool, args);
  EXPECT_EQ(result_text(refused).rfind(lead + "; the user's pointer did not move.", 0), 0u) << result_text(refused);

  // The lane failing after the hover went out: uncertain.
  s.lanes.set_override([](unsigned, const std::string& q) -> std::string {
    return q.rfind("HOVER", 0) == 0 ? "SILENT" : "";
  });
  Json limited = args;
  {
    session::ActionScope scope(300ms);
    auto unknown = call_tool(*tool, limited);
    EXPECT_EQ(result_text(unknown).rfind(lead + ". The background hover may or may not have reached the app (", 0), 0u)
        << result_text(unknown);
    EXPECT_EQ(unknown.execution->path, core::DeliveryPath::linux_hyprland_isolated_input);
  }
  core::end_session_call(*registry, Json{{"session", "hover-lane"}, {"_transport_session_id", "conn:hover"}});
  s.lanes.hang_up_all();
}

TEST(AdmittedRoute, TheAgentCursorGlidesOnlyOnceTheDragStarted) {
  const auto self = static_cast<std::int64_t>(::getpid());
  AdmittedSession session("glide");
  PluginSession s(true, "[" + client_json(0x99, self, "false") + "]");
  IsolatedInputAction drag;
  drag.kind = Kind::drag;
  drag.x = 10;
  drag.y = 20.4;
  drag.to_x = 300.5;
  drag.to_y = 40;
  const Json args{{"session", "glide"}, {"_transport_session_id", "conn:t"}};
  // Desktop pixels of the window at (100, 200), rounded.
  const pointer::ScreenPoint from{110, 220}, to{401, 240};
  const std::string started = R"({"ok":true,"phase":"started"})";
  const std::string done = R"({"ok":true,"effect":"unverifiable","route":"synthetic_events"})";
  const std::string refused = R"({"ok":false,"code":"desktop_changed","detail":"moved"})";
  struct Case {
    const char* name;
    const char* cursor;
    std::string answer;  // the plug-in's answer to the drag command
    std::uint64_t duration_ms, steps;
    bool ok;
    std::vector<std::string> rows;
  } cases[] = {
      // The plug-in holds its last answer until the glide has ended.
      {"started and done", "glider", started + "\nPAUSE\n" + done, 50, 4, true, lane_drag_rows(from, to, 4, 5)},
      {"refused before it started", "still", refused, 50, 4, false, {}},
      {"started, then refused", "halfway", started + "\nPAUSE\n" + refused, 60, 3, false,
       lane_drag_rows(from, to, 3, 4)},
      // The answer comes while the glide waits after its first frame: the
      // glide is dropped and the button shown released.
      {"answered before the glide ended", "cut", started + "\n" + done, 2000, 2, true, lane_drag_rows(from, to, 2, 1)},
  };
  for (const auto& c : cases) {
    pointer::forget_agent_cursor(c.cursor);
    CursorRecorder updates(c.cursor);
    s.lanes.set_override([&c](unsigned, const std::string& r) -> std::string {
      return r.rfind("DRAG", 0) == 0 ? c.answer : "";
    });
    s.lanes.set_pause([&updates] { glide_ended(updates); });
    drag.duration_ms = c.duration_ms;
    auto r = run_task(lane::dispatch_admitted_drag(drag, args, 0x99, static_cast<std::uint32_t>(self), false,
                                                   lane::DragCursor{c.cursor, c.steps}, session.registry));
    s.lanes.set_pause(nullptr);
    EXPECT_EQ(!r.error(), c.ok) << c.name << ": " << result_text(r);
    EXPECT_EQ(updates.rows(), c.rows) << c.name;
    // The lane road names no window to the cursor and leaves its recorded
    // position alone.
    if (auto entry = pointer::agent_cursor_entry(c.cursor)) {
      EXPECT_FALSE(entry->target_window) << c.name;
      EXPECT_FALSE(entry->position) << c.name;
    }
    EXPECT_EQ(session.in_flight("glide"), 0u) << c.name;
  }

  // A foreground drag the session does not admit is an unsupported
  // operation, and nothing reaches the lane or the cursor.
  const auto sent = s.lanes.requests().size();
  CursorRecorder none("unadmitted");
  auto unadmitted = run_task(lane::dispatch_admitted_drag(drag, Json{{"session", "nobody"}}, 0x99,
                                                          static_cast<std::uint32_t>(self), true,
                                                          lane::DragCursor{"unadmitted", 4}, session.registry));
  EXPECT_EQ(result_text(unadmitted),
            "foreground_unavailable (unsupported_operation): authenticated admitted lifecycle required");
  auto background = run_task(lane::dispatch_admitted_drag(drag, Json{{"session", "nobody"}}, 0x99,
                                                          static_cast<std::uint32_t>(self), false,
                                                          lane::DragCursor{"unadmitted", 4}, session.registry));
  EXPECT_EQ(result_text(background), "background_unavailable: admitted lifecycle required");
  EXPECT_EQ(s.lanes.requests().size(), sent);
  EXPECT_TRUE(none.rows().empty());
  s.lanes.hang_up_all();
}

TEST(AdmittedRoute, DragPointToGlobal) {
  // Outside native Wayland, on the X11 test desktop or none: a missing window keeps the rounded point.
  auto p = lane::drag_point_to_global(0, 10.5, -2.5);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, std::make_pair(11, -3));
  auto big = lane::drag_point_to_global(0, 3e9, std::nan(""));
  EXPECT_EQ(*big, std::make_pair(2147483647, 0));
  const auto self = static_cast<std::int64_t>(::getpid());
  PluginSession s(true, "[" + client_json(0x99, self, "false") + "]");
  auto mapped = lane::drag_point_to_global(0x99, 10.5, -2.5);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(*mapped, std::make_pair(111, 197));
}

}  // namespace
}  // namespace kiv::platform::test
