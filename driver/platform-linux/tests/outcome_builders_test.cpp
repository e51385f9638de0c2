// The shared result builders: ActionResult JSON, background refusals,
// unknown-effect results. JSON is compared as text, so member order counts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "actions/background_refusal.hpp"
#include "actions/outcome_json.hpp"
#include "actions/unknown_effect.hpp"
#include "kiv/core/pipeline/execution_record.hpp"

namespace kiv::platform::actions {
namespace {

using contract::ActionResult;

std::vector<std::string> texts(const core::ToolResult& r) {
  std::vector<std::string> out;
  for (const auto& c : r.content) out.push_back(c.text);
  return out;
}

TEST(ActionResultJson, MemberOrderAndAbsentMembers) {
  ActionResult minimal;
  minimal.effect = contract::ActionEffect::refused;
  minimal.route = contract::ActionRoute::synthetic_events;

  ActionResult full;
  full.effect = contract::ActionEffect::partial;
  full.route = contract::ActionRoute::global_input;
  full.fast_path.text = R"({"z":1,"a":2})";
  full.next_call = contract::ActionNextCall{"get_window_state", {R"({"pid":7})"}};
  full.hint = "look";
  full.committed = contract::ActionCommit::unproven;
  full.error = contract::ActionError{"x", std::nullopt};
  full.summary = "did it";
  full.escalation = contract::ActionEscalation{contract::ActionEscalationTarget::foreground,
                                               contract::ActionEscalationReason::delivery_failed};
  full.evidence = std::vector<contract::ActionEvidence>{{contract::ActionEvidenceKind::window_change, "w"}};
  full.delivery = contract::ActionDelivery{contract::ActionDeliveryMode::foreground, 2};

  ActionResult empty_evidence = minimal;
  empty_evidence.delivery = contract::ActionDelivery{contract::ActionDeliveryMode::unknown, std::nullopt};
  empty_evidence.evidence = std::vector<contract::ActionEvidence>{};

  struct Case {
    const char* name;
    ActionResult result;
    const char* json;
  } cases[] = {
      {"minimal", minimal, R"({"effect":"refused","route":"synthetic_events"})"},
      {"unknown delivery, empty evidence", empty_evidence,
       R"({"effect":"refused","route":"synthetic_events","delivery":{"mode":"unknown"},"evidence":[]})"},
      {"every member", full,
       R"({"effect":"partial","route":"global_input","delivery":{"mode":"foreground","delivered_count":2},"evidence":[{"kind":"window_change","detail":"w"}],"escalation":{"target":"foreground","reason":"delivery_failed"},"summary":"did it","error":{"code":"x"},"committed":"unproven","hint":"look","next_call":{"tool":"get_window_state","arguments":{"pid":7}},"fast_path":{"z":1,"a":2}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto json = action_result_to_json(c.result);
    ASSERT_TRUE(json) << json.error().message();
    EXPECT_EQ(json->dump(), c.json);
  }

  ActionResult bad = minimal;
  bad.next_call = contract::ActionNextCall{"t", {"[1]"}};
  auto refused = action_result_to_json(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "next_call arguments must be a JSON object");
}

TEST(BackgroundRefusal, ReasonFourShapeAndTexts) {
  auto r = background_unavailable_outcome(BackgroundReason::no_focus_free_backend);
  EXPECT_TRUE(r.error());
  EXPECT_EQ(r.execution, nullptr);
  EXPECT_EQ(r.structured_json()->dump(),
            R"({"detail":"the requested target has no focus-free input backend; the remaining input route can only deliver to the globally focused widget","effect":"refused","code":"background_unavailable","suggestion":"Retry this action with delivery_mode:\"foreground\".","escalation":{"recommended":"foreground","reason":"background input is unavailable on this surface; retry this action with delivery_mode:\"foreground\"."}})");
  ASSERT_EQ(r.content.size(), 1u);
  EXPECT_EQ(r.content[0].text,
            "Background delivery is not available: the requested target has no focus-free input backend; the "
            "remaining input route can only deliver to the globally focused widget. Retry this action with "
            "delivery_mode:\"foreground\"; Kiv Driver will activate the target window, confirm it holds the input "
            "focus, and deliver real input to it.");
}

TEST(BackgroundRefusal, LaneRefusalAlwaysUnsupportedOperation) {
  auto r = route_refusal_outcome("session is ending");
  EXPECT_EQ(texts(r), std::vector<std::string>{"background_unavailable: session is ending"});
  EXPECT_EQ(r.structured_json()->dump(),
            R"({"ok":false,"code":"background_unavailable","reason":"unsupported_operation","detail":"session is ending","route":"synthetic_events","verified":false,"effect":"refused"})");
  EXPECT_EQ(r.execution, nullptr);
  EXPECT_TRUE(r.error());
}

TEST(BackgroundRefusal, UinputHintAppendsTextAndLastMember) {
  auto r = with_uinput_keyboard_hint(background_unavailable_outcome(BackgroundReason::qt_shortcut));
  ASSERT_EQ(r.content.size(), 2u);
  EXPECT_EQ(r.content[1].text.rfind("Background keyboard delivery on X11 needs a virtual master keyboard", 0), 0u);
  const auto& s = *r.structured_json();
  EXPECT_EQ(s.items().begin().key(), "detail");
  EXPECT_EQ((--s.end()).key(), "hint");
  EXPECT_EQ(s["hint"], r.content[1].text);
}

TEST(UnknownEffect, RecordsAndPublicShape) {
  auto click = click_activation_unknown_outcome(7, 4242);
  EXPECT_EQ(texts(click), std::vector<std::string>{"click: AT-SPI activation outcome is unknown for element [7] "
                                                   "(pid 4242); refresh state before another action."});
  ASSERT_NE(click.execution, nullptr);
  EXPECT_EQ(click.execution->requested_delivery, core::RequestedDelivery::foreground);
  EXPECT_FALSE(click.execution->note);
  EXPECT_EQ(click.execution->path, core::DeliveryPath::linux_at_spi_action);
  EXPECT_TRUE(click.error());
  const char* shape = R"({"effect":"unverifiable","route":"accessibility","delivery":{"mode":"unknown"}})";
  EXPECT_EQ(click.structured_json()->dump(), shape);

  struct Case {
    RequestedMode mode;
    core::RequestedDelivery recorded;
  } modes[] = {{RequestedMode::background, core::RequestedDelivery::background},
               {RequestedMode::unspecified, core::RequestedDelivery::background},
               {RequestedMode::foreground, core::RequestedDelivery::foreground}};
  for (const auto& m : modes) {
    auto text = text_write_unknown_outcome(m.mode, "no reply came");
    EXPECT_EQ(text.execution->requested_delivery, m.recorded);
    EXPECT_EQ(text.execution->note, "no reply came");
    EXPECT_EQ(text.execution->path, core::DeliveryPath::linux_at_spi_value);
    EXPECT_EQ(text.structured_json()->dump(), shape);
    EXPECT_EQ(text.content[0].text,
              "type_text: the AT-SPI text write was sent, but no reply came; whether the text landed is unknown. "
              "Read the field back (get_window_state) before typing again.");
  }
  auto menu = menu_action_unknown_outcome(RequestedMode::background, "it timed out");
  EXPECT_EQ(menu.execution->path, core::DeliveryPath::linux_at_spi_action);
  EXPECT_EQ(menu.content[0].text.rfind("invoke_menu: the final menu action was sent, but it timed out;", 0), 0u);
}

}  // namespace
}  // namespace kiv::platform::actions
