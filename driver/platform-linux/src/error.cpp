#include "kiv/platform/error.hpp"

namespace kiv::platform {

std::string Error::debug() const {
  const char* kind = "Error";
  switch (kind_) {
    case ErrorKind::plain: kind = "Error"; break;
    case ErrorKind::cached_element_gone: kind = "CachedElementGone"; break;
    case ErrorKind::input_may_have_landed: kind = "InputMayHaveLanded"; break;
    case ErrorKind::window_membership_unproven: kind = "WindowMembershipUnproven"; break;
  }
  return std::string(kind) + "(\"" + message_ + "\")";
}

}  // namespace kiv::platform
