// The built-in functions and operators. A built-in returns its value, or
// nothing when it is undefined for its arguments; it throws BuiltinError for
// a wrong argument type or a failed operation, which the evaluator turns into
// an error or, with lenient built-in errors, into undefined.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "value.hpp"

namespace re2 {
class RE2;
}

namespace kiv::rego {

struct BuiltinError {
  std::string code;  // eval_type_error or eval_builtin_error
  std::string message;
};

// A limit of the evaluation was reached; never turned into undefined.
struct LimitError {
  std::string message;
};

// What a built-in may use of the evaluation it runs in.
struct BuiltinContext {
  std::size_t max_string_bytes = 0;
  std::unordered_map<std::string, std::shared_ptr<const re2::RE2>> regex_cache;
  const re2::RE2* precompiled = nullptr;  // regex.match's constant pattern, if any
};

using BuiltinFn = std::optional<Value> (*)(BuiltinContext& ctx, const Value* args);

struct Builtin {
  const char* name;
  int arity;
  BuiltinFn fn;
};

// nullptr for an unknown name. Operators are found by their call names
// ("plus", "internal.member_2", ...).
const Builtin* find_builtin(std::string_view name);

// Compiles a pattern with the options regex.match uses; nullptr if invalid.
std::shared_ptr<const re2::RE2> compile_regex(const std::string& pattern);

// sprintf's formatting, exposed for tests.
std::string format_sprintf(const std::string& format, const std::vector<Value>& args, std::size_t max_bytes);

}  // namespace kiv::rego
