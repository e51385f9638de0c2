#include "kiv/contract/outputs.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kiv/contract/schema.hpp"
#include "schema_check.hpp"

namespace kiv::contract {
namespace {

Json J(const char* text) { return Json::parse(text); }
Json J(const std::string& text) { return Json::parse(text); }
std::string outcome(const ReadError& e) { return e ? *e : "ok"; }

struct Case {
  std::string input;
  std::string message;
};

template <class T>
Json published(bool open_root = true) {
  return compact_output_schema(schema_of<T>(contract_schema_settings()), open_root);
}

// ---- Desktop state ------------------------------------------------------------

// A valid desktop result; `more` is spliced in before the closing brace.
std::string desktop(const std::string& more = "") {
  return R"({"platform":"linux","display":"primary","screenshot_width":1920,"screenshot_height":1080,)"
         R"("screen_width":1920,"screen_height":1080,"scale_factor":1,"screenshot_mime_type":"image/png")" +
         more + "}";
}

constexpr const char* kOverlayRule =
    "agent_overlay_capture: excluded requires only method, not_excluded requires only reason, not_present carries "
    "neither";

TEST(DesktopStateOutputCheck, ReadingAndRules) {
  const Case cases[] = {
      {desktop(), "ok"},
      {desktop(R"(,"capture_id":"c1","frame_scale":2.5)"), "ok"},
      {desktop(R"(,"scale_factor":2)"), "ok"},
      {desktop(R"(,"screenshot_width":0)"), "ok"},
      {desktop(R"(,"screenshot_width":18446744073709551615)"), "ok"},
      {desktop(R"(,"screenshot_mime_type":"image/jpeg")"), "screenshot_mime_type must be image/png"},
      {desktop(R"(,"screenshot_mime_type":"IMAGE/PNG")"), "screenshot_mime_type must be image/png"},
      {desktop(R"(,"screenshot_mime_type":" image/png")"), "screenshot_mime_type must be image/png"},
      {desktop(R"(,"platform":"Linux")"), "unknown variant `Linux`, expected one of `macos`, `windows`, `linux`"},
      {desktop(R"(,"platform":{"linux":null})"), "ok"},
      {desktop(R"(,"platform":{"linux":1})"), "invalid type: integer `1`, expected unit"},
      {desktop(R"(,"platform":{"linux":null,"macos":null})"), "invalid value: map, expected map with a single key"},
      {desktop(R"(,"platform":3)"), "invalid type: integer `3`, expected string or map"},
      {desktop(R"(,"screenshot_width":1920.5)"), "invalid type: floating point `1920.5`, expected u64"},
      {desktop(R"(,"screenshot_width":1280.0)"), "invalid type: floating point `1280.0`, expected u64"},
      {desktop(R"(,"screen_height":-1)"), "invalid value: integer `-1`, expected u64"},
      {desktop(R"(,"scale_factor":"2")"), "invalid type: string \"2\", expected f64"},
      {desktop(R"(,"display":null)"), "invalid type: null, expected a string"},
      {desktop(R"(,"screenshot_file_path":"/tmp/shot.png")"), "ok"},
      {desktop(R"(,"screenshot_file_path":null)"), "ok"},
      {desktop(R"(,"screenshot_file_path":5)"), "invalid type: integer `5`, expected a string"},
      {R"({"platform":"linux","screenshot_width":1,"screenshot_height":1,"screen_height":1,"scale_factor":1,)"
       R"("screenshot_mime_type":"image/png"})",
       "missing field `display`"},
      {R"({"screenshot_width":1})", "missing field `platform`"},
      {"[]", "invalid type: sequence, expected struct DesktopStateOutput"},
      {R"("linux")", "invalid type: string \"linux\", expected struct DesktopStateOutput"},
      // Media type first, then the overlay report.
      {desktop(R"(,"screenshot_mime_type":"image/jpeg","agent_overlay_capture":{"status":"excluded"})"),
       "screenshot_mime_type must be image/png"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(check_desktop_state_output(J(c.input))), c.message) << c.input;
}

TEST(DesktopStateOutputCheck, OverlayReport) {
  const Case cases[] = {
      {R"({"status":"excluded","method":"x"})", "ok"},
      {R"({"status":"excluded","method":""})", "ok"},
      {R"({"status":"excluded"})", kOverlayRule},
      {R"({"status":"excluded","method":"x","reason":"y"})", kOverlayRule},
      {R"({"status":"excluded","method":null,"reason":null})", kOverlayRule},
      {R"({"status":"not_excluded","reason":"the compositor draws the cursor"})", "ok"},
      {R"({"status":"not_excluded","method":"x"})", kOverlayRule},
      {R"({"status":"not_excluded"})", kOverlayRule},
      {R"({"status":"not_present"})", "ok"},
      {R"({"status":"not_present","reason":""})", kOverlayRule},
      {R"({"status":"not_present","method":"x"})", kOverlayRule},
      {"null", "ok"},
      {R"({"status":"excluded","method":"x","note":1})", "unknown field `note`, expected one of `status`, `method`, `reason`"},
      {R"({"method":"x"})", "missing field `status`"},
      {R"({"status":"gone"})", "unknown variant `gone`, expected one of `excluded`, `not_present`, `not_excluded`"},
      {R"({"status":"excluded","method":5})", "invalid type: integer `5`, expected a string"},
      {R"(["excluded","x",null])", "ok"},
      {R"(["not_present",null,null])", "ok"},
      {R"(["excluded","x"])", "invalid length 2, expected struct AgentOverlayCapture with 3 elements"},
      {R"([])", "invalid length 0, expected struct AgentOverlayCapture with 3 elements"},
      {R"(["excluded","x",null,null])", "invalid length 4, expected fewer elements in array"},
      {R"("excluded")", "invalid type: string \"excluded\", expected struct AgentOverlayCapture"},
  };
  for (const auto& c : cases) {
    const std::string input = desktop(",\"agent_overlay_capture\":" + c.input);
    EXPECT_EQ(outcome(check_desktop_state_output(J(input))), c.message) << c.input;
  }
}

TEST(DesktopStateOutputRecord, KeepsUnnamedMembersAndWritesThemBack) {
  auto r = read<DesktopStateOutput>(
      J(desktop(R"(,"zeta":[1,{"b":2}],"capture_id":"c1","agent_overlay_capture":{"reason":"wayland","status":"not_excluded"})")));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->platform, ContractPlatform::linux);
  EXPECT_EQ(r->screenshot_width, 1920u);
  EXPECT_EQ(r->scale_factor, 1.0);
  ASSERT_EQ(r->extra_fields.size(), 2u);
  EXPECT_EQ(to_text(r->extra_fields.at("zeta").get()), R"([1,{"b":2}])");
  ASSERT_TRUE(r->agent_overlay_capture);
  EXPECT_EQ(r->agent_overlay_capture->status, AgentOverlayCaptureStatus::not_excluded);
  EXPECT_FALSE(r->agent_overlay_capture->method);

  // Named fields in order, absent optional fields left out, kept members after them by key.
  EXPECT_EQ(to_text(to_json(*r)),
            R"({"platform":"linux","display":"primary","screenshot_width":1920,"screenshot_height":1080,)"
            R"("screen_width":1920,"screen_height":1080,"scale_factor":1.0,"screenshot_mime_type":"image/png",)"
            R"("agent_overlay_capture":{"status":"not_excluded","reason":"wayland"},"capture_id":"c1","zeta":[1,{"b":2}]})");
  auto back = read<DesktopStateOutput>(to_json(*r));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *r);

  // A kept member never overwrites a named field.
  DesktopStateOutput d = *r;
  d.extra_fields.emplace("platform", AnyJson(Json("windows")));
  EXPECT_EQ(to_json(d)["platform"], "linux");
}

TEST(DesktopStateOutputSchema, PublishedForm) {
  const Json s = desktop_state_output_schema();
  EXPECT_EQ(to_text(s),
            R"({"additionalProperties":true,"type":"object","properties":{)"
            R"("platform":{"type":"string","enum":["macos","linux","windows"]},"display":{"type":"string"},)"
            R"("screenshot_width":{"type":"integer"},"screenshot_height":{"type":"integer"},)"
            R"("screen_width":{"type":"integer"},"screen_height":{"type":"integer"},"scale_factor":{"type":"number"},)"
            R"("screenshot_mime_type":{"const":"image/png"},"screenshot_file_path":{"type":"string"},)"
            R"("agent_overlay_capture":{"required":["status"],"type":["object","null"],"properties":{)"
            R"("status":{"oneOf":[{"const":"excluded","type":"string"},{"const":"not_present","type":"string"},)"
            R"({"const":"not_excluded","type":"string"}]},"method":{"type":["string","null"]},"reason":{"type":["string","null"]}},)"
            R"("additionalProperties":false}},)"
            R"("required":["platform","display","screenshot_width","screenshot_height","screen_width","screen_height",)"
            R"("scale_factor","screenshot_mime_type"]})");
  EXPECT_EQ(to_text(s).find("description"), std::string::npos);
  EXPECT_EQ(to_text(s).find("title"), std::string::npos);

  EXPECT_TRUE(schema_accepts(s, J(desktop(R"(,"capture_coverage":0.5,"agent_overlay_capture":null)"))));
  EXPECT_TRUE(schema_accepts(s, J(desktop(R"(,"agent_overlay_capture":{"status":"excluded","method":"x"})"))));
  EXPECT_FALSE(schema_accepts(s, J(desktop(R"(,"screenshot_mime_type":"image/jpeg")"))));
  EXPECT_FALSE(schema_accepts(s, J(desktop(R"(,"agent_overlay_capture":{"status":"excluded","note":1})"))));
  EXPECT_FALSE(schema_accepts(s, J(desktop(R"(,"platform":"plan9")"))));
}

TEST(DesktopStateOutputSchema, RecordSchemaKeepsItsDocumentation) {
  const Json s = schema_of<DesktopStateOutput>(contract_schema_settings());
  EXPECT_EQ(s["title"], "DesktopStateOutput");
  const Json& overlay = s["properties"]["agent_overlay_capture"];
  EXPECT_EQ(overlay["description"],
            "Whether the Driver's own overlay pixels (agent cursor, session pill)\nwere kept out of this capture. Absent "
            "from producers that predate the\nreport.");
  EXPECT_EQ(overlay["properties"]["status"]["description"],
            "How a Driver-owned desktop capture treated Driver-owned overlay pixels.");
  EXPECT_EQ(overlay["properties"]["status"]["oneOf"][2]["description"],
            "Overlay pixels may be in the capture; `reason` says why.");
  EXPECT_EQ(overlay["properties"]["reason"]["description"],
            "Why the overlay could not be kept out, when `status` is `not_excluded`.");
  EXPECT_FALSE(s.contains("$defs"));
}

// ---- Screen size and pointer position -----------------------------------------

TEST(ScreenSizeOutputCheck, Reading) {
  const Case cases[] = {
      {R"({"width":1920,"height":1080,"scale_factor":1.25})", "ok"},
      {R"({"width":1920.5,"height":1080,"scale_factor":1,"refresh_hz":60})", "ok"},
      {R"({"width":null,"height":1080,"scale_factor":1})", "invalid type: null, expected f64"},
      {R"({"width":"1920","height":1080,"scale_factor":1})", "invalid type: string \"1920\", expected f64"},
      {R"({"width":1920})", "missing field `height`"},
      {R"([1920,1080,1])", "invalid type: sequence, expected struct ScreenSizeOutput"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(check_screen_size_output(J(c.input))), c.message) << c.input;

  auto r = read<ScreenSizeOutput>(J(R"({"width":1920,"height":1080,"scale_factor":1,"refresh_hz":60})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(to_text(to_json(*r)), R"({"width":1920.0,"height":1080.0,"scale_factor":1.0,"refresh_hz":60})");
}

TEST(CursorPositionOutputCheck, Reading) {
  const Case cases[] = {
      {R"({})", "ok"},
      {R"({"x":null,"y":null,"available":false})", "ok"},
      {R"({"x":10.5,"y":-3,"available":true,"source":"synthetic","screen":0})", "ok"},
      {R"({"x":"10"})", "invalid type: string \"10\", expected f64"},
      {R"({"available":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"source":5})", "invalid type: integer `5`, expected a string"},
      {R"([])", "invalid type: sequence, expected struct CursorPositionOutput"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(check_cursor_position_output(J(c.input))), c.message) << c.input;

  EXPECT_EQ(to_text(to_json(CursorPositionOutput{})), "{}");
  auto r = read<CursorPositionOutput>(J(R"({"y":4,"screen":"HDMI-1","x":null})"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->x);
  EXPECT_EQ(to_text(to_json(*r)), R"({"y":4.0,"screen":"HDMI-1"})");
}

TEST(ScreenAndPointerSchemas, PublishedForm) {
  EXPECT_TRUE(json_equal(published<ScreenSizeOutput>(),
                         J(R"({"type":"object","properties":{"width":{"type":"number"},"height":{"type":"number"},)"
                           R"("scale_factor":{"type":"number"}},"required":["width","height","scale_factor"],)"
                           R"("additionalProperties":true})")));
  EXPECT_TRUE(json_equal(published<CursorPositionOutput>(),
                         J(R"({"type":"object","properties":{"x":{"type":"number"},"y":{"type":"number"},)"
                           R"("available":{"type":"boolean"},"source":{"type":"string"}},"additionalProperties":true})")));
}

// ---- Clipboard ----------------------------------------------------------------------

TEST(ClipboardOutputCheck, Read) {
  const Case cases[] = {
      {R"({"supported":true,"types":[],"text":null,"privacy_sensitive":true,"content_redacted_from_telemetry":true})", "ok"},
      {R"({"supported":true,"types":["text/plain"],"privacy_sensitive":true,"content_redacted_from_telemetry":true,"x":1})", "ok"},
      {R"({"supported":true,"types":[],"text":"","privacy_sensitive":true,"content_redacted_from_telemetry":true})", "ok"},
      {R"({"supported":true,"text":null,"privacy_sensitive":true,"content_redacted_from_telemetry":true})",
       "missing field `types`"},
      {R"({"supported":false,"types":[],"privacy_sensitive":false,"content_redacted_from_telemetry":false})",
       "successful clipboard reads must be supported"},
      {R"({"supported":true,"types":[],"privacy_sensitive":true,"content_redacted_from_telemetry":false})",
       "clipboard privacy metadata must remain enabled"},
      {R"({"supported":true,"types":[],"privacy_sensitive":false,"content_redacted_from_telemetry":true})",
       "clipboard privacy metadata must remain enabled"},
      {R"({"supported":true,"types":["text/plain",5],"privacy_sensitive":true,"content_redacted_from_telemetry":true})",
       "invalid type: integer `5`, expected a string"},
      {R"({"supported":true,"types":[],"text":1,"privacy_sensitive":true,"content_redacted_from_telemetry":true})",
       "invalid type: integer `1`, expected a string"},
      {R"({"supported":"yes","types":[],"privacy_sensitive":true,"content_redacted_from_telemetry":true})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"([true,[],null,true,true])", "ok"},
      {R"([true,[],null,true])", "invalid length 4, expected struct ClipboardReadOutput with 5 elements"},
      {R"([true,[],null,true,true,1])", "invalid length 6, expected fewer elements in array"},
      {R"(5)", "invalid type: integer `5`, expected struct ClipboardReadOutput"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(check_clipboard_read_output(J(c.input))), c.message) << c.input;
}

TEST(ClipboardOutputCheck, Write) {
  const std::string ok =
      R"({"supported":true,"written_type":"image","types":["image/png"],"privacy_sensitive":true,"content_redacted_from_telemetry":true})";
  const Case cases[] = {
      {ok, "ok"},
      {R"({"supported":true,"written_type":"text","types":[],"privacy_sensitive":true,"content_redacted_from_telemetry":true})", "ok"},
      {R"({"supported":true,"written_type":"file_url","types":[],"privacy_sensitive":true,"content_redacted_from_telemetry":true})", "ok"},
      {R"({"supported":true,"written_type":"Image","types":[],"privacy_sensitive":true,"content_redacted_from_telemetry":true})",
       "written_type must be text, image, or file_url"},
      {R"({"supported":true,"written_type":"file","types":[],"privacy_sensitive":true,"content_redacted_from_telemetry":true})",
       "written_type must be text, image, or file_url"},
      {R"({"supported":false,"written_type":"file","types":[],"privacy_sensitive":true,"content_redacted_from_telemetry":true})",
       "successful clipboard writes must be supported"},
      {R"({"supported":true,"written_type":"text","types":[],"privacy_sensitive":true,"content_redacted_from_telemetry":false})",
       "clipboard privacy metadata must remain enabled"},
      {R"({"supported":true,"types":[],"privacy_sensitive":true,"content_redacted_from_telemetry":true})",
       "missing field `written_type`"},
      {R"([true,"text",[],true])", "invalid length 4, expected struct ClipboardWriteOutput with 5 elements"},
      {R"(null)", "invalid type: null, expected struct ClipboardWriteOutput"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(check_clipboard_write_output(J(c.input))), c.message) << c.input;
}

TEST(ClipboardOutputRecord, WriterAlwaysWritesEveryKey) {
  ClipboardReadOutput r;
  EXPECT_EQ(to_text(to_json(r)),
            R"({"supported":true,"types":[],"text":null,"privacy_sensitive":true,"content_redacted_from_telemetry":true})");
  r.types = {"text/plain", "UTF8_STRING"};
  r.text = "";
  EXPECT_EQ(to_text(to_json(r)),
            R"({"supported":true,"types":["text/plain","UTF8_STRING"],"text":"","privacy_sensitive":true,)"
            R"("content_redacted_from_telemetry":true})");
  ClipboardWriteOutput w;
  w.written_type = "file_url";
  w.types = {"text/uri-list"};
  EXPECT_EQ(to_text(to_json(w)),
            R"({"supported":true,"written_type":"file_url","types":["text/uri-list"],"privacy_sensitive":true,)"
            R"("content_redacted_from_telemetry":true})");
  EXPECT_FALSE(check_clipboard_write_output(to_json(w)));
}

TEST(ClipboardOutputSchema, PublishedForm) {
  const Json read_schema = published<ClipboardReadOutput>();
  EXPECT_TRUE(json_equal(
      read_schema,
      J(R"({"type":"object","properties":{"supported":{"type":"boolean"},"types":{"type":"array","items":{"type":"string"}},)"
        R"("text":{"anyOf":[{"type":"string"},{"type":"null"}]},"privacy_sensitive":{"type":"boolean"},)"
        R"("content_redacted_from_telemetry":{"type":"boolean"}},)"
        R"("required":["supported","types","text","privacy_sensitive","content_redacted_from_telemetry"],"additionalProperties":true})")));
  EXPECT_TRUE(json_equal(
      published<ClipboardWriteOutput>(),
      J(R"({"type":"object","properties":{"supported":{"type":"boolean"},"written_type":{"type":"string"},)"
        R"("types":{"type":"array","items":{"type":"string"}},"privacy_sensitive":{"type":"boolean"},)"
        R"("content_redacted_from_telemetry":{"type":"boolean"}},)"
        R"("required":["supported","written_type","types","privacy_sensitive","content_redacted_from_telemetry"],"additionalProperties":true})")));
  // The record schema itself has no "additionalProperties" keyword.
  EXPECT_FALSE(schema_of<ClipboardReadOutput>(contract_schema_settings()).contains("additionalProperties"));
  EXPECT_FALSE(schema_accepts(read_schema, J(R"({"supported":true,"types":[],"privacy_sensitive":true,"content_redacted_from_telemetry":true})")));
  EXPECT_TRUE(schema_accepts(read_schema, J(R"({"supported":true,"types":[],"text":null,"privacy_sensitive":true,"content_redacted_from_telemetry":true})")));
}

// ---- Sessions ----------------------------------------------------------------------

std::string summary(const std::string& more = "") {
  return R"({"session":"research-run-1","implicit":false,"state":"active","client_kind":"mcp","transport":"mcp_stdio",)"
         R"("cursor_visible":true,"recording_active":false,"idle_seconds":3,"expires_in_seconds":1800)" +
         more + "}";
}

TEST(SessionOutputCheck, Reading) {
  const Case cases[] = {
      {summary(), "ok"},
      {summary(R"(,"session":null)"), "ok"},
      {R"({"implicit":true,"state":"active","client_kind":"cli","transport":"cli","cursor_visible":false,)"
       R"("recording_active":false,"idle_seconds":0,"expires_in_seconds":0,"label_source":"lease"})",
       "ok"},
      {summary(R"(,"session":5)"), "invalid type: integer `5`, expected a string"},
      {summary(R"(,"state":"ended")"), "unknown variant `ended`, expected `active` or `ending`"},
      {summary(R"(,"transport":"stdio")"), "unknown variant `stdio`, expected one of `cli`, `daemon`, `mcp_stdio`, `mcp_http`"},
      {summary(R"(,"client_kind":"CLI")"),
       "unknown variant `CLI`, expected one of `cli`, `direct`, `mcp`, `python_sdk`, `typescript_sdk`"},
      {summary(R"(,"state":{"ending":null})"), "ok"},
      {summary(R"(,"state":{"ending":1})"), "invalid type: integer `1`, expected unit"},
      {summary(R"(,"state":{})"), "invalid value: map, expected map with a single key"},
      {summary(R"(,"state":3)"), "invalid type: integer `3`, expected string or map"},
      {summary(R"(,"idle_seconds":0)"), "ok"},
      {summary(R"(,"idle_seconds":18446744073709551615)"), "ok"},
      {summary(R"(,"idle_seconds":-1)"), "invalid value: integer `-1`, expected u64"},
      {summary(R"(,"expires_in_seconds":1.5)"), "invalid type: floating point `1.5`, expected u64"},
      {summary(R"(,"cursor_visible":"yes")"), "invalid type: string \"yes\", expected a boolean"},
      {R"({"session":"a","client_kind":"cli"})", "missing field `implicit`"},
      {R"({"implicit":true,"state":"active","client_kind":"cli","transport":"cli","cursor_visible":false,)"
       R"("idle_seconds":0,"expires_in_seconds":0})",
       "missing field `recording_active`"},
      {R"([null,true,"active","direct","daemon",false,false,1,2])", "ok"},
      {R"([null,true,"active","direct","daemon",false,false,1])", "invalid length 8, expected struct SessionOutput with 9 elements"},
      {R"([null,true,"active","direct","daemon",false,false,1,2,3])", "invalid length 10, expected fewer elements in array"},
      {R"("research-run-1")", "invalid type: string \"research-run-1\", expected struct SessionOutput"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(check_session_output(J(c.input))), c.message) << c.input;
}

TEST(ListSessionsOutputCheck, Reading) {
  const Case cases[] = {
      {R"({"sessions":[]})", "ok"},
      {R"({"sessions":[],"next_cursor":null})", "ok"},
      {"{\"sessions\":[" + summary() + "," + summary(R"(,"session":null)") + "],\"next_cursor\":\"c2\"}", "ok"},
      {R"({"next_cursor":null})", "missing field `sessions`"},
      {R"({"next_cursor":"x"})", "missing field `sessions`"},
      {R"({"sessions":[],"next_cursor":5})", "invalid type: integer `5`, expected a string"},
      {R"({"sessions":{}})", "invalid type: map, expected a sequence"},
      {"{\"sessions\":[" + summary() + "," + summary(R"(,"state":"ended")") + "]}",
       "unknown variant `ended`, expected `active` or `ending`"},
      {R"([[],null])", "ok"},
      {R"([[]])", "invalid length 1, expected struct ListSessionsOutput with 2 elements"},
      {R"(true)", "invalid type: boolean `true`, expected struct ListSessionsOutput"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(check_list_sessions_output(J(c.input))), c.message) << c.input;
}

TEST(EndSessionOutputCheck, Reading) {
  const Case cases[] = {
      {R"({"session":"work","active":false})", "ok"},
      {R"({"session":"work","active":false,"cleanup":"done"})", "ok"},
      {R"({"session":"work","active":true})", "active must be false"},
      {R"({"active":false})", "missing field `session`"},
      {R"({"active":true})", "missing field `session`"},
      {R"({"session":null,"active":false})", "invalid type: null, expected a string"},
      {R"({"session":"work","active":"no"})", "invalid type: string \"no\", expected a boolean"},
      {R"(["work",false])", "ok"},
      {R"(["work",true])", "active must be false"},
      {R"(["work"])", "invalid length 1, expected struct EndSessionOutput with 2 elements"},
      {R"(["work",false,1])", "invalid length 3, expected fewer elements in array"},
      {R"("work")", "invalid type: string \"work\", expected struct EndSessionOutput"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(check_end_session_output(J(c.input))), c.message) << c.input;
  // Reading applies the rule as well.
  auto r = read<EndSessionOutput>(J(R"({"session":"work","active":true})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "active must be false");
}

TEST(SessionOutputRecords, WritersWriteEveryKey) {
  SessionOutput s;
  s.implicit = true;
  s.client_kind = SessionClientKindOutput::python_sdk;
  s.transport = SessionTransportOutput::mcp_http;
  s.idle_seconds = 12;
  s.expires_in_seconds = 3600;
  EXPECT_EQ(to_text(to_json(s)),
            R"({"session":null,"implicit":true,"state":"active","client_kind":"python_sdk","transport":"mcp_http",)"
            R"("cursor_visible":false,"recording_active":false,"idle_seconds":12,"expires_in_seconds":3600})");
  ListSessionsOutput list;
  EXPECT_EQ(to_text(to_json(list)), R"({"sessions":[],"next_cursor":null})");
  list.sessions.push_back(s);
  list.next_cursor = "opaque";
  auto back = read<ListSessionsOutput>(to_json(list));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, list);
  EXPECT_EQ(to_text(to_json(EndSessionOutput{"work", false})), R"({"session":"work","active":false})");
}

TEST(SessionOutputSchemas, PublishedForm) {
  const char* kSummarySchema =
      R"({"type":"object","properties":{"session":{"anyOf":[{"type":"string"},{"type":"null"}]},"implicit":{"type":"boolean"},)"
      R"("state":{"type":"string","enum":["active","ending"]},)"
      R"("client_kind":{"type":"string","enum":["cli","direct","mcp","python_sdk","typescript_sdk"]},)"
      R"("transport":{"type":"string","enum":["cli","daemon","mcp_stdio","mcp_http"]},)"
      R"("cursor_visible":{"type":"boolean"},"recording_active":{"type":"boolean"},)"
      R"("idle_seconds":{"type":"integer","minimum":0},"expires_in_seconds":{"type":"integer","minimum":0}},)"
      R"("required":["session","implicit","state","client_kind","transport","cursor_visible","recording_active",)"
      R"("idle_seconds","expires_in_seconds"]})";
  Json summary_root = J(kSummarySchema);
  summary_root["additionalProperties"] = true;
  const Json session_schema = published<SessionOutput>();
  EXPECT_TRUE(json_equal(session_schema, summary_root)) << to_text(session_schema);

  Json list = J(R"({"type":"object","properties":{"sessions":{"type":"array"},)"
                R"("next_cursor":{"anyOf":[{"type":"string"},{"type":"null"}]}},)"
                R"("required":["sessions","next_cursor"],"additionalProperties":true})");
  list["properties"]["sessions"]["items"] = J(kSummarySchema);
  const Json list_schema = published<ListSessionsOutput>();
  EXPECT_TRUE(json_equal(list_schema, list)) << to_text(list_schema);

  const Json end_schema = published<EndSessionOutput>();
  EXPECT_TRUE(json_equal(end_schema, J(R"({"type":"object","properties":{"session":{"type":"string"},"active":{"const":false}},)"
                                       R"("required":["session","active"],"additionalProperties":true})")))
      << to_text(end_schema);

  // Where the published schemas and the checks part ways.
  EXPECT_FALSE(check_session_output(J(R"({"implicit":true,"state":"active","client_kind":"cli","transport":"cli",)"
                                      R"("cursor_visible":false,"recording_active":false,"idle_seconds":0,"expires_in_seconds":0})")));
  EXPECT_FALSE(schema_accepts(session_schema, J(R"({"implicit":true,"state":"active","client_kind":"cli","transport":"cli",)"
                                                R"("cursor_visible":false,"recording_active":false,"idle_seconds":0,"expires_in_seconds":0})")));
  EXPECT_TRUE(schema_accepts(session_schema, J(summary(R"(,"session":null,"extra":1)"))));
  EXPECT_FALSE(schema_accepts(list_schema, J(R"({"sessions":[]})")));
  EXPECT_TRUE(schema_accepts(list_schema, J(R"({"sessions":[],"next_cursor":null})")));
  EXPECT_FALSE(schema_accepts(end_schema, J(R"({"session":"research-run-1","active":true})")));
  EXPECT_TRUE(schema_accepts(end_schema, J(R"({"session":"research-run-1","active":false})")));

  // The record schemas keep their documentation until publication.
  const Json end_record = schema_of<EndSessionOutput>(contract_schema_settings());
  EXPECT_EQ(end_record["description"], "Successful structured result returned by `end_session`.");
  const Json summary_record = schema_of<SessionOutput>(contract_schema_settings());
  EXPECT_EQ(summary_record["description"], "Content-free lifecycle state safe for an ordinary agent transport.");
  EXPECT_EQ(summary_record["properties"]["session"]["description"],
            "Sanitized public label, or null for an unnamed implicit session.");
}

// ---- Verification -------------------------------------------------------------------

TEST(VerifyStateOutputCheck, Reading) {
  const std::string ok = R"({"status":"satisfied","stable":true,"elapsed_ms":120,"samples":2,"predicates":[]})";
  const Case cases[] = {
      {ok, "ok"},
      {R"({"status":"unknown","stable":false,"elapsed_ms":0,"samples":1,"predicates":[],"note":"x"})", "ok"},
      {R"({"status":"satisfied","stable":true,"elapsed_ms":120,"samples":-1,"predicates":[]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"status":"satisfied","stable":true,"elapsed_ms":120,"samples":2.5,"predicates":[]})",
       "invalid type: floating point `2.5`, expected u64"},
      {R"({"status":"passed","stable":true,"elapsed_ms":120,"samples":2,"predicates":[]})",
       "unknown variant `passed`, expected one of `satisfied`, `unsatisfied`, `unknown`"},
      {R"({"status":"satisfied","stable":1,"elapsed_ms":120,"samples":2,"predicates":[]})",
       "invalid type: integer `1`, expected a boolean"},
      {R"(["satisfied",true,120,2])", "invalid length 4, expected struct VerifyStateOutput with 5 elements"},
      {R"(["satisfied",true,120,2,[],null])", "invalid length 6, expected fewer elements in array"},
      {R"(["satisfied",true,120,2,[]])", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(check_verify_state_output(J(c.input))), c.message) << c.input;
}

}  // namespace
}  // namespace kiv::contract
