// kiv-driver: the driver's command line.
//
//   kiv-driver mcp              MCP over standard input and output
//   kiv-driver describe TOOL    a tool's published definition and schemas
//   kiv-driver records          the contract's record names
//   kiv-driver version          the driver's version
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kiv/contract/catalogue.hpp"
#include "kiv/contract/output_contracts.hpp"
#include "kiv/contract/registry.hpp"
#include "kiv/core/gate/permission_policy.hpp"
#include "kiv/core/service/build_info.hpp"
#include "kiv/core/pipeline/tool_list.hpp"
#include "kiv/sdk/direct_runtime.hpp"
#include "kiv/platform/accessibility.hpp"
#include "kiv/platform/linux_platform.hpp"
#include "kiv/sdk/linux_startup.hpp"
#include "kiv/sdk/mcp_stdio.hpp"
#include "kiv/sdk/options.hpp"

namespace {

// A standard descriptor closed at start would be reused by the next file
// opened (an eventfd, a socket), and replies would go there: pin each closed
// one to /dev/null before anything else opens a file.
void pin_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null_fd >= 0 && null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

void usage(FILE* out) {
  std::fputs(
      "usage: kiv-driver <command>\n"
      "  mcp              serve MCP (JSON-RPC, one message per line) on standard input and output\n"
      "  describe TOOL    print a tool's published definition and schemas\n"
      "  records          list the contract's record names\n"
      "  version          print the driver's version\n",
      out);
}

kiv::Expected<kiv::sdk::DirectRuntimeHandle, std::string> make_runtime(bool prepare_session) {
  auto document = kiv::sdk::parse_driver_options(kiv::Json::object());
  if (!document) return kiv::unexpected("invalid configured host options: " + document.error());
  auto options = kiv::sdk::resolve_runtime_options(std::move(*document));
  if (!options) {
    // The policy refusal is shown as it is worded; other failures are the
    // configuration's.
    if (options.error().rfind("configured policy is invalid", 0) == 0) return kiv::unexpected(options.error());
    return kiv::unexpected("invalid SDK configuration: " + options.error());
  }
  options->prepare_session_environment = prepare_session;
  auto runtime = kiv::sdk::create_direct_runtime(std::move(*options));
  if (!runtime) return kiv::unexpected(runtime.error().display());
  return std::move(*runtime);
}

// The Linux platform layer's part of the runtime start-up.
void install_platform_hooks() {
  kiv::sdk::PlatformHooks hooks = kiv::sdk::platform_hooks();
  hooks.accessibility_advertise = [] { kiv::platform::start_accessibility_advertise(); };
  hooks.atspi_listener = [](std::function<void(std::optional<std::string>)> report) {
    kiv::platform::run_atspi_event_listener([&report](std::optional<kiv::platform::Error> err) {
      report(err ? std::optional<std::string>(err->message()) : std::nullopt);
    });
  };
  hooks.driver_platform = [](std::shared_ptr<const kiv::core::HealthPlatform> health) {
    return kiv::platform::make_linux_driver_platform(std::move(health));
  };
  kiv::sdk::set_platform_hooks(std::move(hooks));
}

// The whole cause of each configured policy that fails to load, reader
// positions included: the refusal to start carries only the outer message.
void print_policy_causes() {
  for (const char* variable : {"KIV_DRIVER_MANAGED_POLICY_FILE", "KIV_DRIVER_POLICY_FILE"}) {
    const char* path = std::getenv(variable);
    if (path == nullptr) continue;
    auto loaded = kiv::core::load_permission_policy(path);
    if (!loaded)
      std::fprintf(stderr, "kiv-driver: %s (%s): %s\n", variable, path, loaded.error().chain().c_str());
  }
}

int run_mcp() {
  // The session's bus and X authority are found before any thread starts.
  kiv::sdk::prepare_session_environment();
  install_platform_hooks();
  auto runtime = make_runtime(true);
  if (!runtime) {
    std::fprintf(stderr, "kiv-driver: %s\n", runtime.error().c_str());
    if (runtime.error().rfind("configured policy is invalid", 0) == 0) print_policy_causes();
    return 1;
  }
  std::fprintf(stderr, "kiv-driver %s: MCP on standard input and output (runtime %s)\n",
               std::string(kiv::core::kDriverVersion).c_str(), runtime->id.c_str());
  kiv::sdk::McpServer server(runtime->runtime);
  return server.serve(0, 1);
}

int run_describe(std::string_view tool) {
  auto runtime = make_runtime(false);
  if (!runtime) {
    std::fprintf(stderr, "kiv-driver: %s\n", runtime.error().c_str());
    return 1;
  }
  auto& core = runtime->runtime->core();
  kiv::Json entry;
  for (const auto& item : kiv::core::tools_list(core.tools, *core.policies)) {
    if (item.value("name", "") == tool) entry = item;
  }
  if (entry.is_null()) {
    // A contract tool this build does not serve: its published contract.
    if (const auto* contract = kiv::contract::find_tool_contract(tool)) {
      entry = kiv::Json::object();
      entry["name"] = contract->name;
      entry["description"] = contract->description;
      entry["inputSchema"] = contract->input_schema.get();
      kiv::Json annotations = kiv::Json::object();
      annotations["readOnlyHint"] = contract->read_only_hint;
      annotations["destructiveHint"] = contract->destructive_hint;
      annotations["idempotentHint"] = contract->idempotent_hint;
      annotations["openWorldHint"] = contract->open_world_hint;
      entry["annotations"] = std::move(annotations);
      if (auto output = kiv::contract::output_schema_for_tool(tool)) entry["outputSchema"] = std::move(*output);
      entry["served"] = false;
    }
  }
  if (entry.is_null()) {
    std::fprintf(stderr, "kiv-driver: unknown tool %s\n", std::string(tool).c_str());
    return 2;
  }
  std::string text = kiv::to_text(entry, 2);
  std::printf("%s\n", text.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  pin_standard_descriptors();
  // A client that closes its end makes writes fail with EPIPE instead of
  // killing the process, so the server ends its sessions and exits non-zero.
  std::signal(SIGPIPE, SIG_IGN);
  std::string_view cmd = argc > 1 ? argv[1] : "";
  if (cmd == "records") {
    for (const auto* desc : kiv::contract::all_records()) std::printf("%s\n", desc->name.c_str());
    return 0;
  }
  if (cmd == "mcp") return run_mcp();
  if (cmd == "describe") {
    if (argc != 3) {
      std::fputs("usage: kiv-driver describe TOOL\n", stderr);
      return 2;
    }
    return run_describe(argv[2]);
  }
  if (cmd == "version" || cmd == "--version") {
    std::printf("kiv-driver %s\n", std::string(kiv::core::kDriverVersion).c_str());
    return 0;
  }
  if (cmd == "help" || cmd == "--help" || cmd == "-h") {
    usage(stdout);
    return 0;
  }
  usage(stderr);
  return 2;
}
