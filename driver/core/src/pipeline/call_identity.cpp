#include "kiv/core/pipeline/call_identity.hpp"

#include <limits>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "kiv/core/pipeline/arguments.hpp"
#include "kiv/core/pipeline/authorization.hpp"
#include "text.hpp"

namespace kiv::core {
namespace {

struct MarkedCursorSessions {
  std::mutex mu;
  std::set<std::string, std::less<>> keys;
};
MarkedCursorSessions& marked() {
  static MarkedCursorSessions m;
  return m;
}

const std::string* nonempty_string(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

std::string runtime_prefix_of(const AuthorizationContext& context) {
  return std::string(kRuntimePrefixHead) + runtime_hex(context.runtime_id) + ":";
}

std::string qualify_with_prefix(std::string_view prefix, std::string_view name) {
  if (name.empty() || name == "default" || text::starts_with(name, prefix)) return std::string(name);
  return std::string(prefix) + std::string(name);
}

CallSessionKeys resolve_call_session_keys(const CallIdentity& identity, std::string_view tool, const Json& args,
                                          const AuthorizationContext& context) {
  CallSessionKeys keys;
  keys.runtime_hex = runtime_hex(context.runtime_id);
  keys.runtime_prefix = std::string(kRuntimePrefixHead) + keys.runtime_hex + ":";
  std::optional<std::string> owner = identity.owner_label ? identity.owner_label : context.owner_label;
  std::optional<std::string> label;
  if (identity.session_label && !identity.session_label->empty()) label = identity.session_label;
  else if (auto s = nonempty_string(args, "session")) label = *s;
  if (label) keys.session_id = qualify_with_prefix(keys.runtime_prefix, *label);
  if (owner) keys.transport_session_id = qualify_with_prefix(keys.runtime_prefix, *owner);
  if (!keys.session_id && is_session_scoped_tool(tool)) {
    if (owner) {
      keys.session_id = keys.transport_session_id;
    } else {
      keys.session_id = keys.runtime_prefix + "implicit-direct";
      keys.transport_session_id = keys.session_id;
    }
  }
  if (auto s = nonempty_string(args, "session"); s && *s != "default" && !text::starts_with(*s, kRuntimePrefixHead))
    keys.public_session_label = *s;
  return keys;
}

void write_identity_arguments(Json& args, const CallSessionKeys& keys, const AuthorizationContext& context,
                              const CallIdentity& identity) {
  if (!args.is_object()) return;
  if (identity.browser_download_host_approved) set_member(args, "_kiv_browser_download_mcp_host_approved", true);
  if (identity.native_window_pixels) set_member(args, "_native_window_pixels", true);
  auto put = [&](const char* key, const std::optional<std::string>& v) {
    if (v) set_member(args, key, *v);
    else swap_remove(args, key);
  };
  put("_session_id", keys.session_id);
  put("_transport_session_id", keys.transport_session_id);
  put("_public_session_label", keys.public_session_label);
  for (const char* key : {"session", "cursor_id"}) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string()) *it = qualify_with_prefix(keys.runtime_prefix, it->get_ref<const std::string&>());
  }
  if (context.reports_idle_ttl && context.idle_ttl) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t secs = context.idle_ttl->seconds;
    std::uint64_t ms = secs > kMax / 1000 ? kMax : secs * 1000;
    std::uint64_t extra = context.idle_ttl->nanos / 1000000;
    ms = ms > kMax - extra ? kMax : ms + extra;
    set_member(args, "_session_idle_ttl_ms", ms);
  }
}

void update_marked_cursor_sessions(std::optional<bool> marking, const Json& args) {
  if (!marking || !args.is_object()) return;
  const std::string* label = nullptr;
  for (const char* key : {"session", "_session_id", "cursor_id"})
    if ((label = nonempty_string(args, key))) break;
  if (label == nullptr || *label == "default") return;
  auto& m = marked();
  std::lock_guard lock(m.mu);
  if (*marking) m.keys.insert(*label);
  else if (auto it = m.keys.find(*label); it != m.keys.end()) m.keys.erase(it);
}

void unmark_cursor_session(std::string_view label) {
  auto& m = marked();
  std::lock_guard lock(m.mu);
  if (auto it = m.keys.find(label); it != m.keys.end()) m.keys.erase(it);
}

bool cursor_session_marked(std::string_view key) {
  auto& m = marked();
  std::lock_guard lock(m.mu);
  return m.keys.find(key) != m.keys.end();
}

std::string cursor_session_key(const Json& args) {
  for (const char* key : {"session", "_session_id", "cursor_id"})
    if (auto s = nonempty_string(args, key)) return *s;
  return "default";
}

bool is_session_scoped_tool(std::string_view tool) {
  return tool != "get_guide" && tool != "health_report" && tool != "check_permissions";
}

bool tool_requires_session(std::string_view tool) {
  return is_session_scoped_tool(tool) && tool != "get_session" && tool != "end_session" && tool != "list_sessions";
}

std::string_view strip_runtime_name_prefix(std::string_view name) {
  if (name.size() < kRuntimePrefixHead.size() || !text::starts_with(name, kRuntimePrefixHead)) return name;
  auto rest = name.substr(kRuntimePrefixHead.size());
  auto colon = rest.find(':');
  if (colon != 32) return name;
  for (std::size_t i = 0; i < 32; ++i) {
    char c = rest[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return name;
  }
  return rest.substr(33);
}

}  // namespace kiv::core
