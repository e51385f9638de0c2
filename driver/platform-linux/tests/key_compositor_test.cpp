// press_key and hotkey under the driver's own compositor, against a stand-in
// of its inject socket: the key (or the chord) goes as one line for the
// target process, in the background as well; chords an X11 window manager
// would own pass; the compositor's refusal and keys its protocol cannot
// carry are reported, the latter with nothing sent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "compositor_stand_in.hpp"
#include "keyboard/tool_makers.hpp"
#include "tool_test_support.hpp"

namespace kiv::platform::test {
namespace {

TEST(KeyCompositor, KeysAndChordsGoFocusFreeThroughTheInjectSocket) {
  WaylandSessionScope scope;
  std::string refuse;  // the line the compositor refuses
  SocketServer inject(
      scope.dir() + "/inject.sock",
      [&](const std::string& line) -> std::string {
        if (line == "kiv-inject v1") return "kiv-inject v1\n";
        if (!refuse.empty() && line == refuse) return "err no focused surface\n";
        return "ok\n";
      },
      true);
  ScopedEnv socket("KIV_INJECT_SOCKET", inject.path().c_str());
  session::detect_wayland_session();
  const auto pid = static_cast<std::uint32_t>(::getpid());
  const std::string target = "root:" + std::to_string(pid);
  auto press_key = keyboard::make_press_key_tool(nullptr);
  auto hotkey = keyboard::make_hotkey_tool(nullptr);

  struct Case {
    const char* name;
    core::DriverTool& tool;
    Json args;
    std::vector<std::string> sent;
    std::string text;
    bool error = false;
  } cases[] = {
      {"a lone key", *press_key, {{"key", "F5"}}, {"k " + target + " F5"},
       "Pressed key 'F5' (focus-free via kiv-compositor)."},
      {"a key text with a modifier", *press_key, {{"key", "ctrl+r"}, {"delivery_mode", "foreground"}},
       {"h " + target + " ctrl r"}, "Pressed key 'r' (focus-free via kiv-compositor)."},
      {"modifiers given apart", *press_key, {{"key", "Tab"}, {"modifiers", {"shift"}}},
       {"h " + target + " shift tab"}, "Pressed key 'Tab' (focus-free via kiv-compositor)."},
      {"a chord", *hotkey, {{"keys", {"ctrl", "shift", "t"}}}, {"h " + target + " ctrl,shift t"},
       "Pressed hotkey 'ctrl+shift+t' (focus-free via kiv-compositor)."},
      // Window-manager chords of an X11 session are the compositor's to take.
      {"a super chord in the background", *hotkey, {{"keys", {"super", "l"}}, {"delivery_mode", "background"}},
       {"h " + target + " meta l"}, "Pressed hotkey 'super+l' (focus-free via kiv-compositor)."},
      {"alt+F4 is not turned into a close request", *hotkey, {{"keys", {"alt", "F4"}}},
       {"h " + target + " alt f4"}, "Pressed hotkey 'alt+F4' (focus-free via kiv-compositor)."},
      // Refused before anything is sent.
      {"a key the protocol lacks", *press_key, {{"key", "Insert"}}, {}, "", true},
      {"a hotkey without a modifier", *hotkey, {{"key", "a"}}, {}, "kiv-compositor hotkey requires at least one modifier",
       true},
  };
  for (auto& c : cases) {
    c.args["pid"] = pid;
    c.args["window_id"] = 77;
    const auto before = inject.requests().size();
    auto r = call_tool(c.tool, c.args);
    EXPECT_EQ(r.error(), c.error) << c.name << ": " << result_text(r);
    if (!c.text.empty()) EXPECT_EQ(result_text(r), c.text) << c.name;
    if (!c.error) EXPECT_FALSE(r.structured) << c.name;
    auto all = inject.requests();
    std::vector<std::string> sent(all.begin() + static_cast<long>(before), all.end());
    std::erase(sent, std::string("kiv-inject v1"));
    EXPECT_EQ(sent, c.sent) << c.name;
  }
  auto r = call_tool(*press_key, Json{{"key", "Insert"}, {"pid", pid}, {"window_id", 77}});
  EXPECT_EQ(result_text(r).rfind("kiv-compositor does not support key \"Insert\"; supported keys: ", 0), 0u)
      << result_text(r);

  // The compositor's own refusal is the call's failure.
  refuse = "h " + target + " ctrl c";
  r = call_tool(*hotkey, Json{{"keys", {"ctrl", "c"}}, {"pid", pid}, {"window_id", 77}});
  EXPECT_TRUE(r.error());
  EXPECT_EQ(result_text(r), "kiv-compositor rejected the command: no focused surface");
}

}  // namespace
}  // namespace kiv::platform::test
