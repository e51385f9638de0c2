#include "kiv/core/pipeline/schema_fragments.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "kiv/core/pipeline/arguments.hpp"
#include "text.hpp"

namespace kiv::core {

Json mouse_button_arg_schema() {
  return Json{{"type", "string"},
              {"enum", Json::array({"left", "right", "middle"})},
              {"description", "Mouse button. Default \"left\"."}};
}

Json modifiers_property_schema() {
  return Json{{"type", "array"},
              {"items", Json{{"type", "string"}}},
              {"description", "Modifier keys held during the action: cmd, shift, option/alt, ctrl."}};
}

Json element_handle_property_schema() {
  return Json{{"type", "string"},
              {"pattern", "^s[0-9a-f]{8}:[0-9]+$"},
              {"description",
               "Element handle `<snapshot_id>:<row>` from get_window_state: row `[11]` of snapshot s0000002a is "
               "\"s0000002a:11\"."}};
}

Json session_arg_schema_with_cursor() {
  return Json{{"type", "string"},
              {"description",
               "For multi-call work, prefer a short public session label and repeat it on every call that accepts it. "
               "When both are present, session takes precedence over cursor_id."}};
}

void frame_scale_fields(Json& output, std::uint32_t screenshot_width, std::uint32_t unscaled_width) {
  if (screenshot_width >= unscaled_width) return;
  set_member(output, "frame_scale", static_cast<double>(screenshot_width) / static_cast<double>(unscaled_width));
  set_member(output, "screenshot_original_width", unscaled_width);
}

namespace {
std::int64_t round_saturating(double v) {
  if (std::isnan(v)) return 0;
  double r = std::round(v);
  if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}
}  // namespace

Json screenshot_frame_json(Json elements, double origin_x, double origin_y, double scale) {
  if (!std::isfinite(scale) || scale <= 0) return elements;
  if (!elements.is_array()) return elements;
  for (auto& e : elements) {
    if (!e.is_object()) continue;
    auto frame = e.find("frame");
    if (frame == e.end() || !frame->is_object()) continue;
    double v[4];
    bool ok = true;
    const char* keys[] = {"x", "y", "w", "h"};
    for (int i = 0; i < 4; ++i) {
      auto it = frame->find(keys[i]);
      if (it == frame->end() || !it->is_number()) {
        ok = false;
        break;
      }
      v[i] = it->get<double>();
    }
    if (!ok) continue;
    Json sf = Json::object();
    sf["x"] = round_saturating((v[0] - origin_x) * scale);
    sf["y"] = round_saturating((v[1] - origin_y) * scale);
    sf["w"] = round_saturating(v[2] * scale);
    sf["h"] = round_saturating(v[3] * scale);
    set_member(e, "screenshot_frame", std::move(sf));
  }
  return elements;
}

void window_coordinate_note(Json& output) {
  set_member(output, "coordinate_frame", "window");
  set_member(output, "frame_note",
             "x/y for click / double_click / right_click / drag / scroll on this window are pixels of THIS screenshot "
             "(window-local, 0..screenshot_width x 0..screenshot_height), as is each element's screenshot_frame; an "
             "element's frame is in screen coordinates, so pass the centre of its screenshot_frame, not of its frame, "
             "as x/y. frame_scale < 1 says the window was downsized to this screenshot. window_bounds is where it sits "
             "on the screen. Pass scope:\"desktop\" only for get_desktop_state pixels.");
}

bool mentions_remote_debugging(std::string_view t) {
  auto lower = text::ascii_lower(t);
  return text::contains(lower, "--remote-debugging-port") || text::contains(lower, "--remote-debugging-pipe");
}

}  // namespace kiv::core
