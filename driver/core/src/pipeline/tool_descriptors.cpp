#include "kiv/core/pipeline/tool_descriptors.hpp"

#include <string>

namespace kiv::core {

ToolDescriptor tool_descriptor_from_contract(const contract::ToolContract& c) {
  if (c.schema_authority != contract::SchemaAuthority::CanonicalRuntime) {
    contract::contract_fatal("portable subset contracts cannot replace live runtime schemas (" +
                             std::string(contract::name(c.schema_authority)) + " != " +
                             std::string(contract::name(contract::SchemaAuthority::CanonicalRuntime)) + ")");
  }
  auto live = contract::live_tool_definition(c);
  return ToolDescriptor{std::move(live.name), std::move(live.description), std::move(live.input_schema),
                        live.read_only_hint,  live.destructive_hint,       live.idempotent_hint,
                        live.open_world_hint};
}

ToolDescriptor canonical_tool_descriptor(std::string_view name) {
  return tool_descriptor_from_contract(contract::required_contract(contract::ContractReader::session_tools, name));
}

}  // namespace kiv::core
