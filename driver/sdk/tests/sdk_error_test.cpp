#include <gtest/gtest.h>

#include "kiv/sdk/abi.hpp"
#include "kiv/sdk/sdk_error.hpp"

namespace kiv::sdk {
namespace {

TEST(SdkError, DisplayTexts) {
  struct Case {
    SdkError error;
    const char* text;
  } cases[] = {
      {SdkError::configuration("bad"), "invalid SDK configuration: bad"},
      {SdkError::invalid_arguments("click", "arguments must be a JSON object"),
       "invalid arguments for click: arguments must be a JSON object"},
      {SdkError::transport("/run/kiv.sock", "connect failed"), "daemon transport error on /run/kiv.sock: connect failed"},
      {SdkError::invalid_response("x"), "invalid daemon response: x"},
      {SdkError::tool_failure("click", "boom", "17"), "click failed: boom"},
      {SdkError::tool_failure("trusted_session_call", "boom", ""), "trusted_session_call failed: boom"},
      {SdkError::shut_down(), "the Kiv Driver SDK has been shut down"},
      {SdkError::runtime_exists(),
       "runtime_already_exists: one direct Kiv Driver runtime is already active in this process"},
      {SdkError::private_worker("code: m"), "private worker error: code: m"},
      {SdkError::remote("carrier down"), "remote Driver error: carrier down"},
      {SdkError::interrupted(ActionCompletion::Unknown, "lost"), "driver action was interrupted (Unknown): lost"},
      {SdkError::interrupted(ActionCompletion::NotStarted, "gone"), "driver action was interrupted (NotStarted): gone"},
      {SdkError::interrupted(ActionCompletion::Completed, "late"), "driver action was interrupted (Completed): late"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
  EXPECT_EQ(SdkError::tool_failure("click", "boom", "17").exit_code, "17");
}

TEST(AbiStatus, StatusErrorsFollowTheTable) {
  struct Case {
    AbiStatus status;
    const char* text;         // buffer text
    const char* expected;     // display, or null for success
  } cases[] = {
      {0, "ignored", nullptr},
      {1, "bad json", "invalid SDK configuration: bad json"},
      {2, "driver handle must not be null", "invalid SDK configuration: driver handle must not be null"},
      {3, "x", "invalid daemon response: create trusted session: x"},
      {4, "dropped", "the Kiv Driver SDK has been shut down"},
      {5, "c", "invalid daemon response: create trusted session: c"},
      {6, "f", "invalid daemon response: create trusted session: f"},
      {7, "p", "invalid daemon response: create trusted session: p"},
      {8, "dropped", "runtime_already_exists: one direct Kiv Driver runtime is already active in this process"},
      {16, "dropped", "runtime_already_exists: one direct Kiv Driver runtime is already active in this process"},
      {12, "y", "invalid daemon response: create trusted session: y"},
  };
  for (const auto& c : cases) {
    AbiBuffer b = abi_buffer_from(c.text);
    auto err = abi_status_error(c.status, b, "create trusted session");
    EXPECT_EQ(b.data, nullptr) << c.status;
    EXPECT_EQ(b.len, 0u);
    if (c.expected == nullptr) {
      EXPECT_FALSE(err) << c.status;
    } else {
      ASSERT_TRUE(err) << c.status;
      EXPECT_EQ(err->display(), c.expected) << c.status;
    }
  }
  EXPECT_EQ(completion_status_error(2, "m", "ctx").display(), "invalid SDK configuration: m");
  EXPECT_EQ(completion_status_error(6, "m", "ctx").display(), "invalid daemon response: ctx: m");
  EXPECT_EQ(completion_status_error(8, "m", "ctx").kind, SdkError::Kind::runtime_exists);
  EXPECT_EQ(completion_status_error(4, "m", "ctx").display(), "the Kiv Driver SDK has been shut down");
}

TEST(AbiBuffer, TextsAreTakenAndFreed) {
  AbiBuffer empty = abi_buffer_from("");
  EXPECT_EQ(empty.data, nullptr);
  EXPECT_EQ(take_abi_error_text(empty), "");
  const char bad[] = {'a', '\xff', 'b', '\xe2', '\x82'};
  AbiBuffer b = abi_buffer_from(std::string_view(bad, sizeof bad));
  EXPECT_EQ(take_abi_error_text(b), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.cap, 0u);
  // A length of 0 is empty input whatever the pointer; a null pointer with a
  // length is refused.
  EXPECT_EQ(abi_input(nullptr, 0), std::optional<std::string_view>(""));
  EXPECT_EQ(abi_input(nullptr, 3), std::nullopt);
  EXPECT_EQ(utf8_error("ok \xE2\x86\x92"), std::nullopt);
  EXPECT_EQ(utf8_error("ab\xff"), std::optional<std::string>("invalid utf-8 sequence of 1 bytes from index 2"));
  EXPECT_EQ(utf8_error("ab\xe2\x82"), std::optional<std::string>("incomplete utf-8 byte sequence from index 2"));
}

TEST(AbiGuard, FaultsBecomeStatusSeven) {
  AbiBuffer error{};
  AbiStatus s = abi_guard(&error, []() -> AbiStatus { throw std::runtime_error("core fault"); });
  EXPECT_EQ(s, kAbiPanicked);
  EXPECT_EQ(take_abi_error_text(error), "the native Kiv Driver core panicked; no panic crossed the C ABI");
  EXPECT_EQ(abi_guard(nullptr, []() -> AbiStatus { throw 5; }), kAbiPanicked);
}

}  // namespace
}  // namespace kiv::sdk
