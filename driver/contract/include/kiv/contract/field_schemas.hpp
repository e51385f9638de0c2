// Hand-written field schemas: a field that names one publishes it in place of
// its type's schema (unchanged when the field may hold no value).
#pragma once

#include "kiv/contract/record.hpp"

namespace kiv::contract {

Json string_schema(SchemaGen&);
Json nonempty_string_schema(SchemaGen&);
Json string_list_schema(SchemaGen&);
Json number_schema(SchemaGen&);
Json positive_number_schema(SchemaGen&);
Json integer_schema(SchemaGen&);
Json positive_integer_schema(SchemaGen&);
Json nonnegative_integer_schema(SchemaGen&);
Json pixel_integer_schema(SchemaGen&);
Json pid_schema(SchemaGen&);
Json boolean_schema(SchemaGen&);
Json bool_schema(SchemaGen&);
Json object_schema(SchemaGen&);
Json inactive_schema(SchemaGen&);
Json platform_schema(SchemaGen&);
Json png_mime_schema(SchemaGen&);
Json desktop_scope_schema(SchemaGen&);
Json capture_scope_schema(SchemaGen&);
Json input_delivery_mode_schema(SchemaGen&);
Json element_token_schema(SchemaGen&);
Json menu_path_schema(SchemaGen&);
Json scroll_by_schema(SchemaGen&);
Json scroll_amount_schema(SchemaGen&);
Json click_button_schema(SchemaGen&);
Json click_count_schema(SchemaGen&);
Json drag_duration_schema(SchemaGen&);
Json drag_steps_schema(SchemaGen&);
Json cursor_theme_id_schema(SchemaGen&);
Json cursor_motion_style_schema(SchemaGen&);
Json cursor_motion_style_output_schema(SchemaGen&);
Json cursor_motion_timing_schema(SchemaGen&);
Json cursor_motion_timing_output_schema(SchemaGen&);
Json timeout_ms_schema(SchemaGen&);
Json tree_format_schema(SchemaGen&);
Json timeout_schema(SchemaGen&);
Json stable_samples_schema(SchemaGen&);
Json tolerance_schema(SchemaGen&);
Json confidence_schema(SchemaGen&);
Json primary_display_schema(SchemaGen&);
Json region_kinds_schema(SchemaGen&);
Json visual_regions_schema(SchemaGen&);

}  // namespace kiv::contract
