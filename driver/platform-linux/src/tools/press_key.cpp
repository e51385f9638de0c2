// press_key: one key, optionally held with modifiers, in one exact window,
// or with the desktop scope in the focused application.
#include <nlohmann/json.hpp>

#include "keyboard/chord_delivery.hpp"
#include "keyboard/key_input.hpp"
#include "keyboard/key_schema.hpp"
#include "pointer/pointer_common.hpp"
#include "keyboard/tool_makers.hpp"
#include "kiv/core/pipeline/schema_fragments.hpp"
#include "tools/tool_frame.hpp"

namespace kiv::platform::keyboard {
namespace {

using tools::Hints;
using tools::make_descriptor;

class PressKeyTool final : public core::DriverTool {
 public:
  explicit PressKeyTool(std::shared_ptr<core::PlatformToolContext> context) : context_(std::move(context)) {}
  const core::ToolDescriptor& definition() const override { return press_key_definition(); }

  Task<ToolResult> call(const Json& args, const core::CallContext& context) override {
    if (desktop_road(args, true)) {
      auto r = co_await desktop(args);
      co_return r;
    }
    // The call's own context goes down the road: a focus click runs in it.
    auto r = co_await window(args, context);
    co_return r;
  }

 private:
  Task<ToolResult> desktop(const Json& args) {
    auto read = typed_press_key_input(args);
    if (auto* refusal = std::get_if<ToolResult>(&read)) co_return std::move(*refusal);
    auto input = std::get<contract::PressKeyInput>(std::move(read));
    const std::vector<std::string> modifiers = input.modifiers.value_or(std::vector<std::string>{});
    {
      // Feedback only: no window, element or point is named.
      auto gliding = key_tool_glide(args, 0, 0, std::nullopt, std::nullopt);
      co_await std::move(gliding);
    }
    std::string failure;
    auto finished = co_await desktop_key_step("desktop press_key", input.key, modifiers, &failure);
    if (!finished) co_return core::error_result_from_string("Task error: " + failure);
    if (!*finished) co_return core::error_result_from_string(finished->error().message());
    Json s = Json::object();
    s["scope"] = "desktop";
    s["path"] = desktop_path_word();
    s["effect"] = "unverifiable";
    co_return with_execution(core::with_structured_content(core::text_result("Pressed desktop key '" + input.key + "'."), s),
                             core::DeliveryPath::linux_x_test, RequestedMode::unspecified,
                             contract::ActionDeliveryMode::not_applicable, contract::ActionEffect::unverifiable);
  }

  Task<ToolResult> window(const Json& args, core::CallContext call_context) {
    ChordCall call;
    call.context = context_;
    call.call_context = std::move(call_context);
    call.tool = "press_key";
    if (args.is_object()) call.pid = tools::pid_arg(args, "pid").value_or(0);
    const Json* key = args.is_object() && args.contains("key") ? &args["key"] : nullptr;
    if (!key || !key->is_string()) co_return core::error_result_from_string("Missing required string field: key");
    if (args.contains("modifiers") && args["modifiers"].is_array())
      for (const auto& m : args["modifiers"])
        if (m.is_string()) call.modifiers.push_back(m.get<std::string>());
    call.as_given = std::make_pair(key->get<std::string>(), call.modifiers);
    auto combo = parse_key_combo(key->get_ref<const std::string&>());
    for (auto& m : combo.modifiers) call.modifiers.push_back(std::move(m));
    call.key = std::move(combo.key);
    call.window_id = tools::u64_arg(args, "window_id");
    for (const auto& m : call.modifiers) call.chord_text += m + "+";
    call.chord_text += call.key;

    auto resolved = resolve_element_target(context_, call.pid, args);
    if (auto* refusal = std::get_if<ToolResult>(&resolved)) co_return std::move(*refusal);
    std::optional<ElementTarget> element;
    if (auto* e = std::get_if<ElementTarget>(&resolved)) element = *e;
    {
      auto proving = prove_element_target(call.tool, element, call.pid);
      auto refused = co_await std::move(proving);
      if (refused) co_return std::move(*refused);
    }
    auto r = co_await run_chord_window_road(args, call, element);
    co_return r;
  }

  std::shared_ptr<core::PlatformToolContext> context_;
};

}  // namespace

const core::ToolDescriptor& press_key_definition() {
  static const core::ToolDescriptor d = [] {
    Json props = Json::object();
    props["session"] = session_arg_schema();
    props["pid"] = {{"type", "integer"},
                    {"description",
                     "Target process ID. Omit with scope \"desktop\" to send the key to the focused application."}};
    props["window_id"] = {{"type", "integer"},
                          {"description",
                           "Window id from list_windows. Required with x/y or element_index; optional with "
                           "element_token (the token carries it)."}};
    props["key"] = {{"type", "string"},
                    {"description",
                     "Key name: enter/return, tab, escape, space, backspace, delete, insert, home, end, pageup, "
                     "pagedown, up, down, left, right, f1-f12, or any single ASCII character."}};
    props["modifiers"] = {{"type", "array"},
                          {"items", {{"type", "string"}}},
                          {"description", "Modifier keys held while the key is pressed: ctrl, shift, alt, super."}};
    props["element_token"] = core::element_handle_property_schema();
    props["x"] = {{"type", "number"},
                  {"description",
                   "Pixel X \xE2\x80\x94 the element px action form: pixel-click there to focus, then send the key. "
                   "Use when the key must go to a Chromium/Electron surface the AX path can't focus. Pass with y, no "
                   "element_token. Window-local pixels by default (same convention as click); for get_desktop_state "
                   "pixels pass scope:\"desktop\" (or coordinate_frame:\"desktop\")."}};
    props["y"] = {{"type", "number"}, {"description", "Pixel Y (see x)."}};
    props["scope"] = {{"type", "string"},
                      {"enum", {"window", "desktop"}},
                      {"default", "window"},
                      {"description",
                       "Use \"desktop\" with no pid to send the key to the focused application. Default \"window\"."}};
    props["coordinate_frame"] = pointer::coordinate_frame_schema();
    props["delivery_mode"] = pointer::delivery_mode_schema();
    Json schema = Json::object();
    schema["type"] = "object";
    schema["required"] = Json::array({"key"});
    schema["properties"] = std::move(props);
    schema["additionalProperties"] = false;
    return make_descriptor("press_key", "Press a key via XSendEvent to a window. No focus steal.", std::move(schema),
                           Hints{false, true, false, true});
  }();
  return d;
}

std::shared_ptr<core::DriverTool> make_press_key_tool(const std::shared_ptr<core::PlatformToolContext>& context) {
  return std::make_shared<PressKeyTool>(context);
}

}  // namespace kiv::platform::keyboard
