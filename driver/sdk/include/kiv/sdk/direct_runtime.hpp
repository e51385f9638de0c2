// The direct runtime: the driver living inside the host's own process.
//
// It owns the Linux platform record (tools and stores), the runtime's
// authorization, a namespace of driver sessions in the process-wide session
// registry (keys "__kiv_runtime_{id}:{name}"), a call gate and a
// last-activity clock for the executor, and a reaper thread that closes the
// runtime's idle sessions and finishes an idle recording every 30 seconds.
//
// The runtime lives as long as any shared reference to it: the host's
// handle, calls in flight, and the reaper for the length of one tick. When
// the last reference goes, the teardown stops the reaper (joined, or
// detached when the teardown runs on the reaper thread itself), ends the
// runtime's sessions, removes every trace of its namespace and releases its
// parts, the host object last. Calls run through the admission gate's
// runtime call (gate/runtime_call.hpp) on the runtime's shared state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "kiv/contract/expected.hpp"
#include "kiv/core/pipeline/authorization.hpp"
#include "kiv/core/authz/authorization_registry.hpp"
#include "kiv/core/authz/session_authorization.hpp"
#include "kiv/core/gate/runtime_call.hpp"
#include "kiv/sdk/linux_startup.hpp"
#include "kiv/sdk/options.hpp"
#include "kiv/sdk/sdk_error.hpp"

namespace kiv::sdk {

// The idle limits of a runtime's reaper, read once at creation.
struct ReaperSettings {
  std::chrono::seconds session_idle_ttl{300};
  std::uint64_t recording_idle_ttl_secs = 300;
  std::chrono::milliseconds tick{30000};
};
// KIV_DRIVER_RS_SESSION_IDLE_TTL_SECS and KIV_DRIVER_RS_RECORDING_IDLE_TTL_SECS:
// an unsigned 64-bit decimal with at most one leading '+', not 0; anything
// else gives 300.
std::uint64_t ttl_seconds_from_text(const char* text);
ReaperSettings reaper_settings_from_env();

struct DirectRuntimeHandle;
struct ReaperStop;

class DirectRuntime {
 public:
  ~DirectRuntime();
  DirectRuntime(const DirectRuntime&) = delete;
  DirectRuntime& operator=(const DirectRuntime&) = delete;

  const core::RuntimeId& runtime_id() const { return runtime_id_; }
  // 32 lower-case hexadecimal digits.
  const std::string& id() const { return id_; }
  // "__kiv_runtime_{id}:"
  std::string prefix() const;

  PlatformRecord& platform() { return *platform_; }
  core::DriverCore& core() { return platform_->core(); }
  // What calls read and write: the lifecycle state (0 live, 2 shut down),
  // the time of the latest call, and the call gate held around each call.
  core::RuntimeSharedState& shared() { return *shared_; }
  const core::RuntimeAuthorization& authorization_config() const { return authorization_config_; }
  const std::shared_ptr<const core::SessionAuthorization>& runtime_authorization() const {
    return runtime_authorization_;
  }
  // Per-session authorizations the runtime hands out.
  core::SessionAuthorizationTable& session_authorizations() { return *session_table_; }
  // The registry in which trusted service sessions are bound.
  const std::shared_ptr<core::SessionAuthorizationRegistry>& trusted_registry() const { return trusted_registry_; }

  // 0 live, 2 shut down.
  std::uint8_t state() const { return shared_->lifecycle.load(); }
  // Seconds since the Unix epoch at the start of the latest call.
  std::atomic<std::uint64_t>& last_activity_secs() { return shared_->last_call_time; }

  // The authorization context of calls that run in this runtime's
  // compatibility authorization, owned by the transport `owner_label`.
  std::shared_ptr<core::AuthorizationContext> compatibility_context(std::optional<std::string> owner_label) const;

  // One reaper tick, run at `now` (what the reaper thread does every tick).
  void reap_once(std::chrono::steady_clock::time_point now);

 private:
  friend Expected<DirectRuntimeHandle, SdkError> create_direct_runtime_with(DirectRuntimeOptions options,
                                                                          ReaperSettings settings);
  DirectRuntime() = default;
  static void run_reaper(std::weak_ptr<DirectRuntime> runtime, std::shared_ptr<ReaperStop> stop,
                         ReaperSettings settings);

  core::RuntimeId runtime_id_{};
  std::string id_;
  std::shared_ptr<PlatformRecord> platform_;
  core::RuntimeAuthorization authorization_config_;
  std::shared_ptr<core::SessionAuthorizationTable> session_table_ = std::make_shared<core::SessionAuthorizationTable>();
  std::shared_ptr<const core::SessionAuthorization> runtime_authorization_;
  std::shared_ptr<core::SessionAuthorizationRegistry> trusted_registry_;
  ReaperSettings reaper_settings_;
  std::mutex reaper_mu_;
  std::shared_ptr<ReaperStop> reaper_stop_;
  std::thread reaper_thread_;
  std::shared_ptr<void> host_object_;
  std::unique_ptr<core::RuntimeSharedState> shared_ = std::make_unique<core::RuntimeSharedState>();
};

struct DirectRuntimeHandle {
  std::string id;
  std::shared_ptr<DirectRuntime> runtime;
};

// Creates the runtime (the options are consumed). Fails with the
// configuration kind when the authorization cannot be built.
Expected<DirectRuntimeHandle, SdkError> create_direct_runtime(DirectRuntimeOptions options);
// The same with explicit reaper settings (tests).
Expected<DirectRuntimeHandle, SdkError> create_direct_runtime_with(DirectRuntimeOptions options,
                                                                  ReaperSettings settings);

// Seconds since the Unix epoch; 0 before it.
std::uint64_t unix_seconds_now();

}  // namespace kiv::sdk
