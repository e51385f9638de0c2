// Execution records projected into the public ActionResult and back, and
// the publication of an action's result.
#include "kiv/core/pipeline/action_projection.hpp"
#include "pipeline_test_support.hpp"

namespace kiv::core {
namespace {

using contract::ActionEffect;
using testing::J;

Json projected(const ExecutionRecord& r) { return contract::to_json(*action_result_from_execution(r)); }

TEST(DeriveRecord, FromActionResultShapedOutput) {
  auto click = derive_execution_record(
      "click", J("{}"),
      J(R"({"effect":"confirmed","path":"mpx_pointer","evidence":[{"kind":"window_change","detail":"title changed"}]})"));
  ASSERT_TRUE(click);
  EXPECT_EQ(to_text(projected(*click)),
            R"({"effect":"confirmed","route":"global_input","delivery":{"mode":"background"},"evidence":[{"kind":"window_change","detail":"title changed"}]})");

  auto typed = derive_execution_record("type_text", J("{}"), J(R"({"effect":"confirmed","verified":true})"));
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->path, DeliveryPath::linux_x_send_event);
  EXPECT_EQ(typed->delivery_mode, contract::ActionDeliveryMode::unknown);
  ASSERT_EQ(typed->evidence.size(), 1u);
  EXPECT_EQ(typed->evidence[0].kind, EvidenceKind::accessibility_readback);

  auto scroll = derive_execution_record("scroll", J("{}"), J(R"({"effect":"confirmed"})"));
  EXPECT_EQ(scroll->effect, ActionEffect::unverifiable);
  EXPECT_FALSE(derive_execution_record("type_text", J("{}"), J(R"({"effect":"partial"})")));

  auto refused = derive_execution_record("click", J("{}"),
                                         J(R"({"status":"refused","refusal":{"code":"window_minimized","message":"m"}})"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(to_text(projected(*refused)),
            R"({"effect":"refused","route":"global_input","error":{"code":"window_minimized","hint":"m"}})");

  auto key_fg = derive_execution_record("press_key", J(R"({"delivery_mode":"foreground"})"),
                                        J(R"({"effect":"unverifiable","path":"key_events"})"));
  EXPECT_EQ(delivery_path_route(key_fg->path), contract::ActionRoute::global_input);
  auto key_bg = derive_execution_record("press_key", J("{}"), J(R"({"effect":"unverifiable","path":"key_events"})"));
  EXPECT_EQ(delivery_path_route(key_bg->path), contract::ActionRoute::synthetic_events);

  EXPECT_FALSE(derive_execution_record("browser_click", J("{}"), J(R"({"effect":"confirmed"})")));
  EXPECT_FALSE(derive_execution_record("move_cursor", J("{}"), J(R"({"effect":"confirmed"})")));
  EXPECT_FALSE(derive_execution_record("get_window_state", J("{}"), J("{}")));
  auto desktop = derive_execution_record("type_text", J(R"({"scope":"desktop"})"), J(R"({"effect":"unverifiable"})"));
  EXPECT_EQ(desktop->delivery_mode, contract::ActionDeliveryMode::not_applicable);
  auto fg_path = derive_execution_record("click", J("{}"), J(R"({"path":"x11_pixel_fg"})"));
  EXPECT_EQ(fg_path->delivery_mode, contract::ActionDeliveryMode::foreground);
}

TEST(Projection, EscalationTableAndViolations) {
  ExecutionRecord r;
  r.effect = ActionEffect::suspected_noop;
  r.escalation = ExecutionEscalation{EscalationKind::session_permission, "why"};
  EXPECT_EQ(to_text(projected(r)),
            R"({"effect":"suspected_noop","route":"global_input","escalation":{"target":"session","reason":"permission_required"}})");
  r.escalation = ExecutionEscalation{EscalationKind::page_route, std::nullopt};
  r.effect = ActionEffect::unverifiable;
  EXPECT_EQ(to_text(projected(r)["escalation"]), R"({"target":"page","reason":"route_unavailable"})");

  ExecutionRecord confirmed;
  confirmed.effect = ActionEffect::confirmed;
  confirmed.evidence.push_back({EvidenceKind::event_receipt, ""});
  EXPECT_EQ(action_result_from_execution(confirmed).error(), ActionResultViolation::ConfirmedRequiresEvidence);
  ExecutionRecord partial;
  partial.effect = ActionEffect::partial;
  partial.delivery_mode = contract::ActionDeliveryMode::background;
  EXPECT_EQ(action_result_from_execution(partial).error(), ActionResultViolation::PartialRequiresDeliveredCount);
  ExecutionRecord refused;
  refused.effect = ActionEffect::refused;
  refused.delivery_mode = contract::ActionDeliveryMode::background;
  EXPECT_EQ(action_result_from_execution(refused).error(), ActionResultViolation::RefusedCannotHaveDelivery);
  refused.delivery_mode.reset();
  refused.evidence.push_back({EvidenceKind::window_change, ""});
  EXPECT_EQ(action_result_from_execution(refused).error(), ActionResultViolation::RefusedCannotHaveEvidence);
}

ToolResult action(std::vector<std::string> texts, ExecutionRecord record) {
  ToolResult r;
  for (auto& t : texts) r.content.push_back(ToolContent::text_item(t));
  r.execution = std::make_shared<const ExecutionRecord>(std::move(record));
  r.set_structured(J(R"({"tool_own":1})"));
  return r;
}

TEST(Publication, WordingSummaryAndRules) {
  ExecutionRecord partial;
  partial.effect = ActionEffect::partial;
  partial.delivery_mode = contract::ActionDeliveryMode::background;
  partial.delivered_count = 3;
  auto r = action({"\xE2\x9C\x85  Typed 3 of 5 characters", "details follow"}, partial);
  EXPECT_EQ(publish_action_result(r), std::nullopt);
  EXPECT_EQ(r.content[0].text, "Partly done: Typed 3 of 5 characters");
  EXPECT_EQ(r.content[1].text, "details follow");
  EXPECT_EQ(to_text(*r.structured_json()),
            R"({"effect":"partial","route":"global_input","delivery":{"mode":"background","delivered_count":3},"summary":"Partly done: Typed 3 of 5 characters"})");

  ExecutionRecord confirmed;
  confirmed.effect = ActionEffect::confirmed;
  confirmed.evidence.push_back({EvidenceKind::window_change, ""});
  auto ok = action({"\xE2\x9C\x85 Clicked"}, confirmed);
  EXPECT_EQ(publish_action_result(ok), std::nullopt);
  EXPECT_EQ(ok.structured_json()->at("summary"), "\xE2\x9C\x85 Clicked");

  ExecutionRecord refused;
  refused.effect = ActionEffect::refused;
  auto blank = action({"   ", "\xE2\x9C\x85 No window", "\xE2\x9C\x85"}, refused);
  EXPECT_EQ(publish_action_result(blank), std::nullopt);
  EXPECT_EQ(blank.structured_json()->at("summary"), "Refused: No window");
  EXPECT_EQ(blank.content[2].text, "Refused: ");

  ExecutionRecord unverifiable;
  unverifiable.effect = ActionEffect::unverifiable;
  unverifiable.error = ExecutionError{"x", std::nullopt};
  auto bad = action({"t"}, unverifiable);
  EXPECT_EQ(publish_action_result(bad), "invalid public projection: error is only reported with a refused effect");

  auto none = action({}, refused);
  EXPECT_EQ(publish_action_result(none), std::nullopt);
  EXPECT_FALSE(none.structured_json()->contains("summary"));

  ToolResult missing = text_result("t");
  EXPECT_EQ(publish_action_result(missing), "successful action omitted its internal execution record");
  ExecutionRecord broken;
  broken.effect = ActionEffect::confirmed;
  auto broken_result = action({"t"}, broken);
  EXPECT_EQ(publish_action_result(broken_result), "invalid internal execution record: ConfirmedRequiresEvidence");
}

TEST(RequestedDelivery, ExactWords) {
  EXPECT_EQ(requested_delivery_mode(J(R"({"delivery_mode":"background","scope":"desktop"})")), RequestedDelivery::background);
  EXPECT_EQ(requested_delivery_mode(J(R"({"delivery_mode":"fg","scope":"desktop"})")), RequestedDelivery::not_applicable);
  EXPECT_EQ(requested_delivery_mode(J("[]")), RequestedDelivery::background);
}

}  // namespace
}  // namespace kiv::core
