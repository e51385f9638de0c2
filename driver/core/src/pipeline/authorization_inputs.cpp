#include "kiv/core/pipeline/authorization_inputs.hpp"

#include <nlohmann/json.hpp>

#include "kiv/core/pipeline/refusal.hpp"
#include "kiv/contract/catalogue.hpp"

namespace kiv::core {

bool tool_takes_ui_tree_revision(std::string_view t) {
  return t == "click" || t == "double_click" || t == "right_click" || t == "drag" || t == "scroll" ||
         t == "hotkey" || t == "type_text" || t == "press_key" || t == "set_value";
}

bool tool_takes_shared_target(std::string_view t) {
  return t == "click" || t == "drag" || t == "scroll" || t == "hotkey" || t == "type_text" || t == "press_key" ||
         t == "move_cursor";
}

Json add_shared_input_properties(std::string_view tool, const Json& input_schema) {
  Json copy = input_schema;
  if (!copy.is_object()) return copy;
  auto props = copy.find("properties");
  if (props == copy.end() || !props->is_object()) return copy;
  auto additional = copy.find("additionalProperties");
  if (additional != copy.end() && additional->is_boolean() && !additional->get<bool>() && !props->contains("session")) {
    (*props)["session"] = Json{
        {"type", "string"},
        {"description", "For multi-call work, prefer a short public session label and repeat it on every call that "
                        "accepts it."}};
  }
  if (tool_takes_ui_tree_revision(tool) && !props->contains("ui_tree_revision")) {
    (*props)["ui_tree_revision"] = Json{
        {"type", "integer"},
        {"minimum", 0},
        {"description",
         "The `ui_tree_revision` of the get_window_state read this action was planned from. The action is refused "
         "with `stale_revision`, before any input is delivered, when a later read of the same window saw the tree "
         "change or the driver has no revision for the window. It covers changes a read has observed: the driver "
         "does not watch the window between reads."}};
  }
  if (tool_takes_shared_target(tool)) {
    if (const auto* contract = contract::find_tool_contract(tool)) {
      const Json& schema = contract->input_schema.get();
      auto cprops = schema.find("properties");
      if (cprops != schema.end() && cprops->is_object()) {
        auto target = cprops->find("target");
        if (target != cprops->end()) (*props)["target"] = *target;
      }
    }
  }
  return copy;
}

UiTreeRevisionArg read_ui_tree_revision_arg(std::string_view tool, const Json& args) {
  if (!args.is_object()) return std::monostate{};
  auto it = args.find("ui_tree_revision");
  if (it == args.end()) return std::monostate{};
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  std::string detail = "ui_tree_revision must be a non-negative integer, got " + to_text(*it);
  return invalid_arguments_error(tool, std::string(tool) + ": " + detail, detail);
}

}  // namespace kiv::core
