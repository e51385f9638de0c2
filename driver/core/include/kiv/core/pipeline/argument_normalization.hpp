// Argument preparation before a tool runs, always in this order:
// coerce_string_arguments, normalize_delivery_mode, normalize_tool_arguments,
// then unknown_arguments_message. Only normalize_tool_arguments fails; the
// others leave any shape they do not know as it was.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kiv/contract/json.hpp"
#include "kiv/core/pipeline/tool_descriptor.hpp"

namespace kiv::core {

// String values become booleans or numbers where the property's declared
// type asks for one.
void coerce_string_arguments(const Json& input_schema, Json& args);

// `delivery_mode` (or the older `dispatch`) becomes "foreground" or
// "background", for tools whose schema has a delivery_mode property.
void normalize_delivery_mode(const ToolDescriptor& definition, Json& args);

// Per-tool rewrites of legacy and alias forms; an error text ends the call.
std::optional<std::string> normalize_tool_arguments(std::string_view tool, Json& args);

// For a closed input schema: the unknown argument names with the accepted
// ones ("argument role; accepted: pid, x, y, target").
std::optional<std::string> unknown_arguments_message(std::string_view tool, const ToolDescriptor& definition,
                                                     const Json& args);

}  // namespace kiv::core
