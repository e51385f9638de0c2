// The capture scope recorded for each session label by start_session: the
// scope gate compares it with what a call asks for. A binding is made once
// and never changed in place; the session's cleanup removes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kiv::core {

enum class CaptureScopeKind : std::uint8_t { auto_scope = 0, window = 1, desktop = 2 };
std::string_view capture_scope_word(CaptureScopeKind scope);

struct SessionCapturePolicy {
  bool desktop_capture_authorized = false;
  CaptureScopeKind scope = CaptureScopeKind::auto_scope;
};

// The policy recorded for a label (exact match), under the table's lock.
std::optional<SessionCapturePolicy> session_capture_policy(std::string_view label);
void record_session_capture_policy(std::string_view label, SessionCapturePolicy policy);
void forget_session_capture_policy(std::string_view label);

class SessionRegistry;

// The answer of bind_capture_scope: bound (newly or already with the same
// scope), a conflict with the scope already bound, or the label's session
// has ended (nothing bound).
struct CaptureScopeBinding {
  enum class Kind : std::uint8_t { bound, conflict, ended };
  Kind kind = Kind::bound;
  CaptureScopeKind scope = CaptureScopeKind::auto_scope;  // bound: the scope; conflict: the bound one
  bool desktop_capture_authorized = false;
  bool newly_bound = false;
  CaptureScopeKind requested = CaptureScopeKind::auto_scope;
};
// Under the table's lock (then the registry's): binds `scope` to the label
// unless its registry entry is an ended record or another scope is bound.
CaptureScopeBinding bind_capture_scope(SessionRegistry& registry, std::string_view label, CaptureScopeKind scope);
// Removes every binding whose label begins with `prefix`.
void forget_capture_policies_with_prefix(std::string_view prefix);

}  // namespace kiv::core
