#include "mcp_wire.hpp"

#include <cstring>

#include <nlohmann/json.hpp>

namespace kiv::sdk {

namespace {

// ---- lines ------------------------------------------------------------------

bool blank(std::string_view s) { return s.find_first_not_of(" \t") == std::string_view::npos; }

// ---- reading one message -----------------------------------------------------

// Builds the value like nlohmann's own DOM reader, but stops as soon as the
// nesting passes the limit, and keeps the source text of a number given as
// the top-level "id" (an integer beyond 64 bits reaches us as a float whose
// text is still exact).
class MessageReader {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit MessageReader(Json& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) {
    if (at_top_id()) id_number_ = std::to_string(v);
    return dom_.number_integer(v);
  }
  bool number_unsigned(number_unsigned_t v) {
    if (at_top_id()) id_number_ = std::to_string(v);
    return dom_.number_unsigned(v);
  }
  bool number_float(number_float_t v, const string_t& text) {
    if (at_top_id()) id_number_ = text;
    return dom_.number_float(v, text);
  }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) {
    if (depth_ == 0) top_object_ = true;
    if (!enter()) return false;
    return dom_.start_object(n);
  }
  bool key(string_t& k) {
    if (depth_ == 1 && top_object_) {
      top_key_is_id_ = k == "id";
      // A repeated "id" keeps the last value, as the object does.
      if (top_key_is_id_) id_number_.reset();
    }
    return dom_.key(k);
  }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    if (!enter()) return false;
    return dom_.start_array(n);
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
    if (auto close = what.find("] "); what.rfind("[json.exception.", 0) == 0 && close != std::string::npos)
      what = what.substr(close + 2);
    if (auto colon = what.find(": "); what.rfind("parse error", 0) == 0 && colon != std::string::npos)
      what = what.substr(colon + 2);
    error_ = what + " at column " + std::to_string(position);
    return false;
  }

  const std::optional<std::string>& error() const { return error_; }
  const std::optional<std::string>& id_number() const { return id_number_; }

 private:
  bool enter() {
    if (depth_ == 1 && top_object_) top_key_is_id_ = false;
    if (++depth_ > kMcpMaxDepth) {
      error_ = "nesting deeper than " + std::to_string(kMcpMaxDepth) + " levels";
      return false;
    }
    return true;
  }
  bool at_top_id() const { return depth_ == 1 && top_object_ && top_key_is_id_; }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::size_t depth_ = 0;
  bool top_object_ = false;
  bool top_key_is_id_ = false;
  std::optional<std::string> id_number_;
  std::optional<std::string> error_;
};

// An integer as JSON writes it: an optional minus and digits, nothing else.
bool integer_literal(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string invalid(const std::optional<std::string>& id, std::string_view why) {
  return mcp_error_text(id, kMcpInvalidRequest, "Invalid Request: " + std::string(why));
}

std::string response_head(const std::optional<std::string>& id) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += id ? *id : "null";
  return out;
}

}  // namespace

void McpLineSplitter::take_line(const std::function<void(std::string)>& on_line) {
  std::string line = std::move(line_);
  line_.clear();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!blank(line)) on_line(std::move(line));
}

void McpLineSplitter::feed(std::string_view chunk, const std::function<void(std::string)>& on_line,
                           const std::function<void()>& on_oversized) {
  while (!chunk.empty()) {
    const void* found = std::memchr(chunk.data(), '\n', chunk.size());
    const std::size_t end = found ? static_cast<std::size_t>(static_cast<const char*>(found) - chunk.data()) : chunk.size();
    if (!skipping_) {
      if (line_.size() + end > max_bytes_) {
        line_.clear();
        line_.shrink_to_fit();
        skipping_ = true;
        on_oversized();
      } else {
        line_.append(chunk.data(), end);
      }
    }
    if (!found) return;
    chunk.remove_prefix(end + 1);
    if (skipping_) {
      skipping_ = false;
      continue;
    }
    take_line(on_line);
  }
}

void McpLineSplitter::finish(const std::function<void(std::string)>& on_line) {
  if (skipping_) {
    skipping_ = false;
    return;
  }
  take_line(on_line);
}

McpReading read_mcp_line(std::string_view line) {
  // The JSON reader takes a NUL byte for the end of its input and would
  // read a prefix of the line as the whole message.
  if (auto nul = line.find('\0'); nul != std::string_view::npos)
    return mcp_error_text(std::nullopt, kMcpParseError,
                          "Parse error: a NUL byte is not JSON at column " + std::to_string(nul + 1));
  Json message;
  MessageReader reader(message);
  const bool ok = Json::sax_parse(line.begin(), line.end(), &reader);
  if (!ok || reader.error())
    return mcp_error_text(std::nullopt, kMcpParseError, "Parse error: " + reader.error().value_or("malformed JSON"));

  if (!message.is_object()) {
    if (message.is_array()) return invalid(std::nullopt, "a batch (array) of messages is not accepted");
    return invalid(std::nullopt, "a message is a JSON object");
  }
  const auto method = message.find("method");
  const bool response = method == message.end() && (message.contains("result") || message.contains("error"));
  // A response from the client answers nothing of ours: never reply to it,
  // or the client could take the reply for the answer to its own request.
  if (response) return std::optional<std::string>();

  std::optional<std::string> id;
  if (auto it = message.find("id"); it != message.end()) {
    if (it->is_string()) {
      id = to_text(*it);
    } else if (it->is_number() && reader.id_number() && integer_literal(*reader.id_number())) {
      id = *reader.id_number();
    } else {
      return invalid(std::nullopt, "id must be a string or an integer");
    }
  }
  const auto version = message.find("jsonrpc");
  if (version == message.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0")
    return invalid(id, R"("jsonrpc" must be "2.0")");
  if (method == message.end() || !method->is_string()) return invalid(id, "method must be a string");

  McpRequest request;
  request.id = std::move(id);
  request.method = method->get<std::string>();
  if (auto p = message.find("params"); p != message.end()) request.params.get() = std::move(*p);
  return request;
}

std::string mcp_result_text(const std::optional<std::string>& id, const Json& result) {
  std::string out = response_head(id);
  out += R"(,"result":)";
  out += to_text(result);
  out += '}';
  return out;
}

std::string mcp_error_text(const std::optional<std::string>& id, int code, std::string_view message) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = std::string(message);
  std::string out = response_head(id);
  out += R"(,"error":)";
  out += to_text(error);
  out += '}';
  return out;
}

std::string mcp_unknown_method_message(std::string_view method) {
  if (method.size() <= kMcpMaxEchoedMethodBytes) return "no method " + std::string(method);
  std::size_t cut = kMcpMaxEchoedMethodBytes;
  // Back up over continuation bytes so the cut never splits a character.
  while (cut > 0 && (static_cast<unsigned char>(method[cut]) & 0xC0) == 0x80) --cut;
  return "no method " + std::string(method.substr(0, cut)) + "...";
}

std::string mcp_oversized_message_text() {
  return invalid(std::nullopt, "the message is longer than " + std::to_string(kMcpMaxMessageBytes) + " bytes");
}

}  // namespace kiv::sdk
