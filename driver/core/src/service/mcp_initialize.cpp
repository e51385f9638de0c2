#include "kiv/core/service/mcp_initialize.hpp"

#include <nlohmann/json.hpp>

#include "kiv/core/service/build_info.hpp"
#include "kiv/core/service/driver_config.hpp"

namespace kiv::core {

std::string initialize_instructions(bool run_script_available) {
  // Linux fills: the accessibility technology, nothing after paragraph 5,
  // and the Linux file pointer in paragraph 6.
  const std::string technology = "AT-SPI";
  const std::string script_sentence = run_script_available ? " Loops, branches or retries: one `run_script` call." : "";
  const std::string session_extra;
  const std::string guides_extra = ", LINUX.md (X11/Wayland status, AT-SPI bus, BETA-level support)";
  std::string out;
  out += "kiv-driver: background GUI automation. No shell: for non-GUI outcomes use an app API/SDK, CLI or "
         "filesystem and read the result back there.";
  out += "\n\n";
  out += "1. `list_windows({app:\"Name\"})` or `launch_app` for `pid` and `window_id`.\n";
  out += "2. Read narrowly: `get_window_state` with `query:\"Save\"`. Re-read with `since:\"latest\"`.\n";
  out += "3. Act by `element_token` (" + technology +
         "): row `[N]` is `<snapshot_id>:N`. Pixels only for surfaces missing from the tree.\n";
  out += "4. Act through `run_steps({steps:[{tool,args}],observe:{}})`, even for one step, batching actions: stops at "
         "the first failure, returns what changed." +
         script_sentence + "\n";
  out += "5. Verify at checkpoints, not after every action: `verify_state(pid, window_id, expect)`. `unknown` and "
         "`effect:\"unverifiable\"` are not success. After a dialog interrupts an action, check it happened; redo if "
         "not.";
  out += "\n\n";
  out += "Use the narrowest semantic route first: `set_window_frame` plus `list_windows` for geometry, typed browser "
         "tools for pages. Stay in the background; `delivery_mode:\"foreground\"` only if refused/unverifiable.";
  out += "\n\n";
  out += "Chrome/Edge/Brave page: `get_browser_state({pid, window_id})`, its `detail.next_call` (`browser_prepare`) if "
         "refused, then `browser_click`/`browser_type`/`browser_pointer` (hover, drag); never desktop pointer tools.";
  out += "\n\n";
  out += "`start_session` is optional; repeat a short `session` label on every call that accepts it." + session_extra;
  out += "\n\n";
  out += "Guides: `get_guide({topic})` (drag, browser, permissions, batching, menus), `skill://kiv-driver/SKILL.md`" +
         guides_extra + ".";
  return out;
}

Json initialize_result() {
  Json result = Json::object();
  result["protocolVersion"] = std::string(kMcpProtocolVersion);
  Json capabilities = Json::object();
  capabilities["tools"] = Json::object();
  capabilities["resources"] = Json::object();
  Json extensions = Json::object();
  extensions["io.modelcontextprotocol/skills"] = Json::object();
  capabilities["extensions"] = std::move(extensions);
  result["capabilities"] = std::move(capabilities);
  Json server = Json::object();
  server["name"] = "kiv-driver";
  server["version"] = std::string(kDriverVersion);
  result["serverInfo"] = std::move(server);
  result["instructions"] = initialize_instructions(!run_script_switches().has_value());
  return result;
}

}  // namespace kiv::core
