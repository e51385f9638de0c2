#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp_wire.hpp"

namespace kiv::sdk {
namespace {

struct Split {
  std::vector<std::string> lines;
  int oversized = 0;
};

Split split(const std::vector<std::string>& chunks, std::size_t cap) {
  Split out;
  McpLineSplitter splitter(cap);
  auto on_line = [&](std::string line) { out.lines.push_back(std::move(line)); };
  for (const auto& c : chunks) splitter.feed(c, on_line, [&] { ++out.oversized; });
  splitter.finish(on_line);
  return out;
}

TEST(McpLineSplitter, LinesAcrossChunksCrLfBlanksAndTheCap) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    int oversized;
  } cases[] = {
      {{"a\nb\n"}, {"a", "b"}, 0},
      {{"a", "b", "c\r\n", "d"}, {"abc", "d"}, 0},  // the last line without a newline
      {{"\n \t\n\r\nx\n"}, {"x"}, 0},              // blank lines are skipped
      {{"12345678\n"}, {"12345678"}, 0},           // exactly the cap
      {{"123456789\nok\n"}, {"ok"}, 1},            // over the cap: answered once, skipped
      {{"1234", "5678", "9abc", "def\nok"}, {"ok"}, 1},
      {{"123456789"}, {}, 1},                      // over the cap at the end of input
      {{"123456789\n123456789\n"}, {}, 2},
  };
  for (const auto& c : cases) {
    Split s = split(c.chunks, 8);
    EXPECT_EQ(s.lines, c.lines) << c.chunks.front();
    EXPECT_EQ(s.oversized, c.oversized) << c.chunks.front();
  }
}

TEST(McpLineSplitter, ALongLineIsReadInLinearTime) {
  // 32 MiB in 64 KiB chunks: searching the buffer from its start after each
  // read would take minutes; this takes milliseconds.
  McpLineSplitter splitter;
  std::string chunk(65536, 'x');
  std::size_t got = 0;
  auto on_line = [&](std::string line) { got = line.size(); };
  for (int i = 0; i < 512; ++i) splitter.feed(chunk, on_line, [] { FAIL(); });
  splitter.feed("\n", on_line, [] { FAIL(); });
  EXPECT_EQ(got, std::size_t{512} * 65536);
}

// What a line gives: the reply text, or "run <method> <id>" for a request
// that runs, or "" for nothing.
std::string outcome(const std::string& line) {
  McpReading r = read_mcp_line(line);
  if (auto* req = std::get_if<McpRequest>(&r)) return "run " + req->method + " " + req->id.value_or("-");
  auto& reply = std::get<std::optional<std::string>>(r);
  return reply.value_or("");
}

TEST(McpMessageReading, HostileAndInvalidMessages) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    std::string line;
    std::string expected;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", "run ping 7"},
      {R"({"jsonrpc":"2.0","id":"x\u0041","method":"m"})", R"(run m "xA")"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "run notifications/initialized -"},
      // Integer ids of any length come back exactly as sent.
      {R"({"jsonrpc":"2.0","id":123456789012345678901234,"method":"ping"})", "run ping 123456789012345678901234"},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})", "run ping 18446744073709551615"},
      {R"({"jsonrpc":"2.0","id":-9223372036854775809,"method":"ping"})", "run ping -9223372036854775809"},
      {R"({"id":1,"id":2,"jsonrpc":"2.0","method":"ping"})", "run ping 2"},
      {R"({"jsonrpc":"2.0","id":{"id":1},"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: id must be a string or an integer"}})"},
      // Ids that are not a string or an integer.
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: id must be a string or an integer"}})"},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: id must be a string or an integer"}})"},
      {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: id must be a string or an integer"}})"},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: id must be a string or an integer"}})"},
      {R"({"jsonrpc":"2.0","id":1e3,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: id must be a string or an integer"}})"},
      // "jsonrpc": "2.0" is required.
      {R"({"id":4,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32600,"message":"Invalid Request: \"jsonrpc\" must be \"2.0\""}})"},
      {R"({"jsonrpc":2.0,"id":4,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32600,"message":"Invalid Request: \"jsonrpc\" must be \"2.0\""}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":1})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"Invalid Request: method must be a string"}})"},
      {R"({"jsonrpc":"2.0","id":5})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"Invalid Request: method must be a string"}})"},
      // A client's responses are never answered.
      {R"({"jsonrpc":"2.0","id":9,"result":{}})", ""},
      {R"({"jsonrpc":"2.0","id":9,"error":{"code":1,"message":"no"}})", ""},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: a batch (array) of messages is not accepted"}})"},
      {"42", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: a message is a JSON object"}})"},
      // Nesting is refused while parsing, whatever follows.
      {deep, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: nesting deeper than 128 levels"}})"},
      {std::string(100000, '['),
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: nesting deeper than 128 levels"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.line), c.expected) << c.line.substr(0, 80);

  // Text that is not JSON: a parse error with the place, never a crash.
  for (std::string bad : {std::string("{nope"), std::string("{\"a\":\"\xff\"}"), std::string("{\"a\":1}\0x", 9),
                          std::string("{\"jsonrpc\":\"2.0\",\"id\":1e999,\"method\":\"ping\"}"), std::string("\"")}) {
    auto reply = parse_json(outcome(bad));
    ASSERT_TRUE(reply) << bad;
    EXPECT_EQ((*reply)["error"]["code"], -32700) << bad;
    EXPECT_TRUE((*reply)["id"].is_null());
    EXPECT_EQ((*reply)["error"]["message"].get<std::string>().rfind("Parse error: ", 0), 0u);
  }
  // Exactly 128 levels are accepted.
  const std::string params = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(outcome(R"({"jsonrpc":"2.0","id":1,"method":"m","params":)" + params + "}"), "run m 1");
  EXPECT_NE(outcome(R"({"jsonrpc":"2.0","id":1,"method":"m","params":[)" + params + "]}").find("-32700"), std::string::npos);
}

TEST(McpMessageReading, UnknownMethodNamesAreEchoedBounded) {
  EXPECT_EQ(mcp_unknown_method_message("bogus"), "no method bogus");
  const std::string long_name(100000, 'm');
  EXPECT_EQ(mcp_unknown_method_message(long_name), "no method " + std::string(128, 'm') + "...");
  // The cut never splits a character: 127 ASCII bytes, then a 3-byte one.
  const std::string utf8 = std::string(127, 'a') + "\xE2\x82\xAC" + "tail";
  EXPECT_EQ(mcp_unknown_method_message(utf8), "no method " + std::string(127, 'a') + "...");
  EXPECT_EQ(mcp_result_text(std::string("123456789012345678901234"), Json::object()),
            R"({"jsonrpc":"2.0","id":123456789012345678901234,"result":{}})");
}

}  // namespace
}  // namespace kiv::sdk
