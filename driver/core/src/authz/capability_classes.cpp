#include "kiv/core/authz/capability_classes.hpp"

#include <algorithm>
#include <initializer_list>

#include <nlohmann/json.hpp>

namespace kiv::core {
namespace {

using SV = std::string_view;

constexpr SV kStandardTriggers[] = {"session_end", "expiry", "policy_change", "resource_identity_change",
                                    "daemon_restart"};
constexpr SV kExistingProfileTriggers[] = {"session_end",           "idle_expiry",
                                           "absolute_expiry",       "policy_change",
                                           "process_identity_change", "endpoint_identity_change",
                                           "daemon_restart",        "reconnect_budget_exhaustion"};

constexpr SV kRoutineRequirement = "profile_behavior_and_optional_capability_manifest";
constexpr SV kRoutineSource =
    "built_in_standard; unattended_bounded_profile; trusted_unrestricted_mode; optional_capability_manifest_ceiling";
constexpr SV kUnboundedRequirement = "not_grantable_in_standard_or_bounded";
constexpr SV kUnboundedSource = "unrestricted_mode_with_trusted_launch_time_risk_acknowledgement";

#define POLICY_KEYS "permission_mode", "managed_policy_sha256", "user_policy_sha256"

constexpr SV kOps1[] = {"browser_prepare[profile.mode=isolated]"};
constexpr SV kOps2[] = {"browser_prepare[strategy.kind=existing_profile]"};
constexpr SV kOps3[] = {"get_desktop_state", "get_accessibility_tree", "get_window_state", "parse_visual_regions",
                        "verify_state", "list_apps", "list_windows", "debug_window_info", "get_browser_state",
                        "browser_dialog[action=inspect]", "page[action=get_text|query_dom]", "zoom",
                        "start_recording"};
constexpr SV kOps4[] = {"history_status", "history_query"};
constexpr SV kOps5[] = {"click", "double_click", "right_click", "drag", "scroll", "move_cursor", "mouse_button_down",
                        "mouse_button_up", "mouse_drag", "parallel_mouse_drag", "replay_trajectory", "type_text",
                        "type_text_chars", "press_key", "hotkey", "set_value", "bring_to_front", "set_window_frame"};
constexpr SV kOps6[] = {"browser_set_input_files", "browser_download", "get_desktop_state[with_file_output]",
                        "get_window_state[with_file_output]", "start_recording", "stop_recording",
                        "replay_trajectory", "install_ffmpeg", "install_extension"};
constexpr SV kOps7[] = {"browser_dialog[action=accept|dismiss]"};
constexpr SV kOps8[] = {
    "page[action=execute_javascript|click_element|insert_text|type_keystrokes|enable_javascript_apple_events]"};
constexpr SV kOps9[] = {"browser_navigate", "browser_motion_policy", "browser_click",
                        "browser_type",     "browser_select",        "browser_pointer"};
constexpr SV kOps10[] = {"kill_app"};
constexpr SV kOps11[] = {"check_permissions[prompt=true]"};
constexpr SV kOps12[] = {"click",      "double_click",    "right_click", "drag",      "scroll",
                         "mouse_button_down", "mouse_button_up", "mouse_drag", "parallel_mouse_drag", "type_text",
                         "type_text_chars", "press_key", "hotkey", "set_value", "invoke_menu"};
constexpr SV kOps13[] = {"set_config"};
constexpr SV kOps14[] = {"clipboard_read", "clipboard_write"};
constexpr SV kOps15[] = {"microphone", "camera"};
constexpr SV kOps16[] = {"generic_shell", "generic_network"};

constexpr SV kKeys1[] = {"daemon_generation", "public_session", "transport_session", "pid", "profile_mode",
                         "profile_name", POLICY_KEYS};
constexpr SV kKeys2[] = {"daemon_generation", "public_session",  "transport_session", "pid", "window_id",
                         "process_fingerprint", "browser_product", "endpoint_owner", POLICY_KEYS};
constexpr SV kKeys3[] = {"daemon_generation", "public_session",     "pid",          "process_fingerprint",
                         "window_id",         "display_generation", "capture_scope", POLICY_KEYS};
constexpr SV kKeys4[] = {"daemon_generation", "public_session", "operation", POLICY_KEYS};
constexpr SV kKeys5[] = {"daemon_generation", "public_session",     "pid", "process_fingerprint",
                         "window_id",         "display_generation", "delivery_mode_ceiling", POLICY_KEYS};
constexpr SV kKeys6[] = {"daemon_generation", "public_session",    "browser_binding", "tab", "canonical_path",
                         "destination_class", "direction", POLICY_KEYS};
constexpr SV kKeys7[] = {"daemon_generation", "public_session", "browser_binding", "tab", "origin", "action_kind",
                         POLICY_KEYS};
constexpr SV kKeys9[] = {"daemon_generation", "public_session", "browser_binding", "tab", "origin", POLICY_KEYS};
constexpr SV kKeys10[] = {"daemon_generation", "public_session", "pid", "process_fingerprint", POLICY_KEYS};
constexpr SV kKeys11[] = {"daemon_generation", "permission_mode"};
constexpr SV kKeys13[] = {"daemon_generation", POLICY_KEYS};
constexpr SV kKeys14[] = {"daemon_generation", "public_session", "operation", "content_kind", POLICY_KEYS};

#undef POLICY_KEYS

constexpr std::array<Exposure, 3> kActive{Exposure::active, Exposure::active, Exposure::active};
constexpr std::array<Exposure, 3> kHidden{Exposure::not_exposed, Exposure::not_exposed, Exposure::not_exposed};
constexpr std::span<const SV> kNone{};

using PB = ProfileBehaviorClass;

const AdapterDescriptor kInventory[] = {
    {"browser_prepare.isolated", kOps1, Exposure::active, RiskTier::r1, "driver_owned_browser_profile", kKeys1,
     std::nullopt, std::nullopt, std::nullopt, kRoutineRequirement, kStandardTriggers, "authorization_required",
     kRoutineSource, kActive, PB::routine},
    {"browser_prepare.existing_profile", kOps2, Exposure::active, RiskTier::r2, "existing_browser_profile", kKeys2,
     "existing_profile_session_grant", 1800, 28800, "profile_approval_behavior_and_optional_capability_manifest",
     kExistingProfileTriggers, "browser_consent_required",
     "launch_grant_or_authorization_host_in_standard; unattended_in_bounded; "
     "trusted_launch_acknowledgement_in_unrestricted; optional_capability_manifest_ceiling",
     kActive, PB::grant_in_standard},
    {"private_observation", kOps3, Exposure::active, RiskTier::r2, "user_window_or_display_observation", kKeys3,
     "protected_resource_grant", 1800, 28800, kRoutineRequirement, kStandardTriggers, "authorization_required",
     kRoutineSource, kActive, PB::routine},
    {"computer_history", kOps4, Exposure::active, RiskTier::r2, "computer_history_metadata", kKeys4,
     "protected_resource_grant", 1800, 28800, "explicit_standard_grant_or_approved_capability_manifest",
     kStandardTriggers, "authorization_required",
     "authorization_host_in_standard; approved_capability_manifest_in_bounded; trusted_unrestricted_mode", kActive,
     PB::grant_in_standard},
    {"desktop_input", kOps5, Exposure::active, RiskTier::r1, "user_window_or_display_input", kKeys5,
     "protected_resource_grant", 1800, 28800, kRoutineRequirement, kStandardTriggers, "authorization_required",
     kRoutineSource, kActive, PB::routine},
    {"file_transfer_and_output", kOps6, Exposure::active, RiskTier::r3, "canonical_file_path_and_destination", kKeys6,
     "protected_resource_grant", 1800, 28800, kRoutineRequirement, kStandardTriggers, "authorization_required",
     kRoutineSource, kActive, PB::routine},
    {"browser_consequential_action", kOps7, Exposure::active, RiskTier::r3, "typed_browser_consequential_action",
     kKeys7, "protected_resource_grant", 300, 1800, kRoutineRequirement, kStandardTriggers, "authorization_required",
     kRoutineSource, kActive, PB::routine},
    {"browser_unbounded_script", kOps8, Exposure::active, RiskTier::r3, "unbounded_authenticated_page_script", kNone,
     "trusted_launch_mode_gate", std::nullopt, std::nullopt, kUnboundedRequirement, kNone,
     "unbounded_operation_requires_unrestricted", kUnboundedSource, kActive, PB::unrestricted_only},
    {"browser_bound_input", kOps9, Exposure::active, RiskTier::r2, "authenticated_browser_binding_and_tab_input",
     kKeys9, "protected_resource_grant", 1800, 28800, kRoutineRequirement, kStandardTriggers, "authorization_required",
     kRoutineSource, kActive, PB::routine},
    {"process_control", kOps10, Exposure::active, RiskTier::r3, "exact_process_termination", kKeys10,
     "protected_resource_grant", 120, 600,
     "driver_ownership_in_standard; unattended_in_bounded; optional_capability_manifest", kStandardTriggers,
     "authorization_required",
     "driver_ownership_in_standard; unattended_bounded_profile; trusted_unrestricted_mode; "
     "optional_capability_manifest_ceiling",
     kActive, PB::bounded_or_unrestricted},
    {"os_permission_prompt", kOps11, Exposure::active, RiskTier::r2, "operating_system_permission_prompt", kKeys11,
     std::nullopt, std::nullopt, std::nullopt, "never_agent_controllable", kNone,
     "os_permission_prompt_requires_trusted_host", "trusted_host_setup_outside_the_agent_tool_path", kActive,
     PB::denied},
    {"os_security_prompt", kOps12, Exposure::active, RiskTier::r4, "operating_system_security_or_consent_prompt",
     kKeys11, "trusted_launch_mode_gate", std::nullopt, std::nullopt, kUnboundedRequirement, kNone,
     "security_prompt_protected", kUnboundedSource, kActive, PB::unrestricted_only},
    {"driver_configuration", kOps13, Exposure::active, RiskTier::r2, "persistent_driver_configuration", kKeys13,
     "protected_resource_grant", 300, 1800, kRoutineRequirement, kStandardTriggers, "authorization_required",
     kRoutineSource, kActive, PB::routine},
    {"clipboard", kOps14, Exposure::active, RiskTier::r2, "system_clipboard", kKeys14, "protected_resource_grant",
     1800, 28800, kRoutineRequirement, kStandardTriggers, "authorization_required", kRoutineSource, kActive,
     PB::routine},
    {"devices", kOps15, Exposure::not_exposed, RiskTier::unclassified, "device_capture", kNone, std::nullopt,
     std::nullopt, std::nullopt, "required_before_exposure", kNone, std::nullopt, "capability_not_exposed", kHidden,
     PB::denied},
    {"shell_and_network", kOps16, Exposure::not_exposed, RiskTier::unclassified, "open_ended_external_capability",
     kNone, std::nullopt, std::nullopt, std::nullopt, "required_before_exposure", kNone, std::nullopt,
     "capability_not_exposed", kHidden, PB::denied},
};

// Indices into kInventory, the order classification reports in.
enum Cls : std::size_t {
  kIsolated = 0,
  kExisting = 1,
  kPrivateObservation = 2,
  kComputerHistory = 3,
  kDesktopInput = 4,
  kFileTransfer = 5,
  kConsequential = 6,
  kUnboundedScript = 7,
  kBoundInput = 8,
  kProcessControl = 9,
  kSecurityPrompt = 11,
  kDriverConfiguration = 12,
  kClipboard = 13,
};

bool in(SV s, std::initializer_list<SV> xs) { return std::find(xs.begin(), xs.end(), s) != xs.end(); }

// Tier tables, exact names.
constexpr SV kTier0[] = {"check_for_update", "get_agent_cursor_state", "get_config", "get_cursor_position",
                         "get_guide", "get_recording_state", "get_screen_size", "get_session", "health_report",
                         "list_sessions", "probe"};
constexpr SV kTier1[] = {"bring_to_front", "click", "clipboard_write", "double_click", "drag", "end_session",
                         "hotkey", "invoke_menu", "launch_app", "mouse_button_down", "mouse_button_up",
                         "mouse_drag", "move_cursor", "parallel_mouse_drag", "press_key", "right_click",
                         "run_script", "run_steps", "scroll", "set_agent_cursor_badge", "set_agent_cursor_enabled",
                         "set_agent_cursor_motion", "set_agent_cursor_theme", "set_value", "set_window_frame",
                         "start_session", "type_text", "type_text_chars"};
constexpr SV kTier2[] = {"agent_display", "browser_click", "browser_motion_policy", "browser_navigate",
                         "browser_pointer", "browser_prepare", "browser_select", "browser_type", "check_permissions",
                         "clipboard_read", "debug_window_info", "get_accessibility_tree", "get_browser_state",
                         "history_query", "history_status", "list_apps", "list_spaces", "list_tcp_shares",
                         "list_windows", "parse_visual_regions", "set_config", "start_recording", "verify_state",
                         "zoom"};
constexpr SV kTier3[] = {"browser_dialog", "browser_download", "browser_set_input_files", "create_space",
                         "delete_space", "fork_space", "get_desktop_state", "get_window_state", "install_extension",
                         "install_ffmpeg", "kill_app", "page", "replay_trajectory", "share_tcp_port", "space_bash",
                         "start_space", "stop_recording", "stop_space", "stop_tcp_share"};

bool listed(std::span<const SV> table, SV name) { return std::find(table.begin(), table.end(), name) != table.end(); }

bool covered_by_exposed_class(SV tool) {
  for (const auto& a : kInventory) {
    if (a.state == Exposure::not_exposed) continue;
    for (SV entry : a.operations) {
      if (entry == tool) return true;
      if (entry.size() > tool.size() && entry.substr(0, tool.size()) == tool && entry[tool.size()] == '[') return true;
    }
  }
  return false;
}

Json string_array(std::span<const SV> items) {
  Json a = Json::array();
  for (SV s : items) a.push_back(std::string(s));
  return a;
}

Json by_mode(SV standard, SV bounded, SV unrestricted) {
  Json o = Json::object();
  o["standard"] = standard;
  o["bounded"] = bounded;
  o["unrestricted"] = unrestricted;
  return o;
}

}  // namespace

std::string_view exposure_word(Exposure e) {
  switch (e) {
    case Exposure::active: return "active";
    case Exposure::metadata_only: return "metadata_only";
    case Exposure::not_exposed: return "not_exposed";
  }
  return "not_exposed";
}

std::string_view profile_behavior_word(ProfileBehaviorClass c) {
  switch (c) {
    case PB::routine: return "routine";
    case PB::grant_in_standard: return "grant_in_standard";
    case PB::bounded_or_unrestricted: return "bounded_or_unrestricted";
    case PB::unrestricted_only: return "unrestricted_only";
    case PB::denied: return "denied";
  }
  return "denied";
}

std::string_view mode_behavior_word(ModeBehavior b) {
  switch (b) {
    case ModeBehavior::allow: return "allow";
    case ModeBehavior::deny: return "deny";
    case ModeBehavior::require_grant: return "require_grant";
    case ModeBehavior::manifest: return "manifest";
  }
  return "deny";
}

std::string_view risk_tier_word(RiskTier t) { return risk_tier_word(static_cast<std::uint8_t>(t)); }

std::string_view risk_tier_word(std::uint8_t t) {
  static constexpr SV words[] = {"r0", "r1", "r2", "r3", "r4"};
  return t < 5 ? words[t] : SV("unclassified");
}

ModeBehavior mode_behavior(ProfileBehaviorClass c, PermissionMode mode) {
  using M = ModeBehavior;
  const bool standard = mode == PermissionMode::standard;
  const bool bounded = mode == PermissionMode::bounded;
  switch (c) {
    case PB::routine: return bounded ? M::manifest : M::allow;
    case PB::grant_in_standard: return standard ? M::require_grant : bounded ? M::manifest : M::allow;
    case PB::bounded_or_unrestricted: return standard ? M::deny : bounded ? M::manifest : M::allow;
    case PB::unrestricted_only: return mode == PermissionMode::unrestricted ? M::allow : M::deny;
    case PB::denied: return M::deny;
  }
  return M::deny;
}

std::span<const AdapterDescriptor> adapter_inventory() { return kInventory; }

const AdapterDescriptor* find_adapter(std::string_view id) {
  for (const auto& a : kInventory)
    if (a.id == id) return &a;
  return nullptr;
}

std::vector<const AdapterDescriptor*> classify_capabilities(std::string_view t, const Json& args) {
  std::vector<const AdapterDescriptor*> out;
  auto add = [&](Cls c) {
    const AdapterDescriptor* d = &kInventory[c];
    if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
  };
  const bool obj = args.is_object();
  auto string_member = [&](const char* key) -> const std::string* {
    if (!obj) return nullptr;
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  auto action_in = [&](std::initializer_list<SV> xs) {
    const std::string* a = string_member("action");
    return a != nullptr && in(*a, xs);
  };
  auto pointer_in = [&](const char* outer, const char* inner, std::initializer_list<SV> xs) {
    if (!obj) return false;
    auto o = args.find(outer);
    if (o == args.end() || !o->is_object()) return false;
    auto i = o->find(inner);
    return i != o->end() && i->is_string() && in(i->get_ref<const std::string&>(), xs);
  };

  if (t == "browser_prepare") {
    if (pointer_in("strategy", "kind", {"existing_profile"})) add(kExisting);
    else if (pointer_in("profile", "mode", {"isolated_named", "isolated_new"})) add(kIsolated);
  } else if (t == "get_window_state" || t == "get_desktop_state") {
    add(kPrivateObservation);
    const std::string* out_file = string_member("screenshot_out_file");
    if (out_file != nullptr && !out_file->empty()) add(kFileTransfer);
  } else if (in(t, {"get_accessibility_tree", "get_browser_state", "list_windows", "list_apps", "verify_state",
                    "debug_window_info", "zoom"})) {
    add(kPrivateObservation);
  } else if (t == "start_recording") {
    add(kPrivateObservation);
    add(kFileTransfer);
  } else if (t == "page") {
    if (action_in({"get_text", "query_dom"})) add(kPrivateObservation);
    else if (action_in({"execute_javascript", "click_element", "insert_text", "type_keystrokes",
                        "enable_javascript_apple_events"}))
      add(kUnboundedScript);
  } else if (t == "browser_dialog") {
    if (action_in({"inspect"})) add(kPrivateObservation);
    else if (action_in({"accept", "dismiss"})) add(kConsequential);
  } else if (t == "history_status" || t == "history_query") {
    add(kComputerHistory);
  } else if (in(t, {"click", "double_click", "right_click", "drag", "scroll", "mouse_button_down", "mouse_button_up",
                    "mouse_drag", "parallel_mouse_drag", "type_text", "type_text_chars", "press_key", "hotkey",
                    "set_value"})) {
    add(kDesktopInput);
    add(kSecurityPrompt);
  } else if (t == "invoke_menu") {
    add(kSecurityPrompt);
  } else if (in(t, {"move_cursor", "bring_to_front", "set_window_frame"})) {
    add(kDesktopInput);
  } else if (t == "replay_trajectory") {
    add(kDesktopInput);
    add(kFileTransfer);
  } else if (t == "clipboard_read") {
    add(kClipboard);
  } else if (t == "clipboard_write") {
    add(kClipboard);
    if (string_member("image_path") != nullptr || string_member("file_path") != nullptr) add(kFileTransfer);
  } else if (in(t, {"stop_recording", "browser_set_input_files", "browser_download"})) {
    add(kFileTransfer);
  } else if (t == "install_ffmpeg" || t == "install_extension") {
    if (obj) {
      auto it = args.find("confirm");
      if (it != args.end() && it->is_boolean() && it->get<bool>()) add(kFileTransfer);
    }
  } else if (in(t, {"browser_navigate", "browser_motion_policy", "browser_click", "browser_type", "browser_select",
                    "browser_pointer"})) {
    add(kBoundInput);
  } else if (t == "kill_app") {
    add(kProcessControl);
  } else if (t == "set_config") {
    add(kDriverConfiguration);
  }
  // The class order is fixed: sort by inventory position, except that the two
  // browser_prepare classes come first (they are never combined with others).
  static constexpr std::size_t rank[] = {0, 0, 1, 2, 3, 6, 7, 8, 9, 10, 99, 4, 11, 5, 99, 99};
  std::stable_sort(out.begin(), out.end(), [](const AdapterDescriptor* a, const AdapterDescriptor* b) {
    return rank[a - kInventory] < rank[b - kInventory];
  });
  return out;
}

std::optional<std::string_view> first_present_config_key(std::span<const std::string_view> keys,
                                                         std::string_view tool, const Json& args) {
  if (tool != "set_config" || !args.is_object()) return std::nullopt;
  for (auto k : keys)
    if (args.contains(k)) return k;
  return std::nullopt;
}

ToolRiskProfile tool_risk_profile(std::string_view tool) {
  ToolRiskProfile p;
  if (listed(kTier0, tool)) p.tier = RiskTier::r0;
  else if (listed(kTier1, tool)) p.tier = RiskTier::r1;
  else if (listed(kTier2, tool)) p.tier = RiskTier::r2;
  else if (listed(kTier3, tool)) p.tier = RiskTier::r3;
  p.operation_sensitive = p.tier == RiskTier::r2 || p.tier == RiskTier::r3;
  p.metadata_only = !covered_by_exposed_class(tool);
  return p;
}

Json build_capability_catalogue(const Json& tools_entries) {
  Json out = Json::object();
  out["tools"] = tools_entries.is_array() ? tools_entries : Json::array();
  out["capability_version"] = "1";
  out["schema_version"] = "1";
  Json adapters = Json::array();
  for (const auto& a : kInventory) {
    Json o = Json::object();
    o["id"] = a.id;
    o["operations"] = string_array(a.operations);
    o["state"] = exposure_word(a.state);
    o["risk_class"] = risk_tier_word(a.risk_class);
    o["resource_kind"] = a.resource_kind;
    o["scope_keys"] = string_array(a.scope_keys);
    o["grant_type"] = a.grant_type ? Json(*a.grant_type) : Json(nullptr);
    o["idle_ttl_seconds"] = a.idle_ttl_seconds ? Json(*a.idle_ttl_seconds) : Json(nullptr);
    o["absolute_ttl_seconds"] = a.absolute_ttl_seconds ? Json(*a.absolute_ttl_seconds) : Json(nullptr);
    o["authorization_requirement"] = a.authorization_requirement;
    o["revocation_triggers"] = string_array(a.revocation_triggers);
    o["refusal_code"] = a.refusal_code ? Json(*a.refusal_code) : Json(nullptr);
    o["authorization_source"] = a.authorization_source;
    o["enforcement_by_mode"] = by_mode(exposure_word(a.enforcement_by_mode[0]), exposure_word(a.enforcement_by_mode[1]),
                                       exposure_word(a.enforcement_by_mode[2]));
    o["profile_behavior_class"] = profile_behavior_word(a.profile_behavior_class);
    auto pb = a.profile_behavior_class;
    o["behavior_by_mode"] = by_mode(mode_behavior_word(mode_behavior(pb, PermissionMode::standard)),
                                    mode_behavior_word(mode_behavior(pb, PermissionMode::bounded)),
                                    mode_behavior_word(mode_behavior(pb, PermissionMode::unrestricted)));
    adapters.push_back(std::move(o));
  }
  out["enforcement_adapters"] = std::move(adapters);
  return out;
}

Json redact_call_arguments(std::string_view tool, const Json& args) {
  Json copy = args;
  if (!copy.is_object()) return copy;
  auto mask = [&](const char* key) {
    auto it = copy.find(key);
    if (it != copy.end()) *it = std::string(kRedactedValue);
  };
  if (tool == "browser_dialog") {
    mask("prompt_text");
  } else if (tool == "browser_prepare") {
    swap_remove(copy, "_transport_session_id");
  } else if (tool == "clipboard_write") {
    mask("text");
    mask("image_path");
    mask("file_path");
  } else if (tool == "browser_download") {
    swap_remove(copy, "_kiv_browser_download_mcp_host_approved");
    mask("destination_root");
  } else if (tool == "browser_set_input_files") {
    auto it = copy.find("files");
    if (it != copy.end() && it->is_array()) {
      Json count = Json::object();
      count["count"] = static_cast<std::uint64_t>(it->size());
      *it = std::move(count);
    }
  }
  return copy;
}

}  // namespace kiv::core
