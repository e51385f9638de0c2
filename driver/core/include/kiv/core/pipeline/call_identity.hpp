// Who a call acts for, and the session names derived from it.
//
// One process serves several runtimes, so every session name a caller gives
// is qualified with its runtime's prefix ("__kiv_runtime_" + runtime hex +
// ":") before it reaches the session registry, and the call learns its
// session and transport through internal arguments (keys beginning with '_',
// which callers can never supply).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kiv/contract/json.hpp"

namespace kiv::core {

struct AuthorizationContext;

struct CallIdentity {
  std::optional<std::string> session_label;
  std::optional<std::string> owner_label;
  bool browser_download_host_approved = false;
  bool native_window_pixels = false;
  // true marks, false unmarks the caller's cursor session; absent leaves it.
  std::optional<bool> cursor_marking;
};

struct CallSessionKeys {
  std::string runtime_hex;
  std::string runtime_prefix;
  std::optional<std::string> session_id;
  std::optional<std::string> transport_session_id;
  std::optional<std::string> public_session_label;
};

inline constexpr std::string_view kRuntimePrefixHead = "__kiv_runtime_";

std::string runtime_prefix_of(const AuthorizationContext& context);
// "" and "default" stay; a name with the prefix stays; others get it.
std::string qualify_with_prefix(std::string_view prefix, std::string_view name);

CallSessionKeys resolve_call_session_keys(const CallIdentity& identity, std::string_view tool, const Json& args,
                                          const AuthorizationContext& context);
// Writes _session_id, _transport_session_id, _public_session_label (and the
// identity's flags and the idle TTL) into an argument object, and qualifies
// `session` and `cursor_id`.
void write_identity_arguments(Json& args, const CallSessionKeys& keys, const AuthorizationContext& context,
                              const CallIdentity& identity);
void update_marked_cursor_sessions(std::optional<bool> marking, const Json& args);
void unmark_cursor_session(std::string_view label);
bool cursor_session_marked(std::string_view key);

// The first of `session`, `_session_id`, `cursor_id` that is a non-empty
// string, else "default".
std::string cursor_session_key(const Json& args);

// False exactly for get_guide, health_report and check_permissions.
bool is_session_scoped_tool(std::string_view tool);
// False for get_guide, get_session, end_session, health_report,
// list_sessions and check_permissions.
bool tool_requires_session(std::string_view tool);

// The public label of a runtime-namespaced name, else the name.
std::string_view strip_runtime_name_prefix(std::string_view name);

}  // namespace kiv::core
