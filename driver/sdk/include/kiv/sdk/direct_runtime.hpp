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
// parts, the host object last.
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
#include "kiv/core/authorization.hpp"
#include "kiv/core/authz/authorization_registry.hpp"
#include "kiv/core/authz/session_authorization.hpp"
#include "kiv/sdk/linux_startup.hpp"
#include "kiv/sdk/options.hpp"
#include "kiv/sdk/sdk_error.hpp"

namespace kiv::sdk {

// A reader-writer gate that guards no data: the executor holds one reader
// permit around each call; at most 2^29-1 at once.
class CallGate {
 public:
  static constexpr std::uint64_t kMaxReaders = (1u << 29) - 1;
  class Permit {
   public:
    Permit() = default;
    explicit Permit(CallGate* gate) : gate_(gate) {}
    Permit(Permit&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept;
    ~Permit();
    bool held() const { return gate_ != nullptr; }

   private:
    CallGate* gate_ = nullptr;
  };
  std::optional<Permit> try_read();
  std::uint64_t readers() const { return readers_.load(); }

 private:
  std::atomic<std::uint64_t> readers_{0};
};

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
  core::DriverCore& core() { return *platform_->core; }
  const core::RuntimeAuthorization& authorization_config() const { return authorization_config_; }
  const std::shared_ptr<const core::SessionAuthorization>& runtime_authorization() const {
    return runtime_authorization_;
  }
  // Per-session authorizations the runtime hands out.
  core::SessionAuthorizationTable& session_authorizations() { return *session_table_; }
  // The registry in which trusted service sessions are bound.
  const std::shared_ptr<core::SessionAuthorizationRegistry>& trusted_registry() const { return trusted_registry_; }

  // 0 live, 2 shut down.
  std::uint8_t state() const { return state_.load(); }
  std::atomic<std::uint64_t> last_activity_secs{0};
  CallGate call_gate;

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
  std::atomic<std::uint8_t> state_{0};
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
