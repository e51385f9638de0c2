#include "kiv/core/authz/consent_stores.hpp"

#include <nlohmann/json.hpp>

#include "authz/digest.hpp"
#include "kiv/core/authz/permission_config.hpp"

namespace kiv::core {

void ConsentGrantStore::record_consent_approval(std::string_view key, ConsentGrant grant) {
  std::lock_guard lock(mu_);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) it = by_key_.emplace(std::string(key), std::map<std::uint64_t, ConsentGrant>{}).first;
  it->second[grant.id] = std::move(grant);
}

bool ConsentGrantStore::has_consent_approval(std::string_view key, std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = by_key_.find(key);
  return it != by_key_.end() && it->second.count(id) != 0;
}

bool ConsentGrantStore::check_consent_grant(std::string_view key, const ConsentGrant& request) {
  std::lock_guard lock(mu_);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return false;
  auto g = it->second.find(request.id);
  if (g != it->second.end()) {
    const ConsentGrant& grant = g->second;
    bool scope_ok = !grant.scope_text || !request.scope_text || *grant.scope_text == *request.scope_text;
    if (grant.target == request.target && scope_ok) return true;
    it->second.erase(g);
    if (it->second.empty()) by_key_.erase(it);
  }
  return false;
}

void ConsentGrantStore::remove_grant(std::string_view key, const ConsentGrant& grant) {
  std::lock_guard lock(mu_);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return;
  auto g = it->second.find(grant.id);
  if (g != it->second.end() && g->second == grant) it->second.erase(g);
  if (it->second.empty()) by_key_.erase(it);
}

void ConsentGrantStore::remove_key(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = by_key_.find(key);
  if (it != by_key_.end()) by_key_.erase(it);
}

bool ConsentGrantStore::has_key(std::string_view key) {
  std::lock_guard lock(mu_);
  return by_key_.find(key) != by_key_.end();
}

std::string protected_resource_key(std::string_view adapter_id, const Json& descriptor) {
  Json o = Json::object();
  o["adapter_id"] = adapter_id;
  o["resource"] = descriptor;
  return authz_detail::sha256_hex(to_text(o));
}

AnswerCell new_answer_cell() { return std::make_shared<std::atomic<bool>>(false); }

ConsentScope new_consent_scope(const ConsentCallContext& context, std::optional<std::uint64_t> target,
                               std::string_view adapter_id, std::string_view resource_key) {
  return ConsentScope{context.session_key, context.first, context.second, target, std::string(adapter_id),
                      std::string(resource_key)};
}

void PendingConsentTable::insert(const ConsentScope& scope, PendingConsent pending) {
  std::lock_guard lock(mu_);
  for (auto& [s, p] : entries_) {
    if (s == scope) {
      p = std::move(pending);
      return;
    }
  }
  entries_.emplace_back(scope, std::move(pending));
}

std::optional<PendingConsent> PendingConsentTable::reuse_pending_consent(const ConsentScope& scope,
                                                                         const PendingConsent& request) {
  auto now = clock_->steady_now();
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (!(it->first == scope)) continue;
    PendingConsent& p = it->second;
    bool answered = p.answer && p.answer->load();
    if (!answered && now - p.last_seen_at < p.idle_window && now - p.created_at < p.max_window &&
        p.request_code == request.request_code && p.first_value == request.first_value &&
        p.second_value == request.second_value) {
      p.last_seen_at = now;
      return p;
    }
    set_answer(p.answer);
    entries_.erase(it);
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<PendingConsentTable::Claimed> PendingConsentTable::claim_pending_consent(
    const ConsentCallContext& context, std::string_view adapter_id, const Json& descriptor) {
  ConsentScope scope = new_consent_scope(context, std::nullopt, adapter_id, protected_resource_key(adapter_id, descriptor));
  std::optional<Claimed> last;
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->first == scope) {
      set_answer(it->second.answer);
      last = Claimed{it->second.id, it->second.first_value, it->second.second_value, it->second.answer};
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return last;
}

std::size_t PendingConsentTable::size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void mark_security_prompt_input(bool allowed, Json& args) {
  if (allowed && args.is_object()) args["_security_prompt_input_allowed"] = true;
}

BrowserGrantKey new_browser_grant_key(std::string_view owner_label, std::optional<std::string_view> second_label,
                                      std::uint64_t number) {
  return BrowserGrantKey{std::string(owner_label), std::string(second_label.value_or(owner_label)), number};
}

BrowserGrant BrowserGrantStore::issue_browser_grant(std::string_view owner_label,
                                                    std::optional<std::string_view> second_label,
                                                    std::uint64_t number, BrowserGrantSubject subject,
                                                    bool cleanup_needed, std::optional<PermissionMode> task_mode) {
  auto now = clock_->steady_now();
  BrowserGrant g;
  g.key = new_browser_grant_key(owner_label, second_label, number);
  g.id = counter_.fetch_add(1) + 1;
  g.subject = std::move(subject);
  if (task_mode) {
    g.mode = *task_mode;
  } else {
    const auto& env = configured_permission_mode();
    g.mode = env ? *env : PermissionMode::standard;
  }
  g.managed_policy_digest = configured_policy_digest(configured_managed_policy());
  g.user_policy_digest = configured_policy_digest(configured_user_policy());
  g.state = BrowserGrantState::issued;
  g.issued_at = g.last_used_at = now;
  g.cleanup_needed = cleanup_needed;
  std::lock_guard lock(mu_);
  auto it = live_.find(g.key);
  if (it != live_.end()) {
    if (it->second.state == BrowserGrantState::issued) {
      it->second.state = BrowserGrantState::superseded;
      it->second.superseded_at = now;
      retired_.push_back(std::move(it->second));
    }
    it->second = g;
  } else {
    live_.emplace(g.key, g);
  }
  return g;
}

void BrowserGrantStore::retire_browser_grant(BrowserGrant grant) {
  grant.state = BrowserGrantState::awaiting_cleanup;
  std::lock_guard lock(mu_);
  retired_.push_back(std::move(grant));
}

bool BrowserGrantStore::grant_retention_probe(const std::set<std::uint64_t>& ids,
                                              std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  if (retired_.empty()) return true;
  for (auto id : ids) {
    bool aged = false;
    for (const auto& g : retired_)
      if (g.id == id && g.state == BrowserGrantState::superseded && now - g.superseded_at > kRetention) aged = true;
    if (!aged) return true;
  }
  return false;
}

BrowserGrantStore::EndResult BrowserGrantStore::end_session_browser_grants(std::string_view label,
                                                                           BrowserGrantEngine& engine) {
  auto now = clock_->steady_now();
  EndResult result;
  std::vector<BrowserGrant> platform;
  {
    std::lock_guard lock(mu_);
    for (auto it = live_.begin(); it != live_.end();) {
      if (it->first.owner_label != label && it->first.second_label != label) {
        ++it;
        continue;
      }
      BrowserGrant g = std::move(it->second);
      it = live_.erase(it);
      auto before = g.state;
      bool needs_platform = engine.release(g);
      if (needs_platform || g.state != before) {
        platform.push_back(std::move(g));
      } else {
        g.state = BrowserGrantState::superseded;
        g.superseded_at = now;
        result.taken.push_back(g);
        retired_.push_back(std::move(g));
      }
    }
    for (auto it = retired_.begin(); it != retired_.end();) {
      if (it->state == BrowserGrantState::awaiting_cleanup &&
          (it->key.owner_label == label || it->key.second_label == label)) {
        platform.push_back(std::move(*it));
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::vector<std::string> errors;
  for (auto& g : platform) {
    if (g.cleanup_needed) {
      if (auto err = engine.platform_cleanup(g.key.number, g.subject.second_number, g.subject.first_code)) {
        errors.push_back(*err);
        BrowserGrant kept = g;
        kept.state = BrowserGrantState::awaiting_cleanup;
        std::lock_guard lock(mu_);
        retired_.push_back(std::move(kept));
      }
    }
    result.taken.push_back(std::move(g));
  }
  for (const auto& g : result.taken) set_answer(g.subject.consent_answer);
  if (!errors.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < errors.size(); ++i) {
      if (i) joined += "; ";
      joined += errors[i];
    }
    result.error = std::move(joined);
  }
  return result;
}

std::optional<BrowserGrant> BrowserGrantStore::live_grant(const BrowserGrantKey& key) {
  std::lock_guard lock(mu_);
  auto it = live_.find(key);
  if (it == live_.end()) return std::nullopt;
  return it->second;
}

std::vector<BrowserGrant> BrowserGrantStore::retired() {
  std::lock_guard lock(mu_);
  return retired_;
}

}  // namespace kiv::core
