#include "actions/outcome_json.hpp"

#include <nlohmann/json.hpp>

namespace kiv::platform::actions {
namespace {

// The parser's own message for text that does not parse; the object rule's
// message for anything but an object.
std::optional<std::string> object_text_problem(const std::string& text, std::string_view what) {
  Json parsed;
  try {
    parsed = Json::parse(text);
  } catch (const Json::exception& e) {
    return std::string(e.what());
  }
  if (!parsed.is_object()) return std::string(what) + " must be a JSON object";
  return std::nullopt;
}

}  // namespace

Result<Json> action_result_to_json(const contract::ActionResult& result) {
  if (result.next_call) {
    if (auto problem = object_text_problem(result.next_call->arguments.text, "next_call arguments")) {
      return fail(*problem);
    }
  }
  if (result.fast_path.text) {
    // The same sentence as for next_call: both are kept as object text.
    if (auto problem = object_text_problem(*result.fast_path.text, "next_call arguments")) return fail(*problem);
  }
  // The record writer follows the field order of ActionResult, which is the
  // published member order.
  return contract::to_json(result);
}

}  // namespace kiv::platform::actions
