// Argument schema fragments the platform tools share, and the frame fields
// get_window_state adds so that element frames can be turned into screenshot
// pixels.
#pragma once

#include <cstdint>
#include <string_view>

#include "kiv/contract/json.hpp"

namespace kiv::core {

Json mouse_button_arg_schema();
Json modifiers_property_schema();
Json element_handle_property_schema();
// The session property, noting that `session` wins over `cursor_id`.
Json session_arg_schema_with_cursor();

// frame_scale and screenshot_original_width, when the screenshot is
// narrower than the window's capture.
void frame_scale_fields(Json& output, std::uint32_t screenshot_width, std::uint32_t unscaled_width);
// Adds screenshot_frame {x,y,w,h} to each element whose frame holds x, y, w
// and h numbers.
Json screenshot_frame_json(Json elements, double origin_x, double origin_y, double scale);
// coordinate_frame "window" and the frame note.
void window_coordinate_note(Json& output);

// Whether a launch argument tries to switch on remote debugging.
bool mentions_remote_debugging(std::string_view text);

}  // namespace kiv::core
