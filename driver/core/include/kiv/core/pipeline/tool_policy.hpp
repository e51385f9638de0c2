// The managed and user tool policies the pipeline consults: each is loaded
// once per process from the file its environment variable names, and is then
// not configured, a loaded policy (YAML lists and rules, or a Rego
// evaluator), or the text of the load failure. The loaders and the
// evaluation belong to the admission gate's policy code.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/contract/expected.hpp"
#include "kiv/contract/json.hpp"

namespace kiv::core {

// One argument constraint of a YAML rule.
struct PolicyConstraint {
  bool optional = false;
  // Nothing when the value holds, else the failure text naming the argument.
  std::function<std::optional<std::string>(std::string_view argument, const Json& value)> check;
};

struct YamlToolRule {
  std::string tool;
  // Sorted by argument name.
  std::map<std::string, PolicyConstraint> constraints;
};

struct YamlToolPolicy {
  std::vector<std::string> deny;
  std::vector<std::string> allow;
  std::vector<YamlToolRule> rules;
};

// allowed, denied (with the text), or an evaluation error (with the text).
struct PolicyVerdict {
  enum class Kind { allowed, denied, error } kind = Kind::allowed;
  std::string text;
};

class RegoToolPolicy {
 public:
  virtual ~RegoToolPolicy() = default;
  virtual PolicyVerdict evaluate(std::string_view tool, const Json& args) const = 0;
};

using ToolPolicy = std::variant<YamlToolPolicy, std::shared_ptr<const RegoToolPolicy>>;

struct PolicySlot {
  enum class State { not_configured, loaded, load_error } state = State::not_configured;
  std::shared_ptr<const ToolPolicy> policy;
  std::string error;
};

// The two policies a runtime's calls are checked against.
class ToolPolicies {
 public:
  virtual ~ToolPolicies() = default;
  virtual const PolicySlot& managed() = 0;
  virtual const PolicySlot& user() = 0;
};

// Fixed slots (for runtimes built with explicit policies).
class FixedToolPolicies final : public ToolPolicies {
 public:
  FixedToolPolicies(PolicySlot managed, PolicySlot user) : managed_(std::move(managed)), user_(std::move(user)) {}
  const PolicySlot& managed() override { return managed_; }
  const PolicySlot& user() override { return user_; }

 private:
  PolicySlot managed_;
  PolicySlot user_;
};

// KIV_DRIVER_MANAGED_POLICY_FILE and KIV_DRIVER_POLICY_FILE as the permission
// configuration loaded them once per process (Rego or YAML); a source that
// failed to load refuses every call.
std::shared_ptr<ToolPolicies> process_tool_policies();

}  // namespace kiv::core
