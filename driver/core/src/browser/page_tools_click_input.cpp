#include "kiv/core/browser/page_tools_click_input.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "kiv/core/pipeline/arguments.hpp"

namespace kiv::core {

namespace {

// A target given as a sequence (the variant's name, then its fields in
// order) becomes the tagged object the record reader takes; the lengths are
// checked here, the values by the reader.
std::optional<std::string> target_sequence_to_object(Json& target) {
  if (!target.is_array()) return std::nullopt;
  if (target.empty()) return std::string("missing field `kind`");
  Json object = Json::object();
  object["kind"] = target[0];
  const std::size_t fields = target.size() - 1;
  if (target[0] == "window") {
    if (fields < 2)
      return "invalid length " + std::to_string(fields) + ", expected struct variant ActionTarget::Window with 2 elements";
    if (fields > 2) return "invalid length " + std::to_string(fields) + ", expected 2 elements in sequence";
    object["pid"] = target[1];
    object["window_id"] = target[2];
  } else if (target[0] == "desktop") {
    if (fields < 1)
      return "invalid length " + std::to_string(fields) + ", expected struct variant ActionTarget::Desktop with 1 element";
    if (fields > 1) return "invalid length " + std::to_string(fields) + ", expected 1 element in sequence";
    object["display_id"] = target[1];
  }
  target = std::move(object);
  return std::nullopt;
}

ToolResult click_argument_error(const std::string& message) {
  ToolResult r = error_result_from_str("click: invalid arguments: " + message);
  Json s = Json::object();
  s["code"] = "invalid_arguments";
  s["tool"] = "click";
  s["details"] = message;
  r.set_structured(std::move(s));
  return r;
}

}  // namespace

std::variant<contract::LegacyClickInput, ToolResult> parse_legacy_click_input(const Json& arguments) {
  Json args = arguments;
  strip_internal_arguments(args);
  Json* target = nullptr;
  if (args.is_object() && args.contains("target")) target = &args["target"];
  else if (args.is_array() && args.size() > 2) target = &args[2];
  if (target != nullptr)
    if (auto error = target_sequence_to_object(*target)) return click_argument_error(*error);
  auto read = contract::read_legacy_click_input(args);
  if (read) return std::move(*read);
  return click_argument_error(read.error());
}

}  // namespace kiv::core
