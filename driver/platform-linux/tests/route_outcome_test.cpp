// The outcome of the isolated input lane's replies and failures: text,
// structured content (compared exactly, key order included), execution
// record and error flag.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "actions/route_outcome.hpp"
#include "kiv/core/pipeline/execution_record.hpp"
#include "tool_test_support.hpp"

namespace kiv::platform::test {
namespace {

using actions::action_outcome_from_route_error;
using actions::action_outcome_from_route_reply;
using actions::unsupported_operation_outcome;
using contract::ActionDeliveryMode;
using contract::ActionEffect;
using core::DeliveryPath;

std::string structured_text(const core::ToolResult& r) { return r.structured ? structured(r).dump() : "none"; }

TEST(RouteOutcome, RepliesBecomeResults) {
  struct Case {
    const char* name;
    const char* reply;
    bool foreground;
    const char* text;
    const char* structured;
    bool error;
    ActionEffect effect;
    std::optional<ActionDeliveryMode> mode;
    std::optional<std::uint32_t> count;
    std::optional<std::string> note;
  };
  const std::string dispatched = "Dispatched exact-target Hyprland input; application effect is unverifiable.";
  const std::string admission = "Admitted by the user's hyprland-apps.txt, not qualified by Kiv.";
  const std::string client_hint =
      "This app does not take background pointer or key input on Hyprland's agent seats. Use element_token "
      "(accessibility actions), the browser tools for a browser page, or delivery_mode:\\\"foreground\\\".";
  const std::vector<Case> cases = {
      {"ok background", R"({"ok":true,"delivery":{"delivered_count":3}})", false, dispatched.c_str(), "none", false,
       ActionEffect::unverifiable, ActionDeliveryMode::background, std::nullopt, std::nullopt},
      {"ok admitted foreground", R"({"ok":true,"admission":"user"})", true, nullptr,
       R"({"ok":true,"admission":"user"})", false, ActionEffect::unverifiable, ActionDeliveryMode::foreground,
       std::nullopt, admission},
      {"ok as a string is a failure", R"({"ok":"true"})", false,
       "background_unavailable (protocol_error): input refused",
       R"({"ok":"true","reason":"protocol_error","code":"background_unavailable","route":"synthetic_events",)"
       R"("verified":false,"effect":"refused"})",
       true, ActionEffect::refused, std::nullopt, std::nullopt, "input refused"},
      {"stale geometry background", R"({"ok":false,"code":"stale_geometry","detail":"d"})", false,
       "stale_observation (stale_geometry): d",
       R"({"ok":false,"code":"stale_observation","detail":"d","reason":"stale_geometry","route":"synthetic_events",)"
       R"("verified":false,"effect":"refused"})",
       true, ActionEffect::refused, std::nullopt, std::nullopt, "d"},
      {"stale geometry foreground", R"({"ok":false,"code":"stale_geometry","detail":"d"})", true,
       "stale_observation (stale_geometry): d",
       R"({"ok":false,"code":"stale_observation","detail":"d","reason":"stale_geometry","route":"global_input",)"
       R"("verified":false,"effect":"refused"})",
       true, ActionEffect::refused, std::nullopt, std::nullopt, "d"},
      {"client refusal in the background carries the hint",
       R"({"ok":false,"code":"client_drops_background_keys","detail":"client_drops_background_keys"})", false,
       "background_unavailable (client_drops_background_keys): client_drops_background_keys",
       nullptr, true, ActionEffect::refused, std::nullopt, std::nullopt, "client_drops_background_keys"},
      {"client refusal in the foreground has none",
       R"({"ok":false,"code":"client_xwayland","detail":"x"})", true,
       "foreground_unavailable (client_xwayland): x",
       R"({"ok":false,"code":"foreground_unavailable","detail":"x","reason":"client_xwayland","route":"global_input",)"
       R"("verified":false,"effect":"refused"})",
       true, ActionEffect::refused, std::nullopt, std::nullopt, "x"},
      {"partial delivery", R"({"ok":false,"effect":"partial","delivery":{"delivered_count":3},"lane":1})", false,
       "background_unavailable (protocol_error): input refused",
       R"({"ok":false,"effect":"partial","delivery":{"delivered_count":3},"lane":1,"reason":"protocol_error",)"
       R"("code":"background_unavailable","route":"synthetic_events","verified":false})",
       true, ActionEffect::partial, ActionDeliveryMode::background, 3u, "input refused"},
      {"zero delivered is refused and the last member takes delivery's place",
       R"({"ok":false,"code":"text_interrupted","detail":"t","effect":"partial","delivery":{"delivered_count":0},"lane":0})",
       false, "background_unavailable (text_interrupted): t",
       R"({"ok":false,"code":"background_unavailable","detail":"t","effect":"refused","verified":false,"lane":0,)"
       R"("reason":"text_interrupted","route":"synthetic_events"})",
       true, ActionEffect::refused, std::nullopt, std::nullopt, "t"},
      {"foreground partial unknown is an ordinary refusal in the background",
       R"({"ok":false,"code":"foreground_partial_unknown","detail":"f"})", false,
       "background_unavailable (foreground_partial_unknown): f",
       R"({"ok":false,"code":"background_unavailable","detail":"f","reason":"foreground_partial_unknown",)"
       R"("route":"synthetic_events","verified":false,"effect":"refused"})",
       true, ActionEffect::refused, std::nullopt, std::nullopt, "f"},
      {"foreground partial unknown without delivery",
       R"({"ok":false,"code":"foreground_partial_unknown"})", true,
       "foreground_unavailable: foreground acquisition may have changed focus; final input delivery is unknown",
       nullptr, true, ActionEffect::unverifiable, ActionDeliveryMode::unknown, std::nullopt,
       "foreground acquisition may have changed focus; final input delivery is unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = action_outcome_from_route_reply(Json::parse(c.reply), c.foreground);
    if (c.text) EXPECT_EQ(result_text(r), c.text);
    if (c.structured) EXPECT_EQ(structured_text(r), c.structured);
    EXPECT_EQ(r.is_error.has_value(), c.error);
    ASSERT_TRUE(r.execution);
    EXPECT_EQ(r.execution->effect, c.effect);
    EXPECT_EQ(r.execution->delivery_mode, c.mode);
    EXPECT_EQ(r.execution->delivered_count, c.count);
    EXPECT_EQ(r.execution->note, c.note);
    EXPECT_TRUE(r.execution->evidence.empty());
    EXPECT_FALSE(r.execution->error.has_value());
    EXPECT_EQ(r.execution->path, c.foreground ? DeliveryPath::linux_hyprland_foreground_input
                                              : DeliveryPath::linux_hyprland_isolated_input);
    EXPECT_EQ(r.execution->requested_delivery,
              c.foreground ? core::RequestedDelivery::foreground : core::RequestedDelivery::background);
  }
  auto admitted = action_outcome_from_route_reply(Json::parse(R"({"ok":true,"admission":"user"})"), true);
  EXPECT_EQ(result_text(admitted), dispatched + " " + admission);
  auto hinted = action_outcome_from_route_reply(
      Json::parse(R"({"ok":false,"code":"client_drops_background_keys","detail":"c"})"), false);
  EXPECT_NE(structured_text(hinted).find(R"("hint":")" + client_hint + "\""), std::string::npos) << structured_text(hinted);
  auto unknown = action_outcome_from_route_reply(Json::parse(R"({"ok":false,"code":"foreground_partial_unknown"})"), true);
  EXPECT_EQ(structured(unknown)["code"], "foreground_unavailable");
  EXPECT_EQ(structured(unknown)["reason"], "transport_or_protocol_error");
  EXPECT_EQ(structured(unknown)["ok"], false);
}

TEST(RouteOutcome, RouteErrors) {
  auto busy = action_outcome_from_route_reply(kiv::unexpected(lane::lane_busy_error()), false);
  EXPECT_EQ(result_text(busy),
            "background_unavailable (lane_busy): both isolated input lanes are in use; end an owning session first");
  EXPECT_EQ(structured(busy)["reason"], "lane_busy");
  EXPECT_EQ(structured(busy)["effect"], "refused");
  EXPECT_EQ(busy.execution->effect, ActionEffect::refused);

  auto cancelled = action_outcome_from_route_reply(kiv::unexpected(lane::action_cancelled_error()), true);
  EXPECT_EQ(result_text(cancelled), "foreground_unavailable (cancelled): Hyprland input invocation cancelled");

  auto two = action_outcome_from_route_error(lane::route_error("socket closed"), 2);
  EXPECT_EQ(result_text(two), "background_unavailable: socket closed; final input delivery is unknown");
  EXPECT_EQ(two.execution->effect, ActionEffect::partial);
  EXPECT_EQ(two.execution->delivery_mode, ActionDeliveryMode::unknown);
  EXPECT_EQ(two.execution->delivered_count, 2u);
  const Json s = structured(two);
  EXPECT_EQ(s["code"], "background_unavailable");
  EXPECT_EQ(s["reason"], "transport_or_protocol_error");
  EXPECT_EQ(s["detail"], "socket closed; final input delivery is unknown");
  // The projected ActionResult comes first, then ok, code, reason, detail.
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  ASSERT_GE(keys.size(), 4u);
  EXPECT_EQ(keys.front(), "effect");
  EXPECT_EQ(std::vector<std::string>(keys.end() - 4, keys.end()),
            (std::vector<std::string>{"ok", "code", "reason", "detail"}));

  auto none = action_outcome_from_route_reply(kiv::unexpected(lane::route_error("odd")), false);
  EXPECT_EQ(none.execution->effect, ActionEffect::unverifiable);
  EXPECT_FALSE(none.execution->delivered_count.has_value());
}

TEST(RouteOutcome, UnsupportedOperation) {
  auto r = unsupported_operation_outcome("modified clicks are unsupported");
  EXPECT_EQ(result_text(r), "foreground_unavailable (unsupported_operation): modified clicks are unsupported");
  EXPECT_EQ(structured(r).dump(),
            R"({"ok":false,"code":"foreground_unavailable","detail":"modified clicks are unsupported",)"
            R"("reason":"unsupported_operation","route":"global_input","verified":false,"effect":"refused"})");
  EXPECT_EQ(r.execution->path, DeliveryPath::linux_hyprland_foreground_input);
  EXPECT_EQ(r.execution->effect, ActionEffect::refused);
}

}  // namespace
}  // namespace kiv::platform::test
