#include "kiv/core/page/legacy_page_tool.hpp"

#include <nlohmann/json.hpp>

#include "kiv/core/browser/page_input.hpp"
#include "kiv/core/pipeline/tool_result.hpp"

namespace kiv::core {
namespace {

Json prop(const char* type, const char* description) {
  Json p = Json::object();
  p["type"] = type;
  p["description"] = description;
  return p;
}

class PageTool final : public DriverTool {
 public:
  explicit PageTool(std::shared_ptr<PageToolPlatform> platform) : platform_(std::move(platform)) {}
  const ToolDescriptor& definition() const override { return page_tool_definition(); }

  Task<ToolResult> call(const Json& args, const CallContext&) override {
    const Json* action = args.is_object() && args.contains("action") ? &args["action"] : nullptr;
    if (action == nullptr || !action->is_string())
      co_return error_result_from_string("Missing required parameter: action");
    const Json* pid = args.contains("pid") ? &args["pid"] : nullptr;
    if (pid == nullptr || !pid->is_number_integer()) co_return error_result_from_string("Missing required parameter: pid");
    std::int64_t pid_value = 0;
    if (pid->is_number_unsigned()) {
      auto u = pid->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) co_return error_result_from_string("Missing required parameter: pid");
      pid_value = static_cast<std::int64_t>(u);
    } else {
      pid_value = pid->get<std::int64_t>();
    }
    if (pid_value >= (std::int64_t{1} << 31) || pid_value < -(std::int64_t{1} << 31))
      co_return error_result_from_string("Invalid parameter: pid " + std::to_string(pid_value) + " out of i32 range");
    const Json* window = args.contains("window_id") ? &args["window_id"] : nullptr;
    bool window_ok = window != nullptr && (window->is_number_unsigned() ||
                                           (window->is_number_integer() && window->get<std::int64_t>() >= 0));
    if (!window_ok) co_return error_result_from_string("Missing required parameter: window_id");
    auto pid32 = static_cast<std::int32_t>(pid_value);
    auto window_id = window->get<std::uint64_t>();
    const std::string& name = action->get_ref<const std::string&>();
    if (name == "get_text") {
      auto r = co_await platform_->page_get_text(pid32, window_id);
      if (!r) co_return error_result_from_string("Page text extraction failed: " + r.error());
      co_return std::move(*r);
    }
    if (name == "query_dom") {
      std::string selector = "*";
      if (auto it = args.find("css_selector"); it != args.end() && it->is_string()) selector = it->get<std::string>();
      std::vector<std::string> attributes;
      if (auto it = args.find("attributes"); it != args.end() && it->is_array())
        for (const auto& a : *it)
          if (a.is_string()) attributes.push_back(a.get<std::string>());
      auto r = co_await platform_->page_query_dom(pid32, window_id, std::move(selector), std::move(attributes));
      if (!r) co_return error_result_from_string("DOM query failed: " + r.error());
      co_return std::move(*r);
    }
    for (const char* removed :
         {"insert_text", "click_element", "type_keystrokes", "execute_javascript", "enable_javascript_apple_events"}) {
      if (name == removed) {
        co_return error_result_from_string(
            "page action " + debug_quoted(name) +
            " was removed; `page` only reads (get_text, query_dom). Use get_browser_state and the typed browser_* "
            "tools to act on a page.");
      }
    }
    co_return error_result_from_string("Unknown action: " + name);
  }

 private:
  std::shared_ptr<PageToolPlatform> platform_;
};

}  // namespace

const ToolDescriptor& page_tool_definition() {
  static const ToolDescriptor d = [] {
    ToolDescriptor t;
    t.name = "page";
    t.description =
        "Read-only legacy browser compatibility tool: read a page's text or query its DOM. Prefer get_browser_state "
        "and the typed browser_* tools for exact targeting, endpoint ownership, and consent; use this tool to read "
        "Safari and Firefox pages, which the typed tools do not cover. It cannot run JavaScript, click, or type: "
        "those page actions were removed, so act with the browser_* tools. Supports Chrome, Brave, and Edge; Safari "
        "through AppleScript on macOS; Electron apps through the DevTools Protocol; Chromium and Firefox on Windows "
        "through UI Automation; and fallbacks for native web views and AT-SPI.\n\nActions:\n- get_text: Extract "
        "visible text from the page. On macOS, structuredContent.source identifies javascript, cdp, or ax_fallback; "
        "a successful AX fallback preserves the triggering error and truncation state in structuredContent.\n- "
        "query_dom: Find elements matching a CSS selector, with the same macOS fallback metadata contract as "
        "get_text. The macOS AX fallback applies only `*` (or a blank selector) and bare tag selectors and refuses "
        "any other selector instead of returning every element.";
    Json props = Json::object();
    props["pid"] = prop("integer", "Target process ID.");
    props["window_id"] = prop("integer", "Target window ID from list_windows.");
    Json action_out = Json::object();
    action_out["type"] = "string";
    action_out["enum"] = Json::array({"get_text", "query_dom"});
    action_out["description"] = "Action to perform.";
    props["action"] = std::move(action_out);
    props["css_selector"] =
        prop("string", "CSS selector for query_dom (e.g. 'a', 'button', 'input', 'h1'-'h6', 'p', 'img', 'select', '*').");
    Json attrs = Json::object();
    attrs["type"] = "array";
    attrs["items"] = Json::object({{"type", "string"}});
    attrs["description"] = "Element attributes to include in query_dom results.";
    props["attributes"] = std::move(attrs);
    Json schema = Json::object();
    schema["type"] = "object";
    schema["required"] = Json::array({"action"});
    schema["properties"] = std::move(props);
    schema["additionalProperties"] = false;
    t.input_schema = AnyJson(schema);
    t.open_world = true;
    return t;
  }();
  return d;
}

std::shared_ptr<DriverTool> make_page_tool(std::shared_ptr<PageToolPlatform> platform) {
  return std::make_shared<PageTool>(std::move(platform));
}

}  // namespace kiv::core
