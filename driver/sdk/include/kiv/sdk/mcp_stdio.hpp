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
// Every request with an id gets exactly one reply: a fault inside a handler
// is error -32603 with the request's id. A message needs "jsonrpc": "2.0";
// an id is a string or an integer (kept as sent, however long); a response
// sent by the client is not answered.
//
// Tool calls run in the runtime's namespace under its compatibility
// authorization, owned by this connection's transport identity (an
// "mcp" identity, so sessions report the mcp_stdio transport). tools/list
// and tools/call run on a small worker pool; the reading thread answers the
// protocol methods (ping, initialize, resources, skills) itself, so they are
// answered while policies evaluate. Calls may run concurrently; each
// response is written whole. Memory is bounded: a message is at most 64 MiB,
// at most 32 calls run at once and at most 64 calls and replies wait in all;
// reading pauses at a bound.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/contract/json.hpp"
#include "kiv/core/pipeline/driver_tool.hpp"
#include "kiv/sdk/direct_runtime.hpp"

namespace kiv::sdk {

struct McpRequest;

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
  // A read or write error ends the conversation the same way and returns 1.
  // Calls still running 60 seconds after that are answered with -32603 and
  // given up: the process then exits at once (they still hold the runtime).
  int serve(int in_fd, int out_fd);

 private:
  core::Task<Json> call_tool(const Json& params);
  // The answer of a protocol method, given at once (none inside for a
  // notification); none when the request needs the driver (tools/list,
  // tools/call).
  std::optional<std::optional<std::string>> answer_protocol(const McpRequest& request);
  core::Task<std::optional<std::string>> answer_driver(McpRequest request);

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
