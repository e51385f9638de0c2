#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kiv/core/authz/capability_classes.hpp"

namespace kiv::core {
namespace {

std::vector<std::string> classes(std::string_view tool, const Json& args) {
  std::vector<std::string> out;
  for (const auto* d : classify_capabilities(tool, args)) out.emplace_back(d->id);
  return out;
}

using V = std::vector<std::string>;

TEST(CapabilityClassification, ToolsAndArgumentsGiveTheirClassesInFixedOrder) {
  struct Case {
    const char* tool;
    const char* args;
    V expected;
  };
  const Case cases[] = {
      {"click", "{}", {"desktop_input", "os_security_prompt"}},
      {"invoke_menu", "{}", {"os_security_prompt"}},
      {"move_cursor", "{}", {"desktop_input"}},
      {"get_window_state", R"({"screenshot_out_file": ""})", {"private_observation"}},
      {"get_window_state", R"({"screenshot_out_file": null})", {"private_observation"}},
      {"get_desktop_state", R"({"screenshot_out_file": "/tmp/a.png"})",
       {"private_observation", "file_transfer_and_output"}},
      {"clipboard_write", R"({"image_path": ""})", {"clipboard", "file_transfer_and_output"}},
      {"clipboard_write", R"({"image_path": null})", {"clipboard"}},
      {"install_ffmpeg", R"({"confirm": "true"})", {}},
      {"install_ffmpeg", R"({"confirm": 1})", {}},
      {"install_extension", R"({"confirm": true})", {"file_transfer_and_output"}},
      {"browser_prepare", R"({"strategy": {"kind": "existing_profile"}, "profile": {"mode": "isolated_new"}})",
       {"browser_prepare.existing_profile"}},
      {"browser_prepare", R"({"profile": {"mode": "isolated_named"}})", {"browser_prepare.isolated"}},
      {"browser_prepare", R"({"strategy": "existing_profile"})", {}},
      {"browser_dialog", R"({"action": "Inspect"})", {}},
      {"browser_dialog", R"({"action": "inspect"})", {"private_observation"}},
      {"browser_dialog", R"({"action": "dismiss"})", {"browser_consequential_action"}},
      {"page", R"({"action": "query_dom"})", {"private_observation"}},
      {"page", R"({"action": "insert_text"})", {"browser_unbounded_script"}},
      {"page", "{}", {}},
      {"start_recording", "{}", {"private_observation", "file_transfer_and_output"}},
      {"replay_trajectory", "{}", {"desktop_input", "file_transfer_and_output"}},
      {"history_query", "{}", {"computer_history"}},
      {"browser_navigate", "{}", {"browser_bound_input"}},
      {"kill_app", "{}", {"process_control"}},
      {"set_config", "{}", {"driver_configuration"}},
      {"click", "null", {"desktop_input", "os_security_prompt"}},
      {"install_ffmpeg", "[true]", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(classes(c.tool, Json::parse(c.args)), c.expected) << c.tool << " " << c.args;
  for (const char* none : {"launch_app", "run_steps", "run_script", "check_permissions", "parse_visual_regions",
                           "get_config", "get_screen_size", "start_session", "get_guide", "no_such_tool"})
    EXPECT_TRUE(classes(none, Json::object()).empty()) << none;
}

TEST(CapabilityClassification, OperatorOnlyKeysAreFoundOnlyForSetConfig) {
  const std::string_view keys[] = {"disable_run_script", "experimental_script"};
  auto args = Json::parse(R"({"experimental_script": null, "disable_run_script": false})");
  EXPECT_EQ(first_present_config_key(keys, "set_config", args), "disable_run_script");
  EXPECT_EQ(first_present_config_key(keys, "get_config", args), std::nullopt);
  EXPECT_EQ(first_present_config_key(keys, "set_config", Json::parse(R"({"other": 1})")), std::nullopt);
}

TEST(CapabilityCatalogue, HoldsSixteenAdaptersWithDerivedModeBehaviour) {
  Json tools = Json::array({Json{{"name", "click"}}});
  Json cat = build_capability_catalogue(tools);
  EXPECT_EQ(to_text(cat["tools"]), R"([{"name":"click"}])");
  EXPECT_EQ(cat["capability_version"], "1");
  EXPECT_EQ(cat["schema_version"], "1");
  const Json& adapters = cat["enforcement_adapters"];
  ASSERT_EQ(adapters.size(), 16u);
  const char* order[] = {"browser_prepare.isolated", "browser_prepare.existing_profile", "private_observation",
                         "computer_history", "desktop_input", "file_transfer_and_output",
                         "browser_consequential_action", "browser_unbounded_script", "browser_bound_input",
                         "process_control", "os_permission_prompt", "os_security_prompt", "driver_configuration",
                         "clipboard", "devices", "shell_and_network"};
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(adapters[i]["id"], order[i]);

  EXPECT_EQ(to_text(adapters[0]),
            R"({"id":"browser_prepare.isolated","operations":["browser_prepare[profile.mode=isolated]"],)"
            R"("state":"active","risk_class":"r1","resource_kind":"driver_owned_browser_profile",)"
            R"("scope_keys":["daemon_generation","public_session","transport_session","pid","profile_mode",)"
            R"("profile_name","permission_mode","managed_policy_sha256","user_policy_sha256"],)"
            R"("grant_type":null,"idle_ttl_seconds":null,"absolute_ttl_seconds":null,)"
            R"("authorization_requirement":"profile_behavior_and_optional_capability_manifest",)"
            R"("revocation_triggers":["session_end","expiry","policy_change","resource_identity_change",)"
            R"("daemon_restart"],"refusal_code":"authorization_required",)"
            R"("authorization_source":"built_in_standard; unattended_bounded_profile; trusted_unrestricted_mode; )"
            R"(optional_capability_manifest_ceiling",)"
            R"("enforcement_by_mode":{"standard":"active","bounded":"active","unrestricted":"active"},)"
            R"("profile_behavior_class":"routine",)"
            R"("behavior_by_mode":{"standard":"allow","bounded":"manifest","unrestricted":"allow"}})");
  const Json& process = adapters[9];
  EXPECT_EQ(to_text(process["behavior_by_mode"]), R"({"standard":"deny","bounded":"manifest","unrestricted":"allow"})");
  EXPECT_EQ(process["idle_ttl_seconds"], 120);
  EXPECT_EQ(process["absolute_ttl_seconds"], 600);
  for (int i : {14, 15}) {
    EXPECT_EQ(adapters[i]["state"], "not_exposed");
    EXPECT_EQ(adapters[i]["risk_class"], "unclassified");
    EXPECT_TRUE(adapters[i]["refusal_code"].is_null());
    EXPECT_EQ(to_text(adapters[i]["behavior_by_mode"]), R"({"standard":"deny","bounded":"deny","unrestricted":"deny"})");
  }
  EXPECT_EQ(to_text(adapters[1]["behavior_by_mode"]),
            R"({"standard":"require_grant","bounded":"manifest","unrestricted":"allow"})");
  EXPECT_EQ(to_text(adapters[7]["behavior_by_mode"]), R"({"standard":"deny","bounded":"deny","unrestricted":"allow"})");
}

TEST(ToolRiskProfile, TiersSensitivityAndEnforcement) {
  struct Case {
    const char* tool;
    RiskTier tier;
    bool sensitive;
    bool metadata_only;
  };
  const Case cases[] = {
      {"type_text_chars", RiskTier::r1, false, false},
      {"run_actions", RiskTier::unclassified, false, true},
      {"browser_prepare", RiskTier::r2, true, false},
      {"browser_prepare[profile.mode=isolated]", RiskTier::unclassified, false, false},
      {"Click", RiskTier::unclassified, false, true},
      {"click ", RiskTier::unclassified, false, true},
      {"get_window_state", RiskTier::r3, true, false},
      {"get_desktop_state", RiskTier::r3, true, false},
      {"get_accessibility_tree", RiskTier::r2, true, false},
      {"probe", RiskTier::r0, false, true},
      {"launch_app", RiskTier::r1, false, true},
      {"check_permissions", RiskTier::r2, true, false},
      {"list_spaces", RiskTier::r2, true, true},
      {"space_bash", RiskTier::r3, true, true},
      {"kill_app", RiskTier::r3, true, false},
      {"microphone", RiskTier::unclassified, false, true},
      {"generic_shell", RiskTier::unclassified, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tool_risk_profile(c.tool), (ToolRiskProfile{c.tier, c.sensitive, c.metadata_only})) << c.tool;
  }
  EXPECT_EQ(risk_tier_word(RiskTier::unclassified), "unclassified");
  EXPECT_EQ(risk_tier_word(std::uint8_t{3}), "r3");
}

TEST(RedactCallArguments, MasksAndRemovesByTool) {
  struct Case {
    const char* tool;
    const char* args;
    const char* expected;
  };
  const Case cases[] = {
      {"clipboard_write", R"({"text":"secret"})", R"({"text":"[redacted]"})"},
      {"clipboard_write", R"({"image_path":"/a","file_path":"/b","x":1})",
       R"({"image_path":"[redacted]","file_path":"[redacted]","x":1})"},
      {"browser_set_input_files", R"({"files":[]})", R"({"files":{"count":0}})"},
      {"browser_set_input_files", R"({"files":["/a","/b"]})", R"({"files":{"count":2}})"},
      {"browser_set_input_files", R"({"files":"/a"})", R"({"files":"/a"})"},
      {"browser_dialog", R"({"prompt_text":null})", R"({"prompt_text":"[redacted]"})"},
      {"Clipboard_write", R"({"text":"secret"})", R"({"text":"secret"})"},
      {"clipboard_write", R"(["secret"])", R"(["secret"])"},
      {"browser_prepare", R"({"a":1,"_transport_session_id":"t","b":2,"c":3})", R"({"a":1,"c":3,"b":2})"},
      {"browser_download",
       R"({"_kiv_browser_download_mcp_host_approved":true,"destination_root":"/d","tab_id":"t"})",
       R"({"tab_id":"t","destination_root":"[redacted]"})"},
  };
  for (const auto& c : cases) {
    Json args = Json::parse(c.args);
    EXPECT_EQ(to_text(redact_call_arguments(c.tool, args)), c.expected) << c.tool << " " << c.args;
    EXPECT_EQ(to_text(args), to_text(Json::parse(c.args))) << "input unchanged";
  }
}

}  // namespace
}  // namespace kiv::core
