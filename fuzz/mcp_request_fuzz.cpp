// Feeds arbitrary bytes to the MCP stdio server's line splitter and request
// handler: every line gets at most one reply, every reply is one JSON-RPC
// response object, and nothing crashes, hangs or grows without bound (deep
// nesting, huge ids, bad UTF-8, lines over the cap).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kiv/sdk/direct_runtime.hpp"
#include "kiv/sdk/mcp_stdio.hpp"
#include "mcp_wire.hpp"

namespace {

kiv::sdk::McpServer& server() {
  static kiv::sdk::McpServer* instance = [] {
    // No desktop to probe: the health report answers at once.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) ::unsetenv(name);
    kiv::sdk::DirectRuntimeOptions options;
    options.prepare_session_environment = false;
    auto handle = kiv::sdk::create_direct_runtime(std::move(options));
    if (!handle) std::abort();
    return new kiv::sdk::McpServer(handle->runtime);
  }();
  return *instance;
}

void check_reply(const std::string& reply) {
  auto value = kiv::parse_json(reply);
  if (!value || !value->is_object()) std::abort();
  if (value->value("jsonrpc", "") != "2.0" || !value->contains("id")) std::abort();
  if (value->contains("result") == value->contains("error")) std::abort();
  const kiv::Json& id = (*value)["id"];
  if (!id.is_null() && !id.is_string() && !id.is_number()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // A small cap so that the oversized path is reached too.
  kiv::sdk::McpLineSplitter splitter(4096);
  std::size_t oversized = 0;
  auto on_line = [](std::string line) {
    auto reply = server().handle_line_sync(std::move(line));
    if (reply) {
      if (reply->find('\n') != std::string::npos) std::abort();
      check_reply(*reply);
    }
  };
  splitter.feed(text, on_line, [&] { ++oversized; });
  splitter.finish(on_line);
  if (oversized > 0) check_reply(kiv::sdk::mcp_oversized_message_text());
  return 0;
}
