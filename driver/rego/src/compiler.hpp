// Links parsed modules into one program: builds the data tree of rules,
// resolves every name, checks calls against the known functions, orders
// bodies so that each variable is bound before it is read (refusing unsafe
// ones), and marks what the evaluator may compute directly.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ast.hpp"

namespace kiv::rego {

struct Program {
  std::vector<std::unique_ptr<Module>> modules;
  std::unique_ptr<Node> root;
  int node_count = 0;
  std::optional<Value> base_data;
};

struct CompileError {
  std::string code;
  std::string message;
  std::string file;
  Location loc;
};

bool compile_program(Program& program, CompileError& error);

}  // namespace kiv::rego
