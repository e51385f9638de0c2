// The four session tools (start_session, get_session, list_sessions,
// end_session) and the content-free session record they report.
//
// Each tool reads the caller's internal arguments (`_session_id`,
// `_transport_session_id`, `_public_session_label`, `_session_idle_ttl_ms`)
// from the raw argument object and its typed input from a copy with every
// "_" key removed. A caller only ever sees sessions its own transport
// identity holds; a session of another transport and a missing one get the
// same answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/contract/json.hpp"
#include "kiv/contract/outputs.hpp"
#include "kiv/core/pipeline/driver_tool.hpp"
#include "kiv/core/pipeline/session_registry.hpp"
#include "kiv/core/pipeline/tool_result.hpp"

namespace kiv::core {

// `session` when it is a string other than "" and "default", else
// `_session_id` under the same rule, else none.
std::optional<std::string> requested_session_label(const Json& args);
// `_public_session_label` when non-empty; else, when `session` named the
// session, the requested label without its runtime prefix; else "implicit".
std::string public_session_label(const Json& args);
// `_transport_session_id` when it is a non-empty string, else `fallback`.
std::string owner_identity(const Json& args, std::string_view fallback);

// The content-free snapshot of one live or ending entry.
struct SessionRecord {
  std::string label;
  std::optional<std::string> public_label;
  bool implicit = true;
  std::uint8_t client_kind = 1;
  std::uint8_t transport_kind = 1;
  bool ending = false;
  std::chrono::nanoseconds idle{0};
  std::chrono::nanoseconds idle_limit{0};
  // Absent once the idle time exceeds the limit.
  std::optional<std::chrono::nanoseconds> remaining;
};

inline constexpr std::chrono::seconds kDefaultSessionIdleLimit{300};

// With the registry lock held.
SessionRecord build_session_record(std::string_view label, const SessionSlot& entry,
                                   std::chrono::steady_clock::time_point now, std::chrono::seconds default_limit);
// The caller's live or ending session of that label (owner byte-equal).
std::optional<SessionRecord> lookup_session_for_caller(SessionRegistry& registry, std::string_view label,
                                                       std::string_view owner, std::chrono::seconds default_limit);
// Asks the cursor and recording sources (without the registry lock).
contract::SessionOutput complete_session_output(SessionRegistry& registry, const SessionRecord& record);

// The tools, over `registry` (the process registry unless given).
std::shared_ptr<DriverTool> make_start_session_tool(std::shared_ptr<SessionRegistry> registry = nullptr);
std::shared_ptr<DriverTool> make_get_session_tool(std::shared_ptr<SessionRegistry> registry = nullptr);
std::shared_ptr<DriverTool> make_list_sessions_tool(std::shared_ptr<SessionRegistry> registry = nullptr);
std::shared_ptr<DriverTool> make_end_session_tool(std::shared_ptr<SessionRegistry> registry = nullptr);

// The handlers themselves (what each tool's call runs).
ToolResult start_session_call(SessionRegistry& registry, const Json& args);
ToolResult get_session_call(SessionRegistry& registry, const Json& args);
ToolResult list_sessions_call(SessionRegistry& registry, const Json& args);
ToolResult end_session_call(SessionRegistry& registry, const Json& args);

// "{tool}: invalid arguments: {message}" with {"code":"invalid_arguments",
// "tool","detail"}.
ToolResult invalid_arguments_result(std::string_view tool, std::string_view message);

}  // namespace kiv::core
