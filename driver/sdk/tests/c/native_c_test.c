/* A C host of libkiv_driver_native: creates a runtime, lists its tools,
 * binds a trusted session, calls a tool and frees every buffer and handle.
 * Compiled as C; exits 0 on success and prints what failed otherwise. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "kiv/sdk/kiv_driver.h"

static int failures = 0;

#define CHECK(cond, what)                                     \
  do {                                                        \
    if (!(cond)) {                                            \
      fprintf(stderr, "FAILED: %s (line %d)\n", what, __LINE__); \
      ++failures;                                             \
    }                                                         \
  } while (0)

static const uint8_t* bytes(const char* s) { return (const uint8_t*)s; }

/* Whether the buffer's bytes contain the text. */
static int buffer_has(const kiv_buffer* b, const char* text) {
  size_t n = strlen(text);
  if (b->data == NULL || b->len < n) return 0;
  for (uint64_t i = 0; i + n <= b->len; ++i)
    if (memcmp(b->data + i, text, n) == 0) return 1;
  return 0;
}

struct completion {
  pthread_mutex_t mu;
  pthread_cond_t cv;
  int calls;
  kiv_status status;
  kiv_buffer result;
  kiv_buffer error;
};

static void on_complete(void* user, kiv_status status, kiv_buffer result, kiv_buffer error) {
  struct completion* c = (struct completion*)user;
  pthread_mutex_lock(&c->mu);
  ++c->calls;
  c->status = status;
  c->result = result;
  c->error = error;
  pthread_cond_broadcast(&c->cv);
  pthread_mutex_unlock(&c->mu);
}

static int wait_completion(struct completion* c, int seconds) {
  struct timespec until;
  int done;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += seconds;
  pthread_mutex_lock(&c->mu);
  while (c->calls == 0)
    if (pthread_cond_timedwait(&c->cv, &c->mu, &until) != 0) break;
  done = c->calls;
  pthread_mutex_unlock(&c->mu);
  return done;
}

int main(void) {
  const char* driver_options =
      "{\"authorization\":{\"allowed_modes\":[\"standard\"],\"compatibility_mode\":\"standard\","
      "\"unrestricted_acknowledged\":false,\"max_session_ttl_seconds\":3600,\"max_idle_ttl_seconds\":600}}";
  const char* session_options =
      "{\"public_session\":\"c-host\",\"mode\":\"standard\",\"ttl_seconds\":60,\"idle_ttl_seconds\":30}";
  kiv_driver* driver = NULL;
  kiv_session* session = NULL;
  kiv_operation* operation = NULL;
  kiv_buffer error = {0};
  kiv_buffer json = {0};
  kiv_status status;
  struct completion done;

  /* A bad options text is refused with a message. */
  status = kiv_driver_new(bytes("{\"nope\":1}"), 10, &driver, &error);
  CHECK(status == KIV_STATUS_INVALID_ARGUMENT, "bad driver options give status 1");
  CHECK(driver == NULL, "no driver on failure");
  CHECK(error.len > 0, "bad driver options give a message");
  kiv_buffer_free(&error);
  CHECK(error.data == NULL && error.len == 0, "a freed buffer is empty");

  status = kiv_driver_new(bytes(driver_options), strlen(driver_options), &driver, &error);
  CHECK(status == KIV_STATUS_OK, "driver created");
  kiv_buffer_free(&error);
  if (driver == NULL) return 1;

  status = kiv_driver_list_tools(driver, &json, &error);
  CHECK(status == KIV_STATUS_OK, "tools listed");
  CHECK(buffer_has(&json, "\"name\":\"get_guide\""), "the list names get_guide");
  CHECK(buffer_has(&json, "\"enforcement_adapters\""), "the list carries the authorization records");
  kiv_buffer_free(&json);
  kiv_buffer_free(&error);

  status = kiv_trusted_session_new(driver, bytes(session_options), strlen(session_options), &session, &error);
  CHECK(status == KIV_STATUS_OK, "trusted session bound");
  kiv_buffer_free(&error);
  if (session == NULL) {
    kiv_driver_free(&driver);
    return 1;
  }

  /* Arguments that are not an object are refused at once; no callback. */
  status = kiv_session_call_tool(session, bytes("get_guide"), 9, bytes("[]"), 2, on_complete, NULL, &operation, &error);
  CHECK(status == KIV_STATUS_INVALID_ARGUMENT, "array arguments give status 1");
  CHECK(operation == NULL, "no operation on failure");
  CHECK(buffer_has(&error, "tool arguments must be a JSON object"), "the refusal says why");
  kiv_buffer_free(&error);

  memset(&done, 0, sizeof done);
  pthread_mutex_init(&done.mu, NULL);
  pthread_cond_init(&done.cv, NULL);
  status = kiv_session_call_tool(session, bytes("get_guide"), 9, bytes("{}"), 2, on_complete, &done, &operation, &error);
  CHECK(status == KIV_STATUS_OK, "call started");
  kiv_buffer_free(&error);
  CHECK(wait_completion(&done, 20) == 1, "completion came once");
  CHECK(done.status == KIV_STATUS_OK, "the call succeeded");
  CHECK(buffer_has(&done.result, "\"content\":["), "the result is an MCP result");
  CHECK(done.error.len == 0, "no error text on success");
  kiv_buffer_free(&done.result);
  kiv_buffer_free(&done.error);
  kiv_operation_release(operation);
  pthread_cond_destroy(&done.cv);
  pthread_mutex_destroy(&done.mu);

  kiv_trusted_session_free(&session);
  CHECK(session == NULL, "the session slot is emptied");
  kiv_trusted_session_free(&session);
  kiv_driver_free(&driver);
  CHECK(driver == NULL, "the driver slot is emptied");
  kiv_driver_free(&driver);
  kiv_buffer_free(NULL);

  if (failures == 0) printf("native C host: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
