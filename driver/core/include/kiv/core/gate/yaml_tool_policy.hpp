// Compiling and deciding YAML tool policies.
//
// `deny` wins over everything; a name under `allow` admits every call of the
// tool without looking at its arguments; rules for a tool are alternatives,
// and a rule admits a call whose arguments meet all of its constraints; a
// tool the policy does not name is refused. The compiled form is the
// pipeline's YamlToolPolicy (tool_policy.hpp): each constraint's check runs
// the compiled ArgumentConstraint below. A compiled policy never changes and
// is shared read-only by every thread (regular expressions included).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/contract/expected.hpp"
#include "kiv/contract/json.hpp"
#include "kiv/core/gate/policy_failure.hpp"
#include "kiv/core/gate/yaml_policy_format.hpp"
#include "kiv/core/pipeline/tool_policy.hpp"

namespace re2 {
class RE2;
}

namespace kiv::core {

// One argument's checks; at least one of the first six is present.
struct ArgumentConstraint {
  std::optional<double> min;
  std::optional<double> max;
  // Characters (Unicode scalar values).
  std::optional<std::uint64_t> max_length;
  std::optional<std::vector<AnyJson>> allowed;
  // Searched anywhere in the text (not anchored).
  std::shared_ptr<const re2::RE2> pattern;
  // What every element of an array must meet; never optional itself.
  std::shared_ptr<const ArgumentConstraint> items;
  // A missing argument passes.
  bool optional = false;
};

Expected<YamlToolPolicy, PolicyFailure> compile_yaml_tool_policy(const RawYamlPolicy& raw);
Expected<ArgumentConstraint, PolicyFailure> compile_argument_constraint(const RawConstraint& raw);

// Allowed or denied, never an error. `tool` is the canonical name and
// `arguments` come without internal keys.
PolicyVerdict evaluate_yaml_tool_policy(const YamlToolPolicy& policy, std::string_view tool, const Json& arguments);

// Nothing when the value meets the constraint, else the failure message.
std::optional<std::string> check_argument_constraint(std::string_view argument, const ArgumentConstraint& constraint,
                                                     const Json& value);

// The name-only answer used when tools are listed: denied names no, allowed
// names and tools with any rule yes, others no.
bool policy_lists_tool(const YamlToolPolicy& policy, std::string_view tool);

}  // namespace kiv::core
