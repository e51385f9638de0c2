#include "kiv/core/sessions/session_scope_output.hpp"

namespace kiv::core {

contract::StartSessionScopeState session_scope_output(std::string label, bool desktop_capture_authorized,
                                                      contract::CaptureScope scope) {
  contract::StartSessionScopeState out;
  out.session = std::move(label);
  out.capture_scope = scope;
  out.effective_scope =
      scope == contract::CaptureScope::desktop ? contract::EffectiveScope::desktop : contract::EffectiveScope::window;
  // The flag and the scope are taken as given; the scope table sets the
  // flag only for desktop.
  out.desktop_capture_authorized = desktop_capture_authorized;
  out.desktop_unlocked = desktop_capture_authorized;
  return out;
}

}  // namespace kiv::core
