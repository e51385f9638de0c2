#include "pointer/scroll_input.hpp"

#include <nlohmann/json.hpp>

#include "kiv/contract/record.hpp"
#include "kiv/core/sessions/session_tools.hpp"
#include "kiv/core/sessions/tool_args.hpp"

namespace kiv::platform::pointer {

std::variant<contract::ScrollInput, core::ToolResult> read_scroll_input(const Json& args) {
  auto read = contract::read<contract::ScrollInput>(args);
  if (!read) return core::invalid_arguments_result("scroll", read.error());
  return std::move(*read);
}

std::variant<contract::ScrollInput, core::ToolResult> read_scroll_call_input(const Json& args) {
  return read_scroll_input(core::contract_filtered_arguments("scroll", args));
}

}  // namespace kiv::platform::pointer
