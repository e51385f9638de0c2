// Feeds arbitrary text to the YAML tool policy reader and compiler and, when
// a policy results, evaluates it once. Nothing may crash, hang or exhaust
// memory: nested aliases, deep nesting and oversized documents must end in
// errors.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kiv/core/gate/yaml_policy_format.hpp"
#include "kiv/core/gate/yaml_tool_policy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto raw = kiv::core::parse_raw_yaml_policy(text);
  if (!raw) return 0;
  auto policy = kiv::core::compile_yaml_tool_policy(*raw);
  if (!policy) return 0;
  static const kiv::Json arguments = *kiv::parse_json(R"({"pid":4242,"text":"a b","keys":["ctrl","c"],"n":2.5})");
  (void)kiv::core::evaluate_yaml_tool_policy(*policy, "click", arguments);
  (void)kiv::core::policy_lists_tool(*policy, "type_text");
  return 0;
}
