#include "kiv/core/browser/grant_attach.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "kiv/core/browser/prepare.hpp"
#include "kiv/core/browser/prepare_platform.hpp"

namespace kiv::core {
namespace {

namespace asio = boost::asio;
using Code = BrowserRefusalCode;

BrowserRefusal outside_range(std::int64_t pid) {
  return BrowserRefusal(Code::browser_wrong_target_refused,
                        "pid " + std::to_string(pid) + " is outside the Linux process-id range");
}

bool pid_in_range(std::int64_t pid) { return pid > 0 && pid <= 0xffffffffLL; }

class PrepareBackedGrantPlatform final : public GrantPlatform {
 public:
  explicit PrepareBackedGrantPlatform(std::shared_ptr<BrowserPlatform> platform) : platform_(std::move(platform)) {}

  std::optional<std::string> start_existing_profile_cleanup(std::int64_t pid, std::uint64_t window_id,
                                                            std::uint8_t browser_kind) override {
    if (!pid_in_range(pid)) return "the approved browser pid is outside the Linux process-id range";
    SetupTarget target{static_cast<std::uint64_t>(pid), window_id, static_cast<BrowserProduct>(browser_kind)};
    auto refused = platform_->start_existing_profile_cleanup(target);
    if (refused) return refused->message;
    return std::nullopt;
  }

  asio::awaitable<BrowserResult<ProcessFingerprint>> process_fingerprint_of(std::int64_t pid) override {
    if (!pid_in_range(pid)) co_return BrowserResult<ProcessFingerprint>(outside_range(pid));
    auto r = co_await platform_->process_fingerprint_of(static_cast<std::uint64_t>(pid));
    co_return r;
  }

  asio::awaitable<BrowserResult<GrantProcessIdentity>> browser_process_identity(std::int64_t pid) override {
    using Out = BrowserResult<GrantProcessIdentity>;
    if (!pid_in_range(pid)) co_return Out(outside_range(pid));
    auto r = co_await platform_->browser_process_identity(static_cast<std::uint64_t>(pid));
    if (auto* refused = refusal_of(r)) co_return Out(*refused);
    const auto& id = std::get<BrowserProcessIdentity>(r);
    GrantProcessIdentity out;
    out.chromium_family = id.chromium_family && id.engine == BrowserEngineFamily::chromium;
    if (id.recognized_browser && !out.chromium_family)
      out.unsupported_engine = engine_limitation_refusal(id.engine, id.product, "bind_native_window");
    out.role = static_cast<std::uint8_t>(id.role);
    co_return Out(std::move(out));
  }

  asio::awaitable<BrowserResult<std::optional<EndpointOwnerProof>>> owned_endpoint_listener(std::int64_t pid) override {
    using Out = BrowserResult<std::optional<EndpointOwnerProof>>;
    if (!pid_in_range(pid)) co_return Out(outside_range(pid));
    auto r = co_await platform_->find_owned_endpoint(static_cast<std::uint64_t>(pid));
    if (auto* refused = refusal_of(r)) co_return Out(*refused);
    const auto& found = std::get<std::optional<OwnedEndpoint>>(r);
    if (!found) co_return Out(std::optional<EndpointOwnerProof>());
    EndpointOwnerProof proof;
    proof.endpoint_url = found->browser_ws_url;
    proof.pid = static_cast<std::int64_t>(found->listener_pid.value_or(found->owner_pid));
    co_return Out(std::optional<EndpointOwnerProof>(std::move(proof)));
  }

  asio::awaitable<BrowserResult<std::optional<EndpointOwnerProof>>> existing_profile_listener(
      std::int64_t pid, std::string approved_url) override {
    using Out = BrowserResult<std::optional<EndpointOwnerProof>>;
    if (!pid_in_range(pid)) co_return Out(outside_range(pid));
    auto r = co_await platform_->prove_endpoint_owner(static_cast<std::uint64_t>(pid), approved_url);
    if (auto* refused = refusal_of(r)) co_return Out(*refused);
    const auto& e = std::get<OwnedEndpoint>(r);
    EndpointOwnerProof proof;
    proof.endpoint_url = e.browser_ws_url;
    proof.pid = static_cast<std::int64_t>(e.listener_pid.value_or(e.owner_pid));
    co_return Out(std::optional<EndpointOwnerProof>(std::move(proof)));
  }

  asio::awaitable<void> close_abandoned_consent_prompt(std::int64_t pid, std::uint64_t window_id) override {
    if (!pid_in_range(pid)) co_return;
    (void)co_await platform_->close_abandoned_consent_prompt(static_cast<std::uint64_t>(pid), window_id);
  }

 private:
  std::shared_ptr<BrowserPlatform> platform_;
};

}  // namespace

std::shared_ptr<GrantPlatform> grant_platform_over(std::shared_ptr<BrowserPlatform> platform) {
  if (!platform) return nullptr;
  return std::make_shared<PrepareBackedGrantPlatform>(std::move(platform));
}

asio::awaitable<BrowserResult<ExistingProfileGrant>> record_existing_profile_grant(
    std::shared_ptr<BrowserEngine> engine, std::string session, std::optional<std::string> label,
    ExistingProfileGrant draft, std::optional<PermissionMode> task_mode) {
  using Out = BrowserResult<ExistingProfileGrant>;
  auto services = engine->grant_services();
  auto key = existing_profile_grant_key(session, label, draft.pid);
  draft.approved_process.pid = draft.pid;
  auto grant = services.store->enter_grant(key, std::move(draft), task_mode);
  auto opened = co_await connect_shared(*services.registry, grant.endpoint_url, 0, grant.attachment_generation);
  if (auto* error = std::get_if<std::string>(&opened)) {
    services.store->with_tables([&](auto& grants, auto&) {
      if (auto it = grants.find(key); it != grants.end() && it->second.attachment_generation == grant.attachment_generation)
        grants.erase(it);
      return 0;
    });
    co_return Out(BrowserRefusal(Code::browser_requires_setup,
                                 "could not open the approved browser's DevTools endpoint: " + *error));
  }
  start_idle_grant_sweep(engine, co_await asio::this_coro::executor);
  co_return Out(std::move(grant));
}

void start_idle_grant_sweep(const std::shared_ptr<BrowserEngine>& engine, const boost::asio::any_io_executor& executor) {
  if (!engine->claim_grant_sweep()) return;
  std::weak_ptr<BrowserEngine> weak = engine;
  auto period = engine->grant_store()->idle_limit() + std::chrono::milliseconds(10);
  std::function<std::optional<GrantServices>()> alive = [weak]() -> std::optional<GrantServices> {
    auto e = weak.lock();
    if (!e) return std::nullopt;
    return e->grant_services();
  };
  asio::co_spawn(executor, idle_grant_sweep_task(std::move(alive), period), asio::detached);
}

std::size_t end_session_grants(const std::shared_ptr<BrowserEngine>& engine, const std::string& label) {
  auto services = engine->grant_services();
  std::vector<ExistingProfileGrant> removed;
  std::vector<std::string> urls;
  services.store->with_tables([&](auto& grants, auto&) {
    for (auto it = grants.begin(); it != grants.end();) {
      if (it->first.owner_label != label && it->first.second_label != label) {
        ++it;
        continue;
      }
      ExistingProfileGrant g = std::move(it->second);
      it = grants.erase(it);
      hand_over_cleanup_duty(grants, g);
      if (std::find(urls.begin(), urls.end(), g.endpoint_url) == urls.end()) urls.push_back(g.endpoint_url);
      removed.push_back(std::move(g));
    }
    return 0;
  });
  if (removed.empty()) return 0;
  // Approvals end now, whatever the clean-up below takes.
  for (const auto& g : removed)
    if (g.approval && g.approval->revoked) set_answer(g.approval->revoked);
  auto n = removed.size();
  // The session's end waits for its clean-up (a browser whose remote
  // debugging this driver switched on has it switched off before the
  // session is reported ended), on a run-time of its own: the session-end
  // hook is not a coroutine.
  asio::io_context io;
  asio::co_spawn(
      io,
      [services, removed = std::move(removed), urls = std::move(urls)]() mutable -> asio::awaitable<void> {
        // Every ended grant gives its socket hold back, not only the one
        // owing the set-up clean-up: a hold left behind would keep the
        // person's browser connected after the session ended.
        for (auto& g : removed) co_await finish_removed_grant(services, g);
        std::vector<ExistingProfileGrant> none;
        co_await grant_cleanup_task(services, urls, std::move(none));
      },
      asio::detached);
  io.run();
  return n;
}

std::optional<BrowserRefusal> background_attach_limitation_check(BrowserPlatform& platform, std::int64_t browser_pid,
                                                                 bool waived) {
  if (waived) return std::nullopt;
  auto limitation = platform.frontmost_app_notice();
  if (!limitation) return std::nullopt;
  auto frontmost = platform.frontmost_app_pid();
  if (frontmost && static_cast<std::int64_t>(*frontmost) == browser_pid) return std::nullopt;
  BrowserRefusal r(
      Code::background_unavailable,
      *limitation +
          ", so attaching now would bring the browser in front of the app the user is working in. Nothing was "
          "changed, and browser_prepare is optional: use get_window_state on the browser window and act through its "
          "accessibility tree (set_value, click by element token), which needs no attachment. If the first read "
          "shows only browser chrome, read the window again. A browser window on another Space than the user's also "
          "attaches in the background. Retry with delivery_mode:\"foreground\" only when nobody is using this screen "
          "or the user agreed to the browser coming forward; the driver then brings the user's app back.");
  Json detail = Json::object();
  detail["limitation"] = *limitation;
  detail["browser_pid"] = browser_pid;
  detail["frontmost_pid"] = frontmost ? Json(static_cast<std::int64_t>(*frontmost)) : Json(nullptr);
  detail["alternative_delivery_mode"] = "foreground";
  detail["background_attach_requires"] = "browser_window_on_another_space";
  detail["visible_effects"] = false;
  return with_refusal_detail(std::move(r), detail);
}

}  // namespace kiv::core
