#include "kiv/core/pipeline/execution_record.hpp"

namespace kiv::core {

namespace {
constexpr std::string_view kEvidenceWords[] = {"accessibility_readback", "browser_readback",      "value_readback",
                                               "window_change",          "native_api_result",     "screenshot_comparison",
                                               "event_receipt",          "operator_observation"};
}

std::string_view evidence_kind_word(EvidenceKind kind) { return kEvidenceWords[static_cast<int>(kind)]; }

std::optional<EvidenceKind> evidence_kind_from_word(std::string_view word) {
  for (int i = 0; i < 8; ++i)
    if (kEvidenceWords[i] == word) return static_cast<EvidenceKind>(i);
  return std::nullopt;
}

bool is_strong_evidence(EvidenceKind kind) { return static_cast<int>(kind) <= static_cast<int>(EvidenceKind::window_change); }

std::string_view delivery_path_name(DeliveryPath path) {
  static constexpr std::string_view kNames[] = {
      "agent_cursor_overlay",  "macos_ax_action",          "macos_ax_value",
      "macos_ax_window_frame", "macos_cg_event_pid",       "macos_cg_event_hid",
      "macos_apple_event",     "windows_uia_invoke",       "windows_uia_toggle",
      "windows_uia_selection", "windows_uia_expand_collapse", "windows_uia_value",
      "windows_uia_range_value", "windows_uia_scroll",     "windows_msaa_action",
      "windows_post_message",  "windows_targeted_injection", "windows_send_input",
      "windows_set_cursor_pos", "windows_shell_execute",   "windows_set_window_pos",
      "linux_at_spi_action",   "linux_at_spi_value",       "linux_pty",
      "linux_x_send_event",    "linux_x_test",             "linux_x11_mpx_uinput",
      "linux_libei",           "linux_wayland_virtual_pointer", "linux_kiv_compositor_inject",
      "linux_hyprland_isolated_input", "linux_hyprland_foreground_input", "linux_x11_configure_window",
      "browser_cdp_input_mouse", "browser_cdp_input_key",  "browser_cdp_runtime_function"};
  return kNames[static_cast<int>(path)];
}

contract::ActionRoute delivery_path_route(DeliveryPath path) {
  using R = contract::ActionRoute;
  using P = DeliveryPath;
  switch (path) {
    case P::agent_cursor_overlay:
    case P::macos_cg_event_pid:
    case P::windows_post_message:
    case P::linux_pty:
    case P::linux_x_send_event:
    case P::linux_hyprland_isolated_input: return R::synthetic_events;
    case P::macos_ax_action:
    case P::macos_ax_value:
    case P::macos_ax_window_frame:
    case P::windows_uia_invoke:
    case P::windows_uia_toggle:
    case P::windows_uia_selection:
    case P::windows_uia_expand_collapse:
    case P::windows_uia_value:
    case P::windows_uia_range_value:
    case P::windows_uia_scroll:
    case P::windows_msaa_action:
    case P::linux_at_spi_action:
    case P::linux_at_spi_value: return R::accessibility;
    case P::macos_apple_event:
    case P::windows_set_window_pos:
    case P::linux_x11_configure_window: return R::system_api;
    case P::browser_cdp_input_mouse:
    case P::browser_cdp_input_key: return R::trusted_input;
    case P::browser_cdp_runtime_function: return R::dom;
    default: return R::global_input;
  }
}

std::string_view violation_name(ActionResultViolation v) {
  switch (v) {
    case ActionResultViolation::ConfirmedRequiresEvidence: return "ConfirmedRequiresEvidence";
    case ActionResultViolation::PartialRequiresDeliveredCount: return "PartialRequiresDeliveredCount";
    case ActionResultViolation::RefusedCannotHaveDelivery: return "RefusedCannotHaveDelivery";
    case ActionResultViolation::RefusedCannotHaveEvidence: return "RefusedCannotHaveEvidence";
  }
  return "";
}

std::optional<ActionResultViolation> action_result_violation(const ExecutionRecord& r) {
  using E = contract::ActionEffect;
  switch (r.effect) {
    case E::confirmed: {
      bool strong = false;
      for (const auto& e : r.evidence) strong = strong || is_strong_evidence(e.kind);
      if (!strong) return ActionResultViolation::ConfirmedRequiresEvidence;
      break;
    }
    case E::partial:
      if (!r.delivery_mode || !r.delivered_count) return ActionResultViolation::PartialRequiresDeliveredCount;
      break;
    case E::refused:
      if (r.delivery_mode) return ActionResultViolation::RefusedCannotHaveDelivery;
      if (!r.evidence.empty()) return ActionResultViolation::RefusedCannotHaveEvidence;
      break;
    default: break;
  }
  return std::nullopt;
}

}  // namespace kiv::core
