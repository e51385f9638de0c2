#include "pointer/unmapped_point.hpp"

#include <string>

#include "pointer/pointer_common.hpp"

namespace kiv::platform::pointer {

core::ToolResult unmapped_desktop_point_result(std::uint64_t window, const Error& error) {
  const std::string& text = error.message();
  if (text.rfind("foreground_timeout", 0) == 0 || text.rfind("foreground_unavailable", 0) == 0)
    return outcome_from_input_error(error);
  return core::error_result_from_string("desktop-frame coordinates could not be mapped into window " +
                                        std::to_string(window) + ": " + text);
}

}  // namespace kiv::platform::pointer
