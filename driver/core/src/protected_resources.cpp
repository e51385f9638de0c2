#include "kiv/core/protected_resources.hpp"

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "kiv/core/arguments.hpp"
#include "kiv/core/authz/exact_paths.hpp"
#include "kiv/core/authz/file_transfer_scope.hpp"
#include "kiv/core/driver_core.hpp"
#include "kiv/core/refusal.hpp"

namespace kiv::core {

namespace {

Unexpected<ToolResult> refuse(std::string_view message) {
  return unexpected(refused_result("protected_resource_scope_invalid", message));
}



Json text_or_null(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? *it : Json(nullptr);
}

std::string consent_text(const Json& descriptor) {
  const std::string kind = descriptor["kind"].get<std::string>();
  if (kind == "dependency_install") return "Allow Kiv to install ffmpeg using the detected system package manager";
  if (kind == "extension_install") return "Allow Kiv to install the reviewed perception extension into the Driver home";
  if (kind == "recording_output") return "Allow Kiv to write trajectory evidence to the exact local directory";
  if (kind == "recording_finalize") return "Allow Kiv to finalize the active recording in its exact local directory";
  if (kind == "screenshot_output") return "Allow Kiv to write this screenshot to the exact local path";
  if (kind == "clipboard_local_file")
    return "Allow Kiv to read this exact local " + descriptor["content_kind"].get<std::string>() + " into the clipboard";
  if (kind == "browser_download")
    return "Allow Kiv to download one file from this browser tab to the exact destination directory";
  if (kind == "browser_upload")
    return "Allow Kiv to upload " + std::to_string(descriptor["canonical_paths"].size()) +
           " exact local file(s) to this browser tab";
  return "Allow Kiv to read and replay actions from the exact trajectory directory";
}

}  // namespace

Expected<Json, ToolResult> file_transfer_descriptor(std::string_view tool, Json& args, RecordingStore* recording,
                                                    bool& proceed_without_consent) {
  proceed_without_consent = false;
  Json d = Json::object();
  auto confirmed = [&] {
    if (!args.is_object()) return false;
    auto it = args.find("confirm");
    return it != args.end() && it->is_boolean() && it->get<bool>();
  };
  auto rewrite = [&](const char* key, const std::string& value) {
    if (args.is_object()) set_member(args, key, value);
  };
  if (tool == "install_ffmpeg" && confirmed()) {
    d["kind"] = "dependency_install";
    d["dependency"] = "ffmpeg";
    d["direction"] = "network_to_system";
    return d;
  }
  if (tool == "install_extension" && confirmed()) {
    d["kind"] = "extension_install";
    d["extension"] = "perception";
    d["direction"] = "local_catalog_to_driver";
    return d;
  }
  if (tool == "stop_recording") {
    auto dir = recording ? recording->current_recording_dir() : std::nullopt;
    if (!dir) {
      proceed_without_consent = true;
      return d;
    }
    auto canonical = validate_output_path_scope(*dir);
    if (!canonical) return unexpected(std::move(canonical).error());
    d["kind"] = "recording_finalize";
    d["direction"] = "driver_to_local";
    d["canonical_output_directory"] = *canonical;
    return d;
  }
  if (tool == "start_recording") {
    auto field = require_exact_path_field(args, "output_dir");
    if (!field) return unexpected(std::move(field).error());
    auto canonical = validate_output_path_scope(std::string(*field));
    if (!canonical) return unexpected(std::move(canonical).error());
    rewrite("output_dir", *canonical);
    d["kind"] = "recording_output";
    d["direction"] = "driver_to_local";
    d["canonical_output_directory"] = *canonical;
    auto rv = args.find("record_video");
    d["record_video"] = rv != args.end() && rv->is_boolean() ? rv->get<bool>() : false;
    return d;
  }
  if (tool == "get_window_state" || tool == "get_desktop_state") {
    auto field = require_exact_path_field(args, "screenshot_out_file");
    if (!field) return unexpected(std::move(field).error());
    auto canonical = validate_output_path_scope(std::string(*field));
    if (!canonical) return unexpected(std::move(canonical).error());
    rewrite("screenshot_out_file", *canonical);
    d["kind"] = "screenshot_output";
    d["tool"] = tool;
    Json pid = nullptr, wid = nullptr;
    if (auto p = args.find("pid"); p != args.end() && p->is_number_integer() &&
                                   (!p->is_number_unsigned() || p->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)))
      pid = *p;
    if (auto w = args.find("window_id"); w != args.end() &&
                                         (w->is_number_unsigned() || (w->is_number_integer() && w->get<std::int64_t>() >= 0)))
      wid = *w;
    d["pid"] = std::move(pid);
    d["window_id"] = std::move(wid);
    d["direction"] = "driver_to_local";
    d["canonical_output_path"] = *canonical;
    return d;
  }
  if (tool == "clipboard_write") {
    bool image = args.is_object() && args.contains("image_path") && args["image_path"].is_string();
    const char* key = image ? "image_path" : "file_path";
    auto field = require_exact_path_field(args, key);
    if (!field) return unexpected(std::move(field).error());
    auto canonical = validate_clipboard_path_scope(std::string(*field));
    if (!canonical) return unexpected(std::move(canonical).error());
    rewrite(key, *canonical);
    d["kind"] = "clipboard_local_file";
    d["content_kind"] = image ? "image" : "file_url";
    d["direction"] = "local_to_clipboard";
    d["canonical_source_path"] = *canonical;
    return d;
  }
  if (tool == "browser_download") {
    auto field = require_exact_path_field(args, "destination_root");
    if (!field) return unexpected(std::move(field).error());
    auto canonical = validate_exact_directory_scope(std::string(*field));
    if (!canonical) return unexpected(std::move(canonical).error());
    rewrite("destination_root", *canonical);
    d["kind"] = "browser_download";
    d["target_id"] = text_or_null(args, "target_id");
    d["tab_id"] = text_or_null(args, "tab_id");
    d["ref"] = text_or_null(args, "ref");
    d["direction"] = "browser_to_local";
    d["canonical_destination_root"] = *canonical;
    return d;
  }
  if (tool == "browser_set_input_files") {
    auto files = validate_scope_files(args);
    if (!files) return unexpected(std::move(files).error());
    Json list = Json::array();
    for (auto& f : *files) list.push_back(f);
    if (args.is_object()) set_member(args, "files", list);
    d["kind"] = "browser_upload";
    d["target_id"] = text_or_null(args, "target_id");
    d["tab_id"] = text_or_null(args, "tab_id");
    d["ref"] = text_or_null(args, "ref");
    d["direction"] = "local_to_browser";
    d["canonical_paths"] = std::move(list);
    return d;
  }
  if (tool == "replay_trajectory") {
    auto field = require_exact_path_field(args, "dir");
    if (!field) return unexpected(std::move(field).error());
    auto canonical = validate_exact_directory_scope(std::string(*field));
    if (!canonical) return unexpected(std::move(canonical).error());
    rewrite("dir", *canonical);
    d["kind"] = "trajectory_replay";
    d["direction"] = "local_to_driver";
    d["canonical_source_directory"] = *canonical;
    return d;
  }
  return refuse("the file-transfer operation has no reviewed exact scope");
}

Task<ConsentResult> request_consent(DriverCore& core, const ConsentDescriptor& descriptor, const ConsentCaller& caller) {
  if (!core.consent) co_return AuthorizationOutcome{AuthorizationOutcome::Kind::no_provider, {}, {}};
  auto result = co_await core.consent->request_protected_consent(descriptor, caller);
  co_return result;
}

Task<std::optional<ToolResult>> authorize_file_transfer(DriverCore& core, std::string_view tool, Json& args,
                                                        const ConsentCaller& caller) {
  const AuthorizationContext& context = *caller.authorization;
  if (context.mode == PermissionMode::unrestricted && !context.manifest) co_return std::nullopt;
  bool proceed = false;
  auto descriptor = file_transfer_descriptor(tool, args, core.recording.get(), proceed);
  if (!descriptor) co_return std::move(descriptor).error();
  if (proceed) co_return std::nullopt;
  Json d = std::move(*descriptor);
  if (context.manifest && !context.manifest->files_deny().empty() && d["kind"] != "recording_finalize") {
    if (!context.manifest->protected_resource_descriptor("file_transfer_and_output", d)) {
      const Json* dir = nullptr;
      for (const char* key : {"canonical_destination_root", "canonical_output_directory", "canonical_source_directory"}) {
        auto it = d.find(key);
        if (it != d.end() && it->is_string()) {
          dir = &*it;
          break;
        }
      }
      if (dir != nullptr) {
        auto targets = scope_link_targets(dir->get<std::string>(), context.manifest->files_deny());
        if (!targets) co_return std::move(targets).error();
        Json list = Json::array();
        for (auto& t : *targets) list.push_back(t);
        d["canonical_link_targets"] = std::move(list);
      }
    }
  }
  ConsentDescriptor request;
  request.capability = "file_transfer_and_output";
  request.prompt = consent_text(d) + " using " + std::string(tool);
  request.resource = AnyJson(d);
  request.idle_timeout_s = 1800;
  request.absolute_lifetime_s = 28800;
  request.risk = 3;
  auto outcome = co_await request_consent(core, request, caller);
  if (auto* refused = std::get_if<AuthorizationOutcome>(&outcome)) co_return authorization_refusal(*refused);
  co_return std::nullopt;
}

Task<Expected<Json, ToolResult>> attest_tool_resource(DriverCore& core, ConsentDescriptor descriptor, DriverTool& tool,
                                                      const Json& args, const ConsentCaller& caller) {
  const AuthorizationContext& context = *caller.authorization;
  if (context.mode == PermissionMode::unrestricted && !context.manifest) co_return Json(nullptr);
  const std::string capability = descriptor.capability;
  auto answer = co_await tool.protected_resource_identity(capability, args);
  if (answer.error) {
    co_return unexpected(refused_result(answer.error->code ? *answer.error->code : std::string("protected_resource_scope_invalid"),
                                        answer.error->message));
  }
  if (!answer.identity) co_return refuse("the concrete tool cannot attest an exact protected resource scope");
  Json identity = answer.identity->get();
  if (capability == "process_control") {
    bool owned = false;
    auto p = Json::json_pointer("/fingerprint/pid");
    if (identity.is_object() && identity.contains(p)) {
      const Json& pid = identity.at(p);
      bool fits = pid.is_number_integer() &&
                  (!pid.is_number_unsigned() || pid.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX));
      const auto& label = caller.keys ? caller.keys->session_id : std::nullopt;
      if (fits && label) owned = core.launched->has_consent_approval(*label, pid.get<std::int64_t>());
    }
    if (identity.is_object()) set_member(identity, "driver_owned", owned);
  }
  descriptor.resource = AnyJson(identity);
  auto outcome = co_await request_consent(core, descriptor, caller);
  if (auto* refused = std::get_if<AuthorizationOutcome>(&outcome)) co_return unexpected(authorization_refusal(*refused));
  co_return identity;
}

}  // namespace kiv::core
