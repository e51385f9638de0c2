#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kiv/sdk/typed_result.hpp"

namespace kiv::sdk {
namespace {

Json J(const char* text) { return *parse_json(text); }

std::string failure(const char* tool, const char* result) {
  auto r = read_typed_tool_result(tool, J(result));
  EXPECT_FALSE(r) << result;
  return r ? std::string() : r.error().display();
}

TEST(ToolArguments, ReadsOneObject) {
  EXPECT_EQ(*parse_tool_arguments("click", " \t{\"b\":1,\"a\":2}\n"), J(R"({"b":1,"a":2})"));
  EXPECT_EQ(to_text(*parse_tool_arguments("click", R"({"b":1,"a":2})")), R"({"b":1,"a":2})");
  auto arr = parse_tool_arguments("click", "[]");
  ASSERT_FALSE(arr);
  EXPECT_EQ(arr.error().display(), "invalid arguments for click: arguments must be a JSON object");
  for (const char* bad : {"", "{} x", "{\"a\":}", "{\"a\":1"}) {
    auto r = parse_tool_arguments("click", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, SdkError::Kind::invalid_arguments);
    EXPECT_EQ(r.error().display().rfind("invalid arguments for click: ", 0), 0u);
    EXPECT_NE(r.error().message.find(" at line 1 column "), std::string::npos) << r.error().message;
  }
  std::string deep(128, '[');
  deep += std::string(128, ']');
  EXPECT_FALSE(parse_tool_arguments("t", "{\"a\":" + deep + "}"));
  std::string ok(126, '[');
  ok += std::string(126, ']');
  EXPECT_TRUE(parse_tool_arguments("t", "{\"a\":" + ok + "}"));
}

TEST(TypedResult, CollectsTextsImagesAndFlags) {
  auto r = read_typed_tool_result(
      "list_windows",
      J(R"({"content":[{"type":"text","text":"a"},{"type":"image","data":"x"},{"type":"text","text":"b"},)"
        R"({"type":"image","mimeType":"image/png","data":"iVBOR"},{"type":5},"junk",{"type":"resource"}],)"
        R"("structuredContent":{"degraded":true,"windows":[]}})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "a\nb");
  ASSERT_EQ(r->images.size(), 1u);
  EXPECT_EQ(r->images[0], (ToolImage{"image/png", "iVBOR"}));
  EXPECT_TRUE(r->degraded);
  EXPECT_FALSE(r->is_error);
  EXPECT_EQ(r->structured_json, std::optional<std::string>(R"({"degraded":true,"windows":[]})"));
  EXPECT_FALSE(r->action_result);
  EXPECT_EQ(r->raw_json.substr(0, 12), R"({"content":[)");
  auto none = read_typed_tool_result("list_windows", J(R"({"structuredContent":{"degraded":"yes"}})"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->text, "");
  EXPECT_TRUE(none->images.empty());
  EXPECT_FALSE(none->degraded);
  EXPECT_EQ(failure("click", "[1]"), "invalid daemon response: tool result must be a JSON object");
}

TEST(TypedResult, RefusalCodes) {
  auto r = read_typed_tool_result(
      "click", J(R"({"isError":true,"structuredContent":{"status":"refused","refusal":{"code":"target_occluded"}}})"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_error);
  EXPECT_EQ(r->refusal_code, std::optional<std::string>("target_occluded"));
  EXPECT_FALSE(r->action_result);
  EXPECT_EQ(failure("click", R"({"structuredContent":{"status":"refused","refusal":{"code":"target_occluded"}}})"),
            "invalid daemon response: click returned an invalid ActionResult: unknown field `status`, expected one of "
            "`effect`, `route`, `delivery`, `evidence`, `escalation`, `summary`, `error`, `committed`, `hint`, "
            "`next_call`, `fast_path`");
  auto coded = read_typed_tool_result(
      "list_windows", J(R"({"structuredContent":{"code":5,"refusal":{"code":"target_occluded"}}})"));
  EXPECT_EQ(coded->refusal_code, std::optional<std::string>("target_occluded"));
  auto top = read_typed_tool_result("list_windows",
                                    J(R"({"structuredContent":{"code":"a","refusal":{"code":"b"}}})"));
  EXPECT_EQ(top->refusal_code, std::optional<std::string>("a"));
}

TEST(TypedResult, ActionResultsKeepTheirRules) {
  struct Case {
    const char* structured;
    const char* error;  // null: valid
  } cases[] = {
      {R"({"effect":"confirmed","route":"accessibility"})", "confirmed effect requires evidence"},
      {R"({"effect":"confirmed","route":"accessibility","evidence":[{"kind":"window_change"}]})", nullptr},
      {R"({"effect":"refused","route":"accessibility","evidence":[]})", "refused effect cannot include evidence"},
      {R"({"effect":"refused","route":"accessibility","evidence":[],"delivery":{"mode":"background"}})",
       "refused effect cannot include delivery"},
      {R"({"effect":"partial","route":"dom","delivery":{"mode":"background"}})", "partial effect requires delivered_count"},
      {R"({"effect":"partial","route":"dom","delivery":["background",3]})", nullptr},
      {R"({"effect":"unverifiable","route":"dom","error":{"code":"x"}})", "error is only reported with a refused effect"},
      {R"({"effect":{"confirmed":null},"route":"dom","evidence":[{"kind":"value_readback"}]})", nullptr},
      {R"({"effect":{"confirmed":1},"route":"dom"})", "invalid type: integer `1`, expected unit"},
      {R"({"effect":{},"route":"dom"})", "invalid value: map, expected map with a single key"},
      {R"({"effect":"unverifiable"})", "missing field `route`"},
      {R"({"effect":"unverifiable","route":"dom","next_call":{"tool":"get_window_state","arguments":[]}})",
       "next_call arguments must be a JSON object"},
      {R"({"effect":"unverifiable","route":"dom","delivery":{"mode":"background","delivered_count":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"effect":"unverifiable","route":"dom","delivery":{"mode":"background","delivered_count":2.0}})",
       "invalid type: floating point `2.0`, expected u32"},
  };
  for (const auto& c : cases) {
    std::string result = std::string(R"({"structuredContent":)") + c.structured + "}";
    auto r = read_typed_tool_result("click", J(result.c_str()));
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.structured << " " << r.error().display();
      EXPECT_TRUE(r->action_result);
    } else {
      ASSERT_FALSE(r) << c.structured;
      EXPECT_EQ(r.error().display(), std::string("invalid daemon response: click returned an invalid ActionResult: ") + c.error);
    }
  }
  EXPECT_EQ(failure("click", R"({"content":[]})"), "invalid daemon response: click response omitted ActionResult");
  EXPECT_EQ(failure("click", R"({"structuredContent":[1]})"), "invalid daemon response: click response omitted ActionResult");
  // isError given as text is not an error: the output is read.
  EXPECT_EQ(failure("click", R"({"isError":"true"})"), "invalid daemon response: click response omitted ActionResult");
  auto kept = read_typed_tool_result(
      "click", J(R"({"structuredContent":{"effect":"unverifiable","route":"dom","next_call":{"tool":"t","arguments":{"b":1,"a":2}},"fast_path":5}})"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->action_result->next_call->arguments.text, R"({"b":1,"a":2})");
  EXPECT_FALSE(kept->action_result->fast_path.text);
}

TEST(TypedResult, VerifyStateOutput) {
  auto ok = read_typed_tool_result(
      "verify_state",
      J(R"({"structuredContent":{"status":"satisfied","stable":true,"elapsed_ms":0,"samples":1,"predicates":[],"extra":1}})"));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_TRUE(ok->verify_state_output);
  EXPECT_EQ(failure("verify_state",
                    R"({"structuredContent":{"status":"satisfied","stable":true,"elapsed_ms":0,"predicates":[]}})"),
            "invalid daemon response: verify_state returned an invalid VerifyStateOutput: missing field `samples`");
  EXPECT_EQ(failure("verify_state", R"({"structuredContent":{"stable":true,"elapsed_ms":0,"predicates":[]}})"),
            "invalid daemon response: verify_state returned an invalid VerifyStateOutput: missing field `status`");
  EXPECT_EQ(failure("verify_state", R"({})"), "invalid daemon response: verify_state response omitted VerifyStateOutput");
  EXPECT_TRUE(read_typed_tool_result("verify_state", J(R"({"isError":true})")));
}

}  // namespace
}  // namespace kiv::sdk
