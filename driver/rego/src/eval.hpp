// Evaluates documents of a compiled program against one input. Each call
// works on its own state (rule results, bindings, counters), so a program is
// shared by any number of threads. Evaluation is top-down with backtracking:
// a body's expressions run in order, and an expression that can produce
// several solutions calls the rest of the body once for each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "compiler.hpp"

namespace kiv::rego {

struct EvalLimits {
  bool strict_builtin_errors = true;
  std::uint64_t max_steps = 0;
  std::size_t max_stack_bytes = 0;
  std::uint64_t max_value_weight = 0;
  std::size_t max_string_bytes = 0;
};

struct EvalError {
  std::string code;
  std::string message;
  std::string file;
  Location loc;
};

// The document at `path` (the segments below data); nullopt when undefined.
// Throws EvalError.
std::optional<Value> evaluate_path(const Program& program, const std::vector<std::string>& path, const Value* input,
                                   const EvalLimits& limits);

}  // namespace kiv::rego
