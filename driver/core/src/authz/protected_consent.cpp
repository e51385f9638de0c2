#include "kiv/core/authz/protected_consent.hpp"

// g++ 12 misreads the coroutine frame's own allocation and deallocation pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cassert>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "authz/digest.hpp"
#include "kiv/core/authz/capability_classes.hpp"
#include "kiv/core/authz/permission_config.hpp"
#include "kiv/core/random_id.hpp"
#include "kiv/core/pipeline/session_registry.hpp"

namespace kiv::core {

namespace asio = boost::asio;

struct AsyncMutex::Waiter {
  explicit Waiter(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool granted = false;
};

void AsyncMutex::Guard::release() {
  if (m_ != nullptr) std::exchange(m_, nullptr)->unlock();
}

void AsyncMutex::unlock() {
  std::lock_guard lock(mu_);
  if (!waiters_.empty()) {
    auto w = waiters_.front();
    waiters_.pop_front();
    w->granted = true;  // the lock passes to this waiter
    w->timer.cancel();
    return;
  }
  locked_ = false;
}

void AsyncMutex::abandon(const std::shared_ptr<Waiter>& w) {
  bool pass_on = false;
  {
    std::lock_guard lock(mu_);
    if (w->granted) {
      pass_on = true;
    } else {
      for (auto it = waiters_.begin(); it != waiters_.end(); ++it)
        if (*it == w) {
          waiters_.erase(it);
          break;
        }
    }
  }
  if (pass_on) unlock();
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(mu_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    w = std::make_shared<Waiter>(ex);
    waiters_.push_back(w);
  }
  // Leaves the queue (or passes a lock just handed over) when this coroutine
  // is dropped or cancelled before it takes the lock.
  struct Leave {
    AsyncMutex* m;
    std::shared_ptr<Waiter> w;
    bool taken = false;
    ~Leave() {
      if (!taken) m->abandon(w);
    }
  } leave{this, w};
  auto [ec] = co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
  bool granted;
  {
    std::lock_guard lock(mu_);
    granted = w->granted;
  }
  if (!granted) co_return Guard();
  leave.taken = true;
  co_return Guard(this);
}

ConsentSleeper steady_timer_sleeper() {
  return [](std::chrono::milliseconds d) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, d);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  };
}

Json ProtectedConsentRequest::to_json() const {
  Json o = Json::object();
  o["schema"] = kConsentRequestSchema;
  o["nonce"] = nonce;
  o["generation"] = generation;
  o["daemon_instance"] = daemon_instance;
  o["permission_mode"] = permission_mode_name(permission_mode);
  o["managed_policy_sha256"] = managed_policy_sha256 ? Json(*managed_policy_sha256) : Json(nullptr);
  o["user_policy_sha256"] = user_policy_sha256 ? Json(*user_policy_sha256) : Json(nullptr);
  o["operation"] = operation;
  o["risk_class"] = risk_tier_word(risk);
  o["public_session"] = public_session;
  o["transport_session"] = transport_session;
  o["resource"] = resource.get();
  o["human_summary"] = human_summary;
  o["expires_unix_ms"] = expires_unix_ms;
  return o;
}

std::string build_protected_consent_request(const ProtectedConsentRequest& request) {
  return authz_detail::sha256_hex(to_text(request.to_json()));
}

std::string protected_resource_digest(std::string_view adapter, const Json& resource) {
  Json o = Json::object();
  o["adapter_id"] = adapter;
  o["resource"] = resource;
  return authz_detail::sha256_hex(to_text(o));
}

ProtectedConsentService::ProtectedConsentService(Options options) : options_(std::move(options)) {}

ProtectedConsentService::~ProtectedConsentService() {
  for (auto& [key, grant] : grants_) grant.approval.revoke();
  grants_.clear();
}

void ProtectedConsentService::set_confirmation_provider(std::shared_ptr<ConfirmationProvider> provider) {
  std::lock_guard lock(provider_mu_);
  provider_ = std::move(provider);
}

std::shared_ptr<ConfirmationProvider> ProtectedConsentService::confirmation_provider() {
  std::lock_guard lock(provider_mu_);
  return provider_;
}

LabelStandingInfo ProtectedConsentService::standing(const ConsentSessionIdentity& identity) const {
  // The registry names the session of a labelled call by its session key
  // (the label in the runtime's namespace).
  if (!identity.public_label || !options_.label_standing) return {};
  return options_.label_standing(identity.session_key);
}

std::optional<ProtectedGrant> ProtectedConsentService::lookup(const ProtectedGrantKey& key,
                                                              const ConsentAuthorization& auth) {
  auto now = options_.clock->steady_now();
  std::lock_guard lock(grants_mu_);
  for (auto it = grants_.begin(); it != grants_.end(); ++it) {
    if (!(it->first == key)) continue;
    ProtectedGrant& g = it->second;
    auto idle = now > g.last_used ? now - g.last_used : std::chrono::steady_clock::duration::zero();
    auto age = now > g.created_at ? now - g.created_at : std::chrono::steady_clock::duration::zero();
    bool valid = !g.approval.is_revoked() && idle < g.idle_timeout && age < g.absolute_lifetime &&
                 g.mode == auth.mode && g.managed_policy_digest == auth.managed_policy_digest &&
                 g.user_policy_digest == auth.user_policy_digest;
    if (!valid) {
      grants_.erase(it);
      return std::nullopt;
    }
    g.last_used = now;
    return g;
  }
  return std::nullopt;
}

Task<Expected<Approval, AuthorizationOutcome>> ProtectedConsentService::await_confirmation(
    ProtectedConsentRequest request) {
  using K = AuthorizationOutcome::Kind;
  using Result = Expected<Approval, AuthorizationOutcome>;
  std::shared_ptr<ConfirmationProvider> provider;
  {
    std::lock_guard lock(provider_mu_);
    provider = provider_;
  }
  if (!provider) co_return Result(unexpected(AuthorizationOutcome{K::no_provider, {}, {}}));
  const Clock& clock = *options_.clock;
  if (request.expires_unix_ms < unix_millis(clock)) co_return Result(unexpected(AuthorizationOutcome{K::expired, {}, {}}));
  if (build_protected_consent_request(request) != request.digest)
    co_return Result(unexpected(AuthorizationOutcome{K::scope_mismatch, {}, {}}));
  std::uint64_t now_ms = unix_millis(clock);
  if (request.expires_unix_ms <= now_ms) co_return Result(unexpected(AuthorizationOutcome{K::expired, {}, {}}));
  auto remaining = std::chrono::milliseconds(request.expires_unix_ms - now_ms);

  using namespace asio::experimental::awaitable_operators;
  auto answer_task = provider->confirm_request(request);
  auto limit_task = options_.sleeper(remaining);
  auto raced = co_await (std::move(answer_task) || std::move(limit_task));
  if (raced.index() == 1) co_return Result(unexpected(AuthorizationOutcome{K::host_failed, "request timed out", {}}));
  auto& answer = std::get<0>(raced);
  if (!answer) co_return Result(unexpected(AuthorizationOutcome{K::host_failed, answer.error(), {}}));
  if (answer->request_digest != request.digest)
    co_return Result(unexpected(AuthorizationOutcome{K::scope_mismatch, {}, {}}));
  if (answer->decision == ConfirmationDecision::canceled)
    co_return Result(unexpected(AuthorizationOutcome{K::canceled, {}, {}}));
  if (answer->decision != ConfirmationDecision::approved)
    co_return Result(unexpected(AuthorizationOutcome{K::declined, {}, {}}));
  if (request.expires_unix_ms < unix_millis(clock)) co_return Result(unexpected(AuthorizationOutcome{K::expired, {}, {}}));
  Approval approval;
  approval.request_digest = request.digest;
  approval.provider_id = std::string(provider->provider_id());
  approval.revoked = std::make_shared<std::atomic<bool>>(false);
  approval.activation_id = random_uuid_v4();
  co_return Result(std::move(approval));
}

Task<ProtectedConsentResult> ProtectedConsentService::request_protected_consent(
    const Json& resource, std::chrono::nanoseconds idle_timeout, std::chrono::nanoseconds absolute_lifetime,
    const ConsentAuthorization& auth, std::string_view adapter_name, const ConsentSessionIdentity& identity,
    std::string_view prompt, std::uint8_t risk) {
  using K = AuthorizationOutcome::Kind;
  const std::string adapter(adapter_name);
  const AdapterDescriptor* descriptor = find_adapter(adapter);
  if (descriptor == nullptr)
    co_return AuthorizationOutcome{K::host_failed, "protected resource adapter '" + adapter + "' is not registered", {}};
  if (auth.manifest) {
    if (auto err = auth.manifest->protected_resource_descriptor(adapter, resource))
      co_return AuthorizationOutcome{K::outside_manifest, *err, {}};
  }
  if (adapter == "process_control" && auth.mode == PermissionMode::standard && resource.is_object()) {
    auto it = resource.find("driver_owned");
    if (it != resource.end() && it->is_boolean() && it->get<bool>()) co_return ConsentAdmission{};
  }
  switch (mode_behavior(descriptor->profile_behavior_class, auth.mode)) {
    case ModeBehavior::allow: co_return ConsentAdmission{};
    case ModeBehavior::manifest:
      if (auth.manifest) co_return ConsentAdmission{};
      co_return AuthorizationOutcome{K::outside_manifest, "bounded mode has no approved capability manifest", {}};
    case ModeBehavior::deny:
      co_return AuthorizationOutcome{
          K::host_failed, "adapter '" + adapter + "' is denied in " + std::string(permission_mode_name(auth.mode)) + " mode",
          {}};
    case ModeBehavior::require_grant: break;
  }

  const LabelStandingInfo first = standing(identity);
  const bool cacheable = first.standing == LabelStanding::absent || first.standing == LabelStanding::active;
  auto same_standing = [&first](const LabelStandingInfo& now) {
    if (now.standing != first.standing) return false;
    return now.standing == LabelStanding::absent || now.epoch == first.epoch;
  };
  const std::string resource_digest = protected_resource_digest(adapter, resource);
  ProtectedGrantKey key;
  if (first.standing == LabelStanding::active) key.label_epoch = first.epoch;
  key.session_key = identity.session_key;
  key.adapter = adapter;
  key.resource_digest = resource_digest;
  key.public_label = identity.public_label;
  key.transport_session = identity.transport_session;

  if (cacheable) {
    if (auto g = lookup(key, auth)) co_return ConsentAdmission{std::move(g)};
  }

  AsyncMutex::Guard guard = co_await consent_lock_.lock();
  if (!guard.held()) co_return AuthorizationOutcome{K::canceled, {}, {}};
  if (cacheable) {
    if (!same_standing(standing(identity))) co_return AuthorizationOutcome{K::canceled, {}, {}};
    if (auto g = lookup(key, auth)) co_return ConsentAdmission{std::move(g)};
  }

  ProtectedConsentRequest request;
  request.nonce = uuid_text(random_uuid_v4());
  request.generation = request_counter_.fetch_add(1);
  request.daemon_instance = options_.daemon_instance;
  request.permission_mode = auth.mode;
  request.managed_policy_sha256 = auth.managed_policy_digest;
  request.user_policy_sha256 = auth.user_policy_digest;
  request.operation = adapter;
  request.risk = risk;
  request.public_session = auth.bound_public_session   ? *auth.bound_public_session
                           : identity.public_label      ? *identity.public_label
                                                        : std::string("compatibility");
  request.transport_session = auth.bound_transport_session ? *auth.bound_transport_session : request.public_session;
  request.resource = AnyJson(resource);
  request.human_summary = std::string(prompt);
  auto wall = options_.clock->system_now().time_since_epoch();
  auto wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall).count();
  request.expires_unix_ms = wall_ms < 0 ? kConsentRequestLifetimeMs
                                        : static_cast<std::uint64_t>(wall_ms) + kConsentRequestLifetimeMs;
  request.digest = build_protected_consent_request(request);
  assert(auth.mode == PermissionMode::standard && "handled before protected admission");

  auto confirmed = co_await await_confirmation(std::move(request));
  if (!confirmed) co_return confirmed.error();

  ProtectedGrant grant;
  grant.adapter = adapter;
  grant.resource_digest = resource_digest;
  grant.approval = *confirmed;
  grant.managed_policy_digest = auth.managed_policy_digest;
  grant.user_policy_digest = auth.user_policy_digest;
  grant.mode = auth.mode;
  grant.created_at = grant.last_used = options_.clock->steady_now();
  grant.idle_timeout = idle_timeout;
  grant.absolute_lifetime = absolute_lifetime;

  if (cacheable) {
    std::lock_guard lock(grants_mu_);
    if (!same_standing(standing(identity))) {
      grant.approval.revoke();
      co_return AuthorizationOutcome{K::canceled, {}, {}};
    }
    bool replaced = false;
    for (auto& [k, g] : grants_) {
      if (k == key) {
        g = grant;
        replaced = true;
        break;
      }
    }
    if (!replaced) grants_.emplace_back(key, grant);
  }
  co_return ConsentAdmission{std::move(grant)};
}

std::optional<Approval> ProtectedConsentService::revoke_protected_grants(const ConsentSessionIdentity& identity,
                                                                         std::string_view adapter,
                                                                         const Json& resource) {
  const std::string digest = protected_resource_digest(adapter, resource);
  std::optional<Approval> last;
  std::lock_guard lock(grants_mu_);
  for (auto it = grants_.begin(); it != grants_.end();) {
    const ProtectedGrantKey& k = it->first;
    if (k.session_key == identity.session_key && k.adapter == adapter && k.resource_digest == digest &&
        k.public_label == identity.public_label && k.transport_session == identity.transport_session) {
      it->second.approval.revoke();
      last = it->second.approval;
      it = grants_.erase(it);
    } else {
      ++it;
    }
  }
  return last;
}

std::vector<Approval> ProtectedConsentService::revoke_label_grants(std::string_view label) {
  std::vector<Approval> out;
  std::lock_guard lock(grants_mu_);
  for (auto it = grants_.begin(); it != grants_.end();) {
    if (it->first.public_label && it->first.session_key == label) {
      it->second.approval.revoke();
      out.push_back(it->second.approval);
      it = grants_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::size_t ProtectedConsentService::grant_count() {
  std::lock_guard lock(grants_mu_);
  return grants_.size();
}

LabelStandingSource label_standing_from(std::shared_ptr<SessionRegistry> registry) {
  return [registry = std::move(registry)](std::string_view label) {
    std::lock_guard lock(registry->mutex());
    auto it = registry->slots.find(label);
    if (it == registry->slots.end()) return LabelStandingInfo{};
    LabelStanding standing = it->second.state == SessionState::active    ? LabelStanding::active
                             : it->second.state == SessionState::closing ? LabelStanding::inactive_ending
                                                                        : LabelStanding::inactive_ended;
    return LabelStandingInfo{standing, it->second.generation};
  };
}

ConsentAuthorization consent_authorization_of(const AuthorizationContext& context) {
  ConsentAuthorization a;
  a.mode = context.mode;
  a.manifest = context.manifest;
  a.managed_policy_digest = configured_policy_digest(configured_managed_policy());
  a.user_policy_digest = configured_policy_digest(configured_user_policy());
  return a;
}

ConsentSessionIdentity consent_identity_of(const ConsentCaller& caller) {
  ConsentSessionIdentity id;
  id.session_key = caller.session_key;
  if (caller.keys != nullptr) {
    id.public_label = caller.keys->public_session_label;
    id.transport_session = caller.keys->transport_session_id;
  }
  return id;
}

Task<ConsentResult> ProtectedConsentService::request_protected_consent(const ConsentDescriptor& descriptor,
                                                                       const ConsentCaller& caller) {
  ConsentAuthorization auth;
  if (caller.authorization != nullptr) auth = consent_authorization_of(*caller.authorization);
  ConsentSessionIdentity identity = consent_identity_of(caller);
  auto result = co_await request_protected_consent(
      descriptor.resource.get(), std::chrono::seconds(descriptor.idle_timeout_s),
      std::chrono::seconds(descriptor.absolute_lifetime_s), auth, descriptor.capability, identity, descriptor.prompt,
      descriptor.risk);
  if (auto* outcome = std::get_if<AuthorizationOutcome>(&result)) co_return ConsentResult(std::move(*outcome));
  ConsentApproved approved;
  const auto& admission = std::get<ConsentAdmission>(result);
  if (admission.grant) {
    Json record = Json::object();
    record["request_digest"] = admission.grant->approval.request_digest;
    record["provider_id"] = admission.grant->approval.provider_id;
    approved.approval_record = AnyJson(record);
  }
  co_return ConsentResult(std::move(approved));
}

void ProtectedConsentService::revoke_protected_grants(const ConsentCaller& caller, std::string_view capability,
                                                      const Json& resource) {
  if (auto approval = revoke_protected_grants(consent_identity_of(caller), capability, resource)) approval->revoke();
}

}  // namespace kiv::core
