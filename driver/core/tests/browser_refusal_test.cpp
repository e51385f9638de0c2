#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser_test_support.hpp"
#include "kiv/core/browser/refusal.hpp"
#include "kiv/core/pipeline/tool_result.hpp"

namespace kiv::core {
namespace {

using browser_testing::J;

TEST(BrowserRefusal, JsonFormAndToolResult) {
  BrowserRefusal plain(BrowserRefusalCode::browser_tab_not_found, "tab tab-1 is not known for target bt-2");
  EXPECT_EQ(to_text(browser_refusal_json(plain)),
            R"({"code":"browser_tab_not_found","message":"tab tab-1 is not known for target bt-2"})");
  auto with_null = with_refusal_detail(plain, Json());
  EXPECT_EQ(to_text(browser_refusal_json(with_null)),
            R"({"code":"browser_tab_not_found","message":"tab tab-1 is not known for target bt-2","detail":null})");
  auto twice = with_refusal_detail(with_refusal_detail(plain, J(R"({"a":1})")), J(R"({"b":2})"));
  EXPECT_EQ(to_text(twice.detail->get()), R"({"b":2})");
  EXPECT_EQ(browser_refusal_wire_name(BrowserRefusalCode::background_unavailable), "background_unavailable");
  EXPECT_EQ(browser_refusal_wire_name(BrowserRefusalCode::browser_route_unavailable), "browser_route_unavailable");

  auto result = browser_refusal_result(BrowserRefusal(BrowserRefusalCode::browser_ref_stale, ""));
  ASSERT_EQ(result.content.size(), 1u);
  EXPECT_EQ(result.content[0].text, "refused (browser_ref_stale): ");
  EXPECT_FALSE(result.is_error.has_value());
  EXPECT_EQ(result.execution, nullptr);
  EXPECT_EQ(to_text(*result.structured_json()),
            R"({"status":"refused","refusal":{"code":"browser_ref_stale","message":""}})");
}

}  // namespace
}  // namespace kiv::core
