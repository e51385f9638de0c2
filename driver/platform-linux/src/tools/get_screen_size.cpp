// get_screen_size: the size of the coordinate space the agent clicks in and
// its backing scale, measured without capturing any pixel.
#include <charconv>

#include <nlohmann/json.hpp>

#include "capture/screen_size.hpp"
#include "tools/desktop_tools.hpp"
#include "tools/linux_tools.hpp"
#include "tools/tool_frame.hpp"

namespace kiv::platform::tools {

std::string shortest_number(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string describe_monitor_line(const Json& m) {
  const std::string name = m.contains("name") && m["name"].is_string() ? m["name"].get<std::string>() : "?";
  const bool on = m.contains("powered") && m["powered"].is_boolean() && m["powered"].get<bool>() &&
                  m.contains("frame_x") && m["frame_x"].is_number_integer() && m.contains("frame_y") &&
                  m["frame_y"].is_number_integer();
  if (!on) return name + " off (standby), not in the desktop frame";
  auto num = [&](const char* k) { return m.contains(k) ? m[k].dump() : std::string("?"); };
  return name + " " + num("width") + "x" + num("height") + " on, at (" + m["frame_x"].dump() + "," +
         m["frame_y"].dump() + ") in the desktop frame";
}

Expected<Json, std::string> read_known_arguments(const Json& args, std::initializer_list<std::string_view> allowed) {
  Json out = Json::object();
  if (args.is_null()) return out;
  if (!args.is_object()) return unexpected(std::string("invalid type: expected an object"));
  for (const auto& [key, value] : args.items()) {
    if (!key.empty() && key[0] == '_') continue;
    bool known = false;
    for (auto a : allowed) known |= a == key;
    if (!known) {
      std::string expected;
      for (auto a : allowed) expected += (expected.empty() ? "`" : ", `") + std::string(a) + "`";
      return unexpected("unknown field `" + key + "`, expected " + expected);
    }
    out[key] = value;
  }
  return out;
}

ToolResult invalid_arguments(std::string_view tool, const std::string& detail) {
  auto out = core::error_result_from_string(std::string(tool) + ": invalid arguments: " + detail);
  out.set_structured(Json{{"code", "invalid_arguments"}, {"tool", std::string(tool)}, {"detail", detail}});
  return out;
}

namespace {

const ToolDescriptor& get_screen_size_definition() {
  static const ToolDescriptor d = [] {
    Json props = Json::object();
    props["session"] = {{"type", "string"},
                        {"description",
                         "For multi-call work, prefer a short public session label and repeat it on every call that "
                         "accepts it."}};
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(props);
    schema["additionalProperties"] = false;
    return make_descriptor("get_screen_size",
                           "Return the logical size of the main display in points plus its backing scale factor. "
                           "Agents click in points; Retina displays have scale_factor 2.0. Requires no TCC "
                           "permissions.",
                           std::move(schema), Hints{true, false, true, false});
  }();
  return d;
}

Json scale_json(double scale) { return std::isfinite(scale) ? Json(scale) : Json(nullptr); }

class GetScreenSizeTool final : public core::DriverTool {
 public:
  const ToolDescriptor& definition() const override { return get_screen_size_definition(); }

  Task<ToolResult> call(const Json& args, const core::CallContext&) override {
    auto read = read_known_arguments(args, {"session"});
    if (!read) co_return invalid_arguments("get_screen_size", read.error());
    if (read->contains("session") && !(*read)["session"].is_string() && !(*read)["session"].is_null())
      co_return invalid_arguments("get_screen_size", "invalid type: expected a string for `session`");
    std::string failure;
    // Named before the co_await: g++ 12 destroys temporaries of a co_await
    // expression twice.
    auto measure = [] { return capture::probe_screen_size(); };
    auto probe = co_await run_blocking<capture::ScreenSizeProbe>(measure, &failure);
    if (!probe) co_return core::error_result_from_string("Task error: " + failure);
    if (auto* e = std::get_if<capture::ScreenSizeError>(&*probe)) co_return core::error_result_from_string(e->message);
    if (auto* m = std::get_if<capture::MainDisplaySize>(&*probe)) {
      Json s = Json::object();
      s["width"] = m->width;
      s["height"] = m->height;
      s["scale_factor"] = scale_json(m->scale);
      co_return core::with_structured_content(
          core::text_result("\xE2\x9C\x85 Main display: " + std::to_string(m->width) + "x" +
                            std::to_string(m->height) + " points @ " + shortest_number(m->scale) + "x"),
          s);
    }
    const auto& frame = std::get<capture::DesktopFrameSize>(*probe);
    Json monitors = Json::array();
    for (const auto& mon : frame.monitors) {
      Json o = Json::object();
      o["name"] = mon.name;
      o["width"] = mon.width;
      o["height"] = mon.height;
      o["scale"] = mon.scale;
      o["powered"] = mon.powered;
      o["frame_x"] = mon.frame_x;
      o["frame_y"] = mon.frame_y;
      monitors.push_back(std::move(o));
    }
    std::string lines;
    for (const auto& m : monitors) lines += (lines.empty() ? "" : "\n") + describe_monitor_line(m);
    Json s = Json::object();
    s["width"] = frame.width;
    s["height"] = frame.height;
    s["scale_factor"] = scale_json(frame.scale);
    s["monitors"] = std::move(monitors);
    co_return core::with_structured_content(
        core::text_result("\xE2\x9C\x85 Desktop frame: " + std::to_string(frame.width) + "x" +
                          std::to_string(frame.height) + " points @ " + shortest_number(frame.scale) +
                          "x, spanning every monitor that is on.\n" + lines),
        s);
  }
};

}  // namespace

std::shared_ptr<core::DriverTool> make_get_screen_size_tool(const std::shared_ptr<core::PlatformToolContext>&) {
  return std::make_shared<GetScreenSizeTool>();
}

}  // namespace kiv::platform::tools
