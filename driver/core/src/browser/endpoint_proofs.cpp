#include "kiv/core/browser/endpoint_proofs.hpp"

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

namespace kiv::core {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Code = BrowserRefusalCode;

const char* const kDash = "\xE2\x80\x94";

bool needs_setup_code(Code c) {
  return c == Code::browser_requires_setup || c == Code::browser_endpoint_owner_mismatch;
}

std::optional<ExistingProfileGrant>* grant_of(GrantReproof& r) {
  return std::get_if<std::optional<ExistingProfileGrant>>(&r);
}

}  // namespace

// Default platform answers: a platform that cannot tell refuses.
asio::awaitable<BrowserResult<ProcessFingerprint>> GrantPlatform::process_fingerprint_of(std::int64_t pid) {
  co_return BrowserRefusal(Code::browser_route_unavailable,
                           "process fingerprint task failed: no fingerprint of pid " + std::to_string(pid) +
                               " on this platform");
}

asio::awaitable<BrowserResult<GrantProcessIdentity>> GrantPlatform::browser_process_identity(std::int64_t pid) {
  co_return BrowserRefusal(Code::browser_route_unavailable,
                           "browser process " + std::to_string(pid) + " is no longer available");
}

asio::awaitable<BrowserResult<std::optional<EndpointOwnerProof>>> GrantPlatform::existing_profile_listener(
    std::int64_t, std::string) {
  co_return BrowserRefusal(Code::browser_route_unavailable,
                           "listener inspection task failed: no listener inspection on this platform");
}

asio::awaitable<BrowserResult<std::optional<EndpointOwnerProof>>> GrantPlatform::owned_endpoint_listener(std::int64_t) {
  co_return BrowserRefusal(Code::browser_route_unavailable,
                           "listener inspection task failed: no listener inspection on this platform");
}

asio::awaitable<std::optional<BrowserRefusal>> GrantPlatform::show_browser_consent_prompt(
    std::shared_ptr<std::atomic<bool>>, std::int64_t, std::uint64_t, int) {
  // Without a prompt of its own the driver waits for the browser's answer.
  co_return std::nullopt;
}

asio::awaitable<void> GrantPlatform::close_abandoned_consent_prompt(std::int64_t, std::uint64_t) { co_return; }

BrowserResult<NativeWindowProof> prove_native_window_owner(BrowserWindowPlatform& platform, std::int64_t pid,
                                                           std::uint64_t window_id) {
  auto proof = platform.prove_native_window(pid, window_id);
  if (refusal_of(proof)) return proof;
  const auto& p = std::get<NativeWindowProof>(proof);
  if (p.pid && *p.pid != pid) {
    return BrowserRefusal(Code::browser_wrong_target_refused,
                          "native ownership proof attributes window " + std::to_string(window_id) + " to pid " +
                              std::to_string(*p.pid) + " " + kDash + " not the requested pid " + std::to_string(pid));
  }
  // A proof of another window of the same process proves nothing about this
  // one.
  if (p.window_id && *p.window_id != window_id) {
    return BrowserRefusal(Code::browser_wrong_target_refused,
                          "native ownership proof names window " + std::to_string(*p.window_id) + " " + kDash +
                              " not the requested window " + std::to_string(window_id));
  }
  return proof;
}

asio::awaitable<BrowserResult<EndpointOwnerProof>> prove_owned_endpoint(GrantPlatform& platform, std::int64_t pid) {
  using Out = BrowserResult<EndpointOwnerProof>;
  auto found = co_await platform.owned_endpoint_listener(pid);
  if (auto* r = refusal_of(found)) co_return Out(*r);
  auto& proof = std::get<std::optional<EndpointOwnerProof>>(found);
  if (!proof) {
    co_return Out(BrowserRefusal(Code::browser_requires_setup, "no owned DevTools endpoint for pid " +
                                                                   std::to_string(pid) + " " + kDash +
                                                                   " run browser_prepare explicitly to set one up"));
  }
  if (proof->pid != pid) {
    co_return Out(BrowserRefusal(Code::browser_endpoint_owner_mismatch,
                                 "endpoint ownership proof attributes the endpoint to pid " +
                                     std::to_string(proof->pid) + " but the target is pid " + std::to_string(pid)));
  }
  co_return Out(std::move(*proof));
}

asio::awaitable<BrowserResult<EndpointOwnerProof>> prove_existing_profile_endpoint(GrantServices services,
                                                                                   ExistingProfileGrant grant,
                                                                                   std::string session,
                                                                                   std::optional<std::string> label) {
  using Out = BrowserResult<EndpointOwnerProof>;
  std::optional<BrowserRefusal> refusal;
  if (!services.platform) {
    refusal = BrowserRefusal(Code::browser_route_unavailable, "listener inspection task failed: no browser platform");
  } else {
    auto found = co_await services.platform->existing_profile_listener(grant.pid, grant.endpoint_url);
    if (auto* r = refusal_of(found)) {
      refusal = *r;
    } else if (auto& proof = std::get<std::optional<EndpointOwnerProof>>(found); !proof) {
      refusal = BrowserRefusal(Code::browser_requires_setup,
                               "the approved existing-profile DevTools endpoint is no longer available");
    } else if (proof->pid != grant.pid) {
      refusal = BrowserRefusal(Code::browser_endpoint_owner_mismatch,
                               "the existing-profile endpoint is not owned by the approved browser process");
    } else {
      co_return Out(*proof);
    }
  }
  if (!needs_setup_code(refusal->code)) co_return Out(std::move(*refusal));
  auto rewritten = co_await refuse_attachment_needs_setup(services, std::move(*refusal), std::move(session),
                                                          std::move(label), std::move(grant));
  co_return Out(std::move(rewritten));
}

asio::awaitable<GrantReproof> reprove_grant_process(GrantServices services, std::string session,
                                                    std::optional<std::string> label, std::int64_t pid) {
  auto taken = co_await take_existing_profile_grant(services, session, label, pid);
  if (auto* r = std::get_if<BrowserRefusal>(&taken)) co_return GrantReproof(*r);
  auto grant = std::get<std::optional<ExistingProfileGrant>>(std::move(taken));
  if (!grant || grant->attachment.kind != AttachmentState::Kind::detached) co_return GrantReproof(std::move(grant));
  if (!services.platform)
    co_return GrantReproof(BrowserRefusal(Code::browser_route_unavailable, "process fingerprint task failed: no browser platform"));
  auto live = co_await services.platform->process_fingerprint_of(pid);
  if (auto* r = refusal_of(live)) co_return GrantReproof(*r);
  if (same_approved_process(grant->approved_process, std::get<ProcessFingerprint>(live))) {
    BrowserRefusal stored = grant->attachment.refusal
                                ? *grant->attachment.refusal
                                : BrowserRefusal(Code::browser_requires_setup, "the existing-profile attachment ended");
    co_return GrantReproof(std::move(stored));
  }
  co_await revoke_existing_profile_grant(services, session, label, pid);
  co_return GrantReproof(BrowserRefusal(Code::browser_consent_required,
                                        "the browser process changed; existing-profile attachment needs fresh approval"));
}

asio::awaitable<BrowserResult<CdpConnection::Handle>> connect_owned_endpoint(CdpSocketRegistry& registry,
                                                                             std::string url) {
  using Out = BrowserResult<CdpConnection::Handle>;
  auto first = co_await acquire_owned_connection(registry, url);
  if (auto* h = std::get_if<CdpConnection::Handle>(&first)) co_return Out(*h);
  {
    auto entries = co_await registry.lock_entries();
    auto& map = entries.map();
    if (auto it = map.find(url); it != map.end() && !it->second.shared) (void)take_socket_entry(entries, url);
  }
  auto second = co_await acquire_owned_connection(registry, url);
  if (auto* h = std::get_if<CdpConnection::Handle>(&second)) co_return Out(*h);
  co_return Out(BrowserRefusal(Code::browser_route_unavailable,
                               "cannot connect to owned DevTools endpoint: " + std::get<std::string>(first)));
}

namespace {

// One reconnect attempt's connect, running apart from the call so that it
// stays pending while the person is asked; the call may abandon it, and a
// connection that arrives after that gives its holder back.
struct PendingConnect {
  explicit PendingConnect(const asio::any_io_executor& ex) : done(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, CdpConnection::OrError)> done;
  // Guards the hand-over: either the result is queued for the call, or the
  // call has abandoned it and the task gives the holder back itself.
  std::mutex mutex;
  bool abandoned = false;
};

std::shared_ptr<PendingConnect> start_connect(const asio::any_io_executor& ex, std::shared_ptr<CdpSocketRegistry> registry,
                                              std::string url, std::uint64_t release, std::uint64_t add) {
  auto pending = std::make_shared<PendingConnect>(ex);
  asio::co_spawn(
      ex,
      [pending, registry, url, release, add]() -> asio::awaitable<void> {
        auto result = co_await connect_shared(*registry, url, release, add);
        bool give_back = false;
        {
          std::lock_guard lock(pending->mutex);
          if (pending->abandoned) {
            give_back = std::holds_alternative<CdpConnection::Handle>(result);
          } else {
            pending->done.try_send(boost::system::error_code{}, std::move(result));
          }
        }
        if (give_back) co_await release_shared_socket_holder(*registry, url, add);
      },
      asio::detached);
  return pending;
}

}  // namespace

asio::awaitable<BrowserResult<ReconnectedGrant>> reconnect_existing_profile(BrowserEngine& engine,
                                                                            std::string session,
                                                                            std::optional<std::string> label,
                                                                            std::int64_t pid) {
  using Out = BrowserResult<ReconnectedGrant>;
  auto services = engine.grant_services();
  auto revoke = [&]() { return revoke_existing_profile_grant(services, session, label, pid); };

  auto first = co_await reprove_grant_process(services, session, label, pid);
  if (auto* r = std::get_if<BrowserRefusal>(&first)) co_return Out(*r);
  if (!*grant_of(first))
    co_return Out(BrowserRefusal(Code::browser_consent_required,
                                 "no live existing-profile grant remains for this browser session"));
  ExistingProfileGrant grant = std::move(**grant_of(first));
  {
    auto socket = co_await check_grant_owned_socket(*services.registry, grant.endpoint_url, grant.attachment_generation);
    if (auto* h = std::get_if<CdpConnection::Handle>(&socket)) co_return Out(ReconnectedGrant{*h, std::move(grant)});
  }

  auto ex = co_await asio::this_coro::executor;
  // Named before the await (a braced temporary handed to a coroutine inside
  // a co_await is destroyed twice by g++ 12).
  ReconnectGateKey gate_key{grant.approved_process, grant.endpoint_url};
  auto gate = co_await engine.reconnect_gates().lock_gate(std::move(gate_key), ex);
  auto again = co_await reprove_grant_process(services, session, label, pid);
  if (auto* r = std::get_if<BrowserRefusal>(&again)) co_return Out(*r);
  if (!*grant_of(again))
    co_return Out(BrowserRefusal(Code::browser_consent_required, "the existing-profile grant ended while reconnecting"));
  grant = std::move(**grant_of(again));
  {
    // Another call may have rebuilt the socket while this one waited.
    auto socket = co_await check_grant_owned_socket(*services.registry, grant.endpoint_url, grant.attachment_generation);
    if (auto* h = std::get_if<CdpConnection::Handle>(&socket)) co_return Out(ReconnectedGrant{*h, std::move(grant)});
  }

  auto deadline = std::chrono::steady_clock::now() + kReconnectWindow;
  bool connect_failed = false;
  while (std::chrono::steady_clock::now() < deadline && grant.reconnect_budget != 0) {
    if (grant.pid != pid || grant.browser_engine != "chromium") {
      co_await revoke();
      co_return Out(BrowserRefusal(Code::browser_consent_required,
                                   "the reconnect request no longer matches the approved browser identity"));
    }
    if (!services.platform)
      co_return Out(BrowserRefusal(Code::browser_route_unavailable, "browser process " + std::to_string(pid) +
                                                                        " is no longer available"));
    auto identity = co_await services.platform->browser_process_identity(pid);
    if (auto* r = refusal_of(identity)) co_return Out(*r);
    if (!std::get<GrantProcessIdentity>(identity).chromium_family) {
      co_await revoke();
      co_return Out(BrowserRefusal(Code::browser_consent_required,
                                   "the approved process is no longer a supported Chromium browser"));
    }
    auto live = co_await services.platform->process_fingerprint_of(pid);
    if (auto* r = refusal_of(live)) co_return Out(*r);
    if (!same_approved_process(grant.approved_process, std::get<ProcessFingerprint>(live))) {
      co_await revoke();
      co_return Out(BrowserRefusal(Code::browser_consent_required,
                                   "the browser process changed; existing-profile attachment needs fresh approval"));
    }
    auto listener = co_await services.platform->existing_profile_listener(pid, grant.endpoint_url);
    std::optional<BrowserRefusal> listener_refusal;
    if (auto* r = refusal_of(listener)) {
      listener_refusal = *r;
    } else if (!std::get<std::optional<EndpointOwnerProof>>(listener)) {
      listener_refusal = BrowserRefusal(Code::browser_requires_setup, "the approved browser endpoint disappeared during reconnect");
    } else if (std::get<std::optional<EndpointOwnerProof>>(listener)->pid != pid) {
      listener_refusal = BrowserRefusal(Code::browser_endpoint_owner_mismatch,
                                        "the reconnect endpoint is not owned by the approved browser process");
    }
    if (listener_refusal) {
      if (!needs_setup_code(listener_refusal->code)) co_return Out(std::move(*listener_refusal));
      auto rewritten = co_await refuse_attachment_needs_setup(services, std::move(*listener_refusal), session, label, grant);
      co_return Out(std::move(rewritten));
    }
    if (std::get<std::optional<EndpointOwnerProof>>(listener)->endpoint_url != grant.endpoint_url) {
      co_await revoke();
      co_return Out(BrowserRefusal(Code::browser_endpoint_owner_mismatch,
                                   "the browser DevTools endpoint changed during reconnect"));
    }

    // Reserve one reconnect of the grant's budget and a new generation.
    auto key = existing_profile_grant_key(session, label, pid);
    std::optional<BrowserRefusal> reserve_refusal;
    std::uint64_t old_generation = grant.attachment_generation;
    std::uint64_t new_generation = 0;
    int attempt = 0;
    services.store->with_tables([&](auto& grants, auto&) {
      auto it = grants.find(key);
      if (it == grants.end()) {
        reserve_refusal = BrowserRefusal(Code::browser_consent_required, "no live existing-profile grant remains for reconnect");
      } else if (it->second.attachment.kind == AttachmentState::Kind::detached) {
        reserve_refusal = it->second.attachment.refusal.value_or(
            BrowserRefusal(Code::browser_requires_setup, "the existing-profile attachment ended"));
      } else if (it->second.attachment_generation != old_generation) {
        reserve_refusal = BrowserRefusal(Code::browser_binding_stale,
                                         "the browser attachment changed while reconnecting; re-run get_browser_state");
      } else if (it->second.reconnect_budget == 0) {
        reserve_refusal = BrowserRefusal(Code::browser_reconnect_exhausted,
                                         "the bounded existing-profile reconnect budget is exhausted");
      } else {
        attempt = 4 - it->second.reconnect_budget;
        --it->second.reconnect_budget;
        new_generation = services.store->next_generation();
        it->second.attachment_generation = new_generation;
        it->second.last_used = services.store->now();
      }
      return 0;
    });
    if (reserve_refusal) co_return Out(std::move(*reserve_refusal));
    engine.remove_bindings_of_browser(pid, old_generation);

    auto pending = start_connect(ex, services.registry, grant.endpoint_url, old_generation, new_generation);
    std::optional<CdpConnection::OrError> result;
    {
      asio::steady_timer timer(ex);
      timer.expires_after(kReconnectPromptDelay);
      auto first_done = co_await (pending->done.async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
      if (first_done.index() == 0) result = std::move(std::get<0>(first_done));
    }
    if (!result) {
      auto flag = std::make_shared<std::atomic<bool>>(false);
      auto prompt = co_await services.platform->show_browser_consent_prompt(flag, pid, grant.window_id, attempt);
      if (prompt) {
        {
          std::lock_guard lock(pending->mutex);
          pending->abandoned = true;
          // A connect that finished meanwhile gives its holder back here.
          pending->done.try_receive([&](boost::system::error_code, CdpConnection::OrError r) {
            if (std::holds_alternative<CdpConnection::Handle>(r)) result = std::move(r);
          });
        }
        if (result) co_await release_shared_socket_holder(*services.registry, grant.endpoint_url, new_generation);
        co_await services.platform->close_abandoned_consent_prompt(pid, grant.window_id);
        if (prompt->code == Code::browser_consent_revoked) co_await revoke();
        co_return Out(std::move(*prompt));
      }
      result = co_await pending->done.async_receive(asio::use_awaitable);
    }

    auto connected = std::get_if<CdpConnection::Handle>(&*result);
    auto taken = co_await take_existing_profile_grant(services, session, label, pid);
    auto* refused = std::get_if<BrowserRefusal>(&taken);
    auto* current = std::get_if<std::optional<ExistingProfileGrant>>(&taken);
    bool fits = current && *current && (*current)->attachment.kind == AttachmentState::Kind::active &&
                (*current)->attachment_generation == new_generation;
    if (!fits) {
      if (connected) co_await release_shared_socket_holder(*services.registry, grant.endpoint_url, new_generation);
      if (refused) co_return Out(*refused);
      if (!*current)
        co_return Out(BrowserRefusal(Code::browser_consent_required, "the existing-profile grant ended while reconnecting"));
      if ((*current)->attachment.kind == AttachmentState::Kind::detached && (*current)->attachment.refusal)
        co_return Out(*(*current)->attachment.refusal);
      co_return Out(BrowserRefusal(Code::browser_binding_stale,
                                   "the browser attachment changed while reconnecting; re-run get_browser_state"));
    }
    grant = std::move(**current);
    if (connected) co_return Out(ReconnectedGrant{*connected, std::move(grant)});
    connect_failed = true;
  }

  co_await revoke();
  Json detail = Json::object();
  detail["attempt_limit"] = 3;
  detail["last_error"] = connect_failed ? Json("connection_failed") : Json(nullptr);
  detail["retryable"] = false;
  co_return Out(with_refusal_detail(
      BrowserRefusal(Code::browser_reconnect_exhausted,
                     "the bounded existing-profile reconnect attempts did not establish a proven browser socket"),
      detail));
}

asio::awaitable<BrowserResult<CdpConnection::Handle>> browser_binding_connect_task(BrowserEngine& engine,
                                                                                   std::string owner,
                                                                                   BrowserBinding binding) {
  using Out = BrowserResult<CdpConnection::Handle>;
  if (binding.binding_generation != 0) {
    auto r = co_await reconnect_existing_profile(engine, owner, binding.grant_label, binding.pid);
    if (auto* refused = refusal_of(r)) co_return Out(*refused);
    auto& got = std::get<ReconnectedGrant>(r);
    if (got.grant.attachment_generation != binding.binding_generation) {
      co_return Out(BrowserRefusal(Code::browser_binding_stale,
                                   "the browser reconnected and invalidated this target; re-run get_browser_state"));
    }
    co_return Out(std::move(got.connection));
  }
  // A launched browser's pipe has no URL: its own connection is the only one.
  if (binding.endpoint_url.empty()) {
    if (binding.connection && !binding.connection->shared->closed.load()) co_return Out(binding.connection);
    co_return Out(BrowserRefusal(Code::browser_binding_stale,
                                 "the DevTools connection of target " + binding.binding_id + " has closed " + kDash +
                                     " re-run get_browser_state with pid + window_id"));
  }
  auto connected = co_await connect_owned_endpoint(*engine.socket_registry(), binding.endpoint_url);
  co_return connected;
}

}  // namespace kiv::core
