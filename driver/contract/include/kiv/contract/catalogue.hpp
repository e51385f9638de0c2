// The tool contract catalogue: one process-wide, read-only table of the
// contract tools, each with its description, capability ids, published
// input and output schemas, typed-output check and MCP hints.
//
// The table is built on the first call of tool_contract_catalogue() (later
// callers on other threads wait for that build) and never changes after.
// It depends on nothing but the built-in records, so a build failure is a
// defective record and stops the process. Readers look entries up by exact
// name; a reader whose entry is missing stops the process with its own text
// (required_contract).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/contract/json.hpp"
#include "kiv/contract/record.hpp"

namespace kiv::contract {

// Whether an entry's input schema is the tool's live schema (the tool's
// definition is built from the entry) or a portable subset of what the live
// tool accepts (the live tool publishes its own schema).
enum class SchemaAuthority { CanonicalRuntime, PortableSubset };
std::string_view name(SchemaAuthority authority);

struct ToolContract {
  std::string name;
  std::string description;
  std::vector<std::string> capabilities;
  AnyJson input_schema;
  std::optional<AnyJson> output_schema;
  // Only parse_visual_regions publishes the schema of its typed failure.
  std::optional<AnyJson> error_schema;
  OutputCheck output_check = nullptr;
  bool read_only_hint = false;
  bool destructive_hint = false;
  bool idempotent_hint = false;
  bool open_world_hint = false;
  SchemaAuthority schema_authority = SchemaAuthority::PortableSubset;
};

struct ToolContractCatalogue {
  std::string generated_notice;
  std::string contract_version;
  std::string protocol_version;
  std::string transport;
  std::vector<ToolContract> tools;  // ascending byte order of name
};

const ToolContractCatalogue& tool_contract_catalogue();
inline const std::vector<ToolContract>& tool_contracts() { return tool_contract_catalogue().tools; }

// The entry named exactly `name` (byte for byte), or nullptr.
const ToolContract* find_tool_contract(std::string_view name);

// Who requires an entry to exist; each stops the process with its own text
// when its entry is missing.
enum class ContractReader {
  session_tools,       // "canonical contract missing <name>"
  clipboard_tools,     // "missing <name> clipboard contract"
  cursor_tools,        // "missing canonical cursor contract for <name>"
  state_verification,  // "verify_state contract must be published"
  window_tools,        // "<name> contract" (invoke_menu, set_window_frame)
  runtime_startup,     // "parse_visual_regions has a canonical contract"
};
const ToolContract& required_contract(ContractReader reader, std::string_view name);

// Every lookup the readers above make, for a start-up or test check.
struct RequiredLookup {
  ContractReader reader;
  std::string_view name;
  bool live;  // turned into a live definition
};
const std::vector<RequiredLookup>& required_contract_lookups();

// What a live tool definition takes of a canonical entry.
struct LiveToolDefinition {
  std::string name;
  std::string description;
  AnyJson input_schema;
  bool read_only_hint = false;
  bool destructive_hint = false;
  bool idempotent_hint = false;
  bool open_world_hint = false;
};
// Stops the process for a PortableSubset entry: its schema must never stand
// in for a live tool's own.
LiveToolDefinition live_tool_definition(const ToolContract& contract);

// The two publication paths of every contract schema (fresh generator with
// the contract settings each time). Input: root schema normalised; a record
// that breaks the normalisation rules stops the process. Output: root schema
// stripped of titles and descriptions, top-level "additionalProperties" set
// to `open_root`, "properties" ensured.
Json input_schema_for(const RecordDesc& record);
Json output_schema_for(const RecordDesc& record, bool open_root);

// Writes `text` to standard error and stops the process: the catalogue's
// answer to a defective built-in contract.
[[noreturn]] void contract_fatal(std::string_view text);

}  // namespace kiv::contract
