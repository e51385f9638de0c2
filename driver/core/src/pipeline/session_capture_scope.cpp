#include "kiv/core/pipeline/session_capture_scope.hpp"

#include <map>
#include <mutex>
#include <string>

#include "kiv/core/pipeline/session_registry.hpp"

namespace kiv::core {
namespace {
struct Table {
  std::mutex mu;
  std::map<std::string, SessionCapturePolicy, std::less<>> by_label;
};
Table& table() {
  static Table t;
  return t;
}
}  // namespace

std::string_view capture_scope_word(CaptureScopeKind scope) {
  switch (scope) {
    case CaptureScopeKind::auto_scope: return "auto";
    case CaptureScopeKind::window: return "window";
    case CaptureScopeKind::desktop: return "desktop";
  }
  return "auto";
}

std::optional<SessionCapturePolicy> session_capture_policy(std::string_view label) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.by_label.find(label);
  if (it == t.by_label.end()) return std::nullopt;
  return it->second;
}

void record_session_capture_policy(std::string_view label, SessionCapturePolicy policy) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  t.by_label[std::string(label)] = policy;
}

void forget_session_capture_policy(std::string_view label) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  if (auto it = t.by_label.find(label); it != t.by_label.end()) t.by_label.erase(it);
}

CaptureScopeBinding bind_capture_scope(SessionRegistry& registry, std::string_view label, CaptureScopeKind scope) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  if (registry.session_is_registered(label) == std::optional<bool>(true))
    return CaptureScopeBinding{CaptureScopeBinding::Kind::ended, scope, false, false, scope};
  if (auto it = t.by_label.find(label); it != t.by_label.end()) {
    if (it->second.scope == scope)
      return CaptureScopeBinding{CaptureScopeBinding::Kind::bound, scope, it->second.desktop_capture_authorized, false,
                                 scope};
    return CaptureScopeBinding{CaptureScopeBinding::Kind::conflict, it->second.scope,
                               it->second.desktop_capture_authorized, false, scope};
  }
  SessionCapturePolicy policy{scope == CaptureScopeKind::desktop, scope};
  t.by_label.emplace(std::string(label), policy);
  return CaptureScopeBinding{CaptureScopeBinding::Kind::bound, scope, policy.desktop_capture_authorized, true, scope};
}

void forget_capture_policies_with_prefix(std::string_view prefix) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  std::erase_if(t.by_label,
                [&](const auto& e) { return std::string_view(e.first).substr(0, prefix.size()) == prefix; });
}

}  // namespace kiv::core
