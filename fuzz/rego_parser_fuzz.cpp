// Feeds arbitrary text to the Rego parser and compiler and, when it loads,
// evaluates the whole data document and the permission entry rule with small
// limits. Nothing may crash, hang or exhaust memory: deep nesting, runaway
// evaluation and oversized values must end in errors.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kiv/rego/rego.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto input = kiv::rego::Input::parse(
      R"({"server":"kiv-driver","tool":"click","arguments":{"path":"/tmp/a b","n":[1,2.5,{"k":"v"}],"t":true}})");
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kiv::rego::Options options;
  options.max_steps = 20000;
  options.max_value_nodes = 100000;
  options.max_string_bytes = 1 << 16;
  for (bool strict : {true, false}) {
    options.strict_builtin_errors = strict;
    kiv::rego::Compiler compiler(options);
    if (compiler.add_module("fuzz.rego", text)) return 0;
    auto policy = compiler.compile();
    if (!policy) return 0;
    auto all = policy.value().evaluate("data", &input.value());
    if (all.is_value()) (void)all.text();
    (void)policy.value().evaluate("data.kiv.policy.allow", &input.value());
    (void)policy.value().evaluate("data.kiv.policy.allow");
  }
  return 0;
}
