// A tool's static descriptor: what `definition` returns and tools/list shows.
#pragma once

#include <string>

#include "kiv/contract/json.hpp"

namespace kiv::core {

struct ToolDescriptor {
  std::string name;
  std::string description;
  // The declared input JSON Schema (an object with "properties").
  AnyJson input_schema;
  // MCP hints, written as readOnlyHint, destructiveHint, idempotentHint and
  // openWorldHint.
  bool read_only = false;
  bool destructive = false;
  bool idempotent = false;
  bool open_world = false;
};

}  // namespace kiv::core
