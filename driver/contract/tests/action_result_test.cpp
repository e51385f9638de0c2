#include "kiv/contract/action_result.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "kiv/contract/schema.hpp"
#include "schema_check.hpp"

namespace kiv::contract {
namespace {

Json J(const char* text) { return Json::parse(text); }
std::string outcome(const ReadError& e) { return e ? *e : "ok"; }

constexpr const char* kResultKeys =
    "one of `effect`, `route`, `delivery`, `evidence`, `escalation`, `summary`, `error`, `committed`, `hint`, "
    "`next_call`, `fast_path`";

struct Case {
  const char* input;
  std::string message;
};

TEST(ActionResultCheck, ReadingFailuresGiveTheReadersMessage) {
  const Case cases[] = {
      {R"({"effect":"suspected_noop","route":"global_input"})", "ok"},
      {R"({"effect":{"unverifiable":null},"route":"dom"})", "ok"},
      {R"({"route":"dom"})", "missing field `effect`"},
      {R"({})", "missing field `effect`"},
      {R"({"effect":"unverifiable"})", "missing field `route`"},
      {R"({"effect":"unverifiable","route":"dom","status":"ok"})", std::string("unknown field `status`, expected ") + kResultKeys},
      // The first unknown key in document order is reported, before any missing field.
      {R"({"zeta":1,"alpha":2})", std::string("unknown field `zeta`, expected ") + kResultKeys},
      {R"({"effect":"Confirmed","route":"dom"})",
       "unknown variant `Confirmed`, expected one of `confirmed`, `partial`, `unverifiable`, `suspected_noop`, `refused`"},
      {R"({"effect":"unverifiable","route":"uia"})",
       "unknown variant `uia`, expected one of `accessibility`, `synthetic_events`, `global_input`, `system_api`, `dom`, "
       "`trusted_input`"},
      {R"({"effect":{"unverifiable":1},"route":"dom"})", "invalid type: integer `1`, expected unit"},
      {R"({"effect":{},"route":"dom"})", "invalid value: map, expected map with a single key"},
      {R"({"effect":5,"route":"dom"})", "invalid type: integer `5`, expected string or map"},
      {R"({"effect":"unverifiable","route":"dom","summary":5})", "invalid type: integer `5`, expected a string"},
      {R"({"effect":"unverifiable","route":"dom","summary":"","hint":""})", "ok"},
      {R"({"effect":"unverifiable","route":"dom","evidence":{}})", "invalid type: map, expected a sequence"},
      {R"({"effect":"confirmed","route":"dom","evidence":[{"kind":"screenshot"}]})",
       "unknown variant `screenshot`, expected `value_readback` or `window_change`"},
      {R"({"effect":"confirmed","route":"dom","evidence":[{"kind":"window_change","detail":7}]})",
       "invalid type: integer `7`, expected a string"},
      {R"({"effect":"confirmed","route":"dom","committed":"pending","evidence":[{"kind":"value_readback"}]})",
       "unknown variant `pending`, expected one of `committed`, `not_committed`, `unproven`"},
      {R"("done")", "invalid type: string \"done\", expected struct ActionResult"},
      {R"(null)", "invalid type: null, expected struct ActionResult"},
      // Positional form: effect and route are needed, the rest may be left off.
      {R"(["unverifiable","dom"])", "ok"},
      {R"(["unverifiable"])", "invalid length 1, expected struct ActionResult with 11 elements"},
      {R"([])", "invalid length 0, expected struct ActionResult with 11 elements"},
      {R"(["unverifiable","dom",null,null,null,null,null,null,null,null,null,null])",
       "invalid length 12, expected fewer elements in array"},
      {R"(["refused","dom",null,null,null,"no window",{"code":"window_gone"}])", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(check_action_result(J(c.input))), c.message) << c.input;
}

TEST(ActionResultCheck, ComponentRecords) {
  const Case cases[] = {
      {R"({"effect":"partial","route":"dom","delivery":{"mode":"background","delivered_count":4294967295}})", "ok"},
      {R"({"effect":"partial","route":"dom","delivery":{"mode":"background","delivered_count":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"effect":"partial","route":"dom","delivery":{"mode":"background","delivered_count":-1}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"effect":"partial","route":"dom","delivery":{"mode":"background","delivered_count":1.5}})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"effect":"partial","route":"dom","delivery":{"mode":"background","delivered_count":3.0}})",
       "invalid type: floating point `3.0`, expected u32"},
      {R"({"effect":"unverifiable","route":"dom","delivery":{"mode":"background","path":"x"}})",
       "unknown field `path`, expected `mode` or `delivered_count`"},
      {R"({"effect":"unverifiable","route":"dom","delivery":{"delivered_count":2}})", "missing field `mode`"},
      {R"({"effect":"unverifiable","route":"dom","delivery":"fast"})",
       "invalid type: string \"fast\", expected struct ActionDelivery"},
      {R"({"effect":"partial","route":"dom","delivery":["foreground",3]})", "ok"},
      {R"({"effect":"unverifiable","route":"dom","delivery":["foreground"]})", "ok"},
      {R"({"effect":"unverifiable","route":"dom","delivery":["foreground",3,1]})",
       "invalid length 3, expected fewer elements in array"},
      {R"({"effect":"unverifiable","route":"dom","delivery":[]})",
       "invalid length 0, expected struct ActionDelivery with 2 elements"},
      {R"({"effect":"confirmed","route":"dom","evidence":[{"detail":"x"}]})", "missing field `kind`"},
      {R"({"effect":"confirmed","route":"dom","evidence":[5]})", "invalid type: integer `5`, expected struct ActionEvidence"},
      {R"({"effect":"unverifiable","route":"dom","escalation":{"target":"pixel"}})", "missing field `reason`"},
      {R"({"effect":"unverifiable","route":"dom","escalation":{}})", "missing field `target`"},
      {R"({"effect":"unverifiable","route":"dom","escalation":["pixel"]})",
       "invalid length 1, expected struct ActionEscalation with 2 elements"},
      {R"({"effect":"unverifiable","route":"dom","escalation":{"target":"foreground","reason":"suspected_noop"}})", "ok"},
      {R"({"effect":"unverifiable","route":"dom","escalation":{"target":"pixel","reason":"foreground"}})",
       "unknown variant `foreground`, expected one of `route_unavailable`, `delivery_failed`, `effect_unconfirmed`, "
       "`suspected_noop`, `permission_required`"},
      {R"({"effect":"refused","route":"dom","error":{"hint":"x"}})", "missing field `code`"},
      {R"({"effect":"refused","route":"dom","error":["busy"]})", "ok"},
      {R"({"effect":"refused","route":"dom","error":{"code":"busy","retry":true}})",
       "unknown field `retry`, expected `code` or `hint`"},
      {R"({"effect":"unverifiable","route":"dom","next_call":{"tool":"get_window_state","arguments":{}}})", "ok"},
      {R"({"effect":"unverifiable","route":"dom","next_call":{"tool":"get_window_state","arguments":null}})",
       "next_call arguments must be a JSON object"},
      {R"({"effect":"unverifiable","route":"dom","next_call":{"tool":"get_window_state","arguments":[]}})",
       "next_call arguments must be a JSON object"},
      {R"({"effect":"unverifiable","route":"dom","next_call":{"tool":"get_window_state","arguments":"{}"}})",
       "next_call arguments must be a JSON object"},
      {R"({"effect":"unverifiable","route":"dom","next_call":{"tool":"get_window_state"}})", "missing field `arguments`"},
      {R"({"effect":"unverifiable","route":"dom","next_call":{"arguments":{}}})", "missing field `tool`"},
      {R"({"effect":"unverifiable","route":"dom","next_call":["get_window_state"]})",
       "invalid length 1, expected struct ActionNextCall with 2 elements"},
      {R"({"effect":"unverifiable","route":"dom","fast_path":"on"})", "ok"},
      {R"({"effect":"unverifiable","route":"dom","fast_path":12})", "ok"},
      {R"({"effect":"unverifiable","route":"dom","fast_path":[1]})", "ok"},
      {R"({"effect":"unverifiable","route":"dom","fast_path":{}})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(check_action_result(J(c.input))), c.message) << c.input;
}

TEST(ActionResultCheck, Invariants) {
  const Case cases[] = {
      {R"({"effect":"confirmed","route":"accessibility"})", "confirmed effect requires evidence"},
      {R"({"effect":"confirmed","route":"accessibility","evidence":[]})", "confirmed effect requires evidence"},
      {R"({"effect":"confirmed","route":"accessibility","evidence":null})", "confirmed effect requires evidence"},
      {R"({"effect":"confirmed","route":"trusted_input","evidence":[{"kind":"value_readback"}]})", "ok"},
      {R"({"effect":"confirmed","route":"dom","evidence":[{"kind":"value_readback"}],"error":{"code":"x"}})",
       "error is only reported with a refused effect"},
      {R"({"effect":"confirmed","route":"dom","evidence":[{"kind":"value_readback"}],"delivery":{"mode":"foreground"},)"
       R"("committed":"unproven"})",
       "ok"},
      {R"({"effect":"partial","route":"dom"})", "partial effect requires delivered_count"},
      {R"({"effect":"partial","route":"dom","delivery":{"mode":"background"}})", "partial effect requires delivered_count"},
      {R"({"effect":"partial","route":"dom","delivery":{"mode":"background","delivered_count":null}})",
       "partial effect requires delivered_count"},
      {R"({"effect":"partial","route":"dom","delivery":{"mode":"background","delivered_count":3}})", "ok"},
      {R"({"effect":"partial","route":"dom","delivery":{"mode":"background","delivered_count":0}})", "ok"},
      {R"({"effect":"partial","route":"dom","delivery":{"mode":"unknown","delivered_count":1},"evidence":[]})", "ok"},
      {R"({"effect":"partial","route":"dom","delivery":{"mode":"unknown","delivered_count":1},"error":{"code":"x"}})",
       "error is only reported with a refused effect"},
      {R"({"effect":"unverifiable","route":"dom","error":{"code":"x"}})", "error is only reported with a refused effect"},
      {R"({"effect":"suspected_noop","route":"dom","error":{"code":"x"}})", "error is only reported with a refused effect"},
      {R"({"effect":"refused","route":"dom","delivery":{"mode":"background"},"evidence":[{"kind":"value_readback"}]})",
       "refused effect cannot include delivery"},
      {R"({"effect":"refused","route":"dom","evidence":[]})", "refused effect cannot include evidence"},
      {R"({"effect":"refused","route":"dom","evidence":[{"kind":"window_change"}]})", "refused effect cannot include evidence"},
      {R"({"effect":"refused","route":"dom"})", "ok"},
      {R"({"effect":"refused","route":"system_api","error":{"code":"window_gone","hint":"list windows"},)"
       R"("escalation":{"target":"session","reason":"permission_required"},"hint":"Call list_windows.",)"
       R"("next_call":{"tool":"list_windows","arguments":{}},"committed":"not_committed","fast_path":{"cost_ms":3}})",
       "ok"},
      // Invariants are judged only on a record that reads completely.
      {R"({"effect":"confirmed","route":"dom","bogus":1})", std::string("unknown field `bogus`, expected ") + kResultKeys},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(check_action_result(J(c.input))), c.message) << c.input;
}

TEST(ActionResultCheck, InvariantsOfABuiltRecordAndTheGenericOutputCheck) {
  ActionResult r;
  r.effect = ActionEffect::refused;
  r.route = ActionRoute::dom;
  r.evidence.emplace();
  EXPECT_EQ(action_result_invariant_message(r).value_or("ok"), "refused effect cannot include evidence");
  r.evidence.reset();
  EXPECT_EQ(action_result_invariant_message(r).value_or("ok"), "ok");
  // The generic output check of the record applies the invariants too.
  EXPECT_EQ(outcome(check_output<ActionResult>(J(R"({"effect":"confirmed","route":"dom"})"))),
            "confirmed effect requires evidence");
}

TEST(ActionResultRead, KeepsJsonObjectsAsCompactText) {
  auto r = read<ActionResult>(J(R"({"effect":"unverifiable","route":"dom",
      "next_call":{"tool":"get_window_state","arguments":{ "pid" : 42, "window_id": 7, "opts": {"b": [1, 2.5], "a": null}}},
      "fast_path":{"z":1,"a":{}}})"));
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->next_call);
  EXPECT_EQ(r->next_call->tool, "get_window_state");
  EXPECT_EQ(r->next_call->arguments.text, R"({"pid":42,"window_id":7,"opts":{"b":[1,2.5],"a":null}})");
  EXPECT_EQ(r->fast_path.text.value_or("absent"), R"({"z":1,"a":{}})");

  auto empty = read<ActionResult>(J(R"({"effect":"unverifiable","route":"dom","fast_path":{},"evidence":[]})"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->fast_path.text.value_or("absent"), "{}");
  ASSERT_TRUE(empty->evidence);
  EXPECT_TRUE(empty->evidence->empty());

  auto lenient = read<ActionResult>(J(R"({"effect":"unverifiable","route":"dom","fast_path":"on","delivery":null})"));
  ASSERT_TRUE(lenient);
  EXPECT_FALSE(lenient->fast_path.text);
  EXPECT_FALSE(lenient->delivery);
  EXPECT_FALSE(lenient->evidence);
}

TEST(ActionResultWrite, LeavesAbsentFieldsOutAndWritesObjectsBack) {
  ActionResult r;
  r.effect = ActionEffect::suspected_noop;
  r.route = ActionRoute::global_input;
  EXPECT_EQ(to_text(to_json(r)), R"({"effect":"suspected_noop","route":"global_input"})");

  r.delivery = ActionDelivery{ActionDeliveryMode::foreground, std::nullopt};
  r.evidence = std::vector<ActionEvidence>{};
  EXPECT_EQ(to_text(to_json(r)),
            R"({"effect":"suspected_noop","route":"global_input","delivery":{"mode":"foreground"},"evidence":[]})");

  ActionResult full;
  full.effect = ActionEffect::partial;
  full.route = ActionRoute::synthetic_events;
  full.delivery = ActionDelivery{ActionDeliveryMode::background, 2};
  full.evidence = std::vector<ActionEvidence>{{ActionEvidenceKind::window_change, "popup opened"}};
  full.escalation = ActionEscalation{ActionEscalationTarget::foreground, ActionEscalationReason::delivery_failed};
  full.summary = "typed 2 of 5";
  full.committed = ActionCommit::unproven;
  full.hint = "Retry in the foreground.";
  full.next_call = ActionNextCall{"get_window_state", {R"({"pid":42})"}};
  full.fast_path.text = R"({"cost_ms":3})";
  const Json written = to_json(full);
  EXPECT_EQ(to_text(written),
            R"({"effect":"partial","route":"synthetic_events","delivery":{"mode":"background","delivered_count":2},)"
            R"("evidence":[{"kind":"window_change","detail":"popup opened"}],)"
            R"("escalation":{"target":"foreground","reason":"delivery_failed"},"summary":"typed 2 of 5",)"
            R"("committed":"unproven","hint":"Retry in the foreground.",)"
            R"("next_call":{"tool":"get_window_state","arguments":{"pid":42}},"fast_path":{"cost_ms":3}})");
  EXPECT_FALSE(check_action_result(written));
  auto back = read<ActionResult>(written);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);

  ActionResult refused;
  refused.effect = ActionEffect::refused;
  refused.error = ActionError{"window_gone", std::nullopt};
  EXPECT_EQ(to_text(to_json(refused)), R"({"effect":"refused","route":"accessibility","error":{"code":"window_gone"}})");
}

TEST(ActionResultWrite, ArgumentsThatAreNoObjectFailTheCheck) {
  // A producer that stored something other than an object's text gets its
  // result refused rather than silently rewritten.
  for (const char* text : {"not json", "[1]", ""}) {
    ActionResult r;
    r.next_call = ActionNextCall{"list_windows", {text}};
    EXPECT_EQ(outcome(check_action_result(to_json(r))), "next_call arguments must be a JSON object") << text;
  }
}

// Every object in a schema, with its path.
void walk_objects(const Json& s, const std::string& path, const std::function<void(const Json&, const std::string&)>& fn) {
  if (s.is_object()) {
    fn(s, path);
    for (const auto& [k, v] : s.items()) walk_objects(v, path + "/" + k, fn);
  } else if (s.is_array()) {
    for (std::size_t i = 0; i < s.size(); ++i) walk_objects(s[i], path + "/" + std::to_string(i), fn);
  }
}

TEST(ActionResultSchema, PublishedForm) {
  const Json s = action_result_schema();
  EXPECT_EQ(
      to_text(s),
      R"({"required":["effect","route"],"type":"object","properties":{)"
      R"("effect":{"type":"string","enum":["confirmed","partial","unverifiable","suspected_noop","refused"]},)"
      R"("route":{"type":"string","enum":["accessibility","synthetic_events","global_input","system_api","dom","trusted_input"]},)"
      R"("delivery":{"type":["object","null"],"properties":{"mode":{"type":"string","enum":["background","foreground","not_applicable","unknown"]},)"
      R"("delivered_count":{"type":["integer","null"],"minimum":0}},"additionalProperties":false,"required":["mode"]},)"
      R"("evidence":{"type":["array","null"],"items":{"type":"object","properties":{"kind":{"type":"string","enum":["value_readback","window_change"]},)"
      R"("detail":{"type":["string","null"]}},"additionalProperties":false,"required":["kind"]}},)"
      R"("escalation":{"type":["object","null"],"properties":{"target":{"type":"string","enum":["pixel","foreground","page","session"]},)"
      R"("reason":{"type":"string","enum":["route_unavailable","delivery_failed","effect_unconfirmed","suspected_noop","permission_required"]}},)"
      R"("additionalProperties":false,"required":["target","reason"]},)"
      R"("summary":{"type":["string","null"]},)"
      R"("error":{"required":["code"],"type":["object","null"],"properties":{"code":{"type":"string"},"hint":{"type":["string","null"]}},"additionalProperties":false},)"
      R"("committed":{"anyOf":[{"oneOf":[{"const":"committed","type":"string"},{"const":"not_committed","type":"string"},{"const":"unproven","type":"string"}]},{"type":"null"}]},)"
      R"("hint":{"type":["string","null"]},)"
      R"("next_call":{"required":["tool","arguments"],"type":["object","null"],"properties":{"tool":{"type":"string"},"arguments":{"type":"object"}},"additionalProperties":false},)"
      R"("fast_path":{"type":"object"}},"additionalProperties":false})");

  int closed = 0;
  walk_objects(s, "", [&](const Json& o, const std::string& path) {
    // Property maps may name a property "title"; schema objects may not.
    if (path.size() >= 11 && path.compare(path.size() - 11, 11, "/properties") == 0) return;
    EXPECT_FALSE(o.contains("title")) << path;
    EXPECT_FALSE(o.contains("description")) << path;
    EXPECT_FALSE(o.contains("$ref")) << path;
    if (o.contains("additionalProperties")) {
      EXPECT_EQ(o["additionalProperties"], false) << path;
      ++closed;
    }
  });
  EXPECT_EQ(closed, 6);  // the root and the five component records
  EXPECT_TRUE(json_equal(action_result_schema(), s));
}

TEST(ActionResultSchema, FieldDocumentationReplacesTheComponentsOwn) {
  const Json s = schema_of<ActionResult>(contract_schema_settings());
  const Json& p = s["properties"];
  EXPECT_EQ(p["error"]["description"], "Present only with `effect: refused`.");
  EXPECT_EQ(p["next_call"]["description"].get<std::string>().rfind("The call that moves the task forward", 0), 0u);
  EXPECT_EQ(p["committed"]["description"], "End-of-edit verdict, currently published by macOS text actions.");
  EXPECT_EQ(p["committed"]["anyOf"][0]["description"],
            "What the driver observed of the target application's own end-of-edit after\na value-setting action.");
  EXPECT_EQ(p["committed"]["anyOf"][0]["oneOf"][2]["const"], "unproven");
  EXPECT_FALSE(p["effect"].contains("description"));
  EXPECT_FALSE(s.contains("$schema"));
  EXPECT_FALSE(s.contains("$defs"));
}

TEST(ActionResultSchema, AgreesWithTheCheckOnWholeValues) {
  const Json s = action_result_schema();
  EXPECT_TRUE(schema_accepts(s, J(R"({"effect":"unverifiable","route":"dom","committed":null,"summary":null})")));
  EXPECT_TRUE(schema_accepts(s, J(R"({"effect":"refused","route":"dom","error":{"code":"x"},"next_call":{"tool":"t","arguments":{}}})")));
  EXPECT_FALSE(schema_accepts(s, J(R"({"effect":"unverifiable","route":"dom","status":"ok"})")));
  EXPECT_FALSE(schema_accepts(s, J(R"({"effect":"partial","route":"dom","delivery":{"mode":"background","path":1}})")));
  EXPECT_FALSE(schema_accepts(s, J(R"({"effect":"unverifiable","route":"dom","delivery":{"mode":"background","delivered_count":-1}})")));
  EXPECT_FALSE(schema_accepts(s, J(R"({"effect":"unverifiable","route":"dom","committed":"pending"})")));
  EXPECT_FALSE(schema_accepts(s, J(R"({"effect":"unverifiable"})")));
  EXPECT_FALSE(schema_accepts(s, J(R"({"effect":"unverifiable","route":"dom","next_call":{"tool":"t","arguments":[]}})")));
}

}  // namespace
}  // namespace kiv::contract
