// What the tool-call pipeline needs of the contract catalogue: the per-tool
// output-contract index, the typed-output check, the advertised output
// schema, and the window-id rewrites applied to JSON on the wire.
//
// The index and the shared ActionResult schema are built once, on first use;
// every function may be called from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/contract/expected.hpp"
#include "kiv/contract/json.hpp"
#include "kiv/contract/record.hpp"

namespace kiv::contract {

struct OutputContract {
  std::vector<std::string> capabilities;
  OutputCheck check_output = nullptr;
  // Top-level property names of the published input schema, sorted
  // bytewise, no duplicates.
  std::vector<std::string> input_keys;
  bool has_output_schema = false;
};

using OutputContractCatalogue = std::map<std::string, OutputContract, std::less<>>;

const OutputContractCatalogue& output_contract_catalogue();
// The entry of `name`, or nullptr when the catalogue has none.
const OutputContract* lookup_output_contract(std::string_view name);

// True exactly for the tools whose structured output is an ActionResult.
bool is_action_tool(std::string_view name);

// true: the value read as the tool's typed output; false: nothing to check
// (no entry and not an action tool); error: the reader's text, unchanged.
Expected<bool, std::string> parse_typed_output(std::string_view name, const Json& value);

// The output schema a tool advertises: its typed output (or the shared
// ActionResult schema) beside the refusal alternative, window ids widened
// to digit strings. None when the tool has no output schema.
std::optional<Json> output_schema_for_tool(std::string_view name);

// "window_id", or a name of at least ten bytes ending in "_window_id".
bool is_window_id_key(std::string_view key);
// Lets window-id properties of a schema also take digit strings.
void widen_window_id_schemas(Json& schema);
// Tool arguments: digit strings under window-id keys become numbers.
void coerce_string_window_ids(Json& value);
// Structured results: window ids of 2^53 or more become decimal strings, so
// callers whose JSON numbers are doubles lose no digits.
void stringify_large_window_ids(Json& value);

}  // namespace kiv::contract
