// The one blocking entry through which a value is written into an element of
// another application over AT-SPI. Routes, in order: the element's stored
// address; when that element has no write route, a pick among its options by
// name; when the address route failed for another reason, the element's
// index in a fresh walk of the process (checked against the recorded role
// and name, so a different element is never written).
#pragma once

#include <cstdint>
#include <string>

#include "element/element_focus.hpp"
#include "element/element_options.hpp"
#include "element/element_value.hpp"

namespace kiv::platform::element {

inline constexpr auto kSelectOptionLimit = std::chrono::seconds(3);

// Whether an error's text begins with "no_value_route" (and is longer than
// the code itself).
bool is_no_value_route(const std::string& text);
bool error_has_code(const std::string& text, std::string_view code);

// Success, or one error; option_pick_sent and input_may_have_landed errors
// keep their kinds. Blocks the calling thread.
Result<Done> set_value(std::int32_t pid, const FocusTarget& target, const std::string& value);

}  // namespace kiv::platform::element
