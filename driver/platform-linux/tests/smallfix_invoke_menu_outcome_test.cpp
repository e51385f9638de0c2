// invoke_menu's answer when the final menu action was sent but gave no
// answer: the command may have run, so the call is not a failure; the
// effect is unverifiable and the agent is told to look before retrying.
#include <gtest/gtest.h>

#include "kiv/core/gate/runtime_call.hpp"
#include "kiv/core/pipeline/execution_record.hpp"
#include "tools/invoke_menu_outcome.hpp"

namespace kiv::platform::test {
namespace {

TEST(SmallfixInvokeMenuOutcome, FinalActionSentIsNoErrorResult) {
  // No "isError" member: the envelope of a call that did not fail.
  const std::string envelope =
      R"({"content":[{"type":"text","text":"invoke_menu: the final menu action was sent, but doAction failed: )"
      R"(no reply; whether the command ran is unknown. Refresh state (get_window_state or a screenshot) before )"
      R"(invoking it again."}],"structuredContent":{"effect":"unverifiable","route":"accessibility",)"
      R"("delivery":{"mode":"unknown"}}})";
  struct Case {
    actions::RequestedMode mode;
    core::RequestedDelivery requested;
  };
  const Case cases[] = {
      {actions::RequestedMode::foreground, core::RequestedDelivery::foreground},
      {actions::RequestedMode::background, core::RequestedDelivery::background},
  };
  for (const auto& c : cases) {
    auto result = tools::menu_action_sent_result(c.mode, "doAction failed: no reply");
    EXPECT_FALSE(result.is_error.has_value());
    auto json = core::write_result_envelope_json(result);
    ASSERT_TRUE(json) << json.error();
    EXPECT_EQ(*json, envelope);
    ASSERT_TRUE(result.execution);
    EXPECT_EQ(result.execution->requested_delivery, c.requested);
    EXPECT_EQ(result.execution->note, "doAction failed: no reply");
  }
}

}  // namespace
}  // namespace kiv::platform::test
