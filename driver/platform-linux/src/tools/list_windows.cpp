// list_windows: the session's top-level windows with their processes,
// bounds and a dense stacking rank, as text lines and as JSON.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "proc/process.hpp"
#include "session/wayland_session.hpp"
#include "tools/desktop_tools.hpp"
#include "tools/linux_tools.hpp"
#include "tools/tool_frame.hpp"

namespace kiv::platform::tools {
namespace {

const ToolDescriptor& list_windows_definition() {
  static const ToolDescriptor d = [] {
    Json props = Json::object();
    props["pid"] = {{"type", "integer"}, {"description", "Only list windows owned by this process ID."}};
    props["app"] = {{"type", "string"},
                    {"description",
                     "Only windows of apps with a name that contains this text (case-insensitive), or whose bundle id "
                     "equals it. On macOS an app answers to its shown, possibly localized name and to its bundle's "
                     "own name, so `Calculator` matches on every system language. Prefer this or `pid` over an "
                     "unfiltered call, which returns every window on the host."}};
    props["on_screen_only"] = {{"type", "boolean"},
                               {"description", "When true, filter to visible windows only. Default false."}};
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(props);
    schema["additionalProperties"] = false;
    return make_descriptor(
        "list_windows",
        "List top-level windows. Each record includes z_index (integer or null; higher values are closer to the "
        "front; null means stacking order is unavailable and callers must not infer one). To select a frontmost "
        "candidate, take the maximum integer z_index; if every value is null, use an explicit fallback instead of "
        "relying on array order. Filter with `app` or `pid`: an unfiltered call lists every window on the host.",
        std::move(schema), Hints{true, false, true, false});
  }();
  return d;
}

class ListWindowsTool final : public core::DriverTool {
 public:
  const ToolDescriptor& definition() const override { return list_windows_definition(); }

  Task<ToolResult> call(const Json& args, const core::CallContext&) override {
    const auto pid = pid_arg(args, "pid");
    bool on_screen_only = false;
    if (args.is_object())
      if (auto it = args.find("on_screen_only"); it != args.end() && it->is_boolean()) on_screen_only = it->get<bool>();
    auto job0 = [pid] { return list_session_windows(pid); };
    auto listed = co_await run_blocking<std::vector<SessionWindow>>(job0);
    std::vector<SessionWindow> windows = listed ? std::move(*listed) : std::vector<SessionWindow>{};
    const std::size_t found_by_source = windows.size();
    const auto app = optional_string_arg(args, "app");

    std::erase_if(windows, [&](const SessionWindow& w) {
      if (w.pid && !read_proc_status(*w.pid)) return true;
      if (on_screen_only && !w.is_on_screen) return true;
      if (app && !app_name_matches(*app, w.app_name)) return true;
      return false;
    });
    rank_stacking_keys(windows);
    if (session::cached_wayland_session().native()) record_window_origins(windows);

    std::string text = "Found " + std::to_string(windows.size()) + " windows:";
    Json entries = Json::array();
    for (const auto& w : windows) {
      text += "\n  window_id=" + std::to_string(w.window_id) + " pid=" + (w.pid ? std::to_string(*w.pid) : "?") +
              " \"" + w.title + "\" " + std::to_string(w.width) + "x" + std::to_string(w.height) + "+" +
              std::to_string(w.x) + "+" + std::to_string(w.y) + (w.app_name.empty() ? "" : " app=" + w.app_name);
      entries.push_back(window_list_entry_json(w));
    }
    if (pid && found_by_source == 0 && session::cached_wayland_session().native())
      if (auto note = proc::check_at_bridge_disabled(*pid)) text += "\n" + *note;
    Json structured = Json::object();
    structured["windows"] = std::move(entries);
    co_return core::with_structured_content(core::text_result(std::move(text)), structured);
  }
};

}  // namespace

void rank_stacking_keys(std::vector<SessionWindow>& windows) {
  std::vector<std::uint64_t> keys;
  for (const auto& w : windows)
    if (w.z_index) keys.push_back(*w.z_index);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (auto& w : windows)
    if (w.z_index)
      w.z_index = static_cast<std::uint64_t>(std::lower_bound(keys.begin(), keys.end(), *w.z_index) - keys.begin());
}

std::shared_ptr<core::DriverTool> make_list_windows_tool(const std::shared_ptr<core::PlatformToolContext>&) {
  return std::make_shared<ListWindowsTool>();
}

}  // namespace kiv::platform::tools
