// The MCP server of `kiv-driver mcp`: JSON-RPC 2.0, one message per line on
// standard input, one response per line on standard output, logs on
// standard error only.
//
// Methods: initialize, ping, tools/list, tools/call, resources/list,
// resources/read, skills/list and skills/get. Notifications (messages
// without an id) get no reply; an unknown method is error -32601, text that
// is not JSON -32700, a message that is not a request -32600. Tool failures
// are tool results, never JSON-RPC errors.
//
// Tool calls run in the runtime's namespace under its compatibility
// authorization, owned by this connection's transport identity (an
// "mcp" identity, so sessions report the mcp_stdio transport). Calls may
// run concurrently; each response is written whole.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/contract/json.hpp"
#include "kiv/core/pipeline/driver_tool.hpp"
#include "kiv/sdk/direct_runtime.hpp"

namespace kiv::sdk {

class McpServer {
 public:
  explicit McpServer(std::shared_ptr<DirectRuntime> runtime);
  ~McpServer();

  // The transport identity of this connection ("kiv-driver:mcp-<uuid>").
  const std::string& transport_identity() const { return transport_; }

  // The response to one message line, or none (a notification).
  core::Task<std::optional<std::string>> handle_line(std::string line);
  // The same, run to completion on the calling thread (tests).
  std::optional<std::string> handle_line_sync(std::string line);

  // Serves until the input ends; waits for calls in flight, then returns 0.
  int serve(int in_fd, int out_fd);

 private:
  core::Task<Json> call_tool(const Json& params);

  std::shared_ptr<DirectRuntime> runtime_;
  std::string transport_;
  std::shared_ptr<core::AuthorizationContext> authorization_;
};

// The result of a resource or skill method, or the JSON-RPC error
// (code, message).
struct McpMethodError {
  int code = 0;
  std::string message;
};
Expected<Json, McpMethodError> mcp_resource_method(std::string_view method, const Json* params);

}  // namespace kiv::sdk
