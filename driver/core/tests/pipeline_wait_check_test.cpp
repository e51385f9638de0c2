// The wait-for check reader, its descriptions and the text-input slots.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kiv/core/pipeline/wait_check.hpp"

namespace kiv::core {
namespace {

Json J(std::string_view text) { return Json::parse(text); }

std::string outcome(std::string_view text, std::uint64_t def = 5000) {
  auto r = parse_wait_for_args(J(text), def);
  if (auto* e = std::get_if<std::string>(&r)) return "error: " + *e;
  const auto& w = std::get<WaitForCheck>(r);
  return describe_wait_check(w) + " [" + std::to_string(w.timeout.count()) + "ms]";
}

TEST(WaitCheck, ReadsDescribesAndRefusesInOrder) {
  struct Case {
    const char* check;
    const char* out;
  };
  const Case cases[] = {
      {R"({"role":"button","name":"Save"})", R"(button "Save" is shown [5000ms])"},
      {R"({"text":"Done","gone":true})", R"(element with text "Done" is gone [5000ms])"},
      {R"({"role":"checkbox","label":"Remember me","selected":false,"nth":1})",
       R"(checkbox "Remember me" (nth 1) is shown, not selected [5000ms])"},
      {R"({"role":"entry","value":"a","value_contains":"b","enabled":false,"timeout_ms":null})",
       R"(entry is shown, value "a", value contains "b", disabled [5000ms])"},
      {R"({"name":"  Save  ","timeout_ms":10000,"pid":-5,"window_id":3})", R"(element "Save" is shown [10000ms])"},
      {R"({"role":"x","text":"t","enabled":true})", R"(x with text "t" is shown, enabled [5000ms])"},
      {R"({"name":"Save","label":"Save"})", "error: give `name` or `label`, not both"},
      {R"({"name":"   "})", "error: `name` must be a non-empty string"},
      {R"({"name":7})", "error: `name` must be a non-empty string"},
      {R"({"text":"Done","enabled":true})",
       "error: value/enabled/selected need `role` or `name`; `text` alone only checks that the text is shown"},
      {R"({"role":"b","gone":true,"value":"v"})", "error: `gone:true` cannot be combined with value/enabled/selected"},
      {R"({"role":"b","timeout_ms":10001})", "error: `timeout_ms` must be an integer 0 to 10000"},
      {R"({"role":"b","timeout_ms":-1})", "error: `timeout_ms` must be an integer 0 to 10000"},
      {R"({"role":"b","timeout_ms":1.5})", "error: `timeout_ms` must be an integer 0 to 10000"},
      {R"({"role":"b","window_id":-5})", "error: `window_id` must be a non-negative integer"},
      {R"({"role":"b","pid":"1"})", "error: `pid` must be an integer"},
      {R"({"role":"b","nth":-1})", "error: `nth` must be a non-negative integer (0 is the first match)"},
      {R"({"role":"b","gone":"yes"})", "error: `gone` must be true or false"},
      {R"({"app":"x"})", "error: needs `role`, `name` or `text` to say which element"},
      {R"({"bogus":1})",
       "error: unknown field `bogus`; a check takes role, name, label, text, nth, app, window, pid, window_id, gone, "
       "value, value_contains, enabled, selected, timeout_ms"},
      {R"([1])", R"(error: must be an object such as {"role":"button","name":"Save"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.check), c.out) << c.check;
  EXPECT_EQ(std::string(R"(must be an object such as {"role":"button","name":"Save"})").size(), 57u);
  EXPECT_EQ(outcome(R"({"role":"b"})", 2000), "b is shown [2000ms]");
}

TEST(TextInputSlot, OneClaimPerProcessUntilDropped) {
  {
    auto first = claim_text_input_slot(4321);
    ASSERT_TRUE(std::holds_alternative<TextInputSlot>(first));
    auto second = claim_text_input_slot(4321);
    ASSERT_TRUE(std::holds_alternative<ToolResult>(second));
    const auto* s = std::get<ToolResult>(second).structured_json();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ((*s)["refusal"]["message"], "text input is already active for pid 4321");
    EXPECT_TRUE(std::holds_alternative<TextInputSlot>(claim_text_input_slot(4322)));
  }
  EXPECT_TRUE(std::holds_alternative<TextInputSlot>(claim_text_input_slot(4321)));
}

}  // namespace
}  // namespace kiv::core
