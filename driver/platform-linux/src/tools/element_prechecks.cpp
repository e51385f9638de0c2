#include "tools/element_prechecks.hpp"

#include <nlohmann/json.hpp>

#include "atspi/native/membership.hpp"
#include "element/element_value.hpp"
#include "tools/tool_frame.hpp"

namespace kiv::platform::tools {

core::ToolResult window_scope_refusal(const std::string& action, std::uint64_t window_id, const std::string& reason) {
  const std::string text = action + ": the element's membership in window_id " + std::to_string(window_id) +
                           " is unproven (" + reason + "); call get_window_state again";
  Json s = Json::object();
  s["status"] = "refused";
  s["refusal"] = Json{{"code", "window_scope_unproven"}, {"message", text}};
  return core::with_structured_content(core::error_result_from_string(text), s);
}

core::ToolResult element_disabled_refusal(std::uint32_t pid, std::uint64_t window_id, const std::string& action) {
  Json s = Json::object();
  s["code"] = "element_disabled";
  s["effect"] = "refused";
  s["pid"] = pid;
  s["window_id"] = window_id;
  s["action"] = action;
  return core::with_structured_content(
      core::error_result_from_string("refusing " + action +
                                     ": the target reports it is not enabled (AT-SPI state has neither Enabled nor "
                                     "Sensitive), so the app would ignore it. Nothing was sent. Snapshot again and "
                                     "act once the element reports enabled"),
      s);
}

core::Task<std::optional<core::ToolResult>> run_blocking_membership_check(std::string action,
                                                                          std::optional<core::ResolvedElement> element,
                                                                          std::uint32_t pid) {
  if (!element) co_return std::nullopt;
  const std::uint64_t window = element->window_id;
  // The stored address names the exact element; a bare row only where there is none.
  atspi::ElementIdentity identity{element->row};
  if (element->element.accessible) {
    identity = atspi::CachedAddress{{element->element.accessible->bus_name, element->element.accessible->object_path}};
  }
  auto job = [pid, identity, window]() -> std::optional<std::string> {
    auto proof = atspi::verify_window_membership(identity, pid, window);
    if (proof) return std::nullopt;
    return proof.error().message();
  };
  std::string failure;
  auto answer = co_await run_blocking<std::optional<std::string>>(job, &failure);
  // A proof that never finished proved nothing either way: its own failure.
  if (!answer) co_return core::error_result_from_string("task error: " + failure);
  if (*answer) co_return window_scope_refusal(action, window, **answer);
  co_return std::nullopt;
}

core::Task<std::optional<core::ToolResult>> run_blocking_atspi_check(std::string action,
                                                                     std::optional<core::ResolvedElement> element,
                                                                     std::uint32_t pid) {
  if (!element || !element->element.accessible) co_return std::nullopt;
  const atspi::AtspiObjectRef address{element->element.accessible->bus_name, element->element.accessible->object_path};
  auto job = [address]() -> std::optional<bool> {
    auto r = element::element_enabled(address);
    if (!r) return std::nullopt;
    return *r;
  };
  auto enabled = co_await run_blocking<std::optional<bool>>(job);
  // Only a definite "not enabled" refuses; a check that cannot be made never blocks.
  if (enabled && *enabled && !**enabled) co_return element_disabled_refusal(pid, element->window_id, action);
  co_return std::nullopt;
}

}  // namespace kiv::platform::tools
