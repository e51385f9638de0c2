#include "kiv/core/sessions/session_tools.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "kiv/contract/cursor_records.hpp"
#include "kiv/contract/session_inputs.hpp"
#include "kiv/core/pipeline/arguments.hpp"
#include "kiv/core/pipeline/call_identity.hpp"
#include "kiv/core/pipeline/refusal.hpp"
#include "kiv/core/pipeline/session_capture_scope.hpp"
#include "kiv/core/pipeline/session_cleanup.hpp"
#include "kiv/core/sessions/claim_table.hpp"
#include "kiv/core/sessions/session_scope_output.hpp"
#include "kiv/core/pipeline/tool_descriptors.hpp"

namespace kiv::core {
namespace {

std::optional<std::string> string_arg(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> usable_label(const Json& args, const char* key) {
  auto s = string_arg(args, key);
  if (!s || s->empty() || *s == "default") return std::nullopt;
  return s;
}

std::optional<std::string> non_empty_arg(const Json& args, const char* key) {
  auto s = string_arg(args, key);
  if (!s || s->empty()) return std::nullopt;
  return s;
}

Json without_internal_keys(const Json& args) {
  Json copy = args;
  strip_internal_arguments(copy);
  return copy;
}

// A plain error result whose structured content is `structured`.
ToolResult error_with(std::string message, Json structured) {
  ToolResult r = error_result_from_string(std::move(message));
  r.set_structured(std::move(structured));
  return r;
}

Json code_object(std::string_view code) {
  Json s = Json::object();
  s["code"] = code;
  return s;
}

contract::CaptureScope contract_scope(CaptureScopeKind k) {
  switch (k) {
    case CaptureScopeKind::auto_scope: return contract::CaptureScope::auto_;
    case CaptureScopeKind::window: return contract::CaptureScope::window;
    case CaptureScopeKind::desktop: return contract::CaptureScope::desktop;
  }
  return contract::CaptureScope::auto_;
}

CaptureScopeKind scope_kind(contract::CaptureScope s) {
  switch (s) {
    case contract::CaptureScope::auto_: return CaptureScopeKind::auto_scope;
    case contract::CaptureScope::window: return CaptureScopeKind::window;
    case contract::CaptureScope::desktop: return CaptureScopeKind::desktop;
  }
  return CaptureScopeKind::auto_scope;
}

// `_session_idle_ttl_ms` when it holds a whole number above 0.
std::optional<std::chrono::nanoseconds> idle_limit_arg(const Json& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("_session_idle_ttl_ms");
  if (it == args.end() || !it->is_number_unsigned()) return std::nullopt;
  auto ms = it->get<std::uint64_t>();
  if (ms == 0) return std::nullopt;
  return std::chrono::seconds(ms / 1000) + std::chrono::nanoseconds((ms % 1000) * 1000000);
}

class SessionTool : public DriverTool {
 public:
  using Handler = ToolResult (*)(SessionRegistry&, const Json&);
  SessionTool(const char* name, Handler handler, std::shared_ptr<SessionRegistry> registry)
      : name_(name), handler_(handler), registry_(registry ? std::move(registry) : process_session_registry()) {}

  const ToolDescriptor& definition() const override {
    // Built once per process per tool, on first use.
    static std::mutex mu;
    static std::map<std::string, std::unique_ptr<ToolDescriptor>, std::less<>> built;
    std::lock_guard lock(mu);
    auto& d = built[name_];
    if (!d) d = std::make_unique<ToolDescriptor>(canonical_tool_descriptor(name_));
    return *d;
  }

  Task<ToolResult> call(const Json& args, const CallContext&) override { co_return handler_(*registry_, args); }

 private:
  std::string name_;
  Handler handler_;
  std::shared_ptr<SessionRegistry> registry_;
};

constexpr std::string_view kStyleNames = "signature_arc, spring_settle, magnetic, comet_swoop, adaptive, classic";
constexpr std::string_view kTimingNames = "native, fitts, fixed, relaxed, steady, calm, deliberate";

}  // namespace

// ---- Labels ----

std::optional<std::string> requested_session_label(const Json& args) {
  if (auto s = usable_label(args, "session")) return s;
  return usable_label(args, "_session_id");
}

std::string public_session_label(const Json& args) {
  if (auto p = non_empty_arg(args, "_public_session_label")) return *p;
  if (auto s = usable_label(args, "session")) return std::string(strip_runtime_name_prefix(*s));
  return "implicit";
}

std::string owner_identity(const Json& args, std::string_view fallback) {
  if (auto t = non_empty_arg(args, "_transport_session_id")) return *t;
  return std::string(fallback);
}

ToolResult invalid_arguments_result(std::string_view tool, std::string_view message) {
  return invalid_arguments_error(tool, std::string(tool) + ": invalid arguments: " + std::string(message), message);
}

// ---- Session records ----

SessionRecord build_session_record(std::string_view label, const SessionSlot& entry,
                                   std::chrono::steady_clock::time_point now, std::chrono::seconds default_limit) {
  SessionRecord r;
  r.label = std::string(label);
  r.public_label = entry.public_label;
  r.implicit = entry.implicit;
  r.client_kind = entry.client_kind;
  r.transport_kind = entry.transport_kind;
  r.ending = entry.state == SessionState::closing;
  r.idle = now >= entry.last_activity ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - entry.last_activity)
                                      : std::chrono::nanoseconds(0);
  r.idle_limit = entry.idle_limit ? *entry.idle_limit : std::chrono::nanoseconds(default_limit);
  if (r.idle <= r.idle_limit) r.remaining = r.idle_limit - r.idle;
  return r;
}

std::optional<SessionRecord> lookup_session_for_caller(SessionRegistry& registry, std::string_view label,
                                                       std::string_view owner, std::chrono::seconds default_limit) {
  std::lock_guard lock(registry.mutex());
  auto it = registry.slots.find(label);
  if (it == registry.slots.end() || !it->second.bound() || it->second.owner != owner) return std::nullopt;
  return build_session_record(label, it->second, registry.clock().steady_now(), default_limit);
}

contract::SessionOutput complete_session_output(SessionRegistry& registry, const SessionRecord& record) {
  using contract::SessionClientKindOutput;
  using contract::SessionTransportOutput;
  contract::SessionOutput out;
  out.session = record.public_label;
  out.implicit = record.implicit;
  out.state = record.ending ? contract::SessionLifecycleState::ending : contract::SessionLifecycleState::active;
  switch (record.client_kind) {
    case 1: out.client_kind = SessionClientKindOutput::direct; break;
    case 2: out.client_kind = SessionClientKindOutput::mcp; break;
    case 3: out.client_kind = SessionClientKindOutput::python_sdk; break;
    case 4: out.client_kind = SessionClientKindOutput::typescript_sdk; break;
    default: out.client_kind = SessionClientKindOutput::cli; break;
  }
  switch (record.transport_kind) {
    case 1: out.transport = SessionTransportOutput::daemon; break;
    case 2: out.transport = SessionTransportOutput::mcp_stdio; break;
    case 3: out.transport = SessionTransportOutput::mcp_http; break;
    default: out.transport = SessionTransportOutput::cli; break;
  }
  out.cursor_visible = registry.session_cursor_visible(record.label);
  out.recording_active = registry.session_recording_active(record.label);
  out.idle_seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(record.idle).count());
  out.expires_in_seconds =
      record.remaining
          ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(*record.remaining).count())
          : 0;
  return out;
}

// ---- start_session ----

ToolResult start_session_call(SessionRegistry& registry, const Json& args) {
  // 1. Label.
  auto label = requested_session_label(args);
  if (!label)
    return error_result_from_str(
        "start_session requires an authenticated transport lease or a non-empty `session` label.");
  // 2. capture_scope, as sent.
  if (auto it = args.find("capture_scope"); it != args.end()) {
    if (!it->is_string())
      return error_with("start_session.capture_scope must be one of: auto, window, desktop.",
                        code_object("invalid_capture_scope"));
    const auto& s = it->get_ref<const std::string&>();
    if (s != "auto" && s != "window" && s != "desktop") {
      Json st = code_object("invalid_capture_scope");
      st["capture_scope"] = s;
      return error_with("invalid capture_scope '" + s + "'; expected auto, window, or desktop", std::move(st));
    }
  }
  // 3. cursor_motion, as sent.
  if (auto it = args.find("cursor_motion"); it != args.end() && !it->is_null()) {
    if (!it->is_object())
      return error_with("start_session.cursor_motion must be an object.", code_object("invalid_cursor_motion"));
    if (auto style = it->find("style"); style != it->end() && !style->is_null()) {
      if (!style->is_string() || !contract::parse_cursor_motion_style(style->get_ref<const std::string&>()))
        return error_with("invalid cursor_motion.style " + to_text(*style) + "; expected one of " +
                              std::string(kStyleNames),
                          code_object("invalid_cursor_motion"));
    }
    if (auto timing = it->find("timing"); timing != it->end() && !timing->is_null()) {
      if (!timing->is_string() || !contract::from_word<contract::CursorMotionTiming>(timing->get<std::string>()))
        return error_with("invalid cursor_motion.timing " + to_text(*timing) + "; expected one of " +
                              std::string(kTimingNames),
                          code_object("invalid_cursor_motion"));
    }
  }
  // 4. Typed input.
  auto input = contract::read<contract::StartSessionInput>(without_internal_keys(args));
  if (!input) return invalid_arguments_result("start_session", input.error());
  // 5. Who asks.
  const auto public_label = non_empty_arg(args, "_public_session_label");
  const std::string owner = owner_identity(args, *label);
  const TransportKind transport = transport_kind_of_session_id(owner);
  const auto idle_limit = idle_limit_arg(args);
  const auto unavailable = [] {
    return error_with("session is not available to this transport", code_object("session_unavailable"));
  };
  // 6. Scope pre-check.
  if (input->capture_scope) {
    if (auto bound = session_capture_policy(*label); bound && bound->scope != scope_kind(*input->capture_scope)) {
      Json st = code_object("session_policy_conflict");
      st["capture_scope"] = capture_scope_word(bound->scope);
      st["requested_capture_scope"] = contract::word(*input->capture_scope);
      return error_with("session already uses a different deprecated capture policy", std::move(st));
    }
  }
  // 7 to 9. Claim twice around the cleanup of a revive; start_session's
  // own call is not counted in flight.
  SessionClaimTable table(registry, false, idle_limit);
  ClaimOutcome claim;
  {
    std::lock_guard lock(registry.mutex());
    claim = classify_session_claim(table, *label, owner, true);
  }
  if (!claim.decision) return unavailable();
  if (*claim.decision == ClaimDecision::take_over && !table.run_cleanup(*label)) return unavailable();
  {
    std::lock_guard lock(registry.mutex());
    claim = classify_session_claim(table, *label, owner, true);
    if (!claim.decision) return unavailable();
    if (*claim.decision == ClaimDecision::take_over && session_cleanup_pending(table, *label)) return unavailable();
    SessionClaimRegistry::Claim registration;
    registration.decision = *claim.decision;
    registration.label = *label;
    registration.public_label = public_label;
    registration.transport_session_id = owner;
    registration.public_label_absent = !public_label;
    registration.kind = transport;
    registration.family = transport_family(transport);
    table.register_claim(registration);
  }
  const bool revived = *claim.decision == ClaimDecision::take_over;
  // 10. Capture scope.
  CaptureScopeKind scope = CaptureScopeKind::auto_scope;
  bool desktop = false;
  if (!input->capture_scope) {
    if (auto bound = session_capture_policy(*label)) {
      scope = bound->scope;
      desktop = bound->desktop_capture_authorized;
    }
  } else {
    auto binding = bind_capture_scope(registry, *label, scope_kind(*input->capture_scope));
    if (binding.kind == CaptureScopeBinding::Kind::ended) {
      Json st = code_object("session_ended");
      st["session"] = *label;
      return error_with("session '" + *label + "' could not be revived", std::move(st));
    }
    if (binding.kind == CaptureScopeBinding::Kind::conflict) {
      Json st = code_object("session_policy_conflict");
      st["session"] = *label;
      st["capture_scope"] = capture_scope_word(binding.scope);
      st["requested_capture_scope"] = capture_scope_word(binding.requested);
      return error_with("session '" + *label + "' already uses capture_scope='" +
                            std::string(capture_scope_word(binding.scope)) +
                            "'; capture scope is immutable until the session ends",
                        std::move(st));
    }
    scope = binding.scope;
    desktop = binding.desktop_capture_authorized;
  }
  // 11. A revived session tells its start observers.
  if (revived) registry.notify_session_started(*label, owner);
  // 12. Output.
  contract::StartSessionOutput out;
  out.scope = session_scope_output(public_session_label(args), desktop, contract_scope(scope));
  out.active = true;
  out.revived = revived;
  out.cursor_motion = input->cursor_motion;
  out.cursor_badge = input->cursor_badge;
  // 13. Result.
  ToolResult r = text_result("✅ Session '" + public_label.value_or("implicit") + "' is active" +
                             (input->capture_scope ? " with deprecated capture_scope compatibility" : "") + ".");
  r.set_structured(contract::to_json(out));
  return r;
}

// ---- get_session ----

ToolResult get_session_call(SessionRegistry& registry, const Json& args) {
  auto input = contract::read<contract::GetSessionInput>(without_internal_keys(args));
  if (!input) return invalid_arguments_result("get_session", input.error());
  auto label = requested_session_label(args);
  if (!label)
    return error_with("no implicit session is attached to this transport", code_object("session_not_started"));
  auto record = lookup_session_for_caller(registry, *label, owner_identity(args, *label), kDefaultSessionIdleLimit);
  if (!record) return error_with("session is not visible to this transport", code_object("session_not_started"));
  ToolResult r = text_result("Session is active.");
  r.set_structured(contract::to_json(complete_session_output(registry, *record)));
  return r;
}

// ---- list_sessions ----

ToolResult list_sessions_call(SessionRegistry& registry, const Json& args) {
  auto input = contract::read<contract::ListSessionsInput>(without_internal_keys(args));
  if (!input) return invalid_arguments_result("list_sessions", input.error());
  auto caller = non_empty_arg(args, "_transport_session_id");
  if (!caller)
    return error_with("list_sessions requires an authenticated transport lease",
                      code_object("transport_lease_required"));
  const std::uint64_t limit = input->limit.value_or(50);
  if (limit < 1 || limit > 100)
    return error_with("list_sessions.limit must be from 1 to 100", code_object("invalid_limit"));
  std::uint64_t offset = 0;
  if (input->cursor) {
    std::string_view c = *input->cursor;
    bool ok = c.substr(0, 2) == "o:";
    std::string_view digits = ok ? c.substr(2) : std::string_view();
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    ok = ok && !digits.empty();
    for (char ch : digits) {
      if (!ok) break;
      if (ch < '0' || ch > '9') {
        ok = false;
        break;
      }
      auto d = static_cast<std::uint64_t>(ch - '0');
      if (offset > (UINT64_MAX - d) / 10) ok = false;
      else offset = offset * 10 + d;
    }
    if (!ok) return error_with("list_sessions.cursor is invalid", code_object("invalid_cursor"));
  }

  struct Listed {
    std::chrono::steady_clock::time_point created;
    SessionRecord record;
  };
  std::vector<Listed> listed;
  {
    std::lock_guard lock(registry.mutex());
    const auto now = registry.clock().steady_now();
    for (const auto& [label, entry] : registry.slots)
      if (entry.bound() && entry.owner == *caller)
        listed.push_back({entry.created_at, build_session_record(label, entry, now, kDefaultSessionIdleLimit)});
    std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
      if (a.created != b.created) return a.created < b.created;
      return a.record.label < b.record.label;
    });
  }
  const std::uint64_t n = listed.size();
  contract::ListSessionsOutput out;
  for (std::uint64_t i = offset; i < n && i - offset < limit; ++i)
    out.sessions.push_back(complete_session_output(registry, listed[i].record));
  if (offset < n && n - offset > limit) out.next_cursor = "o:" + std::to_string(offset + limit);
  ToolResult r = text_result(std::to_string(out.sessions.size()) + " visible session(s).");
  r.set_structured(contract::to_json(out));
  return r;
}

// ---- end_session ----

ToolResult end_session_call(SessionRegistry& registry, const Json& args) {
  auto label = requested_session_label(args);
  if (!label)
    return error_result_from_str(
        "end_session requires an attached implicit session or a non-empty `session` label.");
  auto input = contract::read<contract::EndSessionInput>(without_internal_keys(args));
  if (!input) return invalid_arguments_result("end_session", input.error());
  const std::string caller = owner_identity(args, *label);

  bool owns = false;
  {
    std::lock_guard lock(registry.mutex());
    if (auto it = registry.slots.find(*label); it != registry.slots.end())
      owns = it->second.bound() ? it->second.owner == caller
                                : it->second.owner_recorded && it->second.owner == caller;
  }
  auto refusal = [&](bool in_progress, const std::vector<CleanupFailure>& failures) {
    Json st = Json::object();
    st["code"] = in_progress ? "session_cleanup_pending" : "session_cleanup_partial";
    auto shown = non_empty_arg(args, "_public_session_label");
    st["session"] = shown ? *shown : std::string(strip_runtime_name_prefix(*label));
    st["cleanup_complete"] = false;
    st["cleanup_in_progress"] = in_progress;
    Json hooks = Json::array();
    for (const auto& f : failures) hooks.push_back(Json{{"hook", f.label}, {"error", "cleanup failed"}});
    st["failed_hooks"] = std::move(hooks);
    return error_with(in_progress ? "Session is ending after its in-flight action completes; retry end_session for "
                                    "final cleanup status."
                                  : "Session ended, but one or more cleanup hooks failed; retry end_session.",
                      std::move(st));
  };
  if (owns) {
    registry.request_session_end(*label, caller);
    if (registry.session_is_registered(*label) == std::optional<bool>(false)) return refusal(true, {});
    std::optional<std::pair<bool, std::vector<CleanupFailure>>> incomplete;
    {
      std::lock_guard lock(registry.mutex());
      auto it = registry.slots.find(*label);
      if (it != registry.slots.end() && !it->second.bound() && it->second.cleanup.hooks) {
        const auto& rec = it->second.cleanup;
        if (rec.completed.size() != rec.hooks->size())
          incomplete.emplace(rec.in_progress, clone_cleanup_failures(rec.failures));
      }
    }
    if (incomplete) return refusal(incomplete->first, incomplete->second);
  }
  contract::EndSessionOutput out;
  out.session = public_session_label(args);
  out.active = false;
  ToolResult r = text_result("✅ Session '" + out.session + "' ended.");
  r.set_structured(contract::to_json(out));
  return r;
}

// ---- Tool objects ----

std::shared_ptr<DriverTool> make_start_session_tool(std::shared_ptr<SessionRegistry> registry) {
  return std::make_shared<SessionTool>("start_session", &start_session_call, std::move(registry));
}
std::shared_ptr<DriverTool> make_get_session_tool(std::shared_ptr<SessionRegistry> registry) {
  return std::make_shared<SessionTool>("get_session", &get_session_call, std::move(registry));
}
std::shared_ptr<DriverTool> make_list_sessions_tool(std::shared_ptr<SessionRegistry> registry) {
  return std::make_shared<SessionTool>("list_sessions", &list_sessions_call, std::move(registry));
}
std::shared_ptr<DriverTool> make_end_session_tool(std::shared_ptr<SessionRegistry> registry) {
  return std::make_shared<SessionTool>("end_session", &end_session_call, std::move(registry));
}

}  // namespace kiv::core
