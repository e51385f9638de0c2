// The YAML tool policy document and its strict reader.
//
// A policy names the tools an agent may call (`allow`), the tools it may
// never call (`deny`) and rules that admit a tool only when the call's
// arguments meet per-argument constraints:
//
//   allow:
//     tools: [list_windows, get_window_state]
//     rules:
//       - tool: click
//         constraints:
//           pid: {allowed: [4242]}
//   deny: [kill_app]
//
// `allow` may also be a plain list that mixes tool names and rules. The
// reader turns the text into the Raw records below and nothing more: names
// are kept exactly as written (case and white space count), and the meaning
// of the records is checked when the policy is compiled (yaml_tool_policy).
// Unlisted keys, repeated keys, wrong value types and a null where a value is
// needed refuse the whole document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/contract/expected.hpp"
#include "kiv/contract/json.hpp"

namespace kiv::core {

// One argument's constraint. Absent checks are not applied; `items` owns the
// constraint that every element of an array argument must meet.
struct RawConstraint {
  bool optional = false;
  std::optional<double> min;
  std::optional<double> max;
  std::optional<std::uint64_t> max_length;
  std::optional<std::string> pattern;
  // An empty list is a check that no value passes, not an absent one.
  std::optional<std::vector<AnyJson>> allowed;
  std::unique_ptr<RawConstraint> items;
};

struct RawYamlRule {
  std::string tool;
  // Ordered by argument name (byte order); a name written twice keeps the
  // later constraint.
  std::map<std::string, RawConstraint> constraints;
};

struct RawAllowDetailed {
  std::vector<std::string> tools;
  std::vector<RawYamlRule> rules;
};

// An entry of a list-shaped `allow`: a tool name or a rule.
using RawAllowEntry = std::variant<std::string, RawYamlRule>;

// `allow`: the Detailed mapping, or a List of entries.
using RawAllow = std::variant<RawAllowDetailed, std::vector<RawAllowEntry>>;

struct RawDenyDetailed {
  std::vector<std::string> tools;
};

// `deny`: the Detailed mapping, or a List of tool names.
using RawDeny = std::variant<RawDenyDetailed, std::vector<std::string>>;

struct RawYamlPolicy {
  RawAllow allow = RawAllowDetailed{};
  RawDeny deny = RawDenyDetailed{};
};

// A policy text is at most this long (the limit of Rego policy files too).
inline constexpr std::size_t kMaxYamlPolicyBytes = 1048576;
// A policy is refused when its allow and deny sections hold more nodes than
// this, counting every node an alias repeats: a few lines of nested aliases
// would otherwise stand for billions of nodes. Far above what a policy of
// kMaxYamlPolicyBytes without aliases can hold.
inline constexpr std::size_t kMaxYamlPolicyNodes = 1000000;

// Reads the whole text of one policy file. No I/O, no state. A failure is
// one message; where the reader knows the place it ends with
// " at line L column C" (1-based).
Expected<RawYamlPolicy, std::string> parse_raw_yaml_policy(std::string_view text);

}  // namespace kiv::core
