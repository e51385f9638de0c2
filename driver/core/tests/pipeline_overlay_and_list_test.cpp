// Overlay activity events, tools/list entries and the scope gate.
#include <mutex>

#include "kiv/core/pipeline/call_readers.hpp"
#include "kiv/core/pipeline/overlay_activity.hpp"
#include "kiv/core/pipeline/scope_gate.hpp"
#include "kiv/core/pipeline/session_capture_scope.hpp"
#include "kiv/core/pipeline/tool_list.hpp"
#include "pipeline_test_support.hpp"

namespace kiv::core {
namespace {

using namespace testing;

struct Sink final : OverlayEventSink {
  void publish(const OverlayEvent& e) override {
    std::lock_guard lock(mu);
    events.push_back(e);
  }
  std::mutex mu;
  std::vector<OverlayEvent> events;
};

class Overlay : public ::testing::Test {
 protected:
  Overlay() { set_overlay_event_sink(sink); }
  ~Overlay() override { set_overlay_event_sink(nullptr); }
  const ActivityEvent* activity() {
    for (const auto& e : sink->events)
      if (auto* a = std::get_if<ActivityEvent>(&e)) return a;
    return nullptr;
  }
  const KeyChordEvent* chord() {
    for (const auto& e : sink->events)
      if (auto* k = std::get_if<KeyChordEvent>(&e)) return k;
    return nullptr;
  }
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
};

TEST_F(Overlay, TargetAndDeliveryOfTheActivity) {
  struct Case {
    const char* tool;
    const char* args;
    std::uint8_t target, delivery, kind;
  } cases[] = {
      {"click", R"({"session":"s","element_token":"s00000001:1"})", 0, 2, 2},
      {"click", R"({"session":"s","x":1})", 1, 2, 2},
      {"click", R"({"session":"s"})", 3, 2, 2},
      {"browser_click", R"({"session":"s","x":1})", 2, 2, 2},
      {"type_text", R"({"session":"s","delivery_mode":"background_ax"})", 3, 0, 5},
      {"bring_to_front", R"({"session":"s"})", 3, 1, 8},
      {"scroll", R"({"_session_id":"s","background":false})", 3, 1, 4},
  };
  for (const auto& c : cases) {
    sink->events.clear();
    auto record = build_activity_event(c.tool, J(c.args));
    ASSERT_TRUE(record) << c.tool << c.args;
    const ActivityEvent* a = activity();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->target, c.target) << c.tool << c.args;
    EXPECT_EQ(a->delivery, c.delivery) << c.tool << c.args;
    EXPECT_EQ(a->kind, c.kind);
    EXPECT_EQ(a->phase, 0);
    EXPECT_EQ(record->kind, c.kind);
  }
}

TEST_F(Overlay, KeyChordsLabelsAndNothingWithoutASession) {
  build_activity_event("hotkey", J(R"({"session":"s","keys":"ctrl+shift+t"})"));
  ASSERT_TRUE(chord());
  EXPECT_EQ(chord()->keys, (std::vector<std::string>{"ctrl", "shift", "t"}));
  sink->events.clear();
  build_activity_event("hotkey", J(R"({"session":"s","keys":"a"})"));
  EXPECT_FALSE(chord());
  build_activity_event("press_key", J(R"({"session":"s","modifiers":["ctrl"],"key":"c"})"));
  ASSERT_TRUE(chord());
  EXPECT_EQ(chord()->keys, (std::vector<std::string>{"ctrl", "c"}));

  sink->events.clear();
  EXPECT_FALSE(build_activity_event("click", J(R"({"session":"   "})")));
  EXPECT_TRUE(sink->events.empty());
  EXPECT_FALSE(build_activity_event("get_guide", J(R"({"session":"s","_public_session_label":" pub "})")));
  ASSERT_EQ(sink->events.size(), 1u);
  EXPECT_EQ(std::get<PublicLabelEvent>(sink->events[0]).label, "pub");

  sink->events.clear();
  publish_activity_end(ActivityRecord{"s", 2});
  EXPECT_EQ(activity()->phase, 1);
  EXPECT_EQ(activity()->target, 255);
}

TEST_F(Overlay, StartSessionCursorOptionsThroughTheReaders) {
  CursorOptionReaders readers;
  readers.theme = [](const Json& v) -> std::optional<Json> {
    return v.is_string() ? std::optional<Json>(v) : std::nullopt;
  };
  set_cursor_option_readers(readers);
  build_activity_event("start_session", J(R"({"session":"s","cursor_theme":"blue","cursor_motion":{"a":1}})"));
  ASSERT_EQ(sink->events.size(), 2u);  // the theme and the activity; motion has no reader
  EXPECT_EQ(std::get<CursorThemeEvent>(sink->events[0]).theme.get(), "blue");
  set_cursor_option_readers({});
}

class ToolList : public ::testing::Test {
 protected:
  ScriptedTool& add(std::string name, Json schema = Json::object()) {
    auto tool = std::make_shared<ScriptedTool>(std::move(name), std::move(schema));
    ScriptedTool& ref = *tool;
    registry.register_tool(tool);
    return ref;
  }
  Json list(PolicySlot managed = {}, PolicySlot user = {}) {
    FixedToolPolicies policies(std::move(managed), std::move(user));
    return tools_list(registry, policies);
  }
  ToolRegistry registry;
};

TEST_F(ToolList, EntryShape) {
  auto& hotkey = add("hotkey", J(R"({"type":"object","properties":{"keys":{}},"additionalProperties":false})"));
  hotkey.descriptor.description = "Press keys.";
  hotkey.descriptor.destructive = true;
  EXPECT_EQ(to_text(list()[0]),
            R"({"name":"hotkey","description":"Press keys.","inputSchema":)" + to_text(list()[0]["inputSchema"]) +
                R"(,"annotations":{"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":false},"capabilities":)" +
                to_text(list()[0]["capabilities"]) +
                R"(,"risk":{"class":"r1","enforcement":"active","operation_sensitive":false,"version":"1"},"outputSchema":)" +
                to_text(list()[0]["outputSchema"]) + "}");
  // The published schema adds the shared properties the tool does not declare.
  std::vector<std::string> props;
  Json entries = list();
  for (const auto& [k, v] : entries[0]["inputSchema"]["properties"].items()) props.push_back(k);
  EXPECT_EQ(props, (std::vector<std::string>{"keys", "session", "ui_tree_revision", "target"}));
}

TEST_F(ToolList, FootersDeprecationsAndCapabilities) {
  add("click");
  add("replay_trajectory");
  add("made_up");
  add("scroll", J(R"({"type":"object","properties":{"delivery_mode":{"type":"string"},"x":{"type":"integer"},"y":{"type":"number"}}})"));
  Json tools = list();
  ASSERT_EQ(tools.size(), 4u);
  EXPECT_EQ(tools[0]["description"],
            "Test tool. Several known actions: one `run_steps` (`get_guide({topic:\"batching\"})`).");
  EXPECT_EQ(tools[1]["description"],
            "DEPRECATED, removed in the first release after 26 Nov 2026. Instead: call the recorded steps yourself with "
            "run_steps (replay clicks blindly from old coordinates; keep start_recording for recording). Test tool.");
  EXPECT_EQ(to_text(tools[1]["deprecated"]),
            R"x({"removal_after":"2026-11-26","replacement":"call the recorded steps yourself with run_steps (replay clicks blindly from old coordinates; keep start_recording for recording)"})x");
  std::vector<std::string> keys;
  for (const auto& [k, v] : tools[1].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "inputSchema", "annotations", "capabilities", "risk",
                                             "deprecated"}));
  EXPECT_EQ(tools[2]["risk"]["class"], "unclassified");
  EXPECT_FALSE(tools[2].contains("outputSchema"));
  const Json& caps = tools[3]["capabilities"];
  ASSERT_GE(caps.size(), 2u);
  EXPECT_EQ(caps[caps.size() - 2], "input.delivery_mode");
  EXPECT_EQ(caps[caps.size() - 1], "input.scroll.coordinates");
  EXPECT_EQ(std::count(caps.begin(), caps.end(), Json("input.delivery_mode")), 1);
}

TEST_F(ToolList, PoliciesHideTools) {
  add("type_text_chars");
  add("run_actions");
  add("zoom");
  YamlToolPolicy p;
  p.allow = {"type_text"};
  p.deny = {"run_steps"};
  PolicySlot user;
  user.state = PolicySlot::State::loaded;
  user.policy = std::make_shared<const ToolPolicy>(p);
  Json tools = list({}, user);
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0]["name"], "type_text_chars");
  PolicySlot broken;
  broken.state = PolicySlot::State::load_error;
  broken.error = "unreadable";
  EXPECT_TRUE(list(broken).empty());
  EXPECT_EQ(deprecation_note("install_ffmpeg")->rfind("Deprecated: `install_ffmpeg` still works", 0), 0u);
}

TEST(ScopeGate, WindowAndDesktopScopes) {
  record_session_capture_policy("dsk", {true, CaptureScopeKind::desktop});
  record_session_capture_policy("win", {false, CaptureScopeKind::window});
  struct Case {
    const char* tool;
    const char* args;
    const char* code;  // "" for none
  } cases[] = {
      {"get_window_state", R"({"session":"dsk"})", "window_scope_disabled"},
      {"click", R"({"session":"dsk","pid":1})", "window_scope_disabled"},
      {"click", R"({"session":"dsk","x":1,"y":2})", "window_scope_disabled"},
      {"click", R"({"session":"dsk","scope":"desktop"})", ""},
      {"browser_click", R"({"session":"dsk"})", "window_scope_disabled"},
      {"browser_download", R"({"session":"dsk"})", ""},
      {"get_desktop_state", R"({"session":"win"})", "desktop_scope_disabled"},
      {"click", R"({"session":"win","scope":"desktop"})", "desktop_scope_disabled"},
      {"click", R"({"session":"win","element_token":"t"})", ""},
      {"start_session", R"({"session":"win","scope":"desktop"})", ""},
      {"get_desktop_state", R"({"session":"default"})", ""},
      {"get_desktop_state", R"({"session":"unrecorded"})", ""},
  };
  for (const auto& c : cases) {
    auto refusal = scope_gate(c.tool, J(c.args));
    EXPECT_EQ(refusal ? refusal->code : "", c.code) << c.tool << " " << c.args;
  }
  auto r = scope_gate("get_desktop_state", J(R"({"session":"win"})"));
  EXPECT_EQ(r->message,
            "desktop-scope tool 'get_desktop_state' is disabled for window-scoped session 'win'; pass an explicit "
            "per-call target, or start a session with capture_scope=desktop");
  EXPECT_EQ(to_text(capture_scope_status(*r, "win")),
            R"({"session":"win","capture_scope":"window","effective_scope":"window","desktop_capture_authorized":false,"desktop_unlocked":false,"code":"desktop_scope_disabled"})");
  ScopeGateRefusal automatic{"m", "c", false, CaptureScopeKind::auto_scope};
  EXPECT_EQ(capture_scope_status(automatic, "")["effective_scope"], "window");
  forget_session_capture_policy("dsk");
  forget_session_capture_policy("win");
}

TEST(ScopeGate, NamespaceRestorationAndCollisions) {
  ToolResult r = with_structured_content(text_result("session 'NS:w' ended"), J(R"({"session":"NS:w"})"));
  restore_runtime_namespace(r, "NS:");
  EXPECT_EQ(envelope_text(r), R"({"content":[{"type":"text","text":"session 'w' ended"}],"structuredContent":{"session":"w"}})");
  ToolResult c = with_structured_content(text_result("x"), J(R"({"NS:a":1,"a":2})"));
  restore_runtime_namespace(c, "NS:");
  EXPECT_EQ(envelope_text(c),
            R"({"content":[{"type":"text","text":"internal runtime namespace restoration produced a duplicate output key"}],"isError":true,"structuredContent":{"code":"runtime_output_key_collision"}})");
}

TEST(ObservationArgs, RefusalsAndDefaults) {
  EXPECT_EQ(parse_observation_args(J(R"({"tree_format":"Markdown"})")).error().first_text()->text,
            "tree_format must be one of \"markdown\", \"elements\", \"both\"; got \"Markdown\".");
  EXPECT_EQ(parse_observation_args(J(R"({"since":7})")).error().first_text()->text,
            "since must be a snapshot_id string from an earlier get_window_state.");
  EXPECT_EQ(parse_observation_args(J(R"({"tree_format":null,"full_output":true})"))->tree_format,
            contract::TreeFormat::both);
  EXPECT_EQ(parse_observation_args(J(R"({"since":"  NONE "})"))->since, std::nullopt);
  EXPECT_EQ(parse_observation_args(J(R"({"since":" snap-1 "})"))->since, "snap-1");
  EXPECT_EQ(parse_observation_args(J(R"({"full_output":true,"since":"snap-1"})"))->since, std::nullopt);
  EXPECT_EQ(contract::window_state_element_budget(false, J(R"({"max_elements":0})"), std::nullopt, false), 1u);
  EXPECT_EQ(contract::window_state_element_budget(false, J(R"({"query":"   "})"), std::nullopt, false), 250u);
  EXPECT_EQ(contract::window_state_element_budget(false, J(R"({"query":"Save"})"), std::nullopt, false), 5000u);
}

}  // namespace
}  // namespace kiv::core
