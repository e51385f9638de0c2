// hotkey: a chord (modifiers plus one key) in one exact window, or with the
// desktop scope in the focused application.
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

constexpr const char* kNoKey = "keys must include at least one non-modifier key.";

ToolResult desktop_success(const std::string& text) {
  Json s = Json::object();
  s["scope"] = "desktop";
  s["path"] = desktop_path_word();
  s["effect"] = "unverifiable";
  return with_execution(core::with_structured_content(core::text_result(text), s), core::DeliveryPath::linux_x_test,
                        RequestedMode::unspecified, contract::ActionDeliveryMode::not_applicable,
                        contract::ActionEffect::unverifiable);
}

class HotkeyTool final : public core::DriverTool {
 public:
  explicit HotkeyTool(std::shared_ptr<core::PlatformToolContext> context) : context_(std::move(context)) {}
  const core::ToolDescriptor& definition() const override { return hotkey_definition(); }

  Task<ToolResult> call(const Json& args, const core::CallContext& context) override {
    if (desktop_road(args, false)) {
      auto r = co_await desktop(args);
      co_return r;
    }
    // The call's own context goes down the road: a focus click runs in it.
    auto r = co_await window(args, context);
    co_return r;
  }

 private:
  Task<ToolResult> desktop(const Json& args) {
    auto read = typed_hotkey_input(args);
    if (auto* refusal = std::get_if<ToolResult>(&read)) co_return std::move(*refusal);
    const auto keys = std::get<contract::HotkeyInput>(read).keys;
    std::optional<std::string> key;
    for (auto it = keys.rbegin(); it != keys.rend(); ++it)
      if (!is_command_modifier(*it)) {
        key = *it;
        break;
      }
    if (!key) co_return core::error_result_from_string(kNoKey);
    std::vector<std::string> modifiers;
    for (const auto& k : keys)
      if (is_command_modifier(k)) modifiers.push_back(k);
    std::string chord_text;
    for (const auto& k : keys) chord_text += (chord_text.empty() ? "" : "+") + k;
    {
      // Feedback only: no window, element or point is named.
      auto gliding = key_tool_glide(args, 0, 0, std::nullopt, std::nullopt);
      co_await std::move(gliding);
    }
    std::string failure;
    // XTest takes the chord's key with its modifiers; the Wayland keyboard
    // back ends take the whole list in the order given.
    auto finished = co_await desktop_key_step("desktop hotkey", *key, modifiers, keys, &failure);
    if (!finished) co_return core::error_result_from_string("Task error: " + failure);
    if (!*finished) co_return core::error_result_from_string(finished->error().message());
    co_return desktop_success("Pressed desktop hotkey " + chord_text + ".");
  }

  Task<ToolResult> window(const Json& args, core::CallContext call_context) {
    ChordCall call;
    call.context = context_;
    call.call_context = std::move(call_context);
    call.tool = "hotkey";
    if (args.is_object()) {
      call.pid = tools::pid_arg(args, "pid").value_or(0);
      call.window_id = tools::u64_arg(args, "window_id");
    }
    auto resolved = resolve_element_target(context_, call.pid, args);
    if (auto* refusal = std::get_if<ToolResult>(&resolved)) co_return std::move(*refusal);
    std::optional<ElementTarget> element;
    if (auto* e = std::get_if<ElementTarget>(&resolved)) element = *e;
    {
      auto proving = prove_element_target(call.tool, element, call.pid);
      auto refused = co_await std::move(proving);
      if (refused) co_return std::move(*refused);
    }
    // A missing window is reported before the chord is read.
    if (!element && !call.window_id) {
      const std::optional<ElementTarget> none;
      auto target = co_await target_window(call.pid, std::nullopt, none);
      if (auto* refusal = std::get_if<ToolResult>(&target)) co_return std::move(*refusal);
      const auto& w = std::get<TargetWindow>(target);
      call.pid = w.pid;
      call.window_id = w.window;
      call.window_chosen = true;
    }

    const Json* keys = args.is_object() && args.contains("keys") ? &args["keys"] : nullptr;
    if (keys && keys->is_array()) {
      std::vector<std::string> others;
      for (const auto& item : *keys) {
        if (!item.is_string()) continue;
        const auto& k = item.get_ref<const std::string&>();
        (is_command_modifier(k) ? call.modifiers : others).push_back(k);
      }
      if (others.empty()) co_return core::error_result_from_string(kNoKey);
      call.key = others.back();
    } else {
      const Json* key = args.is_object() && args.contains("key") ? &args["key"] : nullptr;
      if (!key || !key->is_string())
        co_return core::error_result_from_string(
            "Provide 'keys' array (e.g. [\"ctrl\",\"c\"]) or 'key'+'modifiers' parameters.");
      call.key = key->get<std::string>();
      if (args.contains("modifiers") && args["modifiers"].is_array())
        for (const auto& m : args["modifiers"])
          if (m.is_string()) call.modifiers.push_back(m.get<std::string>());
    }
    for (const auto& m : call.modifiers) call.chord_text += m + "+";
    if (call.modifiers.empty()) call.chord_text = "+";
    call.chord_text += call.key;
    auto r = co_await run_chord_window_road(args, call, element);
    co_return r;
  }

  std::shared_ptr<core::PlatformToolContext> context_;
};

}  // namespace

const core::ToolDescriptor& hotkey_definition() {
  static const core::ToolDescriptor d = [] {
    Json props = Json::object();
    props["session"] = session_arg_schema();
    props["pid"] = {{"type", "integer"},
                    {"description",
                     "Target process ID. Omit with scope \"desktop\" to send the chord to the focused application."}};
    props["window_id"] = {{"type", "integer"},
                          {"description",
                           "Window id from list_windows. Required with x/y or element_index; optional with "
                           "element_token (the token carries it)."}};
    props["keys"] = {{"type", "array"},
                     {"items", {{"type", "string"}}},
                     {"minItems", 2},
                     {"description", "Modifier(s) + one non-modifier key, e.g. [\"ctrl\",\"c\"]."}};
    props["element_token"] = core::element_handle_property_schema();
    props["x"] = {{"type", "number"},
                  {"description",
                   "Screenshot-pixel X \xE2\x80\x94 the element px action form: pixel-click there to focus, then send "
                   "the combo (so e.g. Ctrl+V pastes into that field). Pass with y. Use for Chromium/Electron surfaces "
                   "the background combo can't reach."}};
    props["y"] = {{"type", "number"}, {"description", "Screenshot-pixel Y (see x)."}};
    props["scope"] = {{"type", "string"},
                      {"enum", {"window", "desktop"}},
                      {"default", "window"},
                      {"description",
                       "Use \"desktop\" with no pid to send the chord to the focused application. Default "
                       "\"window\"."}};
    props["delivery_mode"] = pointer::delivery_mode_schema();
    Json schema = Json::object();
    schema["type"] = "object";
    schema["required"] = Json::array({"keys"});
    schema["properties"] = std::move(props);
    schema["additionalProperties"] = false;
    return make_descriptor(
        "hotkey",
        "Press a combination of keys simultaneously, e.g. [\"ctrl\",\"c\"] for Copy. Delivered to the target window "
        "without focus steal (real key events from a virtual master keyboard on X11); target does NOT need to be "
        "frontmost. Window-manager chords cannot reach the WM that way: alt+F4 on a window target closes that window "
        "through the WM (_NET_CLOSE_WINDOW, effect confirmed when it unmaps); super+*, alt+tab, ctrl+alt+* and other "
        "WM bindings are refused with code wm_chord_unavailable \xE2\x80\x94 use bring_to_front / list_windows / "
        "kill_app or delivery_mode:\"foreground\" instead.",
        std::move(schema), Hints{false, true, false, true});
  }();
  return d;
}

std::shared_ptr<core::DriverTool> make_hotkey_tool(const std::shared_ptr<core::PlatformToolContext>& context) {
  return std::make_shared<HotkeyTool>(context);
}

}  // namespace kiv::platform::keyboard
