// press_key, hotkey and type_text through the compositor input plug-in's
// isolated lane (Hyprland cannot run here: a stand-in serves the lanes,
// Hyprland's IPC and the Wayland display from this process): a chord or the
// text's key steps reach the exact window of an admitted session; targets the
// lane cannot address, chord lists it cannot carry and texts it has no keys
// for are refused before anything reaches it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "compositor_stand_in.hpp"
#include "desktop_support.hpp"
#include "keyboard/tool_makers.hpp"
#include "kiv/core/pipeline/execution_record.hpp"
#include "kiv/core/pipeline/session_registry.hpp"
#include "kiv/core/sessions/session_tools.hpp"
#include "lane_stand_in.hpp"
#include "tool_test_support.hpp"

namespace kiv::platform::test {
namespace {

constexpr const char* kDispatched = "Dispatched exact-target Hyprland input; application effect is unverifiable.";

// Hyprland's client record for a window of `pid`.
std::string client_json(std::uint64_t address, std::int64_t pid) {
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(address));
  return "{\"address\":\"" + std::string(hex) + "\",\"pid\":" + std::to_string(pid) +
         ",\"title\":\"t\",\"class\":\"c\",\"at\":[100,200],\"size\":[800,600],\"xwayland\":false}";
}

TEST(IsolatedKeys, ChordsAndTextReachTheExactWindowAndUnaddressableCallsAreRefused) {
  ASSERT_TRUE(x11_fixture_desktop());
  const auto fixture = static_cast<std::uint32_t>(kiv::testing::shared_desktop().fixture_pid());
  ScopedEnv plugin("KIV_DRIVER_EXPERIMENTAL_HYPRLAND_INPUT", "1");
  WaylandSessionScope scope(WaylandSessionScope::Vars{{"HYPRLAND_INSTANCE_SIGNATURE", "keysig"}});
  SocketServer ipc(
      scope.dir() + "/hypr/keysig/.socket.sock",
      [](const std::string& r) { return r == "j/clients" ? std::string("[]") : std::string("unknown"); }, false);
  LaneStandIn lanes(scope.dir() + "/hypr/keysig", true);
  session::detect_wayland_session();

  auto registry = core::process_session_registry();
  const Json session{{"session", "keys-lane"}, {"_transport_session_id", "conn:keys"}};
  auto started = core::start_session_call(*registry, Json{{"session", "keys-lane"},
                                                          {"_public_session_label", "keys-lane"},
                                                          {"_transport_session_id", "conn:keys"}});
  ASSERT_FALSE(started.error()) << result_text(started);
  const auto self = static_cast<std::uint32_t>(::getpid());
  auto press_key = keyboard::make_press_key_tool(nullptr);
  auto hotkey = keyboard::make_hotkey_tool(nullptr);
  auto type_text = keyboard::make_type_text_tool(nullptr);
  const std::string t(32, 'c');

  struct Case {
    const char* name;
    core::DriverTool& tool;
    Json args;
    std::string text;   // the result, or the refusal
    int key_lines = 0;  // KEY lines the lane received
  } cases[] = {
      {"a lone key", *press_key, {{"key", "F5"}}, kDispatched, 1},
      {"a key text with modifiers", *press_key, {{"key", "ctrl+shift+t"}}, kDispatched, 1},
      {"a chord", *hotkey, {{"keys", {"ctrl", "s"}}, {"delivery_mode", "background"}}, kDispatched, 1},
      {"a text as its key steps", *type_text, {{"text", "Hi!\n"}}, kDispatched, 4},
      {"the call syntax's dangling tag is not typed", *type_text, {{"text", "ok\n</invoke>"}}, kDispatched, 2},
      // Refused before anything reaches the lane.
      {"a child point for a key", *press_key, {{"key", "a"}, {"x", 3}},
       "background_unavailable: isolated keys address the exact top-level; first click the child explicitly"},
      {"a child point for a chord", *hotkey, {{"keys", {"ctrl", "a"}}, {"y", 3}},
       "background_unavailable: isolated hotkeys address the exact top-level; first click the child explicitly"},
      {"two keys besides the modifiers", *hotkey, {{"keys", {"ctrl", "a", "b"}}},
       "background_unavailable: isolated hotkeys require exactly one non-modifier key"},
      {"a chord item that is no string", *hotkey, {{"keys", {"ctrl", "a", 5}}},
       "background_unavailable: isolated hotkeys require exactly one non-modifier key"},
      {"an empty text", *type_text, {{"text", ""}}, "background_unavailable: background text must not be empty"},
      {"a text of nothing but a dangling tag", *type_text, {{"text", "</parameter>"}},
       "background_unavailable: background text must not be empty"},
      {"a text without keys on the lane", *type_text, {{"text", "caf\xC3\xA9"}},
       "background_unavailable: foreground_unavailable: Hyprland text takes at most 4096 ASCII bytes; nothing was "
       "typed"},
      {"a session not admitted for this caller", *press_key,
       {{"key", "a"}, {"session", "keys-lane"}, {"_transport_session_id", "conn:other"}},
       "background_unavailable: admitted lifecycle required"},
  };
  for (auto& c : cases) {
    Json args = session;
    for (auto it = c.args.begin(); it != c.args.end(); ++it) args[it.key()] = it.value();
    args["pid"] = self;
    args["window_id"] = 0xabc;
    const int before = lanes.count("KEY ");
    auto r = call_tool(c.tool, args);
    EXPECT_EQ(result_text(r), c.text) << c.name;
    EXPECT_EQ(lanes.count("KEY "), before + c.key_lines) << c.name;
    if (c.key_lines > 0) {
      ASSERT_TRUE(r.execution) << c.name;
      EXPECT_EQ(r.execution->path, core::DeliveryPath::linux_hyprland_isolated_input) << c.name;
    } else {
      EXPECT_TRUE(r.error()) << c.name;
      EXPECT_EQ(structured(r)["code"], "background_unavailable") << c.name;
    }
  }
  // The chord's key and modifier bits: s with ctrl.
  EXPECT_EQ(lanes.count("KEY 3 " + t + " 7 31 2"), 1);

  // A window the tool chose among the pid's own is no exact target.
  const int before = lanes.count("KEY ");
  struct Chosen {
    core::DriverTool& tool;
    Json args;
    const char* text;
  } chosen[] = {
      {*press_key, {{"key", "a"}}, "background_unavailable: an exact window_id is required for isolated keys"},
      {*hotkey, {{"keys", {"ctrl", "a"}}}, "background_unavailable: an exact window_id is required for isolated hotkeys"},
      {*type_text, {{"text", "a"}}, "background_unavailable: an exact window_id is required for isolated text"},
  };
  for (auto& c : chosen) {
    Json args = session;
    for (auto it = c.args.begin(); it != c.args.end(); ++it) args[it.key()] = it.value();
    args["pid"] = fixture;
    EXPECT_EQ(result_text(call_tool(c.tool, args)), c.text);
  }
  EXPECT_EQ(lanes.count("KEY "), before);
  core::end_session_call(*registry, session);
  lanes.hang_up_all();
}

// In the foreground on Hyprland the plug-in's foreground lane types the key
// steps into the exact window of an admitted session; texts it cannot carry
// are refused as unsupported, with nothing sent.
TEST(IsolatedKeys, ForegroundTextOnHyprlandGoesThroughThePlugin) {
  ASSERT_TRUE(x11_fixture_desktop());
  const auto fixture = static_cast<std::uint32_t>(kiv::testing::shared_desktop().fixture_pid());
  const auto self = static_cast<std::uint32_t>(::getpid());
  ScopedEnv plugin("KIV_DRIVER_EXPERIMENTAL_HYPRLAND_INPUT", nullptr);
  WaylandSessionScope scope(WaylandSessionScope::Vars{{"HYPRLAND_INSTANCE_SIGNATURE", "fgsig"}});
  const std::string clients = "[" + client_json(0xf1, self) + "]";
  SocketServer ipc(
      scope.dir() + "/hypr/fgsig/.socket.sock",
      [clients](const std::string& r) { return r == "j/clients" ? clients : std::string("unknown"); }, false);
  LaneStandIn lanes(scope.dir() + "/hypr/fgsig", false);
  lanes.set_override([](unsigned, const std::string& r) -> std::string {
    if (r.rfind("KEY", 0) == 0) return R"({"ok":true,"effect":"unverifiable","route":"primary_foreground"})";
    return "";
  });
  session::detect_wayland_session();
  auto registry = core::process_session_registry();
  const Json session{{"session", "fg-text"}, {"_transport_session_id", "conn:fg"}};
  auto started = core::start_session_call(
      *registry, Json{{"session", "fg-text"}, {"_public_session_label", "fg-text"}, {"_transport_session_id", "conn:fg"}});
  ASSERT_FALSE(started.error()) << result_text(started);
  auto type_text = keyboard::make_type_text_tool(nullptr);
  const std::string refused = "foreground_unavailable (unsupported_operation): ";

  struct Case {
    const char* name;
    Json args;
    std::string text;  // empty: typed
    int key_lines = 0;
  } cases[] = {
      {"a text", {{"text", "ab"}}, "", 2},
      {"an empty text", {{"text", " </invoke>"}}, refused + "foreground text must not be empty"},
      {"a text over the plug-in's size", {{"text", std::string(4097, 'a')}},
       refused + "foreground_unavailable: Hyprland text takes at most 4096 ASCII bytes; nothing was typed"},
      {"a text outside ASCII", {{"text", "\xC3\xA9"}},
       refused + "foreground_unavailable: Hyprland text takes at most 4096 ASCII bytes; nothing was typed"},
      {"no session of the caller", {{"text", "ab"}, {"session", "fg-text"}, {"_transport_session_id", "conn:x"}},
       refused + "authenticated admitted lifecycle required"},
      {"a window the tool chose", {{"text", "ab"}, {"pid", fixture}, {"window_id", nullptr}},
       refused + "an exact window_id is required"},
  };
  for (auto& c : cases) {
    Json args = session;
    args["pid"] = self;
    args["window_id"] = 0xf1;
    args["delivery_mode"] = "foreground";
    for (auto it = c.args.begin(); it != c.args.end(); ++it) args[it.key()] = it.value();
    if (args["window_id"].is_null()) args.erase("window_id");
    const int before = lanes.count("KEY ");
    auto r = call_tool(*type_text, args);
    if (c.text.empty()) {
      EXPECT_FALSE(r.error()) << c.name << ": " << result_text(r);
      ASSERT_TRUE(r.execution) << c.name;
      EXPECT_EQ(r.execution->path, core::DeliveryPath::linux_hyprland_foreground_input) << c.name;
    } else {
      EXPECT_EQ(result_text(r), c.text) << c.name;
    }
    EXPECT_EQ(lanes.count("KEY "), before + c.key_lines) << c.name;
  }
  // Each key step of the text goes to the attested window, a then b.
  const std::string t(32, 'c');
  EXPECT_EQ(lanes.count("FOREGROUND_TARGET " + std::to_string(self) + " f1 2"), 2);
  EXPECT_EQ(lanes.count("KEY 1 " + t + " 7 30 0"), 1);
  EXPECT_EQ(lanes.count("KEY 2 " + t + " 7 48 0"), 1);
  core::end_session_call(*registry, session);
  lanes.hang_up_all();
}


// In the foreground on Hyprland press_key and hotkey go through the plug-in
// too: one chord for the exact window; a key text whose own modifiers are
// not all modifiers, or a chord list with other than one key, is refused as
// unsupported with nothing sent.
TEST(IsolatedKeys, ForegroundChordsOnHyprlandGoThroughThePlugin) {
  ASSERT_TRUE(x11_fixture_desktop());
  const auto fixture = static_cast<std::uint32_t>(kiv::testing::shared_desktop().fixture_pid());
  const auto self = static_cast<std::uint32_t>(::getpid());
  ScopedEnv plugin("KIV_DRIVER_EXPERIMENTAL_HYPRLAND_INPUT", nullptr);
  WaylandSessionScope scope(WaylandSessionScope::Vars{{"HYPRLAND_INSTANCE_SIGNATURE", "fgkeys"}});
  const std::string clients = "[" + client_json(0xf2, self) + "]";
  SocketServer ipc(
      scope.dir() + "/hypr/fgkeys/.socket.sock",
      [clients](const std::string& r) { return r == "j/clients" ? clients : std::string("unknown"); }, false);
  LaneStandIn lanes(scope.dir() + "/hypr/fgkeys", false);
  lanes.set_override([](unsigned, const std::string& r) -> std::string {
    if (r.rfind("KEY", 0) == 0) return R"({"ok":true,"effect":"unverifiable","route":"primary_foreground"})";
    return "";
  });
  session::detect_wayland_session();
  auto registry = core::process_session_registry();
  const Json session{{"session", "fg-keys"}, {"_transport_session_id", "conn:fgk"}};
  auto started = core::start_session_call(*registry, Json{{"session", "fg-keys"},
                                                          {"_public_session_label", "fg-keys"},
                                                          {"_transport_session_id", "conn:fgk"}});
  ASSERT_FALSE(started.error()) << result_text(started);
  auto press_key = keyboard::make_press_key_tool(nullptr);
  auto hotkey = keyboard::make_hotkey_tool(nullptr);
  const std::string refused = "foreground_unavailable (unsupported_operation): ";

  struct Case {
    const char* name;
    core::DriverTool& tool;
    Json args;
    std::string text;  // empty: pressed
    int key_lines = 0;
  } cases[] = {
      {"a lone key", *press_key, {{"key", "F5"}}, "", 1},
      {"a key text with its own modifiers", *press_key, {{"key", "ctrl+shift+t"}}, "", 1},
      {"a chord", *hotkey, {{"keys", {"ctrl", "s"}}}, "", 1},
      {"a key text ending in '+'", *press_key, {{"key", "ctrl+"}}, refused + "invalid modified key chord"},
      {"a key text whose first part is no modifier", *press_key, {{"key", "a+b"}},
       refused + "invalid modified key chord"},
      {"two keys besides the modifiers", *hotkey, {{"keys", {"ctrl", "a", "b"}}},
       refused + "hotkeys require exactly one non-modifier key"},
      {"a window the tool chose", *press_key, {{"key", "a"}, {"pid", fixture}, {"window_id", nullptr}},
       refused + "an exact window_id is required"},
  };
  for (auto& c : cases) {
    Json args = session;
    args["pid"] = self;
    args["window_id"] = 0xf2;
    args["delivery_mode"] = "foreground";
    for (auto it = c.args.begin(); it != c.args.end(); ++it) args[it.key()] = it.value();
    if (args["window_id"].is_null()) args.erase("window_id");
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

}  // namespace
}  // namespace kiv::platform::test
