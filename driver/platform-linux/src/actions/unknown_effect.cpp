#include "actions/unknown_effect.hpp"

#include <memory>
#include <nlohmann/json.hpp>

#include "actions/outcome_json.hpp"
#include "kiv/core/pipeline/action_projection.hpp"

namespace kiv::platform::actions {

core::ToolResult uncertain_activation_outcome(std::string text, core::DeliveryPath transport, RequestedMode mode,
                                              std::optional<std::string> detail) {
  auto record = std::make_shared<core::ExecutionRecord>();
  record->note = std::move(detail);
  record->requested_delivery =
      mode == RequestedMode::foreground ? core::RequestedDelivery::foreground : core::RequestedDelivery::background;
  record->effect = contract::ActionEffect::unverifiable;
  record->delivery_mode = contract::ActionDeliveryMode::unknown;
  record->path = transport;

  core::ToolResult result;
  result.content.push_back(core::ToolContent::text_item(std::move(text)));
  // An unverifiable record breaks no invariant and has no next_call or fast
  // path, so neither step below can fail.
  auto projected = core::action_result_from_execution(*record);
  if (projected) {
    if (auto json = action_result_to_json(*projected)) result.set_structured(std::move(*json));
  }
  if (!result.structured) {
    result.content.front().text += " (internal: uncertain semantic activation has no delivered count or replay)";
  }
  result.execution = std::move(record);
  result.is_error = true;
  return result;
}

core::ToolResult click_activation_unknown_outcome(std::uint64_t element, std::uint32_t pid) {
  return uncertain_activation_outcome("click: AT-SPI activation outcome is unknown for element [" +
                                          std::to_string(element) + "] (pid " + std::to_string(pid) +
                                          "); refresh state before another action.",
                                      core::DeliveryPath::linux_at_spi_action, RequestedMode::foreground, std::nullopt);
}

core::ToolResult text_write_unknown_outcome(RequestedMode mode, const std::string& error) {
  return uncertain_activation_outcome(
      "type_text: the AT-SPI text write was sent, but " + error +
          "; whether the text landed is unknown. Read the field back (get_window_state) before typing again.",
      core::DeliveryPath::linux_at_spi_value, mode, error);
}

core::ToolResult menu_action_unknown_outcome(RequestedMode mode, const std::string& error) {
  return uncertain_activation_outcome(
      "invoke_menu: the final menu action was sent, but " + error +
          "; whether the command ran is unknown. Refresh state (get_window_state or a screenshot) before invoking "
          "it again.",
      core::DeliveryPath::linux_at_spi_action, mode, error);
}

}  // namespace kiv::platform::actions
