// The session label property the keyboard tools publish, with the text the
// agent reads (delivery mode and coordinate frame come from the pointer
// tools' fragments).
#pragma once

#include "kiv/contract/json.hpp"

namespace kiv::platform::keyboard {

Json session_arg_schema();

}  // namespace kiv::platform::keyboard
