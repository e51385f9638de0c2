// Descriptors of the tools that define themselves from their canonical
// contract (the session, clipboard and agent-cursor tools and others).
#pragma once

#include <string_view>

#include "kiv/contract/catalogue.hpp"
#include "kiv/core/pipeline/tool_descriptor.hpp"

namespace kiv::core {

// The contract's name, description, input schema and hints. A portable
// subset contract is a defect of the driver: it stops the process.
ToolDescriptor tool_descriptor_from_contract(const contract::ToolContract& contract);
// The descriptor of the first contract of that name; a missing contract
// stops the process with "canonical contract missing <name>".
ToolDescriptor canonical_tool_descriptor(std::string_view name);

}  // namespace kiv::core
