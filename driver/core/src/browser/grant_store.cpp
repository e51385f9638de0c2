#include "kiv/core/browser/grant_store.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kiv/core/browser/page_input.hpp"
#include "kiv/core/sessions/blocking.hpp"

namespace kiv::core {
namespace {

namespace asio = boost::asio;
using TimePoint = std::chrono::steady_clock::time_point;

std::optional<std::string> current_managed_digest() { return configured_policy_digest(configured_managed_policy()); }
std::optional<std::string> current_policy_digest() { return configured_policy_digest(configured_user_policy()); }

// The first limit or configuration change that ends the grant, if any.
bool grant_expired(const ExistingProfileGrant& g, TimePoint now, std::optional<PermissionMode> task_mode) {
  if (elapsed_since(now, g.last_used) > kGrantIdleLimit) return true;
  if (elapsed_since(now, g.granted_at) > kGrantLifetime) return true;
  if (g.approval && g.approval->revoked && g.approval->revoked->load()) return true;
  PermissionMode mode{};
  if (task_mode) {
    mode = *task_mode;
  } else {
    const auto& env = configured_permission_mode();
    if (!env) return true;
    mode = *env;
  }
  if (mode != g.permission_mode) return true;
  if (current_managed_digest() != g.managed_policy_digest) return true;
  if (current_policy_digest() != g.policy_digest) return true;
  return false;
}

}  // namespace

BrowserGrantKey existing_profile_grant_key(std::string_view session, const std::optional<std::string>& label,
                                           std::int64_t pid) {
  std::optional<std::string_view> second;
  if (label) second = *label;
  return new_browser_grant_key(session, second, static_cast<std::uint64_t>(pid));
}

bool same_approved_process(const ProcessFingerprint& approved, const ProcessFingerprint& live) {
  if (approved.pid != live.pid) return false;
  if (approved.start_time != live.start_time) return false;
  if (approved.executable && live.executable && *approved.executable != *live.executable) return false;
  return true;
}

ExistingProfileGrant ExistingProfileGrantStore::enter_grant(const BrowserGrantKey& key, ExistingProfileGrant grant,
                                                            std::optional<PermissionMode> task_mode) {
  auto t = now();
  grant.attachment = AttachmentState::active();
  grant.granted_at = grant.last_used = t;
  grant.reconnect_budget = kGrantReconnectBudget;
  grant.attachment_generation = next_generation();
  if (task_mode) {
    grant.permission_mode = *task_mode;
  } else {
    const auto& env = configured_permission_mode();
    grant.permission_mode = env ? *env : PermissionMode::standard;
  }
  grant.managed_policy_digest = current_managed_digest();
  grant.policy_digest = current_policy_digest();
  std::lock_guard lock(mu_);
  grants_[key] = grant;
  return grant;
}

void ExistingProfileGrantStore::append_grant_record(ExistingProfileGrant grant) {
  if (grant.attachment.kind == AttachmentState::Kind::detached) grant.attachment.refusal.reset();
  std::lock_guard lock(mu_);
  records_.push_back(std::move(grant));
}

bool ExistingProfileGrantStore::holders_live(const std::set<std::uint64_t>& holders, TimePoint now) {
  if (holders.empty()) return false;
  std::lock_guard lock(mu_);
  for (auto holder : holders) {
    bool expired = false;
    for (const auto& r : records_) {
      if (r.attachment_generation == holder && r.attachment.kind == AttachmentState::Kind::idle &&
          elapsed_since(now, r.attachment.idle_since) > idle_limit_) {
        expired = true;
        break;
      }
    }
    if (!expired) return true;
  }
  return false;
}

std::optional<ExistingProfileGrant> ExistingProfileGrantStore::find(const BrowserGrantKey& key) {
  std::lock_guard lock(mu_);
  auto it = grants_.find(key);
  if (it == grants_.end()) return std::nullopt;
  return it->second;
}

std::vector<ExistingProfileGrant> ExistingProfileGrantStore::records() {
  std::lock_guard lock(mu_);
  return records_;
}

void hand_over_cleanup_duty(std::map<BrowserGrantKey, ExistingProfileGrant>& grants, ExistingProfileGrant& removed) {
  if (!removed.cleanup_duty || grants.empty()) return;
  for (auto& [_, g] : grants) {
    if (g.pid == removed.pid && g.browser_kind == removed.browser_kind &&
        same_approved_process(g.approved_process, removed.approved_process)) {
      g.cleanup_duty = true;
      removed.cleanup_duty = false;
      return;
    }
  }
}

asio::awaitable<GrantTake> take_existing_profile_grant(GrantServices services, std::string session,
                                                       std::optional<std::string> label, std::int64_t pid,
                                                       std::optional<PermissionMode> task_mode) {
  auto key = existing_profile_grant_key(session, label, pid);
  auto now = services.store->now();
  std::optional<ExistingProfileGrant> removed;
  auto taken = services.store->with_tables([&](auto& grants, auto&) -> std::optional<ExistingProfileGrant> {
    auto it = grants.find(key);
    if (it == grants.end()) return std::nullopt;
    if (!grant_expired(it->second, now, task_mode)) {
      it->second.last_used = now;
      return it->second;
    }
    removed = std::move(it->second);
    grants.erase(it);
    hand_over_cleanup_duty(grants, *removed);
    return std::nullopt;
  });
  if (!removed) co_return GrantTake(std::move(taken));
  co_await finish_removed_grant(services, std::move(*removed));
  co_return GrantTake(BrowserRefusal(BrowserRefusalCode::browser_consent_required,
                                     "the existing-profile grant expired; approve this attachment again"));
}

asio::awaitable<void> revoke_existing_profile_grant(GrantServices services, std::string session,
                                                    std::optional<std::string> label, std::int64_t pid) {
  auto key = existing_profile_grant_key(session, label, pid);
  auto removed = services.store->with_tables([&](auto& grants, auto&) -> std::optional<ExistingProfileGrant> {
    auto it = grants.find(key);
    if (it == grants.end()) return std::nullopt;
    ExistingProfileGrant g = std::move(it->second);
    grants.erase(it);
    hand_over_cleanup_duty(grants, g);
    return g;
  });
  if (removed) co_await finish_removed_grant(services, std::move(*removed));
}

asio::awaitable<void> finish_removed_grant(GrantServices services, ExistingProfileGrant grant) {
  if (grant.cleanup_duty) {
    auto platform = services.platform;
    auto store = services.store;
    auto copy = grant;
    // Named before the await: g++ 12 destroys a temporary with captures
    // passed into a coroutine inside a co_await expression twice.
    std::function<void()> work = [platform, store, copy]() {
      // Without a platform nothing can start the clean-up: keep the duty.
      std::optional<std::string> error = std::string("no browser platform");
      if (platform) error = platform->start_existing_profile_cleanup(copy.pid, copy.window_id, copy.browser_kind);
      if (error) store->append_grant_record(copy);
    };
    auto failure = co_await run_on_blocking_pool(std::move(work));
    if (failure) services.store->append_grant_record(grant);
  }
  co_await release_grant_socket(services, grant);
  if (grant.approval && grant.approval->revoked) set_answer(grant.approval->revoked);
}

asio::awaitable<void> release_grant_socket(GrantServices services, ExistingProfileGrant grant) {
  if (grant.attachment.kind != AttachmentState::Kind::detached)
    co_await release_shared_socket_holder(*services.registry, grant.endpoint_url, grant.attachment_generation);
  co_await release_idle_endpoint_records(services, grant.endpoint_url);
}

asio::awaitable<void> release_idle_endpoint_records(GrantServices services, std::string url) {
  auto copies = services.store->with_tables([&](auto&, auto& records) {
    std::vector<ExistingProfileGrant> out;
    for (const auto& r : records)
      if (r.attachment.kind == AttachmentState::Kind::idle && r.endpoint_url == url) out.push_back(r);
    return out;
  });
  co_await release_idle_grant_holders(services, std::move(copies));
}

asio::awaitable<void> release_idle_grant_holders(GrantServices services, std::vector<ExistingProfileGrant> copies) {
  std::set<std::uint64_t> generations;
  for (const auto& c : copies) {
    co_await release_shared_socket_holder(*services.registry, c.endpoint_url, c.attachment_generation);
    generations.insert(c.attachment_generation);
  }
  services.store->with_tables([&](auto&, auto& records) {
    std::erase_if(records, [&](const ExistingProfileGrant& r) {
      return r.attachment.kind == AttachmentState::Kind::idle && generations.contains(r.attachment_generation);
    });
    return 0;
  });
}

asio::awaitable<void> grant_cleanup_task(GrantServices services, std::vector<std::string> urls,
                                         std::vector<ExistingProfileGrant> grants) {
  for (const auto& url : urls) {
    bool alive = false;
    {
      auto entries = co_await services.registry->lock_entries();
      auto& map = entries.map();
      if (auto it = map.find(url); it != map.end() && it->second.shared && it->second.connection &&
                                   !it->second.connection->shared->closed.load()) {
        alive = elapsed_since(services.registry->now(), it->second.registered_at) <=
                services.registry->max_shared_age();
      }
    }
    if (!alive) co_await release_idle_endpoint_records(services, url);
  }
  for (auto& g : grants) {
    if (g.cleanup_duty) co_await release_grant_socket(services, g);
    if (g.approval && g.approval->revoked) set_answer(g.approval->revoked);
  }
}

asio::awaitable<CdpConnection::OrError> check_grant_owned_socket(CdpSocketRegistry& registry, std::string url,
                                                                 std::uint64_t holder) {
  using Out = CdpConnection::OrError;
  auto now = registry.now();
  auto entries = co_await registry.lock_entries();
  auto& map = entries.map();
  auto it = map.find(url);
  if (it == map.end()) co_return Out(std::string("the grant-owned browser socket is missing"));
  const auto& e = it->second;
  if (!e.shared) co_return Out(std::string("the browser socket is not grant-owned"));
  if (!e.holders.contains(holder))
    co_return Out(std::string("the browser socket belongs to a different connection generation"));
  if (!e.connection || e.connection->shared->closed.load())
    co_return Out(std::string("the grant-owned browser socket is closed"));
  if (elapsed_since(now, e.registered_at) > registry.max_shared_age())
    co_return Out(std::string("the grant-owned browser socket reached its absolute lifetime"));
  co_return Out(e.connection);
}

asio::awaitable<std::size_t> sweep_idle_grants(GrantServices services) {
  auto now = services.store->now();
  auto limit = services.store->idle_limit();
  auto copies = services.store->with_tables([&](auto&, auto& records) {
    std::vector<ExistingProfileGrant> out;
    for (const auto& r : records)
      if (r.attachment.kind == AttachmentState::Kind::idle && elapsed_since(now, r.attachment.idle_since) > limit)
        out.push_back(r);
    return out;
  });
  auto n = copies.size();
  if (n > 0) co_await release_idle_grant_holders(services, std::move(copies));
  co_return n;
}

asio::awaitable<void> idle_grant_sweep_task(std::function<std::optional<GrantServices>()> alive,
                                            std::chrono::nanoseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    {
      auto services = alive();
      if (!services) co_return;
      co_await sweep_idle_grants(std::move(*services));
    }
    timer.expires_after(period);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

BrowserRefusal with_existing_profile_next_call(BrowserRefusal refusal, std::string_view session, std::int64_t pid,
                                               std::uint64_t window_id) {
  Json detail = Json::object();
  if (refusal.detail && refusal.detail->get().is_object()) detail = refusal.detail->get();
  Json args = Json::object();
  args["pid"] = pid;
  args["window_id"] = window_id;
  args["session"] = std::string(session);
  args["strategy"] = json_member("kind", "existing_profile");
  detail["next_call"] = json_members("tool", "browser_prepare", "arguments", std::move(args));
  return with_refusal_detail(std::move(refusal), detail);
}

asio::awaitable<BrowserRefusal> refuse_attachment_needs_setup(GrantServices services, BrowserRefusal refusal,
                                                              std::string session, std::optional<std::string> label,
                                                              ExistingProfileGrant grant) {
  refusal.message += "; the approval is kept but nothing is attached, so call browser_prepare in detail.next_call "
                     "to attach this browser again";
  Json detail = Json::object();
  if (refusal.detail && refusal.detail->get().is_object()) detail = refusal.detail->get();
  detail["attachment"] = "needs_setup";
  refusal = with_refusal_detail(std::move(refusal), detail);
  refusal = with_existing_profile_next_call(std::move(refusal), session, grant.pid, grant.window_id);
  auto key = existing_profile_grant_key(session, label, grant.pid);
  auto detached = services.store->with_tables([&](auto& grants, auto&) -> std::optional<ExistingProfileGrant> {
    auto it = grants.find(key);
    if (it == grants.end() || it->second.attachment_generation != grant.attachment_generation ||
        it->second.attachment.kind != AttachmentState::Kind::active)
      return std::nullopt;
    ExistingProfileGrant before = it->second;
    it->second.attachment = AttachmentState::detached(refusal);
    return before;
  });
  if (detached)
    co_await release_shared_socket_holder(*services.registry, detached->endpoint_url,
                                          detached->attachment_generation);
  co_return refusal;
}

}  // namespace kiv::core
