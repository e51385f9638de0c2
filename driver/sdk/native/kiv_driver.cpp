// The C entries of libkiv_driver_native: thin wrappers over the native
// entries of the SDK, with C linkage and C types. Handles are the SDK's
// handle cells under C names; buffers have the same three-word layout.
#include "kiv/sdk/kiv_driver.h"

#include <cstddef>
#include <new>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "kiv/sdk/abi.hpp"
#include "kiv/sdk/direct_runtime.hpp"
#include "kiv/sdk/native_entries.hpp"
#include "kiv/sdk/options.hpp"

namespace {

using namespace kiv::sdk;

static_assert(sizeof(kiv_buffer) == sizeof(AbiBuffer));
static_assert(offsetof(kiv_buffer, data) == offsetof(AbiBuffer, data));
static_assert(offsetof(kiv_buffer, len) == offsetof(AbiBuffer, len));
static_assert(offsetof(kiv_buffer, cap) == offsetof(AbiBuffer, cap));
static_assert(std::is_same_v<kiv_status, AbiStatus>);

AbiBuffer* abi(kiv_buffer* b) { return reinterpret_cast<AbiBuffer*>(b); }
kiv_buffer c_buffer(AbiBuffer b) { return kiv_buffer{b.data, b.len, b.cap}; }

NativeDriverHandle* native(kiv_driver* d) { return reinterpret_cast<NativeDriverHandle*>(d); }
NativeSessionHandle* native(kiv_session* s) { return reinterpret_cast<NativeSessionHandle*>(s); }
AbiOperationHandle* native(kiv_operation* o) { return reinterpret_cast<AbiOperationHandle*>(o); }

// The host's callback and datum, freed after the one completion.
struct CCompletion {
  kiv_completion callback;
  void* user;
};

void forward_completion(void* user, AbiStatus status, AbiBuffer result, AbiBuffer error) {
  auto* c = static_cast<CCompletion*>(user);
  kiv_completion callback = c->callback;
  void* host_user = c->user;
  delete c;
  callback(host_user, status, c_buffer(result), c_buffer(error));
}

}  // namespace

extern "C" {

kiv_status kiv_driver_new(const uint8_t* options_json, uint64_t options_len, kiv_driver** out_driver,
                          kiv_buffer* out_error) {
  if (out_error) *out_error = kiv_buffer{};
  return abi_guard(abi(out_error), [&]() -> AbiStatus {
    auto fail = [&](AbiStatus status, std::string_view message) {
      abi_write_error(abi(out_error), message);
      return status;
    };
    if (out_driver == nullptr) return fail(kAbiNullPointer, "out_driver must not be null");
    *out_driver = nullptr;
    auto input = abi_input(options_json, options_len);
    if (!input) return fail(kAbiNullPointer, kAbiNullData);
    auto document = input->empty() ? parse_driver_options(kiv::Json::object()) : parse_driver_options_text(*input);
    if (!document) return fail(kAbiInvalidArgument, "invalid configured host options: " + document.error());
    auto options = resolve_runtime_options(std::move(*document));
    if (!options) return fail(kAbiInvalidArgument, "invalid SDK configuration: " + options.error());
    // The host owns its process: the driver does not go looking for a
    // session bus or an X authority of its own.
    options->prepare_session_environment = false;
    auto runtime = create_direct_runtime(std::move(*options));
    if (!runtime) return fail(kAbiInvalidArgument, runtime.error().display());
    *out_driver = reinterpret_cast<kiv_driver*>(new_native_driver_handle(std::move(runtime->runtime)));
    return kAbiOk;
  });
}

void kiv_driver_free(kiv_driver** slot) { free_driver_entry(reinterpret_cast<NativeDriverHandle**>(slot)); }

kiv_status kiv_driver_list_tools(kiv_driver* driver, kiv_buffer* out_json, kiv_buffer* out_error) {
  return list_tools_entry(native(driver), abi(out_json), abi(out_error));
}

kiv_status kiv_trusted_session_new(kiv_driver* driver, const uint8_t* options_json, uint64_t options_len,
                                   kiv_session** out_session, kiv_buffer* out_error) {
  return create_trusted_session_entry(native(driver), options_json, options_len,
                                      reinterpret_cast<NativeSessionHandle**>(out_session), abi(out_error));
}

void kiv_trusted_session_free(kiv_session** slot) {
  free_trusted_session_entry(reinterpret_cast<NativeSessionHandle**>(slot));
}

kiv_status kiv_session_call_tool(kiv_session* session, const uint8_t* name, uint64_t name_len, const uint8_t* args,
                                 uint64_t args_len, kiv_completion completion, void* user,
                                 kiv_operation** out_operation, kiv_buffer* out_error) {
  if (out_error) *out_error = kiv_buffer{};
  CCompletion* forward = nullptr;
  if (completion != nullptr) {
    forward = new (std::nothrow) CCompletion{completion, user};
    if (forward == nullptr) {
      abi_guard(abi(out_error), [&]() -> AbiStatus {
        abi_write_error(abi(out_error), kAbiPanicMessage);
        return kAbiPanicked;
      });
      if (out_operation) *out_operation = nullptr;
      return kAbiPanicked;
    }
  }
  AbiStatus status = session_call_tool(native(session), name, name_len, args, args_len,
                                       completion ? forward_completion : nullptr, forward,
                                       reinterpret_cast<AbiOperationHandle**>(out_operation), abi(out_error));
  // Nothing was started: the callback never comes.
  if (status != kAbiOk) delete forward;
  return status;
}

void kiv_operation_cancel(kiv_operation* operation) { cancel_operation(native(operation)); }

void kiv_operation_release(kiv_operation* operation) { release_operation(native(operation)); }

void kiv_buffer_free(kiv_buffer* buffer) {
  if (buffer == nullptr) return;
  abi_buffer_free(*abi(buffer));
}

}  // extern "C"
