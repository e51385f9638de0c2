// The contract check of execution records and the input-mode helpers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kiv/core/pipeline/action_outcome.hpp"
#include "kiv/core/pipeline/action_projection.hpp"

namespace kiv::core {
namespace {

using contract::ActionDeliveryMode;
using contract::ActionEffect;

ExecutionRecord record(ActionEffect effect, std::vector<EvidenceKind> kinds, bool delivered,
                       std::optional<std::uint32_t> count = std::nullopt) {
  ExecutionRecord r;
  r.effect = effect;
  for (auto k : kinds) r.evidence.push_back(EvidenceItem{k, "d"});
  if (delivered) r.delivery_mode = ActionDeliveryMode::background;
  r.delivered_count = count;
  return r;
}

TEST(ActionOutcome, ValidatedRecordsKeepTheContract) {
  using V = ActionResultViolation;
  struct Case {
    ExecutionRecord r;
    std::optional<V> violation;
  };
  const Case cases[] = {
      {record(ActionEffect::refused, {EvidenceKind::value_readback}, true), V::RefusedCannotHaveDelivery},
      {record(ActionEffect::refused, {EvidenceKind::native_api_result}, false), V::RefusedCannotHaveEvidence},
      {record(ActionEffect::confirmed, {EvidenceKind::native_api_result}, true), V::ConfirmedRequiresEvidence},
      {record(ActionEffect::confirmed, {EvidenceKind::window_change}, true), std::nullopt},
      {record(ActionEffect::partial, {}, true, 0), std::nullopt},
      {record(ActionEffect::partial, {}, true), V::PartialRequiresDeliveredCount},
      {record(ActionEffect::unverifiable, {EvidenceKind::event_receipt}, false), std::nullopt},
      {record(ActionEffect::suspected_noop, {}, true), std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = validated_action_result(c.r);
    if (c.violation) {
      ASSERT_TRUE(std::holds_alternative<V>(v));
      EXPECT_EQ(std::get<V>(v), *c.violation);
    } else {
      ASSERT_TRUE(std::holds_alternative<ExecutionRecord>(v));
      EXPECT_EQ(std::get<ExecutionRecord>(v), c.r);
    }
  }
  auto weak = record(ActionEffect::unverifiable, {EvidenceKind::event_receipt}, false);
  EXPECT_FALSE(collect_action_evidence(weak.evidence));
  auto both = with_action_evidence(weak, EvidenceItem{EvidenceKind::browser_readback, "read"});
  auto kept = collect_action_evidence(both.evidence);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].detail, "read");
}

TEST(ActionOutcome, DialogBlockedClickIsDeliveredButUnverified) {
  auto r = dialog_blocked_record(RequestedDelivery::foreground, DeliveryPath::browser_cdp_input_mouse,
                                 ActionDeliveryMode::foreground);
  EXPECT_FALSE(action_result_violation(r));
  EXPECT_EQ(r.effect, ActionEffect::unverifiable);
  EXPECT_TRUE(r.evidence.empty());
  ASSERT_TRUE(r.escalation && r.escalation->reason);
  EXPECT_EQ(*r.escalation->reason,
            "the click opened a page-owned JavaScript dialog; resolve it with browser_dialog, then refresh page state");
  auto projected = action_result_from_execution(r);
  ASSERT_TRUE(projected.has_value());
}

TEST(ActionOutcome, DeliveryModeWordsAndTargetDescriptions) {
  struct Case {
    Json args;
    DeliveryModeChoice out;
  };
  const Case cases[] = {
      {Json::parse(R"({"delivery_mode":"BackGround"})"), DeliveryModeChoice::background},
      {Json::parse(R"({"delivery_mode":"FOREGROUND"})"), DeliveryModeChoice::foreground},
      {Json::parse(R"({"delivery_mode":" background"})"), DeliveryModeChoice::unspecified},
      {Json::parse(R"({"delivery_mode":"backgroundx"})"), DeliveryModeChoice::unspecified},
      {Json::parse(R"({"delivery_mode":1})"), DeliveryModeChoice::unspecified},
      {Json::parse(R"({})"), DeliveryModeChoice::unspecified},
      {Json::parse(R"(["background"])"), DeliveryModeChoice::unspecified},
  };
  for (const auto& c : cases) EXPECT_EQ(delivery_mode_arg(c.args), c.out) << c.args.dump();
  EXPECT_EQ(describe_action_target({}), "no window");
  EXPECT_EQ(describe_action_target({42, std::nullopt, std::nullopt, "Save As"}), R"(window "Save As", pid 42)");
  EXPECT_EQ(describe_action_target({-1, 7, "gedit", "T"}), R"(app "gedit", window "T", pid -1, window_id 7)");
}

}  // namespace
}  // namespace kiv::core
