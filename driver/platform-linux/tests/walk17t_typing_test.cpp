// type_text's pieces that decide without a desktop: the typing step's time
// budget by session kind, the read-back comparison, the answer of a failed
// native Wayland typing step and the missing-text refusal of the window road.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "compositor_stand_in.hpp"
#include "cursor_recorder.hpp"
#include "desktop_support.hpp"
#include "atspi/native/element_ops.hpp"
#include "keyboard/key_input.hpp"
#include "kiv/core/sessions/snapshot_store.hpp"
#include "pointer/agent_cursor.hpp"
#include "walk/snapshot_entry.hpp"
#include "kiv/core/pipeline/session_registry.hpp"
#include "kiv/core/sessions/session_tools.hpp"
#include "lane_stand_in.hpp"
#include "keyboard/text_insert.hpp"
#include "keyboard/tool_makers.hpp"
#include "keyboard/typing_routes.hpp"
#include "kiv/testing/scoped_env.hpp"
#include "session/wayland_session.hpp"
#include "tool_test_support.hpp"
#include "tools/type_text_wayland.hpp"

namespace kiv::platform::test {
namespace {

using std::chrono::milliseconds;

TEST(Walk17tTyping, StepDurationBySessionKind) {
  struct Case {
    std::size_t characters;
    std::uint64_t delay;
    bool native;
    std::int64_t ms;
  };
  const Case cases[] = {
      {1, 0, false, 12040},       // X11: 12 s + 40 ms a character
      {1, 0, true, 15100},        // native Wayland: 15 s + 100 ms a character
      {1000, 0, false, 52000},
      {1000, 0, true, 115000},
      {0, 0, true, 15000},
      {10, 200, false, 12400 + 2000},  // plus the pause after every character
      {100, 5, true, 25000 + 500},
      {50, 0, true, 20000},       // the larger of the two forms
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keyboard::type_text_step_duration(c.characters, c.delay, c.native).count(), c.ms)
        << c.characters << " characters, " << c.delay << " ms, native " << c.native;
  }
  // Sums and products saturate instead of wrapping round to a short budget.
  const auto huge = std::numeric_limits<std::size_t>::max();
  EXPECT_EQ(keyboard::type_text_step_duration(huge, 200, false), milliseconds::max());
  EXPECT_EQ(keyboard::type_text_step_duration(huge, 0, true), milliseconds::max());
}

TEST(Walk17tTyping, StepDurationFollowsTheCachedSession) {
  struct Case {
    const char* wayland_display;
    const char* native_input;
    const char* inject_socket;
    std::int64_t ms;  // one character, no pause
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, 12040},             // X11
      {"wayland-9", nullptr, nullptr, 12040},         // Wayland without native input
      {"wayland-9", "1", nullptr, 15100},             // native Wayland input
      {"wayland-9", "1", "/tmp/kiv-inject", 12040},   // the driver's own compositor
  };
  for (const auto& c : cases) {
    {
      ScopedEnv display("WAYLAND_DISPLAY", c.wayland_display);
      ScopedEnv native("KIV_DRIVER_RS_ENABLE_WAYLAND", c.native_input);
      ScopedEnv inject("KIV_INJECT_SOCKET", c.inject_socket);
      ScopedEnv hypr("HYPRLAND_INSTANCE_SIGNATURE", nullptr);
      ScopedEnv niri("NIRI_SOCKET", nullptr);
      session::detect_wayland_session();
      EXPECT_EQ(keyboard::type_text_step_duration(1, 0).count(), c.ms)
          << (c.wayland_display ? c.wayland_display : "-") << " " << (c.native_input ? c.native_input : "-") << " "
          << (c.inject_socket ? c.inject_socket : "-");
    }
    session::detect_wayland_session();
  }
}

TEST(Walk17tTyping, ValuesMatchTrimsUnicodeWhiteSpace) {
  struct Case {
    std::string first;
    std::string second;
    bool equal;
  };
  const Case cases[] = {
      {"  hello\t", "hello", true},
      {"\xC2\xA0hello\xC2\xA0", "hello", true},          // no-break spaces
      {"hello", "\xE3\x80\x80hello\xE2\x80\x83", true},  // ideographic space, em space
      {"h\xC3\xA9llo", "\xE2\x80\xAFh\xC3\xA9llo", true},
      {"hello", "hel lo", false},
      {"42", "42.0000001", true},            // tolerance 42 millionths
      {"1000000", "1000000.5", true},        // tolerance 1
      {"0.0000005", "0", true},              // tolerance one millionth
      {"42", "43", false},
      {"\xC2\xA0" "42\xC2\xA0", "42.0", true},
      {"cat", "dog", false},
  };
  for (const auto& c : cases) EXPECT_EQ(keyboard::values_match(c.first, c.second), c.equal) << c.first << " | " << c.second;
}

TEST(Walk17tTyping, ReadBackConfirmsTheTypedText) {
  struct Case {
    std::string text;
    std::string value;
    bool confirmed;
  };
  const Case cases[] = {
      {"abc", "xxabcxx", true},  // found inside the value
      {"abc", "ab", false},
      {"42.0", "42", true},      // a number read back in another form
      {"1e3", "1000", true},
      {"42", "43", false},
      {"   ", "   ", false},      // a blank text is never confirmed
      {"\xC2\xA0\xC2\xA0", "\xC2\xA0\xC2\xA0", false},
      {"h\xC3\xA9 \xF0\x9F\x8E\x89", "say h\xC3\xA9 \xF0\x9F\x8E\x89!", true},
      {"hi", "\xC2\xA0hi\xC2\xA0", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(keyboard::readback_confirms(c.text, c.value), c.confirmed) << c.text << " | " << c.value;
}

TEST(Walk17tTyping, FailedWaylandTypingStep) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> row;
    Error error;
    std::string text;
    Json structured;  // null: none
  };
  const Case cases[] = {
      {"named element gone", 7, cached_element_gone("cached element is gone: org.freedesktop.DBus.Error.UnknownObject"),
       "type_text: stale_element_token: observed AT-SPI object [7] is no longer present (cached element is gone: "
       "org.freedesktop.DBus.Error.UnknownObject); re-snapshot with get_window_state",
       Json::parse(R"({"code":"stale_element_token","effect":"none"})")},
      {"gone without a named element", std::nullopt, cached_element_gone("cached element unreachable: x"),
       "cached element unreachable: x", Json()},
      {"time-out with a named element", 3,
       Error("foreground_timeout: type_text did not complete within 15.1s; the X server or the target application "
             "may be wedged. Take a screenshot before retrying",
             ErrorKind::foreground_timeout),
       "foreground_timeout: type_text did not complete within 15.1s; the X server or the target application may be "
       "wedged. Take a screenshot before retrying",
       Json()},
      {"refused focus", std::nullopt, Error("foreground_unavailable: no window has the keyboard focus"),
       "foreground_unavailable: no window has the keyboard focus", Json()},
  };
  // Keys that may have landed are never answered as a plain failure.
  const std::string landed = "typing stopped after 2 characters: the compositor closed the keyboard";
  auto partly = tools::wayland_typing_failure(3, Error(landed, ErrorKind::input_may_have_landed));
  EXPECT_EQ(structured(partly)["code"], "input_may_have_landed") << structured(partly).dump();
  EXPECT_NE(result_text(partly).find(landed), std::string::npos) << result_text(partly);
  for (const auto& c : cases) {
    auto r = tools::wayland_typing_failure(c.row, c.error);
    EXPECT_TRUE(r.error()) << c.name;
    EXPECT_EQ(r.content.size(), 1u) << c.name;
    EXPECT_EQ(result_text(r), c.text) << c.name;
    EXPECT_EQ(structured(r), c.structured) << c.name << ": " << structured(r).dump();
  }
}

TEST(Walk17tTyping, WindowRoadReportsAMissingTextFirst) {
  auto type = keyboard::make_type_text_tool(nullptr);
  const char* cases[] = {
      R"({"pid":1,"element_token":"bad"})",          // before the token refusal
      R"({"pid":1,"window_id":5,"text":5})",         // not a string
      R"({"pid":1,"window_id":5,"text":null})",
      R"({"pid":null,"scope":"desktop","text":7})",  // a pid key keeps the window road
      R"([1,2])",                                    // not an object: the window road, pid 0
  };
  for (const char* args : cases) {
    auto r = call_tool(*type, Json::parse(args));
    EXPECT_TRUE(r.error()) << args;
    EXPECT_EQ(result_text(r), "Missing required string field: text") << args;
    EXPECT_EQ(r.content.size(), 1u) << args;
    EXPECT_EQ(structured(r), Json()) << args;
  }
}

TEST(Walk17tTyping, TypedInputReaderRefusals) {
  struct Case {
    const char* args;
    std::string detail;  // empty: read
  };
  const Case cases[] = {
      {R"({})", "missing field `text`"},
      {R"({"text":5})", "invalid type: integer `5`, expected a string"},
      {R"({"text":null})", "invalid type: null, expected a string"},
      {R"({"text":"a","session":5})", "invalid type: integer `5`, expected a string"},
      {R"({"text":"a","foo":1})", "unknown field `foo`, expected one of `text`, `target`, `scope`, `session`"},
      {R"([])", "invalid length 0, expected struct TypeTextInput with 4 elements"},
      {R"(["a",null,null,null,null])", "invalid length 5, expected fewer elements in array"},
      {R"(5)", "invalid type: integer `5`, expected struct TypeTextInput"},
      {R"({"text":"a","session":null,"_session_id":"s"})", ""},
      {R"(["hi"])", ""},
  };
  for (const auto& c : cases) {
    auto read = keyboard::read_type_text_input(Json::parse(c.args));
    if (c.detail.empty()) {
      ASSERT_TRUE(std::holds_alternative<contract::TypeTextInput>(read)) << c.args;
      const auto& in = std::get<contract::TypeTextInput>(read);
      EXPECT_FALSE(in.session) << c.args;
      EXPECT_FALSE(in.target) << c.args;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<core::ToolResult>(read)) << c.args;
    const auto& r = std::get<core::ToolResult>(read);
    EXPECT_TRUE(r.error()) << c.args;
    EXPECT_EQ(result_text(r), "type_text: invalid arguments: " + c.detail) << c.args;
    EXPECT_EQ(structured(r).dump(), Json({{"code", "invalid_arguments"}, {"tool", "type_text"}, {"detail", c.detail}}).dump())
        << c.args;
    EXPECT_FALSE(r.execution) << c.args;
  }
}

// The isolated lane types the text's key steps into the exact window; the
// agent cursor shows that window first (feedback only: the glide's outcome
// never changes the call).
TEST(Walk17tTyping, IsolatedTextGlidesTheAgentCursorBeforeTheLane) {
  ASSERT_TRUE(x11_fixture_desktop());
  ScopedEnv plugin("KIV_DRIVER_EXPERIMENTAL_HYPRLAND_INPUT", "1");
  WaylandSessionScope scope(WaylandSessionScope::Vars{{"HYPRLAND_INSTANCE_SIGNATURE", "walksig"}});
  SocketServer ipc(
      scope.dir() + "/hypr/walksig/.socket.sock",
      [](const std::string& r) {
        // The exact window, a Hyprland client of this process, at (100, 200).
        return r == "j/clients" ? "[{\"address\":\"0xabc\",\"pid\":" + std::to_string(::getpid()) +
                                      ",\"title\":\"t\",\"class\":\"c\",\"at\":[100,200],\"size\":[800,600],"
                                      "\"xwayland\":false}]"
                                : std::string("unknown");
      },
      false);
  LaneStandIn lanes(scope.dir() + "/hypr/walksig", true);
  session::detect_wayland_session();
  auto registry = core::process_session_registry();
  const Json session{{"session", "walk17t-lane"}, {"_transport_session_id", "conn:walk17t"}};
  auto started = core::start_session_call(*registry, Json{{"session", "walk17t-lane"},
                                                          {"_public_session_label", "walk17t-lane"},
                                                          {"_transport_session_id", "conn:walk17t"}});
  ASSERT_FALSE(started.error()) << result_text(started);
  // The cursor's last place: where the glide goes when the window's own
  // place is not known (the stand-in serves no window geometry).
  pointer::move_agent_cursor_to("walk17t-lane", pointer::ScreenPoint{40, 30});
  CursorRecorder cursor("walk17t-lane");
  auto type = keyboard::make_type_text_tool(nullptr);
  Json args = session;
  args["text"] = "ok";
  args["pid"] = static_cast<std::uint32_t>(::getpid());
  args["window_id"] = 0xabc;
  const int before = lanes.count("KEY ");
  auto r = call_tool(*type, args);
  EXPECT_EQ(result_text(r), "Dispatched exact-target Hyprland input; application effect is unverifiable.");
  EXPECT_EQ(lanes.count("KEY "), before + 2);
  const auto rows = cursor.rows();
  ASSERT_FALSE(rows.empty()) << "the agent cursor was not moved before the lane typed";
  EXPECT_EQ(rows.front(), cursor_row(pointer::WindowUpdate{0xabc}));
  EXPECT_EQ(rows.back().rfind("glide_frame 40,30 ", 0), 0u) << rows.back();
  core::end_session_call(*registry, session);
  lanes.hang_up_all();
}

// A text written into a named element through the accessibility layer
// needs no key, yet the agent cursor still goes to that element first; the
// field reads back exactly what was typed (ASCII, accented and emoji).
TEST(Walk17tTyping, ElementWriteGlidesTheAgentCursorToTheElementFirst) {
  ASSERT_TRUE(x11_fixture_desktop());
  session::detect_wayland_session();
  auto& desk = kiv::testing::shared_desktop();
  const auto pid = static_cast<std::uint32_t>(desk.fixture_pid());
  const std::string title = "Walk Glide";
  const auto xid = open_fixture_window("typing", title);
  ASSERT_NE(xid, 0u);
  struct Closer {
    std::string title;
    ~Closer() { kiv::testing::shared_desktop().fixture_command("close " + title); }
  } closer{title};
  walk::SnapshotRequest request;
  request.pid = pid;
  request.window_id = xid;
  request.timeout = std::chrono::seconds(20);
  auto snapshot = walk::walk_tree_with_retry(request);
  std::optional<walk::SnapshotElement> field;
  for (const auto& e : snapshot.elements)
    if (e.role == "text" && e.value.value_or("") == "" && e.object_ref) field = e;
  ASSERT_TRUE(field) << snapshot.tree_markdown;
  auto extents = screen_extents(*field->object_ref);
  ASSERT_TRUE(extents);

  auto context = std::make_shared<core::PlatformToolContext>();
  context->snapshots = std::make_shared<core::SnapshotStore>();
  core::ElementTable table;
  core::CachedElement cached;
  cached.accessible = core::AccessibleRef{field->object_ref->bus_name, field->object_ref->path};
  cached.role = field->role;
  table[3] = cached;
  auto stored = context->snapshots->store_snapshot(static_cast<std::int32_t>(pid), xid,
                                                   std::make_shared<const core::ElementTable>(std::move(table)),
                                                   std::nullopt, core::ScreenshotInput{}, true);
  ASSERT_TRUE(stored);

  const std::string session = "walk17t-glide";
  pointer::forget_agent_cursor(session);
  CursorRecorder recorder(session);
  const std::string typed = "Hi th\xC3\xA9re \xF0\x9F\x8E\x89";
  auto type = keyboard::make_type_text_tool(context);
  auto r = call_tool(*type, Json{{"pid", pid},
                                 {"window_id", xid},
                                 {"session", session},
                                 {"text", typed},
                                 {"element_token", core::element_token_text(stored->key, 3)}});
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(structured(r)["effect"], "confirmed") << structured(r).dump();
  auto now = atspi::read_value(*field->object_ref);
  ASSERT_TRUE(now && *now);
  EXPECT_EQ(**now, typed);

  const auto rows = recorder.rows();
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows.front(), "window " + std::to_string(xid));
  auto cursor = pointer::agent_cursor_entry(session);
  ASSERT_TRUE(cursor && cursor->position);
  EXPECT_EQ(*cursor->position,
            (pointer::ScreenPoint{extents->x + extents->width / 2.0, extents->y + extents->height / 2.0}));
  pointer::forget_agent_cursor(session);
}

// A control character would reach the field as a shortcut or a raw byte:
// both roads refuse the text before anything is focused or typed.
TEST(Walk17tTyping, ControlCharactersAreRefusedOnBothRoads) {
  auto type = keyboard::make_type_text_tool(nullptr);
  struct Case {
    Json args;
    std::string detail;
  };
  const Case cases[] = {
      {{{"scope", "desktop"}, {"text", "a\x07" "b"}},
       "the text holds the control character U+0007 at character 2; only tab, line feed and carriage return can be "
       "typed. Nothing was typed"},
      {{{"coordinate_frame", "desktop"}, {"text", "\xC3\xA9\x1B[A"}},
       "the text holds the control character U+001B at character 2; only tab, line feed and carriage return can be "
       "typed. Nothing was typed"},
      {{{"pid", 1}, {"window_id", 5}, {"text", "ok\xC2\x85"}},
       "the text holds the control character U+0085 at character 3; only tab, line feed and carriage return can be "
       "typed. Nothing was typed"},
      {{{"pid", 1}, {"window_id", 5}, {"text", "\x7F"}},
       "the text holds the control character U+007F at character 1; only tab, line feed and carriage return can be "
       "typed. Nothing was typed"},
  };
  for (const auto& c : cases) {
    auto r = call_tool(*type, c.args);
    EXPECT_TRUE(r.error()) << c.args.dump();
    EXPECT_EQ(result_text(r), "type_text: invalid arguments: " + c.detail) << c.args.dump();
    EXPECT_EQ(structured(r).dump(),
              Json({{"code", "invalid_arguments"}, {"tool", "type_text"}, {"detail", c.detail}}).dump());
  }
}

}  // namespace
}  // namespace kiv::platform::test
