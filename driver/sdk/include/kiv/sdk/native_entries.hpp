// The native calling surface of the direct runtime: plain-pointer entries
// with 32-bit statuses and AbiBuffer messages (abi.hpp), inside this library.
//
//   create_trusted_session_entry  binds a trusted session in the runtime
//   free_trusted_session_entry    frees a session handle
//   free_driver_entry             frees a driver handle
//   session_call_tool             starts a tool call on the ABI executor;
//                                 its completion callback comes exactly once
//   cancel_operation / release_operation
//   list_tools_entry              the runtime's tool list, synchronously
//
// No failure and no fault leaves an entry except as a status and message.
// Handles are opaque heap cells; the free entries empty the caller's slot
// first, so a second free of the same slot does nothing.
//
// Lock order: a direct session's lock before the authorization registry's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kiv/contract/json.hpp"
#include "kiv/contract/record.hpp"
#include "kiv/core/authz/authorization_registry.hpp"
#include "kiv/core/pipeline/tool_result.hpp"
#include "kiv/sdk/abi.hpp"
#include "kiv/sdk/direct_runtime.hpp"
#include "kiv/sdk/options.hpp"

namespace kiv::sdk {

struct AbiTrustedSessionOptions {
  std::string public_session;
  ModeValue mode;
  std::uint64_t ttl_seconds = 0;
  std::uint64_t idle_ttl_seconds = 0;
  std::optional<std::string> capability_manifest_path;
  std::optional<std::string> bounded_manifest_path;
  std::optional<std::string> transport_session;
  KIV_RECORD(AbiTrustedSessionOptions);
};

// What a session handle refers to. Released when the handle and every
// call holding it are gone: the grant entry is removed and the session's
// authorization contexts are revoked.
struct TrustedSessionRecord {
  std::string public_label;
  std::string transport_session;
  std::shared_ptr<DirectRuntime> runtime;
  std::shared_ptr<core::SessionAuthorizationRegistry> registry;
  // The authorization the session's calls run under.
  std::shared_ptr<core::AuthorizationContext> call_context;
  core::TrustedHostLease lease;
  core::ActionConnection connection;

  TrustedSessionRecord() = default;
  TrustedSessionRecord(const TrustedSessionRecord&) = delete;
  TrustedSessionRecord& operator=(const TrustedSessionRecord&) = delete;
  ~TrustedSessionRecord();
};

struct NativeDriverHandle {
  std::shared_ptr<DirectRuntime> runtime;
};
struct NativeSessionHandle {
  std::shared_ptr<TrustedSessionRecord> record;
};
struct AbiOperation;
struct AbiOperationHandle {
  std::shared_ptr<AbiOperation> operation;
};

// A new driver handle on a runtime (the host frees it with free_driver_entry).
NativeDriverHandle* new_native_driver_handle(std::shared_ptr<DirectRuntime> runtime);

AbiStatus create_trusted_session_entry(NativeDriverHandle* driver, const std::uint8_t* options_json,
                                       std::uint64_t options_len, NativeSessionHandle** out_session,
                                       AbiBuffer* out_error) noexcept;
void free_trusted_session_entry(NativeSessionHandle** slot) noexcept;
void free_driver_entry(NativeDriverHandle** slot) noexcept;

// Status 0 with the result JSON, or another status with the message. Runs
// on an executor thread, possibly before session_call_tool has returned.
using AbiCompletion = void (*)(void* user, AbiStatus status, AbiBuffer result, AbiBuffer error);

AbiStatus session_call_tool(NativeSessionHandle* session, const std::uint8_t* name, std::uint64_t name_len,
                            const std::uint8_t* args, std::uint64_t args_len, AbiCompletion completion, void* user,
                            AbiOperationHandle** out_operation, AbiBuffer* out_error) noexcept;
void cancel_operation(AbiOperationHandle* operation) noexcept;
void release_operation(AbiOperationHandle* operation) noexcept;

AbiStatus list_tools_entry(NativeDriverHandle* driver, AbiBuffer* out_json, AbiBuffer* out_error) noexcept;

// The compact result JSON of a tool result: content, isError (when set),
// structuredContent (when set).
std::string write_abi_tool_result(const core::ToolResult& result);
// One text item, the error flag, and {"status":"refused","refusal":{"code","message"}}.
core::ToolResult abi_refused_result(std::string_view code, std::string_view message);

// The capability catalogue of a runtime: {"tools": [...], "capability_version",
// "schema_version", "enforcement_adapters": [...]}; none when it cannot be
// built.
std::optional<Json> build_native_tools_list(DirectRuntime& runtime);

// The admission gate's session call (run_runtime_call on the runtime's
// shared state): none when the runtime has shut down; otherwise the call's
// result under the given authorization (refusals are results).
core::Task<std::optional<core::ToolResult>> run_admitted_session_call(std::shared_ptr<DirectRuntime> runtime,
                                                                      std::shared_ptr<core::AuthorizationContext> context,
                                                                      std::string tool, Json args);

}  // namespace kiv::sdk
