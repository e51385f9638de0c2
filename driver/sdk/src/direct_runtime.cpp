#include "kiv/sdk/direct_runtime.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "kiv/core/authz/permission_config.hpp"
#include "kiv/core/service/argument_readers.hpp"
#include "kiv/core/sessions/capture_scale.hpp"

namespace kiv::sdk {

struct ReaperStop {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
};

std::uint64_t ttl_seconds_from_text(const char* text) {
  constexpr std::uint64_t kDefault = 300;
  if (text == nullptr) return kDefault;
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefault;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefault;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return kDefault;
    value = value * 10 + digit;
  }
  return value == 0 ? kDefault : value;
}

ReaperSettings reaper_settings_from_env() {
  ReaperSettings s;
  s.recording_idle_ttl_secs = ttl_seconds_from_text(std::getenv("KIV_DRIVER_RS_RECORDING_IDLE_TTL_SECS"));
  std::uint64_t session = ttl_seconds_from_text(std::getenv("KIV_DRIVER_RS_SESSION_IDLE_TTL_SECS"));
  s.session_idle_ttl = std::chrono::seconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(session, std::numeric_limits<std::int64_t>::max() / 1000000000)));
  return s;
}

std::uint64_t unix_seconds_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string DirectRuntime::prefix() const { return "__kiv_runtime_" + id_ + ":"; }

std::shared_ptr<core::AuthorizationContext> DirectRuntime::compatibility_context(
    std::optional<std::string> owner_label) const {
  std::shared_ptr<core::AuthorizationContext> ctx;
  if (runtime_authorization_) {
    ctx = core::authorization_context_of(*runtime_authorization_);
  } else {
    ctx = std::make_shared<core::AuthorizationContext>();
    ctx->runtime_id = runtime_id_;
  }
  ctx->owner_label = std::move(owner_label);
  return ctx;
}

void DirectRuntime::reap_once(std::chrono::steady_clock::time_point now) {
  core::SessionRegistry& sessions = *core().sessions;
  const std::string runtime_prefix = prefix();
  std::vector<std::string> idle;
  {
    std::lock_guard lock(sessions.mutex());
    for (const auto& [key, slot] : sessions.slots) {
      if (slot.state != core::SessionState::active) continue;
      if (key == "default" || key.rfind(runtime_prefix, 0) != 0) continue;
      if (slot.in_flight != 0 || slot.last_activity > now) continue;
      auto limit = slot.idle_limit ? *slot.idle_limit
                                   : std::chrono::duration_cast<std::chrono::nanoseconds>(reaper_settings_.session_idle_ttl);
      if (now - slot.last_activity >= limit) idle.push_back(key);
    }
  }
  core::IdleCondition condition{now, std::chrono::duration_cast<std::chrono::nanoseconds>(reaper_settings_.session_idle_ttl)};
  for (const auto& key : idle) (void)sessions.close_driver_session(key, true, false, std::nullopt, condition);

  const std::uint64_t now_secs = unix_seconds_now();
  const std::uint64_t last = shared_->last_call_time.load();
  const std::uint64_t idle_secs = now_secs > last ? now_secs - last : 0;
  if (idle_secs >= reaper_settings_.recording_idle_ttl_secs && platform_->recorder) {
    auto state = platform_->recorder->current_recording_state();
    if (state.active)
      (void)platform_->recorder->finish_recording_for_session(
          PlatformRecorder::Filter{PlatformRecorder::Filter::Kind::recording_id, state.recording_id});
  }
}

void DirectRuntime::run_reaper(std::weak_ptr<DirectRuntime> weak, std::shared_ptr<ReaperStop> stop,
                               ReaperSettings settings) {
  for (;;) {
    {
      std::unique_lock l(stop->mu);
      if (stop->cv.wait_for(l, settings.tick, [&] { return stop->stop; })) return;
    }
    std::shared_ptr<DirectRuntime> runtime = weak.lock();
    if (!runtime) return;
    runtime->reap_once(std::chrono::steady_clock::now());
    // When this was the last reference, the teardown runs here and detaches
    // this thread.
    runtime.reset();
  }
}

DirectRuntime::~DirectRuntime() {
  shared_->lifecycle.store(2);
  {
    std::lock_guard lock(reaper_mu_);
    if (reaper_stop_) {
      {
        std::lock_guard l(reaper_stop_->mu);
        reaper_stop_->stop = true;
      }
      reaper_stop_->cv.notify_all();
      if (reaper_thread_.joinable()) {
        if (reaper_thread_.get_id() == std::this_thread::get_id()) {
          reaper_thread_.detach();
        } else {
          reaper_thread_.join();
        }
      }
      reaper_stop_.reset();
    }
  }
  session_table_->revoke_all_session_authorizations();
  if (platform_ && platform_->assembled) {
    core::SessionRegistry& sessions = *platform_->core().sessions;
    const std::string runtime_prefix = prefix();
    std::vector<std::string> keys;
    {
      std::lock_guard lock(sessions.mutex());
      for (const auto& [key, slot] : sessions.slots)
        if (key.rfind(runtime_prefix, 0) == 0 && slot.bound()) keys.push_back(key);
    }
    for (const auto& key : keys) sessions.request_session_end(key, std::nullopt);
    core::purge_namespace_sessions(sessions, runtime_prefix);
    if (platform_->recorder)
      (void)platform_->recorder->finish_recording_for_session(PlatformRecorder::Filter{});
  }
  platform_.reset();
  runtime_authorization_.reset();
  trusted_registry_.reset();
  host_object_.reset();
}

namespace {

Expected<core::RuntimeAuthorization, std::string> explicit_authorization_config(const RuntimeAuthorizationCeiling& c,
                                                                               core::RuntimeId id) {
  core::RuntimeAuthorization r;
  r.runtime_id = id;
  for (auto m : c.allowed_modes) r.ceiling.permitted.insert(to_permission_mode(m));
  r.ceiling.unrestricted_permitted = c.unrestricted_acknowledged;
  r.user_policy_digest = core::configured_policy_digest(core::configured_user_policy());
  r.managed_policy_digest = core::configured_policy_digest(core::configured_managed_policy());
  r.environment_lease = core::process_environment_lease();
  return r;
}

std::shared_ptr<core::SessionAuthorizationRegistry> explicit_trusted_registry(const RuntimeAuthorizationCeiling& c) {
  core::AuthorizationCeiling ceiling;
  ceiling.user_policy_digest = core::configured_policy_digest(core::configured_user_policy());
  ceiling.managed_policy_digest = core::configured_policy_digest(core::configured_managed_policy());
  ceiling.max_session_ttl = std::chrono::duration_cast<std::chrono::nanoseconds>(c.max_session_ttl);
  ceiling.max_idle_ttl = std::chrono::duration_cast<std::chrono::nanoseconds>(c.max_idle_ttl);
  for (auto m : c.allowed_modes) ceiling.allowed_modes.insert(to_permission_mode(m));
  ceiling.unrestricted_acknowledged = c.unrestricted_acknowledged;
  ceiling.delegation_enabled = true;
  return std::make_shared<core::SessionAuthorizationRegistry>(std::move(ceiling));
}

}  // namespace

Expected<DirectRuntimeHandle, SdkError> create_direct_runtime(DirectRuntimeOptions options) {
  return create_direct_runtime_with(std::move(options), reaper_settings_from_env());
}

Expected<DirectRuntimeHandle, SdkError> create_direct_runtime_with(DirectRuntimeOptions options,
                                                                  ReaperSettings settings) {
  const core::RuntimeId id = core::random_runtime_id();
  Expected<core::RuntimeAuthorization, std::string> config =
      options.authorization_ceiling ? explicit_authorization_config(*options.authorization_ceiling, id)
                                    : core::runtime_authorization_from_env(id);
  if (!config) return unexpected(SdkError::configuration(config.error()));

  Expected<std::shared_ptr<const core::SessionAuthorization>, std::string> runtime_auth =
      options.permission_mode
          ? core::new_runtime_session_authorization(*config, to_permission_mode(*options.permission_mode),
                                                    options.capability_manifest)
          : core::new_session_authorization(*config);
  if (!runtime_auth) return unexpected(SdkError::configuration(runtime_auth.error()));

  std::shared_ptr<core::SessionAuthorizationRegistry> trusted;
  if (options.authorization_ceiling) {
    trusted = explicit_trusted_registry(*options.authorization_ceiling);
  } else {
    auto from_env = core::authorization_registry_from_env();
    if (!from_env) return unexpected(SdkError::configuration(from_env.error()));
    trusted = std::move(*from_env);
  }

  const std::string id_hex = core::runtime_hex(id);
  std::shared_ptr<PlatformRecord> platform;
  {
    core::ThreadConnectionScope scope(id_hex);
    platform = start_linux_platform(options);
  }

  auto runtime = std::shared_ptr<DirectRuntime>(new DirectRuntime());
  platform->weak_cell->set(platform);
  runtime->runtime_id_ = id;
  runtime->id_ = id_hex;
  runtime->platform_ = std::move(platform);
  runtime->authorization_config_ = std::move(*config);
  runtime->runtime_authorization_ = std::move(*runtime_auth);
  runtime->trusted_registry_ = std::move(trusted);
  runtime->reaper_settings_ = settings;
  runtime->host_object_ = std::move(options.host_object);
  runtime->shared_->core = &runtime->core();
  runtime->shared_->last_call_time.store(unix_seconds_now());
  if (auto recorder = runtime->platform_->recorder) {
    std::weak_ptr<PlatformRecorder> weak = recorder;
    runtime->shared_->finish_recording_for_session = [weak](const std::string& key) {
      if (auto r = weak.lock())
        (void)r->finish_recording_for_session(PlatformRecorder::Filter{PlatformRecorder::Filter::Kind::session_key, key});
    };
  }

  auto stop = std::make_shared<ReaperStop>();
  std::thread reaper;
  try {
    reaper = std::thread(&DirectRuntime::run_reaper, std::weak_ptr<DirectRuntime>(runtime), stop, settings);
  } catch (const std::exception&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  {
    std::lock_guard lock(runtime->reaper_mu_);
    runtime->reaper_stop_ = std::move(stop);
    runtime->reaper_thread_ = std::move(reaper);
  }
  return DirectRuntimeHandle{id_hex, std::move(runtime)};
}

}  // namespace kiv::sdk
