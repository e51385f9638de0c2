// Small value checks and display texts shared by the contract records and
// the tools that describe contract values in messages.
#pragma once

#include <cstdint>
#include <string_view>

namespace kiv::contract {

// `text` without leading and trailing Unicode White_Space characters.
std::string_view trim_white_space(std::string_view text);
// True when `text` is empty or holds only Unicode White_Space characters:
// the rule of every contract text that "must not be empty".
bool is_blank(std::string_view text);
// Exactly 64 ASCII hexadecimal digits, either case.
bool is_sha256_hex(std::string_view text);

// The broken ActionResult invariants, in value order.
enum class ActionResultViolation : std::uint8_t {
  confirmed_without_evidence,
  partial_without_delivered_count,
  refused_with_delivery,
  refused_with_evidence,
  error_without_refusal,
};
std::string_view display_text(ActionResultViolation violation);

// A session's deprecated capture policy, as messages name it ("auto",
// "window", "desktop").
enum class CaptureScope;
std::string_view display_text(CaptureScope scope);

}  // namespace kiv::contract
