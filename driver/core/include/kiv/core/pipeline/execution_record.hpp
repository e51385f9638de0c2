// An acting tool's internal account of one action: how its input was
// delivered, what it saw afterwards and what it recommends. The public
// ActionResult is projected from it (action_projection.hpp); recordings and
// history keep it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/contract/action_result.hpp"

namespace kiv::core {

// Evidence kinds in their fixed order; the first four are strong.
enum class EvidenceKind : std::uint8_t {
  accessibility_readback,
  browser_readback,
  value_readback,
  window_change,
  native_api_result,
  screenshot_comparison,
  event_receipt,
  operator_observation,
};
std::string_view evidence_kind_word(EvidenceKind kind);
std::optional<EvidenceKind> evidence_kind_from_word(std::string_view word);
bool is_strong_evidence(EvidenceKind kind);

struct EvidenceItem {
  EvidenceKind kind = EvidenceKind::event_receipt;
  std::string detail;
  bool operator==(const EvidenceItem&) const = default;
};

enum class EscalationKind : std::uint8_t { pixel, page, page_route, session_permission, session, foreground };

struct ExecutionEscalation {
  EscalationKind kind = EscalationKind::pixel;
  std::optional<std::string> reason;
  bool operator==(const ExecutionEscalation&) const = default;
};

struct ExecutionError {
  std::string code;
  std::optional<std::string> hint;
  bool operator==(const ExecutionError&) const = default;
};

enum class RequestedDelivery : std::uint8_t { background, foreground, not_applicable };

// The transport that carried an action's input; each projects to one route.
enum class DeliveryPath : std::uint8_t {
  agent_cursor_overlay,
  macos_ax_action,
  macos_ax_value,
  macos_ax_window_frame,
  macos_cg_event_pid,
  macos_cg_event_hid,
  macos_apple_event,
  windows_uia_invoke,
  windows_uia_toggle,
  windows_uia_selection,
  windows_uia_expand_collapse,
  windows_uia_value,
  windows_uia_range_value,
  windows_uia_scroll,
  windows_msaa_action,
  windows_post_message,
  windows_targeted_injection,
  windows_send_input,
  windows_set_cursor_pos,
  windows_shell_execute,
  windows_set_window_pos,
  linux_at_spi_action,
  linux_at_spi_value,
  linux_pty,
  linux_x_send_event,
  linux_x_test,
  linux_x11_mpx_uinput,
  linux_libei,
  linux_wayland_virtual_pointer,
  linux_kiv_compositor_inject,
  linux_hyprland_isolated_input,
  linux_hyprland_foreground_input,
  linux_x11_configure_window,
  browser_cdp_input_mouse,
  browser_cdp_input_key,
  browser_cdp_runtime_function,
};
std::string_view delivery_path_name(DeliveryPath path);
contract::ActionRoute delivery_path_route(DeliveryPath path);

struct ExecutionRecord {
  // Kept for recordings; the projections neither read nor fill them.
  std::vector<std::string> attempts;
  std::vector<std::string> observations;
  std::vector<EvidenceItem> evidence;
  std::optional<std::string> note;
  std::optional<ExecutionError> error;
  std::optional<ExecutionEscalation> escalation;
  std::optional<std::uint32_t> delivered_count;
  RequestedDelivery requested_delivery = RequestedDelivery::background;
  std::optional<contract::ActionCommit> committed;
  contract::ActionEffect effect = contract::ActionEffect::unverifiable;
  std::optional<contract::ActionDeliveryMode> delivery_mode;
  DeliveryPath path = DeliveryPath::linux_x_test;
  bool operator==(const ExecutionRecord&) const = default;
};

// The broken invariant of a record, checked in this order by effect.
enum class ActionResultViolation {
  ConfirmedRequiresEvidence,
  PartialRequiresDeliveredCount,
  RefusedCannotHaveDelivery,
  RefusedCannotHaveEvidence,
};
std::string_view violation_name(ActionResultViolation v);
std::optional<ActionResultViolation> action_result_violation(const ExecutionRecord& record);

}  // namespace kiv::core
