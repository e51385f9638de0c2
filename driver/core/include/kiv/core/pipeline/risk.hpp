// Risk classes of tools and calls: the tier ("r0" to "r4", or
// "unclassified"), whether the tool's risk depends on the operation asked
// for, and whether a capability class enforces it.
#pragma once

#include <cstdint>
#include <string_view>

#include "kiv/contract/json.hpp"

namespace kiv::core {

inline constexpr std::uint8_t kUnclassifiedTier = 5;

struct RiskClass {
  bool operation_sensitive = false;
  // 0 "active", 1 "metadata_only".
  std::uint8_t enforcement = 1;
  std::uint8_t tier = kUnclassifiedTier;
  bool operator==(const RiskClass&) const = default;
};

// The classification of a tool name alone.
RiskClass tool_risk_class(std::string_view tool);
// The classification of one call, refined by its arguments.
RiskClass call_risk_class(std::string_view tool, const Json& args);

// "r0".."r4", "unclassified".
std::string_view risk_class_value(std::uint8_t tier);
// 0 "active", 1 "metadata_only", 2 "not_exposed".
std::string_view enforcement_state_word(std::uint8_t state);

}  // namespace kiv::core
