#include "json_text.hpp"

#include <set>

#include <nlohmann/json.hpp>

namespace kiv::sdk {

namespace {

// Line and column (1-based line, column of the last byte read) at a byte
// offset.
void position_at(std::string_view text, std::size_t offset, std::size_t& line, std::size_t& column) {
  line = 1;
  column = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
}

// The offset where nesting first exceeds `max_depth`, if it does.
std::optional<std::size_t> too_deep_at(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return i + 1;
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    }
  }
  return std::nullopt;
}

std::string strip_exception_prefix(const std::string& what) {
  // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
  std::string s = what;
  if (auto close = s.find("] "); s.rfind("[json.exception.", 0) == 0 && close != std::string::npos) s = s.substr(close + 2);
  if (auto colon = s.find(": "); s.rfind("parse error", 0) == 0 && colon != std::string::npos) s = s.substr(colon + 2);
  return s;
}

}  // namespace

std::string JsonTextError::text() const {
  return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Expected<Json, JsonTextError> parse_json_text(std::string_view text, std::size_t max_depth) {
  try {
    Json value = Json::parse(text.begin(), text.end());
    if (auto deep = too_deep_at(text, max_depth)) {
      JsonTextError e{"recursion limit exceeded"};
      position_at(text, *deep, e.line, e.column);
      return unexpected(std::move(e));
    }
    return value;
  } catch (const nlohmann::json::parse_error& ex) {
    JsonTextError e{strip_exception_prefix(ex.what())};
    position_at(text, ex.byte == 0 ? 0 : ex.byte, e.line, e.column);
    if (ex.byte > text.size()) position_at(text, text.size(), e.line, e.column);
    return unexpected(std::move(e));
  } catch (const nlohmann::json::exception& ex) {
    JsonTextError e{strip_exception_prefix(ex.what())};
    position_at(text, text.size(), e.line, e.column);
    return unexpected(std::move(e));
  }
}

std::optional<std::string> first_duplicate_member(std::string_view text) {
  std::set<std::string> seen;
  std::optional<std::string> dup;
  bool top_is_object = false;
  try {
    Json::parser_callback_t cb = [&](int depth, Json::parse_event_t event, Json& parsed) {
      if (event == Json::parse_event_t::object_start && depth == 0) top_is_object = true;
      if (event == Json::parse_event_t::key && depth == 1 && top_is_object && !dup) {
        std::string key = parsed.get<std::string>();
        if (!seen.insert(key).second) dup = key;
      }
      return true;
    };
    Json ignored = Json::parse(text.begin(), text.end(), cb);
    (void)ignored;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return dup;
}

Expected<Json, std::string> parse_record_text(std::string_view text) {
  auto value = parse_json_text(text);
  if (!value) return unexpected(value.error().text());
  if (auto dup = first_duplicate_member(text)) return unexpected("duplicate field `" + *dup + "`");
  return std::move(*value);
}

}  // namespace kiv::sdk
