#include "kiv/core/gate/yaml_tool_policy.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "gate/plain_number.hpp"
#include "text.hpp"

namespace kiv::core {
namespace {

bool blank(std::string_view name) { return text::trim(name).empty(); }

// Unicode scalar values of a UTF-8 text (continuation bytes not counted).
std::uint64_t char_count(std::string_view s) {
  std::uint64_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

bool names_contain(const std::vector<std::string>& names, std::string_view tool) {
  return std::find(names.begin(), names.end(), tool) != names.end();
}

PolicyVerdict denied(std::string message) { return {PolicyVerdict::Kind::denied, std::move(message)}; }

std::string quote_arg(std::string_view argument) { return "argument '" + std::string(argument) + "'"; }

}  // namespace

Expected<ArgumentConstraint, PolicyFailure> compile_argument_constraint(const RawConstraint& raw) {
  if (!raw.min && !raw.max && !raw.max_length && !raw.pattern && !raw.allowed && !raw.items)
    return unexpected(PolicyFailure("constraint must define at least one check"));
  if (raw.min && raw.max && *raw.min > *raw.max) return unexpected(PolicyFailure("min cannot be greater than max"));

  ArgumentConstraint out;
  out.min = raw.min;
  out.max = raw.max;
  out.max_length = raw.max_length;
  out.allowed = raw.allowed;
  out.optional = raw.optional;
  if (raw.pattern) {
    RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_shared<const RE2>(*raw.pattern, options);
    if (!re->ok()) return unexpected(PolicyFailure(re->error()).wrapped("invalid regex pattern"));
    out.pattern = std::move(re);
  }
  if (raw.items) {
    if (raw.items->optional) return unexpected(PolicyFailure("array items cannot be optional"));
    auto items = compile_argument_constraint(*raw.items);
    if (!items) return unexpected(items.error().wrapped("invalid items constraint"));
    out.items = std::make_shared<const ArgumentConstraint>(std::move(*items));
  }
  return out;
}

Expected<YamlToolPolicy, PolicyFailure> compile_yaml_tool_policy(const RawYamlPolicy& raw) {
  YamlToolPolicy policy;
  std::vector<const RawYamlRule*> rules;
  if (const auto* detailed = std::get_if<RawAllowDetailed>(&raw.allow)) {
    policy.allow = detailed->tools;
    for (const auto& rule : detailed->rules) rules.push_back(&rule);
  } else {
    for (const auto& entry : std::get<std::vector<RawAllowEntry>>(raw.allow)) {
      if (const auto* name = std::get_if<std::string>(&entry))
        policy.allow.push_back(*name);
      else
        rules.push_back(&std::get<RawYamlRule>(entry));
    }
  }
  if (const auto* detailed = std::get_if<RawDenyDetailed>(&raw.deny))
    policy.deny = detailed->tools;
  else
    policy.deny = std::get<std::vector<std::string>>(raw.deny);

  for (const auto* names : {&policy.allow, &policy.deny})
    for (const auto& name : *names)
      if (blank(name)) return unexpected(PolicyFailure("YAML tool lists cannot contain an empty tool name"));

  for (const RawYamlRule* raw_rule : rules) {
    if (blank(raw_rule->tool)) return unexpected(PolicyFailure("YAML allow rule has an empty tool name"));
    YamlToolRule rule;
    rule.tool = raw_rule->tool;
    for (const auto& [argument, raw_constraint] : raw_rule->constraints) {
      auto constraint = compile_argument_constraint(raw_constraint);
      if (!constraint)
        return unexpected(
            constraint.error().wrapped("invalid constraint for '" + raw_rule->tool + "." + argument + "'"));
      auto compiled = std::make_shared<const ArgumentConstraint>(std::move(*constraint));
      PolicyConstraint entry;
      entry.optional = compiled->optional;
      entry.check = [compiled](std::string_view name, const Json& value) {
        return check_argument_constraint(name, *compiled, value);
      };
      rule.constraints.emplace(argument, std::move(entry));
    }
    policy.rules.push_back(std::move(rule));
  }
  return policy;
}

std::optional<std::string> check_argument_constraint(std::string_view argument, const ArgumentConstraint& constraint,
                                                     const Json& value) {
  if (constraint.min || constraint.max) {
    if (!value.is_number()) return quote_arg(argument) + " must be a number";
    const double v = value.get<double>();
    if (constraint.min && v < *constraint.min)
      return quote_arg(argument) + " must be >= " + gate_detail::plain_number(*constraint.min);
    if (constraint.max && v > *constraint.max)
      return quote_arg(argument) + " must be <= " + gate_detail::plain_number(*constraint.max);
  }
  if (constraint.max_length || constraint.pattern) {
    if (!value.is_string()) return quote_arg(argument) + " must be a string";
    const auto& s = value.get_ref<const std::string&>();
    if (constraint.max_length && char_count(s) > *constraint.max_length)
      return quote_arg(argument) + " must be at most " + std::to_string(*constraint.max_length) + " characters";
    if (constraint.pattern && !RE2::PartialMatch(s, *constraint.pattern))
      return quote_arg(argument) + " does not match the required pattern";
  }
  if (constraint.allowed) {
    const auto& allowed = *constraint.allowed;
    bool found =
        std::any_of(allowed.begin(), allowed.end(), [&](const AnyJson& a) { return json_equal(a.get(), value); });
    if (!found) return quote_arg(argument) + " is not in the allowed values";
  }
  if (constraint.items) {
    if (!value.is_array()) return quote_arg(argument) + " must be an array";
    for (std::size_t i = 0; i < value.size(); ++i) {
      const std::string element = std::string(argument) + "[" + std::to_string(i) + "]";
      if (auto failure = check_argument_constraint(element, *constraint.items, value[i])) return failure;
    }
  }
  return std::nullopt;
}

PolicyVerdict evaluate_yaml_tool_policy(const YamlToolPolicy& policy, std::string_view tool, const Json& arguments) {
  const std::string name(tool);
  if (names_contain(policy.deny, tool)) return denied("tool '" + name + "' is explicitly denied");
  if (names_contain(policy.allow, tool)) return {};

  std::vector<std::string> failures;
  bool any_rule = false;
  for (const auto& rule : policy.rules) {
    if (rule.tool != tool) continue;
    any_rule = true;
    std::optional<std::string> failure;
    if (!arguments.is_object()) {
      failure = "arguments must be a JSON object";
    } else {
      for (const auto& [argument, constraint] : rule.constraints) {
        auto it = arguments.find(argument);
        if (it == arguments.end()) {
          if (constraint.optional) continue;
          failure = "missing required argument '" + argument + "'";
          break;
        }
        if (constraint.check) failure = constraint.check(argument, *it);
        if (failure) break;
      }
    }
    if (!failure) return {};
    failures.push_back(std::move(*failure));
  }
  if (!any_rule) return denied("tool '" + name + "' is not allowed by the YAML policy");
  std::string joined;
  for (std::size_t i = 0; i < failures.size(); ++i) joined += (i ? "; " : "") + failures[i];
  return denied("tool '" + name + "' argument constraints were not satisfied: " + joined);
}

bool policy_lists_tool(const YamlToolPolicy& policy, std::string_view tool) {
  if (names_contain(policy.deny, tool)) return false;
  if (names_contain(policy.allow, tool)) return true;
  return std::any_of(policy.rules.begin(), policy.rules.end(), [&](const YamlToolRule& r) { return r.tool == tool; });
}

}  // namespace kiv::core
