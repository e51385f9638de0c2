// The argument schema fragments the keyboard tools publish: the session
// label, delivery mode and coordinate frame properties, with the texts the
// agent reads.
#pragma once

#include "kiv/contract/json.hpp"

namespace kiv::platform::keyboard {

Json session_arg_schema();
Json add_delivery_mode_schema();
Json add_coordinate_frame_schema();

}  // namespace kiv::platform::keyboard
