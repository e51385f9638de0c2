#include "kiv/core/gate/permission_policy.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>

#include "gate/policy_paths.hpp"
#include "kiv/core/authz/permission_config.hpp"
#include "kiv/core/gate/yaml_policy_format.hpp"
#include "kiv/core/gate/yaml_tool_policy.hpp"
#include "kiv/rego/rego.hpp"

namespace kiv::core {
namespace {

// {"server":"kiv-driver","tool":"","arguments":{}}
constexpr std::string_view kProbeInput = R"({"server":"kiv-driver","tool":"","arguments":{}})";

// The loaded form of a Rego policy: the linked, probed modules.
class CompiledRegoPolicy final : public RegoToolPolicy {
 public:
  explicit CompiledRegoPolicy(rego::Policy evaluator) : evaluator_(std::move(evaluator)) {}
  PolicyVerdict evaluate(std::string_view tool, const Json& args) const override {
    return evaluate_rego_tool_policy(evaluator_, tool, args);
  }

 private:
  rego::Policy evaluator_;
};

PolicyVerdict verdict(PolicyVerdict::Kind kind, std::string text) { return {kind, std::move(text)}; }

std::string boolean_required(const rego::Outcome& outcome) {
  return std::string(kPolicyEntryRule) + " must evaluate to a boolean, got " + outcome.type_name() + " " +
         outcome.text();
}

Expected<ToolPolicy, PolicyFailure> load_rego_directory(const std::string& dir) {
  std::vector<std::string> modules;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr)
    return unexpected(
        PolicyFailure(gate_detail::os_error_text(errno)).wrapped("failed to read Rego policy directory " + dir));
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(d);
    if (entry == nullptr) {
      const int err = errno;
      if (err != 0) {
        ::closedir(d);
        return unexpected(PolicyFailure(gate_detail::os_error_text(err))
                              .wrapped("failed to read an entry in Rego policy directory " + dir));
      }
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string full = gate_detail::join_path(dir, name);
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0) continue;  // a dangling link, for instance
    if (S_ISREG(st.st_mode) && gate_detail::has_rego_extension(name)) modules.push_back(full);
  }
  ::closedir(d);
  if (modules.empty()) return unexpected(PolicyFailure("Rego policy directory " + dir + " contains no .rego files"));
  std::sort(modules.begin(), modules.end());
  auto compiled = compile_rego_policy(modules);
  if (!compiled) return unexpected(std::move(compiled).error());
  return ToolPolicy(std::move(*compiled));
}

Expected<ToolPolicy, PolicyFailure> load_yaml_file(const std::string& path) {
  std::string text;
  // Read one byte past the cap: a longer file is refused without being
  // read whole.
  if (auto err = gate_detail::read_file(path, text, kMaxYamlPolicyBytes + 1))
    return unexpected(PolicyFailure(*err).wrapped("failed to read YAML policy " + path));
  if (text.size() > kMaxYamlPolicyBytes)
    return unexpected(PolicyFailure(path + " exceeds maximum allowed policy file size " +
                                    std::to_string(kMaxYamlPolicyBytes) + " bytes")
                          .wrapped("failed to read YAML policy " + path));
  if (!gate_detail::valid_utf8(text))
    return unexpected(
        PolicyFailure("stream did not contain valid UTF-8").wrapped("failed to read YAML policy " + path));
  const std::string outer = "failed to parse YAML policy " + path;
  auto raw = parse_raw_yaml_policy(text);
  if (!raw) return unexpected(PolicyFailure(raw.error()).wrapped(outer));
  auto compiled = compile_yaml_tool_policy(*raw);
  if (!compiled) return unexpected(compiled.error().wrapped(outer));
  return ToolPolicy(std::move(*compiled));
}

}  // namespace

Expected<std::shared_ptr<const RegoToolPolicy>, PolicyFailure> compile_rego_policy(
    const std::vector<std::string>& paths) {
  rego::Options options;
  options.max_module_bytes = 1048576;
  options.max_module_lines = 20000;
  rego::Compiler compiler(options);
  for (const auto& path : paths) {
    if (auto err = compiler.add_module_file(path))
      return unexpected(PolicyFailure(err->message).wrapped("failed to load Rego policy " + path));
  }
  auto linked = compiler.compile();
  // Modules that parse but do not link (an unknown function, an unbound
  // variable) fail where the probe would meet them.
  if (!linked)
    return unexpected(
        PolicyFailure(linked.error().message).wrapped("failed to validate " + std::string(kPolicyEntryRule)));
  auto probe = rego::Input::parse(kProbeInput);
  if (!probe) return unexpected(PolicyFailure(probe.error().message));
  auto outcome = linked.value().evaluate(kPolicyEntryRule, &probe.value());
  if (outcome.is_error())
    return unexpected(
        PolicyFailure(outcome.error().message).wrapped("failed to validate " + std::string(kPolicyEntryRule)));
  if (outcome.is_value() && !outcome.value().is_boolean()) return unexpected(PolicyFailure(boolean_required(outcome)));
  return std::shared_ptr<const RegoToolPolicy>(std::make_shared<CompiledRegoPolicy>(std::move(linked).value()));
}

PolicyVerdict evaluate_rego_tool_policy(const rego::Policy& evaluator, std::string_view tool, const Json& arguments) {
  Json document = Json::object();
  document["server"] = "kiv-driver";
  document["tool"] = std::string(tool);
  document["arguments"] = arguments;
  auto input = rego::Input::parse(to_text(document));
  if (!input) return verdict(PolicyVerdict::Kind::error, input.error().message);
  // The shared policy is immutable; each evaluation runs on its own state.
  auto outcome = evaluator.evaluate(kPolicyEntryRule, &input.value());
  if (outcome.is_error()) return verdict(PolicyVerdict::Kind::error, outcome.error().message);
  if (outcome.is_value()) {
    const Json& value = outcome.value();
    if (!value.is_boolean()) return verdict(PolicyVerdict::Kind::error, boolean_required(outcome));
    if (value.get<bool>()) return {};
  }
  return verdict(PolicyVerdict::Kind::denied, "tool '" + std::string(tool) + "' is not allowed by the Rego policy");
}

PolicyVerdict evaluate_permission_policy(const ToolPolicy& policy, std::string_view tool, const Json& arguments) {
  if (const auto* yaml = std::get_if<YamlToolPolicy>(&policy)) return evaluate_yaml_tool_policy(*yaml, tool, arguments);
  return std::get<std::shared_ptr<const RegoToolPolicy>>(policy)->evaluate(tool, arguments);
}

bool policy_lists_tool(const ToolPolicy& policy, std::string_view tool) {
  if (const auto* yaml = std::get_if<YamlToolPolicy>(&policy)) return policy_lists_tool(*yaml, tool);
  return std::get<std::shared_ptr<const RegoToolPolicy>>(policy)->evaluate(tool, Json::object()).kind ==
         PolicyVerdict::Kind::allowed;
}

Expected<ToolPolicy, PolicyFailure> load_permission_policy(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return unexpected(PolicyFailure("configured permission policy path does not exist: " + path));
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return load_rego_directory(path);

  const auto extension = gate_detail::path_extension(path);
  if (!extension) return unexpected(PolicyFailure("policy file has no supported extension: " + path));
  const std::string ext = gate_detail::ascii_lower(*extension);
  if (ext == "yaml" || ext == "yml") return load_yaml_file(path);
  if (ext == "rego") {
    auto compiled = compile_rego_policy({path});
    if (!compiled) return unexpected(std::move(compiled).error());
    return ToolPolicy(std::move(*compiled));
  }
  return unexpected(
      PolicyFailure("unsupported policy format for " + path + "; expected .yaml, .yml, .rego, or a directory"));
}

namespace {

// A policy source as the pipeline reads it.
PolicySlot slot_of(const Expected<std::optional<ConfiguredPolicy>, std::string>& source) {
  PolicySlot slot;
  if (!source) {
    slot.state = PolicySlot::State::load_error;
    slot.error = source.error();
  } else if (*source) {
    slot.state = PolicySlot::State::loaded;
    slot.policy = (*source)->policy;
  }
  return slot;
}

class ConfiguredToolPolicies final : public ToolPolicies {
 public:
  const PolicySlot& managed() override {
    std::call_once(managed_once_, [&] { managed_ = slot_of(configured_managed_policy()); });
    return managed_;
  }
  const PolicySlot& user() override {
    std::call_once(user_once_, [&] { user_ = slot_of(configured_user_policy()); });
    return user_;
  }

 private:
  std::once_flag managed_once_, user_once_;
  PolicySlot managed_, user_;
};

}  // namespace

std::shared_ptr<ToolPolicies> configured_tool_policies() {
  static const auto policies = std::make_shared<ConfiguredToolPolicies>();
  return policies;
}

}  // namespace kiv::core
