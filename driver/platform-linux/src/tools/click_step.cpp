#include "tools/click_step.hpp"

namespace kiv::platform::tools {

ElementActionFailure element_action_failure(const Error* error, bool hyprland_foreground) {
  if (error != nullptr && error->kind() == ErrorKind::cached_element_gone) return ElementActionFailure::stale_token;
  if (hyprland_foreground) return ElementActionFailure::activation_unknown;
  if (error == nullptr) return ElementActionFailure::pointer_route;
  if (error->kind() == ErrorKind::input_may_have_landed) return ElementActionFailure::sent_unknown;
  if (error->kind() == ErrorKind::foreground_timeout) return ElementActionFailure::timed_out;
  return ElementActionFailure::pointer_route;
}

}  // namespace kiv::platform::tools
