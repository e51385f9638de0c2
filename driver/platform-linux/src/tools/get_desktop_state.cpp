// get_desktop_state: one PNG of the whole desktop action frame and the
// visible windows with the pid and window_id every window tool needs.
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "capture/desktop_state.hpp"
#include "tools/desktop_tools.hpp"
#include "tools/linux_tools.hpp"
#include "tools/tool_frame.hpp"
#include "tools/window_state.hpp"

namespace kiv::platform::tools {
namespace {

const ToolDescriptor& get_desktop_state_definition() {
  static const ToolDescriptor d = [] {
    Json props = Json::object();
    props["session"] = {{"type", "string"},
                        {"description",
                         "For multi-call work, prefer a short public session label and repeat it on every call that "
                         "accepts it."}};
    props["screenshot_out_file"] = {{"type", "string"}, {"description", "Write PNG here instead of base64."}};
    props["max_image_dimension"] = {
        {"type", "integer"},
        {"minimum", 0},
        {"description",
         "Optional long-edge cap for the returned PNG, in pixels (aspect ratio preserved). Omitted or 0 returns the "
         "full-size capture. When the cap downsizes the image, the response reports "
         "`screenshot_original_width/height`, and x/y read off it for this session's later scope:\"desktop\" actions "
         "(or passed with its `capture_id`) are mapped back to the full-size frame automatically."}};
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(props);
    schema["additionalProperties"] = false;
    return make_descriptor("get_desktop_state",
                           "Capture the full display in the desktop action coordinate frame. Use the returned PNG "
                           "directly as the coordinate source for actions whose target is "
                           "{kind:\"desktop\",display_id:\"primary\"}. No AT-SPI walk.",
                           std::move(schema), Hints{true, false, false, false});
  }();
  return d;
}

double round_half_away(double v) { return v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5); }

std::int64_t scaled(double v, double f, std::int64_t lo, std::int64_t hi) {
  double r = round_half_away(v / f);
  if (std::isnan(r)) return 0;
  return static_cast<std::int64_t>(std::clamp(r, static_cast<double>(lo), static_cast<double>(hi)));
}

class GetDesktopStateTool final : public core::DriverTool {
 public:
  explicit GetDesktopStateTool(std::shared_ptr<core::PlatformToolContext> context) : context_(std::move(context)) {}
  const ToolDescriptor& definition() const override { return get_desktop_state_definition(); }

  Task<ToolResult> call(const Json& args, const core::CallContext&) override {
    auto read = read_known_arguments(args, {"session", "screenshot_out_file", "max_image_dimension"});
    if (!read) co_return invalid_arguments("get_desktop_state", read.error());
    capture::DesktopStateRequest request;
    request.call_arguments = AnyJson(args);
    request.registry = context_->captures;
    for (const auto& [k, v] : read->items()) {
      if (v.is_null()) continue;
      if (k == "session" && !v.is_string())
        co_return invalid_arguments("get_desktop_state", "invalid type: expected a string for `session`");
      if (k == "screenshot_out_file") {
        if (!v.is_string())
          co_return invalid_arguments("get_desktop_state", "invalid type: expected a string for `screenshot_out_file`");
        auto expanded = expand_home_path(v.get<std::string>());
        if (!expanded) co_return invalid_arguments("get_desktop_state", expanded.error());
        request.screenshot_out_file = *expanded;
      }
      if (k == "max_image_dimension") {
        if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 0xffffffffu)
          co_return invalid_arguments("get_desktop_state",
                                      "invalid value: expected an integer from 0 through 4294967295 for "
                                      "`max_image_dimension`");
        request.max_image_dimension = static_cast<std::uint32_t>(v.get<std::uint64_t>());
      }
    }
    std::string failure;
    // Named before the co_await: g++ 12 destroys temporaries of a co_await
    // expression twice.
    auto take = [request] { return capture::capture_desktop_state(request); };
    auto job = co_await run_blocking<Expected<capture::DesktopStateCapture, std::string>>(take, &failure);
    if (!job) co_return core::error_result_from_string("Task error: " + failure);
    if (!*job) co_return core::error_result_from_string("Capture error: " + job->error());
    const auto& c = **job;
    const double frame_scale = c.screenshot_width == 0 ? 1.0 : static_cast<double>(c.frame_width) / c.screenshot_width;
    const bool rescaled = std::fabs(frame_scale - 1) > 0.001;

    Json s = Json::object();
    s["platform"] = "linux";
    s["display"] = "primary";
    s["screenshot_width"] = c.screenshot_width;
    s["screenshot_height"] = c.screenshot_height;
    s["screen_width"] = c.frame_width;
    s["screen_height"] = c.frame_height;
    s["scale_factor"] = std::isfinite(c.scale_factor) ? Json(c.scale_factor) : Json(nullptr);
    s["frame_scale"] = frame_scale;
    s["screenshot_mime_type"] = "image/png";
    Json windows = Json::array();
    for (const auto& w : c.windows) windows.push_back(window_list_entry_json(w));
    s["windows"] = std::move(windows);
    s["capture_id"] = c.capture_id;
    Json overlay = Json::object();
    overlay["status"] = c.overlay.status;
    if (c.overlay.method) overlay["method"] = *c.overlay.method;
    if (c.overlay.reason) overlay["reason"] = *c.overlay.reason;
    s["agent_overlay_capture"] = std::move(overlay);
    if (rescaled) {
      s["screenshot_original_width"] = c.frame_width;
      s["screenshot_original_height"] = c.frame_height;
    }
    if (c.x11_fallback) s["capture_coverage"] = "x11_windows_only";
    if (c.file_path) s["screenshot_file_path"] = *c.file_path;

    DesktopTextInput text;
    text.screenshot_width = c.screenshot_width;
    text.screenshot_height = c.screenshot_height;
    text.screen_width = c.frame_width;
    text.screen_height = c.frame_height;
    text.frame_scale = frame_scale;
    text.windows = c.windows;
    text.file_path = c.file_path;
    text.overlay_not_excluded = c.overlay.status == "not_excluded";
    text.overlay_reason = c.overlay.reason;
    text.x11_windows_only = c.x11_fallback;
    ToolResult result;
    if (c.image_base64) result.content.push_back(core::ToolContent::image_item(*c.image_base64, "image/png"));
    result.content.push_back(core::ToolContent::text_item(desktop_state_text(text)));
    result.set_structured(std::move(s));
    co_return result;
  }

 private:
  std::shared_ptr<core::PlatformToolContext> context_;
};

}  // namespace

std::string desktop_state_text(const DesktopTextInput& in) {
  const double f = in.frame_scale;
  const bool rescaled = std::fabs(f - 1) > 0.001;
  std::string list;
  if (in.windows.empty()) {
    list = "\nVisible windows: none (use list_windows / launch_app).";
  } else {
    list = "\nVisible windows (use these pid + window_id values in every tool call):";
    for (const auto& w : in.windows) {
      list += "\n- pid=" + (w.pid ? std::to_string(*w.pid) : std::string("?")) +
              " window_id=" + std::to_string(w.window_id) + " " +
              (w.title.empty() ? std::string("(no title)") : "\"" + w.title + "\"") + " " +
              std::to_string(scaled(w.width, f, 0, 4294967295LL)) + "x" +
              std::to_string(scaled(w.height, f, 0, 4294967295LL)) + " at (" +
              std::to_string(scaled(w.x, f, INT32_MIN, INT32_MAX)) + "," +
              std::to_string(scaled(w.y, f, INT32_MIN, INT32_MAX)) + ")" +
              (w.app_name.empty() ? std::string() : " app=" + w.app_name);
    }
    list +=
        "\n\xE2\x86\x92 get_window_state(pid, window_id) lists clickable elements; click/type_text take the same pid "
        "(+ window_id for x,y).";
  }
  std::string notes;
  if (rescaled) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", f);
    notes += "; x/y for scope:\"desktop\" actions are pixels of THIS screenshot (mapped \xC3\x97" + std::string(buf) +
             " back to the screen automatically)";
  }
  if (in.overlay_not_excluded) {
    notes += "; the Driver's agent cursor overlay may appear in this image";
    if (in.overlay_reason) notes += " (" + *in.overlay_reason + ")";
  }
  if (in.x11_windows_only)
    notes +=
        "; this frame has X11 windows only: the X server cannot read its root window (rootless Xwayland) and no "
        "compositor capture route answered, so native Wayland windows are missing from it and X11 windows under them "
        "show through";
  const std::string size = std::to_string(in.screenshot_width) + "x" + std::to_string(in.screenshot_height);
  const std::string screen = "(screen " + std::to_string(in.screen_width) + "x" + std::to_string(in.screen_height);
  if (in.file_path)
    return "\xE2\x9C\x85 Desktop screenshot " + size + " written to " + *in.file_path + " " + screen + notes + ")" +
           list;
  return "\xE2\x9C\x85 Desktop screenshot " + size + " " + screen + notes + ")" + list;
}

std::shared_ptr<core::DriverTool> make_get_desktop_state_tool(const std::shared_ptr<core::PlatformToolContext>& context) {
  return std::make_shared<GetDesktopStateTool>(context);
}

}  // namespace kiv::platform::tools
