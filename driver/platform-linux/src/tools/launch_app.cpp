// launch_app: starts an application (by launcher command, by name through
// the installed desktop entries, or URLs through xdg-open) and waits for
// the windows the launch produced.
#include <nlohmann/json.hpp>

#include "kiv/core/service/argument_readers.hpp"
#include "proc/text.hpp"
#include "tools/launch.hpp"
#include "tools/linux_tools.hpp"
#include "tools/tool_frame.hpp"

namespace kiv::platform::tools {
namespace {

const ToolDescriptor& launch_app_definition() {
  static const ToolDescriptor d = [] {
    Json props = Json::object();
    props["launch_path"] = {
        {"type", "string"},
        {"description",
         "Round-trip the `launch_path` returned by `list_apps` \xE2\x80\x94 the Exec= command from the .desktop file "
         "with XDG field codes already stripped. Highest precedence on Linux; spawned directly via the system "
         "shell."}};
    props["name"] = {{"type", "string"},
                     {"description",
                      "App name or command to launch. Tried as a direct command first, then matched against "
                      "installed .desktop applications (exact display name, desktop-file id, or Exec basename; else "
                      "an unambiguous display-name substring)."}};
    props["bundle_id"] = {{"type", "string"}, {"description", "Ignored on Linux (macOS/Windows concept)."}};
    props["urls"] = {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "URLs to open via xdg-open."}};
    props["additional_arguments"] = {{"type", "array"},
                                     {"items", {{"type", "string"}}},
                                     {"description", "Extra command-line arguments passed to the launched process."}};
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(props);
    schema["additionalProperties"] = false;
    return make_descriptor(
        "launch_app",
        "Launch a Linux app in the background. Provide launch_path (preferred \xE2\x80\x94 round-trip the value from "
        "list_apps), name (tried as a direct command, then matched against installed .desktop applications, then "
        "handed to xdg-open if it is a URL or existing file path), bundle_id (ignored on Linux), or urls (list of "
        "URLs to open). Resolution precedence: launch_path > name > bundle_id. Errors when the name resolves to "
        "nothing launchable.",
        std::move(schema), Hints{false, false, false, true});
  }();
  return d;
}

bool has_remote_debugging_flag(std::string_view text) {
  std::string t = proc::ascii_lower(text);
  return t.find("--remote-debugging-port") != std::string::npos ||
         t.find("--remote-debugging-pipe") != std::string::npos;
}

class LaunchAppTool final : public core::DriverTool {
 public:
  const ToolDescriptor& definition() const override { return launch_app_definition(); }

  Task<ToolResult> call(const Json& args, const core::CallContext&) override {
    LaunchRequest request;
    request.launch_path = optional_string_arg(args, "launch_path");
    request.name = optional_string_arg(args, "name");
    request.urls = core::arg_string_list(args, "urls");
    request.additional_arguments = core::arg_string_list(args, "additional_arguments");
    if (args.is_object() && args.contains("cdp_debugging_port"))
      co_return core::error_result_from_str(
          "cdp_debugging_port moved to browser_prepare so DevTools is never enabled on an unproven user profile");
    bool debugging = (request.launch_path && has_remote_debugging_flag(*request.launch_path)) ||
                     (request.name && has_remote_debugging_flag(*request.name));
    for (const auto& a : request.additional_arguments) debugging = debugging || has_remote_debugging_flag(a);
    if (debugging)
      co_return core::error_result_from_str(
          "Chromium remote-debugging flags moved to browser_prepare so DevTools is never enabled on an unproven user "
          "profile");
    if (!request.launch_path && !request.name && request.urls.empty())
      co_return core::error_result_from_str("Provide at least one of: launch_path, name, or urls.");

    auto job0 = [] { return list_session_windows(std::nullopt); };
    auto listed = co_await run_blocking<std::vector<SessionWindow>>(job0);
    std::set<std::uint64_t> baseline;
    if (listed)
      for (const auto& w : *listed) baseline.insert(w.window_id);

    std::string failure;
    auto job1 = [request] { return run_launch(request); };
    auto launched = co_await run_blocking<Expected<LaunchOutcome, std::string>>(job1, &failure);
    if (!launched) co_return core::error_result_from_string("Task error: " + failure);
    if (!*launched) co_return core::error_result_from_string("Failed to launch: " + launched->error());
    const LaunchOutcome outcome = **launched;

    if (!outcome.launched) {
      Json s = Json::object();
      s["pid"] = nullptr;
      s["bundle_id"] = nullptr;
      s["name"] = outcome.launch_key;
      s["running"] = nullptr;
      s["active"] = false;
      s["windows"] = Json::array();
      co_return core::with_structured_content(core::text_result(outcome.message), s);
    }
    const std::string display = outcome.launch_key.substr(0, outcome.launch_key.find('\0'));
    auto job2 = [key = outcome.launch_key, baseline, pid = outcome.pid] { return wait_for_launch_window(key, baseline, pid); };
    auto waited = co_await run_blocking<LaunchWindowOutcome>(job2);
    LaunchWindowOutcome wait = waited ? std::move(*waited) : LaunchWindowOutcome{{}, false, outcome.pid, false};

    if (wait.handed_off && !wait.running) {
      Json s = Json::object();
      s["code"] = "launch_handoff_timeout";
      s["effect"] = "refused";
      s["handoff"] = "dbus_activation";
      s["name"] = display;
      s["launcher_pid"] = outcome.pid;
      s["pid"] = nullptr;
      s["running"] = nullptr;
      s["waited_secs"] = 8;
      ToolResult r = core::error_result_from_string(
          "'" + display + "' was handed off for D-Bus activation but no new window appeared within 8s; the launch "
          "could not be confirmed. Call list_windows to check whether it started anyway, or retry.");
      r.set_structured(std::move(s));
      co_return r;
    }
    Json s = Json::object();
    s["pid"] = wait.running ? Json(wait.owner_pid) : Json(nullptr);
    s["bundle_id"] = nullptr;
    s["name"] = display;
    s["running"] = wait.running;
    s["active"] = false;
    Json windows = Json::array();
    for (const auto& w : wait.windows) windows.push_back(window_list_entry_json(w));
    s["windows"] = std::move(windows);
    s["launcher_pid"] = outcome.pid;
    std::string text = outcome.message;
    if (wait.handed_off) {
      s["handoff"] = "dbus_activation";
      text += " The launcher handed the request to another process (a wrapper or D-Bus activation); the window "
              "belongs to pid " +
              std::to_string(wait.owner_pid) + ".";
    }
    co_return core::with_structured_content(core::text_result(std::move(text)), s);
  }
};

}  // namespace

std::shared_ptr<core::DriverTool> make_launch_app_tool(const ToolContext&) {
  return std::make_shared<LaunchAppTool>();
}

}  // namespace kiv::platform::tools
