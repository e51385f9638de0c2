/* The Kiv driver's C interface (libkiv_driver_native.so).
 *
 * Plain C calling conventions: opaque handles, byte buffers with explicit
 * lengths, 32-bit statuses and completion callbacks. No failure and no fault
 * leaves an entry except as a status and a message.
 *
 * Statuses: 0 success, 1 invalid argument, 2 null pointer, 3 executor
 * unavailable, 4 shut down, 5 cancelled, 6 failed, 7 panicked.
 *
 * Buffers handed out (results and error messages) belong to the receiver,
 * which releases them with kiv_buffer_free. An input of length 0 is empty
 * whatever its pointer; a null pointer with a length above 0 is status 2.
 * Error buffer arguments may be null (the message is then dropped).
 *
 * Calling order for a tool call: kiv_session_call_tool; on status 0 keep the
 * operation until the completion callback has come (exactly once, on a
 * driver thread, possibly before the entry returns), then
 * kiv_operation_release. A host that gives up calls kiv_operation_cancel and
 * then kiv_operation_release.
 */
#ifndef KIV_SDK_KIV_DRIVER_H
#define KIV_SDK_KIV_DRIVER_H

#include <stdint.h>

#if defined(__GNUC__)
#define KIV_DRIVER_API __attribute__((visibility("default")))
#else
#define KIV_DRIVER_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t kiv_status;

enum {
  KIV_STATUS_OK = 0,
  KIV_STATUS_INVALID_ARGUMENT = 1,
  KIV_STATUS_NULL_POINTER = 2,
  KIV_STATUS_EXECUTOR_UNAVAILABLE = 3,
  KIV_STATUS_SHUT_DOWN = 4,
  KIV_STATUS_CANCELLED = 5,
  KIV_STATUS_FAILED = 6,
  KIV_STATUS_PANICKED = 7
};

/* Bytes owned by the receiver; all zero is the empty buffer. */
typedef struct kiv_buffer {
  uint8_t* data;
  uint64_t len;
  uint64_t cap;
} kiv_buffer;

typedef struct kiv_driver kiv_driver;
typedef struct kiv_session kiv_session;
typedef struct kiv_operation kiv_operation;

/* Status 0: result holds the result JSON and error is empty; otherwise
 * result is empty and error holds the message. Both are the receiver's. */
typedef void (*kiv_completion)(void* user, kiv_status status, kiv_buffer result, kiv_buffer error);

/* A new in-process driver runtime. options_json: the driver options object
 * ({"cli_client_compatibility": bool, "authorization": {...}}); empty input
 * is the empty object. Status 1 for invalid options. */
KIV_DRIVER_API kiv_status kiv_driver_new(const uint8_t* options_json, uint64_t options_len, kiv_driver** out_driver,
                          kiv_buffer* out_error);
/* Empties the slot, then frees the handle; the last reference to the runtime
 * starts its teardown. A null pointer or an empty slot does nothing. */
KIV_DRIVER_API void kiv_driver_free(kiv_driver** slot);

/* The capability catalogue (tools with the authorization requirement
 * records) as compact JSON text. */
KIV_DRIVER_API kiv_status kiv_driver_list_tools(kiv_driver* driver, kiv_buffer* out_json, kiv_buffer* out_error);

/* A trusted session from its options JSON: {"public_session", "mode",
 * "ttl_seconds", "idle_ttl_seconds", optional "capability_manifest_path",
 * "bounded_manifest_path", "transport_session"}. */
KIV_DRIVER_API kiv_status kiv_trusted_session_new(kiv_driver* driver, const uint8_t* options_json, uint64_t options_len,
                                   kiv_session** out_session, kiv_buffer* out_error);
KIV_DRIVER_API void kiv_trusted_session_free(kiv_session** slot);

/* Starts a tool call on the session; arguments must be one JSON object. */
KIV_DRIVER_API kiv_status kiv_session_call_tool(kiv_session* session, const uint8_t* name, uint64_t name_len, const uint8_t* args,
                                 uint64_t args_len, kiv_completion completion, void* user,
                                 kiv_operation** out_operation, kiv_buffer* out_error);
KIV_DRIVER_API void kiv_operation_cancel(kiv_operation* operation);
KIV_DRIVER_API void kiv_operation_release(kiv_operation* operation);

/* Frees a buffer the driver handed out and empties it. A null pointer or an
 * empty buffer does nothing. */
KIV_DRIVER_API void kiv_buffer_free(kiv_buffer* buffer);

#ifdef __cplusplus
}
#endif

#endif /* KIV_SDK_KIV_DRIVER_H */
