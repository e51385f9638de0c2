#include "kiv/core/pipeline/process_identity.hpp"

#include <nlohmann/json.hpp>

#include "kiv/core/pipeline/arguments.hpp"
#include "kiv/core/pipeline/call_context.hpp"
#include "kiv/core/driver_core.hpp"

namespace kiv::core {

Task<std::optional<ProcessFingerprint>> attested_process_fingerprint(DriverCore& core, std::int64_t pid) {
  DriverTool* kill_app = core.tools.find("kill_app");
  if (kill_app == nullptr) co_return std::nullopt;
  Json args = Json::object();
  args["pid"] = pid;
  const std::string_view capability = "process_control";
  auto answer = co_await kill_app->protected_resource_identity(capability, args);
  if (answer.error || !answer.identity) co_return std::nullopt;
  const Json& identity = answer.identity->get();
  if (!identity.is_object()) co_return std::nullopt;
  auto fp = identity.find("fingerprint");
  if (fp == identity.end()) co_return std::nullopt;
  auto read = read_process_fingerprint(*fp);
  if (!read) co_return std::nullopt;
  co_return *read;
}

Task<void> complete_process_target(DriverCore& core, Json& consent_args, std::int64_t pid, const CallContext& context) {
  if (consent_args.is_object() && core.window_owner) {
    auto wid = consent_args.find("window_id");
    std::optional<std::uint64_t> window;
    if (wid != consent_args.end() && wid->is_number_unsigned()) window = wid->get<std::uint64_t>();
    else if (wid != consent_args.end() && wid->is_number_integer() && wid->get<std::int64_t>() >= 0)
      window = static_cast<std::uint64_t>(wid->get<std::int64_t>());
    if (window)
      if (auto owner = core.window_owner->owner_pid(pid, *window)) pid = *owner;
  }
  auto fingerprint = co_await attested_process_fingerprint(core, pid);
  if (fingerprint && consent_args.is_object()) set_member(consent_args, "fingerprint", process_fingerprint_to_json(*fingerprint));
  DriverTool* list_apps = core.tools.find("list_apps");
  if (list_apps == nullptr) co_return;
  Json empty = Json::object();
  auto listed = co_await list_apps->call(empty, context);
  const Json* s = listed.structured_json();
  if (s == nullptr || !s->is_object()) co_return;
  auto apps = s->find("apps");
  if (apps == s->end() || !apps->is_array()) co_return;
  for (const auto& app : *apps) {
    if (!app.is_object()) continue;
    auto p = app.find("pid");
    if (p == app.end() || !p->is_number_integer()) continue;
    if (p->is_number_unsigned() && p->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) continue;
    if (p->get<std::int64_t>() != pid) continue;
    if (!consent_args.is_object()) break;
    for (const char* key : {"bundle_id", "launch_path"}) {
      auto v = app.find(key);
      if (v != app.end() && !v->is_null()) set_member(consent_args, key, *v);
    }
    break;
  }
}

}  // namespace kiv::core
