// The result record, its envelope, the checks before it leaves, and the
// shared refusal builders, compared as exact JSON text.
#include "kiv/core/pipeline/mcp_result.hpp"
#include "kiv/core/pipeline/refusal.hpp"
#include "pipeline_test_support.hpp"

namespace kiv::core {
namespace {

using testing::envelope_text;
using testing::J;

TEST(Envelope, PlainErrorAndRefusedShapes) {
  EXPECT_EQ(envelope_text(text_result("hi")), R"({"content":[{"type":"text","text":"hi"}]})");
  EXPECT_EQ(envelope_text(with_structured_content(text_result("hi"), J(R"({"a":1})"))),
            R"({"content":[{"type":"text","text":"hi"}],"structuredContent":{"a":1}})");
  EXPECT_EQ(envelope_text(error_result_from_str("bad")), R"({"content":[{"type":"text","text":"bad"}],"isError":true})");
  EXPECT_EQ(envelope_text(refused_result("c", "m")),
            R"({"content":[{"type":"text","text":"m"}],"isError":true,"structuredContent":{"status":"refused","refusal":{"code":"c","message":"m"}}})");
  ToolResult image;
  image.content.push_back(ToolContent::image_item("AAA", "image/png"));
  image.content.back().annotations = AnyJson(J(R"({"p":1})"));
  EXPECT_EQ(envelope_text(image),
            R"({"content":[{"type":"image","data":"AAA","mimeType":"image/png","annotations":{"p":1}}]})");
}

TEST(InvalidOutput, EnvelopeAndReplacement) {
  EXPECT_EQ(to_text(invalid_output_envelope("m")),
            R"({"content":[{"type":"text","text":"m; the tool may have executed. Verify state before retrying."}],"isError":true,"structuredContent":{"code":"tool_output_invalid","execution_state":"unknown"}})");
  EXPECT_EQ(to_text(replace_with_invalid_output(J(R"({"content":[{"type":"text","text":"t"}],"structuredContent":null})"), "m")),
            R"({"content":[{"type":"text","text":"m; the tool may have executed. Verify state before retrying."},{"type":"text","text":"t"}],"isError":true,"structuredContent":{"code":"tool_output_invalid","execution_state":"unknown","invalid_output":null}})");
}

struct WriterCase {
  const char* tool;
  const char* envelope;
  const char* expected;
};

class McpWriter : public ::testing::TestWithParam<WriterCase> {};

TEST_P(McpWriter, NormalisesChecksAndStringifies) {
  const auto& c = GetParam();
  EXPECT_EQ(to_text(write_mcp_result(c.tool, J(c.envelope))), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, McpWriter,
    ::testing::Values(
        WriterCase{"x", R"({"content":[],"isError":true})",
                   R"({"content":[],"isError":true,"structuredContent":{"code":"tool_invocation_failed"}})"},
        WriterCase{"x", R"({"content":[],"isError":true,"structuredContent":"oops"})",
                   R"({"content":[],"isError":true,"structuredContent":{"detail":"oops","code":"tool_invocation_failed"}})"},
        WriterCase{"x", R"({"content":[],"structuredContent":{"status":"refused","refusal":{}},"isError":true})",
                   R"({"content":[],"isError":true,"structuredContent":{"status":"refused","refusal":{}}})"},
        WriterCase{"click", R"({"content":[{"type":"text","text":"t"}],"structuredContent":null})",
                   R"({"content":[{"type":"text","text":"internal output mismatch for click: tool advertises an output schema but returned no structured content; the tool may have executed. Verify state before retrying."},{"type":"text","text":"t"}],"isError":true,"structuredContent":{"code":"tool_output_invalid","execution_state":"unknown","invalid_output":null}})"},
        WriterCase{"click", R"({"content":[],"structuredContent":{"status":"x"}})",
                   R"({"content":[],"structuredContent":{"status":"x"}})"},
        WriterCase{"click", R"({"content":[],"structuredContent":{"effect":"nonsense","route":"dom"}})",
                   R"({"content":[{"type":"text","text":"internal output mismatch for click: structured content does not match the advertised output schema; the tool may have executed. Verify state before retrying."}],"isError":true,"structuredContent":{"code":"tool_output_invalid","execution_state":"unknown","invalid_output":{"effect":"nonsense","route":"dom"}}})"},
        WriterCase{"click", R"({"content":[],"structuredContent":{"effect":"unverifiable","route":"dom"}})",
                   R"({"content":[],"structuredContent":{"effect":"unverifiable","route":"dom"}})"},
        WriterCase{"click", R"([1])",
                   R"({"content":[{"type":"text","text":"internal result mismatch for click: tool result is not an object; the tool may have executed. Verify state before retrying."}],"isError":true,"structuredContent":{"code":"tool_output_invalid","execution_state":"unknown"}})"},
        WriterCase{"no_such_tool", R"({"content":[],"structuredContent":{"window_id":9007199254740993,"w":{"window_id":42}}})",
                   R"({"content":[],"structuredContent":{"window_id":"9007199254740993","w":{"window_id":42}}})"}));

TEST(Refusals, SharedShapes) {
  EXPECT_EQ(envelope_text(permission_denied_result("no")),
            R"({"content":[{"type":"text","text":"no"}],"isError":true,"structuredContent":{"status":"refused","refusal":{"code":"permission_denied","message":"no"}}})");
  EXPECT_EQ(to_text(*session_ended_refusal(std::string("w")).structured_json()),
            R"({"status":"refused","refusal":{"code":"session_ended","message":"session 'w' has ended; call start_session with session 'w' to start it again, or use a new session label"}})");
  EXPECT_EQ(session_ended_refusal(std::nullopt).first_text()->text,
            "this transport's unnamed session has ended; call start_session without a session label to start a new one");
  EXPECT_EQ(envelope_text(input_busy_refusal({InputLane::Kind::pid, 4242})),
            R"({"content":[{"type":"text","text":"text input is already active for pid 4242"}],"isError":true,"structuredContent":{"status":"refused","refusal":{"code":"input_busy","message":"text input is already active for pid 4242","lane":{"kind":"pid","pid":4242}}}})");
  EXPECT_EQ(to_text(input_busy_refusal({InputLane::Kind::desktop, 0}).structured_json()->at("refusal").at("lane")),
            R"({"kind":"desktop"})");
  EXPECT_EQ(to_text(*zoom_context_missing_refusal(5, std::nullopt).structured_json()),
            R"({"status":"refused","refusal":{"code":"zoom_context_missing","message":"The zoom coordinate context is missing or was replaced by a newer snapshot. Call get_window_state and zoom again on the same connection before using from_zoom coordinates."},"code":"zoom_context_missing","pid":5,"window_id":null})");
}

TEST(Refusals, WindowPixelsUnresolved) {
  auto r = window_pixels_unresolved_hint(77, 9, PixelsUnresolvedReason::other_session);
  EXPECT_EQ(envelope_text(r),
            R"({"content":[{"type":"text","text":"The current screenshot of window 9 belongs to another session. Call get_window_state(pid:77, window_id:9) on this connection before using pixels."}],"isError":true,"structuredContent":{"code":"screenshot_context_missing","reason":"other_session","pid":77,"window_id":9}})");
  auto never = window_pixels_unresolved_hint(77, std::nullopt, PixelsUnresolvedReason::window_never_read);
  EXPECT_EQ(never.first_text()->text,
            "No screenshot of this window in this session: it has not been read yet. Call get_window_state(pid, "
            "window_id) and take x,y from that window's own screenshot; pixels read off another window's screenshot "
            "do not apply to it.");
  EXPECT_EQ(to_text(*never.structured_json()),
            R"({"code":"screenshot_context_missing","reason":"window_never_read","pid":77,"window_id":null})");
  EXPECT_EQ(window_pixels_unresolved_hint(std::nullopt, 4, PixelsUnresolvedReason::no_screenshot).first_text()->text,
            "No screenshot frame for window 4: its latest read had no screenshot and the window changed size since the "
            "last one (or it was never captured). Call get_window_state(pid, window_id:4) with the default screenshot "
            "and take x,y from that image.");
  EXPECT_EQ(window_pixels_unresolved_hint(1, std::nullopt, PixelsUnresolvedReason::ambiguous_window).first_text()->text,
            "Pass window_id: this process has several windows without one shared screenshot frame. Then call "
            "get_window_state(pid, window_id) if that window has no screenshot yet.");
}

TEST(Refusals, BackgroundUnavailableKeepsExistingKeys) {
  auto r = background_unavailable_result("msg", "why", J(R"({"code":"other","x":1})"));
  EXPECT_EQ(to_text(*r.structured_json()),
            R"({"code":"background_unavailable","x":1,"effect":"refused","suggestion":"Retry this action with delivery_mode:\"foreground\".","escalation":{"recommended":"foreground","reason":"why"}})");
  EXPECT_EQ(to_text(*background_unavailable_result("m", "r", Json(3)).structured_json()).rfind(
                R"({"effect":"refused","code":"background_unavailable")", 0),
            0u);
}

}  // namespace
}  // namespace kiv::core
