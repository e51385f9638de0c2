// The wire of the MCP stdio server: splitting standard input into message
// lines, reading one line as a JSON-RPC 2.0 request, and writing responses.
//
// Limits (chosen far above any real request, documented in README):
//   - a message line is at most kMcpMaxMessageBytes (64 MiB); a longer one
//     is answered with -32600 as soon as it passes the cap and the rest of
//     it is skipped without being kept;
//   - JSON nesting is at most kMcpMaxDepth levels, enforced while parsing,
//     so a deeper text is refused before more of it is built;
//   - an unknown method is echoed with at most kMcpMaxEchoedMethodBytes of
//     its name.
//
// Ids are kept as their JSON text: an integer id of any length comes back
// exactly as sent.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kiv/contract/json.hpp"

namespace kiv::sdk {

inline constexpr std::size_t kMcpMaxMessageBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMcpMaxDepth = 128;
inline constexpr std::size_t kMcpMaxEchoedMethodBytes = 128;

// JSON-RPC error codes.
inline constexpr int kMcpParseError = -32700;
inline constexpr int kMcpInvalidRequest = -32600;
inline constexpr int kMcpMethodNotFound = -32601;
inline constexpr int kMcpInternalError = -32603;

// Splits a byte stream into lines in linear time. A line ends at '\n'; one
// '\r' before it is dropped; lines of only spaces and tabs are skipped.
class McpLineSplitter {
 public:
  explicit McpLineSplitter(std::size_t max_bytes = kMcpMaxMessageBytes) : max_bytes_(max_bytes) {}

  // Calls on_line for every complete line and on_oversized once for every
  // line that passes the cap (at the moment it does).
  void feed(std::string_view chunk, const std::function<void(std::string)>& on_line,
            const std::function<void()>& on_oversized);
  // End of input: the last line when it had no newline.
  void finish(const std::function<void(std::string)>& on_line);

 private:
  void take_line(const std::function<void(std::string)>& on_line);

  std::size_t max_bytes_;
  std::string line_;
  bool skipping_ = false;
};

// A request that needs the driver (or any other method to run): its id as
// JSON text ("7", "\"a\"", "123456789012345678901234"), or none for a
// notification.
struct McpRequest {
  std::optional<std::string> id;
  std::string method;
  // Null when absent (a null "params" counts as absent).
  AnyJson params;
};

// What reading a line gave: a request to run, or the finished answer (none
// for a client's response, which is never answered).
using McpReading = std::variant<McpRequest, std::optional<std::string>>;

McpReading read_mcp_line(std::string_view line);

// Response texts. `id` is JSON text; none writes null.
std::string mcp_result_text(const std::optional<std::string>& id, const Json& result);
std::string mcp_error_text(const std::optional<std::string>& id, int code, std::string_view message);

// "no method {name}", the name cut to kMcpMaxEchoedMethodBytes on a UTF-8
// boundary and marked with "..." when cut.
std::string mcp_unknown_method_message(std::string_view method);

// The -32600 answer to a line over the cap.
std::string mcp_oversized_message_text();

}  // namespace kiv::sdk
