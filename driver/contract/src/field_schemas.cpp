#include "kiv/contract/field_schemas.hpp"

#include <nlohmann/json.hpp>

namespace kiv::contract {
namespace {
Json type_only(const char* t) { return Json{{"type", t}}; }
Json string_enum(std::initializer_list<const char*> words) {
  Json e = Json::array();
  for (const char* w : words) e.push_back(w);
  return Json{{"type", "string"}, {"enum", std::move(e)}};
}
Json int_range(std::optional<std::int64_t> min, std::optional<std::int64_t> max) {
  Json s = type_only("integer");
  if (min) s["minimum"] = *min;
  if (max) s["maximum"] = *max;
  return s;
}
}  // namespace

Json string_schema(SchemaGen&) { return type_only("string"); }
Json nonempty_string_schema(SchemaGen&) { return Json{{"type", "string"}, {"minLength", 1}}; }
Json string_list_schema(SchemaGen&) { return Json{{"type", "array"}, {"items", type_only("string")}}; }
Json number_schema(SchemaGen&) { return type_only("number"); }
Json positive_number_schema(SchemaGen&) { return Json{{"type", "number"}, {"minimum", 1}}; }
Json integer_schema(SchemaGen&) { return type_only("integer"); }
Json positive_integer_schema(SchemaGen&) { return int_range(1, std::nullopt); }
Json nonnegative_integer_schema(SchemaGen&) { return int_range(0, std::nullopt); }
Json pixel_integer_schema(SchemaGen&) { return int_range(0, std::nullopt); }
Json pid_schema(SchemaGen&) { return int_range(1, 4294967295LL); }
Json boolean_schema(SchemaGen&) { return type_only("boolean"); }
Json bool_schema(SchemaGen&) { return type_only("boolean"); }
Json object_schema(SchemaGen&) { return type_only("object"); }
Json inactive_schema(SchemaGen&) { return Json{{"const", false}}; }
Json platform_schema(SchemaGen&) { return string_enum({"macos", "linux", "windows"}); }
Json png_mime_schema(SchemaGen&) { return Json{{"const", "image/png"}}; }
Json desktop_scope_schema(SchemaGen&) { return Json{{"const", "desktop"}}; }
Json capture_scope_schema(SchemaGen&) { return string_enum({"auto", "window", "desktop"}); }
Json input_delivery_mode_schema(SchemaGen&) { return string_enum({"background", "foreground"}); }
Json element_token_schema(SchemaGen&) { return Json{{"type", "string"}, {"pattern", "^s[0-9a-f]{8}:[0-9]+$"}}; }
Json menu_path_schema(SchemaGen&) {
  return Json{{"type", "array"},
              {"minItems", 1},
              {"maxItems", 16},
              {"items", Json{{"type", "string"}, {"minLength", 1}, {"maxLength", 200}}}};
}
Json scroll_by_schema(SchemaGen&) { return string_enum({"line", "page"}); }
Json scroll_amount_schema(SchemaGen&) { return int_range(1, 50); }
Json click_button_schema(SchemaGen&) { return string_enum({"left", "right", "middle"}); }
Json click_count_schema(SchemaGen&) { return int_range(1, 3); }
Json drag_duration_schema(SchemaGen&) { return int_range(0, 10000); }
Json drag_steps_schema(SchemaGen&) { return int_range(1, 200); }
Json cursor_theme_id_schema(SchemaGen&) { return Json{{"type", "string"}, {"minLength", 1}, {"maxLength", 200}}; }
Json cursor_motion_style_schema(SchemaGen&) {
  return string_enum({"signature_arc", "spring_settle", "magnetic", "comet_swoop", "adaptive", "classic"});
}
Json cursor_motion_style_output_schema(SchemaGen& g) { return cursor_motion_style_schema(g); }
Json cursor_motion_timing_schema(SchemaGen&) {
  return string_enum({"native", "fitts", "fixed", "relaxed", "steady", "calm", "deliberate"});
}
Json cursor_motion_timing_output_schema(SchemaGen& g) { return cursor_motion_timing_schema(g); }
Json timeout_ms_schema(SchemaGen&) { return int_range(100, 120000); }
Json tree_format_schema(SchemaGen&) { return string_enum({"markdown", "elements", "both"}); }
Json timeout_schema(SchemaGen&) {
  Json s = int_range(0, 10000);
  s["default"] = 5000;
  return s;
}
Json stable_samples_schema(SchemaGen&) {
  Json s = int_range(1, 5);
  s["default"] = 2;
  return s;
}
Json tolerance_schema(SchemaGen&) { return Json{{"type", "number"}, {"minimum", 0}, {"maximum", 100}}; }
Json confidence_schema(SchemaGen&) { return Json{{"type", "number"}, {"minimum", 0}, {"maximum", 1}}; }
Json primary_display_schema(SchemaGen&) { return Json{{"const", "primary"}}; }
Json region_kinds_schema(SchemaGen&) {
  return Json{{"type", "array"}, {"minItems", 1}, {"maxItems", 2}, {"items", string_enum({"text", "icon"})}};
}
Json visual_regions_schema(SchemaGen&) { return Json{{"const", "kiv.visual_regions_v1"}}; }

}  // namespace kiv::contract
