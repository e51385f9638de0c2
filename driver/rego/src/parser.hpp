// Parses one Rego module (v1 syntax: `if`, `contains`, `in` and `every` are
// always keywords) into its syntax tree. Constructs outside the supported
// subset (`with`, unknown imports, v0 rule bodies) are parse errors.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ast.hpp"

namespace kiv::rego {

struct ParseError {
  std::string message;
  Location loc;
};

// Deepest nesting of brackets, calls and bodies the parser accepts.
inline constexpr int kMaxParseNesting = 100;
// Deepest term (operators chain to the left, so this bounds them too).
inline constexpr int kMaxTermDepth = 200;

std::unique_ptr<Module> parse_module(std::string_view file, std::string_view text, ParseError& error);

}  // namespace kiv::rego
