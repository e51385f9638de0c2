// What a refused, failed or unconfirmed call should do next: a remedy
// sentence (`hint`) and, where one call moves the agent forward, a ready
// `next_call`, chosen by the refusal code or by the action's effect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/contract/json.hpp"
#include "kiv/core/pipeline/tool_result.hpp"

namespace kiv::core {

// The target a call's arguments name.
struct CallTarget {
  std::optional<std::int64_t> pid;
  std::optional<std::int64_t> window_id;
  std::optional<std::string> session;
  std::optional<std::string> target_id;
  std::optional<std::string> tab_id;
  bool desktop = false;
};
CallTarget parse_target_arg(const Json& args);

struct RecoveryContext {
  std::optional<std::int64_t> pid;
  std::optional<std::int64_t> window_id;
  std::string tool;
  CallTarget target;
  const Json* structured = nullptr;
};

struct NextCall {
  std::string tool;
  Json arguments;
};

struct RecoveryHint {
  std::string hint;
  std::optional<NextCall> next_call;
};

using RecoveryBuilder = RecoveryHint (*)(const RecoveryContext&);
struct RecoveryRow {
  std::vector<std::string_view> codes;
  RecoveryBuilder builder;
};
const std::vector<RecoveryRow>& recovery_hint_table();
// The builder of the first row listing the code.
RecoveryBuilder find_recovery_builder(std::string_view code);

// The per-tool hint of an action whose effect is not confirmed.
std::optional<RecoveryHint> unconfirmed_action_hint(const RecoveryContext& context, std::string_view effect);
// The integer member, else the member of the object's `window`.
std::optional<std::int64_t> integer_arg_or_window_field(const Json& object, std::string_view name);

// Adds the hint and next call that fit a finished result.
void recovery_hint_for(std::string_view tool, const CallTarget& target, ToolResult& result);

inline constexpr std::string_view kMissingArgumentHint =
    "A required argument is missing. Check the tool's input schema (tools/list, or `kiv-driver describe <tool>`) and "
    "resend with every required argument.";

}  // namespace kiv::core
