#include "kiv/core/protected_resources.hpp"

#include <nlohmann/json.hpp>

#include "kiv/core/arguments.hpp"
#include "kiv/core/authz/file_transfer_scope.hpp"
#include "kiv/core/driver_core.hpp"
#include "kiv/core/refusal.hpp"

namespace kiv::core {

namespace {

Unexpected<ToolResult> refuse(std::string_view message) {
  return unexpected(refused_result("protected_resource_scope_invalid", message));
}

}  // namespace

Task<ConsentResult> request_consent(DriverCore& core, const ConsentDescriptor& descriptor, const ConsentCaller& caller) {
  auto result = co_await request_consent(core.consent.get(), descriptor, caller);
  co_return result;
}

Task<std::optional<ToolResult>> authorize_file_transfer(DriverCore& core, std::string_view tool, Json& args,
                                                        const ConsentCaller& caller) {
  RecordingStore* recording = core.recording.get();
  RecordingDirSource recording_dir = [recording]() -> std::optional<std::string> {
    return recording ? recording->current_recording_dir() : std::nullopt;
  };
  auto refusal = co_await authorize_file_transfer_scope(tool, args, recording_dir, core.consent.get(), caller);
  co_return refusal;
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
