// The capture-scope members that open a start_session result.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kiv/contract/record.hpp"
#include "kiv/core/sessions/session_scope_output.hpp"

namespace kiv::core {
namespace {

TEST(SessionScopeOutput, EffectiveScopeFollowsTheScopeAndTheFlagIsGivenTwice) {
  struct Case {
    const char* label;
    bool flag;
    contract::CaptureScope scope;
    const char* json;
  };
  const Case cases[] = {
      {"implicit", false, contract::CaptureScope::auto_,
       R"({"session":"implicit","capture_scope":"auto","effective_scope":"window","desktop_capture_authorized":false,"desktop_unlocked":false})"},
      {"run-1", true, contract::CaptureScope::desktop,
       R"({"session":"run-1","capture_scope":"desktop","effective_scope":"desktop","desktop_capture_authorized":true,"desktop_unlocked":true})"},
      {"run-1", false, contract::CaptureScope::window,
       R"({"session":"run-1","capture_scope":"window","effective_scope":"window","desktop_capture_authorized":false,"desktop_unlocked":false})"},
      // Not a pair start_session passes; taken as given.
      {"run-1", true, contract::CaptureScope::window,
       R"({"session":"run-1","capture_scope":"window","effective_scope":"window","desktop_capture_authorized":true,"desktop_unlocked":true})"},
      {"", false, contract::CaptureScope::auto_,
       R"({"session":"","capture_scope":"auto","effective_scope":"window","desktop_capture_authorized":false,"desktop_unlocked":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contract::to_json(session_scope_output(c.label, c.flag, c.scope)).dump(), c.json) << c.json;
  }
}

}  // namespace
}  // namespace kiv::core
