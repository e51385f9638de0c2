#include "kiv/sdk/native_entries.hpp"

#include <pthread.h>

#include <cctype>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "json_text.hpp"
#include "kiv/contract/record_builder.hpp"
#include "kiv/core/pipeline/arguments.hpp"
#include "kiv/core/authz/capability_classes.hpp"
#include "kiv/core/gate/runtime_call.hpp"
#include "kiv/core/pipeline/mcp_result.hpp"
#include "kiv/core/random_id.hpp"
#include "kiv/core/pipeline/tool_list.hpp"

namespace kiv::sdk {

namespace asio = boost::asio;

const contract::RecordDesc& AbiTrustedSessionOptions::describe() {
  using T = AbiTrustedSessionOptions;
  static const contract::RecordDesc d = contract::RecordBuilder<T>("AbiTrustedSessionOptions")
                                            .req<&T::public_session>("public_session")
                                            .req<&T::mode>("mode")
                                            .req<&T::ttl_seconds>("ttl_seconds")
                                            .req<&T::idle_ttl_seconds>("idle_ttl_seconds")
                                            .dflt<&T::capability_manifest_path>("capability_manifest_path")
                                            .dflt<&T::bounded_manifest_path>("bounded_manifest_path")
                                            .dflt<&T::transport_session>("transport_session")
                                            .build();
  return d;
}

TrustedSessionRecord::~TrustedSessionRecord() {
  if (registry) {
    registry->remove_session_grant_entry(connection);
    if (lease.daemon_generation == registry->daemon_generation()) registry->revoke_lease_entries(lease.lease_id);
  }
}

NativeDriverHandle* new_native_driver_handle(std::shared_ptr<DirectRuntime> runtime) {
  return new NativeDriverHandle{std::move(runtime)};
}

namespace {

bool blank(std::string_view s) {
  for (unsigned char c : s)
    if (!std::isspace(c)) return false;
  return true;
}

std::chrono::nanoseconds seconds_to_ns(std::uint64_t s) {
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1000000000u;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(s, kMax)));
}

constexpr std::string_view kNotAccepting = "the owning runtime is not accepting new sessions";

}  // namespace

AbiStatus create_trusted_session_entry(NativeDriverHandle* driver, const std::uint8_t* options_json,
                                       std::uint64_t options_len, NativeSessionHandle** out_session,
                                       AbiBuffer* out_error) noexcept {
  if (out_error) *out_error = AbiBuffer{};
  return abi_guard(out_error, [&]() -> AbiStatus {
    auto fail = [&](AbiStatus status, std::string_view message) {
      abi_write_error(out_error, message);
      return status;
    };
    if (driver == nullptr) return fail(kAbiNullPointer, "driver handle must not be null");
    if (out_session == nullptr) return fail(kAbiNullPointer, "out_session must not be null");
    *out_session = nullptr;
    auto input = abi_input(options_json, options_len);
    if (!input) return fail(kAbiNullPointer, kAbiNullData);
    auto value = parse_record_text(*input);
    Expected<AbiTrustedSessionOptions, std::string> options =
        value ? contract::read<AbiTrustedSessionOptions>(*value)
              : Expected<AbiTrustedSessionOptions, std::string>(unexpected(value.error()));
    if (!options) return fail(kAbiInvalidArgument, "invalid trusted session options JSON: " + options.error());
    if (blank(options->public_session)) return fail(kAbiInvalidArgument, "public_session must not be empty");
    const auto& current = options->capability_manifest_path;
    const auto& old = options->bounded_manifest_path;
    if (current && old && *current != *old)
      return fail(kAbiInvalidArgument, "capability manifest path conflicts with its deprecated bounded-manifest alias");
    std::optional<std::string> manifest_path = current ? current : old;
    std::shared_ptr<const core::LoadedCapabilityManifest> manifest;
    if (manifest_path) {
      auto loaded = core::load_capability_manifest(*manifest_path);
      if (!loaded) return fail(kAbiInvalidArgument, "invalid capability manifest: " + loaded.error());
      manifest = std::move(*loaded);
    }
    std::string transport = options->transport_session && !blank(*options->transport_session)
                                ? *options->transport_session
                                : "direct-" + core::random_uuid_text();
    std::shared_ptr<DirectRuntime> runtime = driver->runtime;
    if (!runtime || runtime->state() >= 2) return fail(kAbiShutDown, kNotAccepting);
    auto registry = runtime->trusted_registry();
    if (!registry) return fail(kAbiShutDown, kNotAccepting);

    auto [lease, connection] = registry->new_trusted_host_lease();
    core::BindRequest bind;
    bind.public_session = options->public_session;
    bind.transport_session = transport;
    bind.session_ttl = seconds_to_ns(options->ttl_seconds);
    bind.idle_ttl = seconds_to_ns(options->idle_ttl_seconds);
    bind.manifest = manifest;
    bind.mode = to_permission_mode(options->mode.mode);
    auto refused = [&](core::RegistryRefusal refusal) {
      auto code = static_cast<int>(refusal);
      if (code >= 1 && code <= 13) return fail(kAbiInvalidArgument, core::registry_refusal_text(refusal));
      return fail(kAbiShutDown, kNotAccepting);
    };
    if (auto refusal = registry->bind_session_authorization(lease, connection, bind)) return refused(*refusal);
    // The calls of the session run under the bound state's lease: its
    // deadline, idle limit, manifest expiry and revocation reach them.
    auto bound = registry->resolve_session_authorization(connection, bind.public_session, bind.transport_session);
    if (!bound) return refused(bound.error());
    auto record = std::make_shared<TrustedSessionRecord>();
    record->public_label = options->public_session;
    record->transport_session = transport;
    record->runtime = runtime;
    record->registry = registry;
    record->lease = lease;
    record->connection = connection;
    auto ctx = std::make_shared<core::AuthorizationContext>();
    ctx->runtime_id = runtime->runtime_id();
    ctx->mode = bind.mode;
    ctx->bound_session = options->public_session;
    ctx->owner_label = transport;
    ctx->manifest = manifest;
    ctx->reports_idle_ttl = true;
    ctx->idle_ttl = core::IdleTtl{options->idle_ttl_seconds, 0};
    ctx->lease = (*bound)->clock;
    record->call_context = std::move(ctx);
    *out_session = new NativeSessionHandle{std::move(record)};
    return kAbiOk;
  });
}

void free_trusted_session_entry(NativeSessionHandle** slot) noexcept {
  if (slot == nullptr || *slot == nullptr) return;
  NativeSessionHandle* handle = *slot;
  *slot = nullptr;
  try {
    delete handle;
  } catch (...) {
  }
}

void free_driver_entry(NativeDriverHandle** slot) noexcept {
  if (slot == nullptr || *slot == nullptr) return;
  NativeDriverHandle* handle = *slot;
  *slot = nullptr;
  try {
    delete handle;
  } catch (...) {
  }
}

// ---- The ABI executor ----

namespace {

// The process-wide run-time of the native surface: two named worker
// threads, created on first use and never shut down.
struct AbiExecutor {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
};

struct ExecutorSlot {
  AbiExecutor* executor = nullptr;
  std::string failure;
};

const ExecutorSlot& abi_executor() {
  static const ExecutorSlot slot = [] {
    ExecutorSlot s;
    try {
      auto* ex = new AbiExecutor();
      for (int i = 0; i < 2; ++i) {
        std::thread([ex] {
          pthread_setname_np(pthread_self(), "kiv-driver-abi");
          for (;;) {
            try {
              ex->io.run();
              break;
            } catch (...) {
              // A handler that escaped its own guard must not end the thread.
            }
          }
        }).detach();
      }
      s.executor = ex;
    } catch (const std::exception& e) {
      s.failure = e.what();
    }
    return s;
  }();
  return slot;
}

struct CallOutcome {
  AbiStatus status = kAbiOk;
  std::string text;
};

}  // namespace

struct AbiOperation {
  explicit AbiOperation(asio::io_context& io) : strand(asio::make_strand(io)) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal signal;
  std::mutex mu;
  bool cancelled = false;
  bool reported = false;
  AbiCompletion completion = nullptr;
  void* user = nullptr;

  // Calls the completion callback once; later outcomes are dropped.
  void report(AbiStatus status, const std::string& text) {
    {
      std::lock_guard l(mu);
      if (reported) return;
      reported = true;
    }
    AbiBuffer result{}, error{};
    try {
      if (status == kAbiOk) {
        result = abi_buffer_from(text);
      } else {
        error = abi_buffer_from(text);
      }
    } catch (...) {
    }
    completion(user, status, result, error);
  }
};

core::ToolResult abi_refused_result(std::string_view code, std::string_view message) {
  core::ToolResult r = core::error_result_from_str(message);
  Json s = Json::object();
  s["status"] = "refused";
  Json refusal = Json::object();
  refusal["code"] = std::string(code);
  refusal["message"] = std::string(message);
  s["refusal"] = std::move(refusal);
  r.set_structured(std::move(s));
  return r;
}

std::string write_abi_tool_result(const core::ToolResult& result) {
  auto written = core::write_result_envelope_json(result);
  return written ? std::move(*written) : to_text(core::write_envelope(result));
}

std::optional<Json> build_native_tools_list(DirectRuntime& runtime) {
  core::DriverCore& core = runtime.core();
  Json tools = core::tools_list(core.tools, *core.policies);
  if (!tools.is_array()) return std::nullopt;
  // The tools with the authorization vocabulary they are enforced under.
  return core::build_capability_catalogue(tools);
}

core::Task<std::optional<core::ToolResult>> run_admitted_session_call(std::shared_ptr<DirectRuntime> runtime,
                                                                      std::shared_ptr<core::AuthorizationContext> context,
                                                                      std::string tool, Json args) {
  core::RuntimeCall call;
  call.tool = std::move(tool);
  call.args = AnyJson(args);
  call.runtime = &runtime->shared();
  call.identity.owner_label = context->owner_label;
  call.authorization = std::move(context);
  auto pending = core::run_runtime_call(std::move(call));
  std::optional<core::ToolResult> result = co_await std::move(pending);
  co_return result;
}

namespace {

core::Task<CallOutcome> run_session_call(std::shared_ptr<TrustedSessionRecord> session, std::string tool, Json args) {
  core::strip_internal_arguments(args);
  std::optional<core::ToolResult> refused;
  if (!args.is_object()) {
    refused = abi_refused_result("permission_denied", "session-bound actions require an object argument");
  } else {
    auto it = args.find("session");
    if (it != args.end() && it->is_string() && it->get_ref<const std::string&>() != session->public_label) {
      refused = abi_refused_result("permission_denied",
                                   "public session substitution does not match the bound authorization context");
    } else {
      core::set_member(args, "session", Json(session->public_label));
    }
  }
  if (refused) co_return CallOutcome{kAbiOk, write_abi_tool_result(*refused)};
  const bool ends_session = tool == "end_session";
  auto op = run_admitted_session_call(session->runtime, session->call_context, tool, std::move(args));
  std::optional<core::ToolResult> result = co_await std::move(op);
  if (!result) co_return CallOutcome{kAbiShutDown, "the owning Kiv Driver runtime has been shut down"};
  if (ends_session && !result->error()) session->registry->remove_session_grant_entry(session->connection);
  auto written = core::write_result_envelope_json(*result);
  if (!written) co_return CallOutcome{kAbiFailed, written.error()};
  co_return CallOutcome{kAbiOk, std::move(*written)};
}

}  // namespace

AbiStatus session_call_tool(NativeSessionHandle* session, const std::uint8_t* name, std::uint64_t name_len,
                            const std::uint8_t* args, std::uint64_t args_len, AbiCompletion completion, void* user,
                            AbiOperationHandle** out_operation, AbiBuffer* out_error) noexcept {
  if (out_error) *out_error = AbiBuffer{};
  return abi_guard(out_error, [&]() -> AbiStatus {
    auto fail = [&](AbiStatus status, std::string_view message) {
      abi_write_error(out_error, message);
      return status;
    };
    if (session == nullptr) return fail(kAbiNullPointer, "session handle must not be null");
    if (completion == nullptr) return fail(kAbiNullPointer, "completion callback must not be null");
    if (out_operation == nullptr) return fail(kAbiNullPointer, "out_operation must not be null");
    *out_operation = nullptr;
    auto name_text = abi_input(name, name_len);
    if (!name_text) return fail(kAbiNullPointer, kAbiNullData);
    if (auto bad = utf8_error(*name_text)) return fail(kAbiInvalidArgument, "tool name must be UTF-8: " + *bad);
    if (name_text->empty()) return fail(kAbiInvalidArgument, "tool name must not be empty");
    std::string tool(*name_text);
    auto args_text = abi_input(args, args_len);
    if (!args_text) return fail(kAbiNullPointer, kAbiNullData);
    auto parsed = parse_json_text(*args_text);
    if (!parsed) return fail(kAbiInvalidArgument, "invalid tool arguments JSON: " + parsed.error().text());
    if (!parsed->is_object()) return fail(kAbiInvalidArgument, "tool arguments must be a JSON object");
    std::shared_ptr<TrustedSessionRecord> record = session->record;
    const ExecutorSlot& slot = abi_executor();
    if (slot.executor == nullptr) return fail(kAbiExecutorUnavailable, "create Kiv Driver ABI executor: " + slot.failure);

    auto operation = std::make_shared<AbiOperation>(slot.executor->io);
    operation->completion = completion;
    operation->user = user;
    auto* handle = new AbiOperationHandle{operation};
    auto task = run_session_call(std::move(record), std::move(tool), std::move(*parsed));
    asio::co_spawn(operation->strand, std::move(task),
                   asio::bind_cancellation_slot(operation->signal.slot(),
                                                [operation](std::exception_ptr fault, CallOutcome outcome) {
                                                  if (fault) {
                                                    try {
                                                      std::rethrow_exception(fault);
                                                    } catch (...) {
                                                      operation->report(
                                                          kAbiPanicked,
                                                          "the native Kiv Driver core panicked during an async operation");
                                                    }
                                                    return;
                                                  }
                                                  operation->report(outcome.status, outcome.text);
                                                }));
    *out_operation = handle;
    return kAbiOk;
  });
}

void cancel_operation(AbiOperationHandle* handle) noexcept {
  if (handle == nullptr || !handle->operation) return;
  try {
    auto operation = handle->operation;
    {
      std::lock_guard l(operation->mu);
      if (operation->cancelled) return;
      operation->cancelled = true;
    }
    asio::post(operation->strand, [operation] {
      operation->report(kAbiCancelled, "Kiv Driver operation was cancelled");
      operation->signal.emit(asio::cancellation_type::terminal);
    });
  } catch (...) {
  }
}

void release_operation(AbiOperationHandle* handle) noexcept {
  if (handle == nullptr) return;
  try {
    delete handle;
  } catch (...) {
  }
}

AbiStatus list_tools_entry(NativeDriverHandle* driver, AbiBuffer* out_json, AbiBuffer* out_error) noexcept {
  if (out_error) *out_error = AbiBuffer{};
  return abi_guard(out_error, [&]() -> AbiStatus {
    auto fail = [&](AbiStatus status, std::string_view message) {
      abi_write_error(out_error, message);
      return status;
    };
    if (driver == nullptr) return fail(kAbiNullPointer, "driver handle must not be null");
    if (!driver->runtime || driver->runtime->state() >= 2) return fail(kAbiShutDown, "the Kiv Driver SDK has been shut down");
    auto list = build_native_tools_list(*driver->runtime);
    if (!list) return fail(kAbiShutDown, "the Kiv Driver SDK has been shut down");
    if (out_json == nullptr) return fail(kAbiNullPointer, "out_json must not be null");
    std::string text = to_text(*list);
    *out_json = abi_buffer_from(text);
    return kAbiOk;
  });
}

}  // namespace kiv::sdk
