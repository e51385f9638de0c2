// The isolated route: launch a separate browser on a driver-owned profile,
// wait for its DevTools pipe to answer, record it for the calling session.
//
// Only the process launched here is ever watched, killed or cleaned up, and
// only directories carrying the driver's marker are created, reused or
// deleted. A failed launch is counted by the back-off.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kiv/core/browser/browser_engine.hpp"
#include "kiv/core/browser/grant_attach.hpp"
#include "kiv/core/browser/prepare.hpp"

namespace kiv::core {

namespace asio = boost::asio;

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char* kPipeProof = "driver-owned profile plus the DevTools pipe held only by the launched process";

Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The launched browser as the shared launched-browser guard sees it.
class LaunchedBrowserChild final : public LaunchedChild {
 public:
  explicit LaunchedBrowserChild(std::shared_ptr<LaunchedBrowser> browser) : browser_(std::move(browser)) {}
  int process_id() const override { return static_cast<int>(browser_->pid()); }
  bool kill() override {
    browser_->kill();
    return true;
  }
  bool wait() override {
    browser_->wait();
    return true;
  }
  bool run_after_exit(std::function<void()> action) override { return !browser_->run_with_browser_token(action); }

 private:
  std::shared_ptr<LaunchedBrowser> browser_;
};

class MarkerMatch final : public ProfileOwnershipMarker {
 public:
  explicit MarkerMatch(ProfileMarker marker) : marker_(std::move(marker)) {}
  bool matches(const std::filesystem::path& dir) const override { return read_profile_marker(dir.string(), marker_); }

 private:
  ProfileMarker marker_;
};

// Lets the browser tools bind the prepared browser over its pipe.
void register_with_engine(BrowserPrepareContext& ctx, const PreparedBrowserEntry& entry, const std::string& owner) {
  if (!ctx.engine) return;
  PreparedBrowser browser;
  browser.pid = entry.pid;
  browser.connection = entry.connection;
  browser.endpoint_transport = "spawned_exact";
  browser.access_class = "driver_owned";
  browser.owner = owner;
  ctx.engine->register_prepared_browser(std::move(browser));
}

bool is_security_failure(const BrowserRefusal& r) {
  if (!r.detail || !r.detail->get().is_object()) return false;
  auto it = r.detail->get().find("reason");
  return it != r.detail->get().end() && it->is_string() && it->get<std::string>() == "security_prompt_appeared";
}

// Waits until the browser answers on its pipe, it exits, or the deadline.
Task<std::optional<BrowserRefusal>> wait_for_pipe(BrowserPrepareContext& ctx, LaunchedBrowser& browser,
                                                  const CdpConnection::Handle& connection) {
  const auto deadline = SteadyClock::now() + ctx.endpoint_wait;
  for (;;) {
    if (ctx.platform->security_prompt_visible()) co_return security_prompt_refusal(false);
    auto state = browser.try_wait();
    if (auto* e = std::get_if<LaunchedBrowser::WaitError>(&state))
      co_return BrowserRefusal(BrowserRefusalCode::browser_route_unavailable,
                               "could not inspect the isolated browser process: " + e->message);
    if (auto* x = std::get_if<LaunchedBrowser::Exited>(&state))
      co_return BrowserRefusal(BrowserRefusalCode::browser_route_unavailable,
                               "isolated browser exited before exposing DevTools (" + x->status + ")");
    auto now = SteadyClock::now();
    if (now >= deadline) break;
    auto budget = std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::seconds(2));
    auto reply = co_await cdp_send_task(connection, "Browser.getVersion", Json::object(), std::nullopt, budget);
    if (reply.ok() && reply.result().is_object() && reply.result().contains("product")) co_return std::nullopt;
    if (SteadyClock::now() >= deadline) break;
    co_await sleep_for(std::chrono::milliseconds(100));
  }
  // A final look: an exit explains the silence better than the time-out.
  auto state = browser.try_wait();
  if (auto* x = std::get_if<LaunchedBrowser::Exited>(&state))
    co_return BrowserRefusal(BrowserRefusalCode::browser_route_unavailable,
                             "isolated browser exited before exposing DevTools (" + x->status + ")");
  co_return BrowserRefusal(BrowserRefusalCode::browser_route_unavailable,
                           "isolated browser did not expose its DevTools pipe before timeout");
}

}  // namespace

PreparedBrowserEntry::~PreparedBrowserEntry() {
  connection.reset();
  // Kills the process group and reaps the browser first, so nothing writes
  // into the profile while it is removed.
  guard.reset();
  if (ephemeral && read_profile_marker(profile_path, marker)) remove_tree_nofollow(profile_path);
}

Task<BrowserResult<PrepareOutcome>> prepare_isolated_profile(PrepareBrowserRequest request) {
  auto ctx_handle = request.context;
  BrowserPrepareContext& ctx = *ctx_handle;
  BrowserPlatform& platform = *ctx.platform;
  using R = BrowserResult<PrepareOutcome>;

  if (!request.allow_launch)
    co_return R(BrowserRefusal(BrowserRefusalCode::browser_requires_setup,
                               "no owned endpoint is available; pass allow_launch=true with an isolated profile and "
                               "verified approval"));
  if (!request.profile)
    co_return R(BrowserRefusal(BrowserRefusalCode::browser_consent_required,
                               "acting setup requires profile.mode=isolated_new or isolated_named"));
  if (auto refused = validate_profile_request(*request.profile)) co_return R(std::move(*refused));

  // The executable: the named browser's own (after the same ownership and
  // write-bit checks as an installed browser), else the installed one.
  std::string executable;
  if (request.pid) {
    if (*request.pid < 0 || *request.pid > 0xffffffffLL)
      co_return R(BrowserRefusal(BrowserRefusalCode::browser_wrong_target_refused,
                                 "the requested browser pid is outside the Linux process-id range"));
    const auto pid = static_cast<std::uint64_t>(*request.pid);
    auto identity = co_await platform.browser_process_identity(pid);
    if (auto* r = refusal_of(identity)) co_return R(std::move(*r));
    const auto& id = std::get<BrowserProcessIdentity>(identity);
    if (!id.recognized_browser || id.engine != BrowserEngineFamily::chromium)
      co_return R(engine_limitation_refusal(id.engine, id.product, "prepare_isolated_profile"));
    auto fp = co_await platform.process_fingerprint_of(pid);
    if (auto* r = refusal_of(fp)) co_return R(std::move(*r));
    const auto& fingerprint = std::get<ProcessFingerprint>(fp);
    if (!fingerprint.executable)
      co_return R(BrowserRefusal(BrowserRefusalCode::browser_route_unavailable,
                                 "could not prove the requested browser executable for isolated launch"));
    auto trusted = platform.trusted_browser_executable(*fingerprint.executable);
    if (auto* r = refusal_of(trusted)) co_return R(std::move(*r));
    executable = std::get<std::string>(trusted);
  } else {
    auto installed = platform.installed_browser_executable();
    if (auto* r = refusal_of(installed)) co_return R(std::move(*r));
    executable = std::get<std::string>(installed);
  }

  if (auto refused = ctx.limiter.check(SteadyClock::now())) co_return R(std::move(*refused));
  if (platform.security_prompt_visible()) co_return R(security_prompt_refusal(true));
  const bool policy_managed = platform.forced_extension_policy_file(executable).has_value();

  std::string root;
  if (ctx.profile_root_override) {
    root = *ctx.profile_root_override;
  } else {
    auto resolved = driver_profile_root();
    if (auto* r = refusal_of(resolved)) co_return R(std::move(*r));
    root = std::get<std::string>(resolved);
  }
  auto made = create_or_reuse_isolated_profile(*request.profile, root);
  if (auto* r = refusal_of(made)) co_return R(std::move(*r));
  IsolatedProfile profile = std::get<IsolatedProfile>(std::move(made));

  auto command = isolated_launch_command(executable, root, profile, policy_managed);
  if (auto* r = refusal_of(command)) {
    remove_ephemeral_profile(profile);
    co_return R(std::move(*r));
  }
  auto launched = platform.launch_isolated_browser(std::get<BrowserLaunchCommand>(std::move(command)), profile.path);
  if (auto* r = refusal_of(launched)) {
    remove_ephemeral_profile(profile);
    ctx.limiter.record_failure(SteadyClock::now(), false, r->message);
    co_return R(std::move(*r));
  }
  auto browser = std::get<std::shared_ptr<LaunchedBrowser>>(std::move(launched));
  const auto launched_pid = browser->pid();

  auto executor = co_await asio::this_coro::executor;
  auto transport = make_pipe_transport(executor, browser->take_devtools_read_fd(), browser->take_devtools_write_fd());
  auto connection = CdpConnection::over_transport(executor, transport);

  auto failure = co_await wait_for_pipe(ctx, *browser, connection);
  if (!failure && platform.security_prompt_visible()) failure = security_prompt_refusal(false);
  if (failure) {
    connection.reset();
    transport->close();
    browser->kill();
    browser->wait();
    if (profile.ephemeral) {
      auto path = profile.path;
      auto marker = profile.marker;
      browser->run_with_browser_token([&] {
        if (read_profile_marker(path, marker)) remove_tree_nofollow(path);
      });
    }
    ctx.limiter.record_failure(SteadyClock::now(), is_security_failure(*failure), failure->message);
    co_return R(std::move(*failure));
  }

  ctx.limiter.clear();
  std::vector<std::string> names{request.session_label};
  if (request.transport_session_id && *request.transport_session_id != request.session_label)
    names.push_back(*request.transport_session_id);
  std::optional<ProcessFingerprint> fingerprint;
  {
    auto fp = co_await platform.process_fingerprint_of(launched_pid);
    if (auto* f = std::get_if<ProcessFingerprint>(&fp)) fingerprint = *f;
  }
  auto approvals = request.approvals ? request.approvals : ctx.approvals;
  if (fingerprint)
    for (const auto& name : names) approvals->record_consent_approval(name, *fingerprint);

  auto entry = std::make_shared<PreparedBrowserEntry>();
  entry->fingerprint = fingerprint;
  entry->names = names;
  entry->pid = launched_pid;
  entry->profile_path = profile.path;
  entry->marker = profile.marker;
  entry->ephemeral = profile.ephemeral;
  entry->connection = connection;
  entry->guard = std::make_unique<LaunchedBrowserGuard>(std::make_unique<LaunchedBrowserChild>(browser), profile.path,
                                                        std::make_shared<MarkerMatch>(profile.marker), false);
  ctx.prepared.add(entry);
  register_with_engine(ctx, *entry, request.session_label);

  PrepareOutcome out;
  out.action = PrepareAction::launched_isolated_browser;
  out.message =
      "Launched a separate driver-owned isolated Chromium process; no existing browser process was modified or "
      "terminated.";
  out.endpoint = EndpointOwnership{EndpointOwnershipMethod::spawned_by_driver, static_cast<std::int64_t>(launched_pid),
                                   std::nullopt, std::string(kPipeProof)};
  out.owner_fingerprint = fingerprint;
  out.prepared_pid = launched_pid;
  out.side_effects.launched_browser = true;
  out.side_effects.created_profile = profile.created;
  out.side_effects.reused_driver_profile = !profile.created;
  co_return R(std::move(out));
}

Task<BrowserResult<PrepareOutcome>> prepare_browser(PrepareBrowserRequest request) {
  auto ctx = request.context;
  BrowserPlatform& platform = *ctx->platform;
  if (request.existing_profile) {
    // The front-most bracket: platforms that answer nothing here (Linux)
    // give no hint, no guard and no restore.
    bool remember_front = request.foreground;
    std::unique_ptr<ActivationGuard> front_guard;
    if (request.pid && request.window_id && !request.foreground) {
      remember_front = false;
      if (platform.frontmost_app_notice()) {
        auto front = platform.frontmost_app_pid();
        if (!(front && static_cast<std::int64_t>(*front) == *request.pid)) {
          front_guard = platform.frontmost_guard_for_window(static_cast<std::uint64_t>(*request.pid), *request.window_id);
          remember_front = front_guard != nullptr;
        }
      }
    }
    std::optional<std::uint64_t> restore_pid;
    if (request.pid && remember_front) {
      auto front = platform.frontmost_app_pid();
      if (front && static_cast<std::int64_t>(*front) != *request.pid) restore_pid = front;
    }
    std::unique_ptr<ActivationGuard> watch;
    if (request.pid) watch = platform.activation_watch_for_pid(static_cast<std::uint64_t>(*request.pid));
    auto attached = co_await attach_existing_profile(request, front_guard != nullptr);
    bool foregrounded = false;
    if (front_guard) foregrounded = front_guard->browser_came_to_front() || foregrounded;
    if (watch) foregrounded = watch->browser_came_to_front() || foregrounded;
    front_guard.reset();
    watch.reset();
    std::optional<bool> restored;
    if (restore_pid) {
      auto front = platform.frontmost_app_pid();
      if (front && static_cast<std::int64_t>(*front) == *request.pid) foregrounded = true;
      restored = platform.restore_frontmost_app(*restore_pid, static_cast<std::uint64_t>(*request.pid));
    }
    if (auto* ok = std::get_if<PrepareOutcome>(&attached)) {
      if (foregrounded) ok->side_effects.foregrounded_window = true;
      if (restored) ok->side_effects.restored_frontmost_app = *restored;
    } else if (auto* r = std::get_if<BrowserRefusal>(&attached); r && r->detail && r->detail->get().is_object()) {
      if (foregrounded) r->detail->get()["foregrounded_window"] = true;
      if (restored) r->detail->get()["restored_frontmost_app"] = *restored;
    }
    co_return attached;
  }
  if (request.pid) {
    // A browser this session launched and that is still the same process
    // is reused as it is.
    if (co_await find_prepared_browser(ctx, request.session_label, *request.pid)) {
      auto entry = ctx->prepared.find(*request.pid, request.session_label);
      if (entry && entry->connection && !entry->connection->shared->closed.load()) {
        register_with_engine(*ctx, *entry, request.session_label);
        PrepareOutcome out;
        out.action = PrepareAction::already_prepared;
        out.message = "The driver-owned isolated browser launched for this session is still running.";
        out.endpoint = EndpointOwnership{EndpointOwnershipMethod::spawned_by_driver, entry->pid, std::nullopt,
                                         std::string(kPipeProof)};
        out.owner_fingerprint = entry->fingerprint;
        out.prepared_pid = entry->pid;
        co_return BrowserResult<PrepareOutcome>(std::move(out));
      }
    }
    auto reused = co_await platform.reuse_owned_endpoint(request);
    auto* r = refusal_of(reused);
    if (r == nullptr || r->code != BrowserRefusalCode::browser_requires_setup) co_return reused;
  }
  auto out = co_await prepare_isolated_profile(std::move(request));
  co_return out;
}

void end_prepared_browsers(BrowserPrepareContext& context, std::string_view label) {
  if (context.engine)
    for (auto pid : context.prepared.pids_of(label)) context.engine->forget_prepared_browser(pid);
  context.prepared.remove_name(label);
  // The session's grants of person's browsers end with it (see
  // end_session_grants); the clean-up needs the preparation's platform.
  if (!context.engine) return;
  if (!context.engine->grant_services().platform && context.platform)
    context.engine->set_grant_platform(grant_platform_over(context.platform));
  end_session_grants(context.engine, std::string(label));
}

Task<bool> find_prepared_browser(std::shared_ptr<BrowserPrepareContext> context, std::string name, std::int64_t pid) {
  auto entry = context->prepared.find(pid, name);
  if (!entry || !entry->fingerprint || pid < 0) co_return false;
  const ProcessFingerprint recorded = *entry->fingerprint;
  entry.reset();
  auto live = co_await context->platform->process_fingerprint_of(static_cast<std::uint64_t>(pid));
  auto* fp = std::get_if<ProcessFingerprint>(&live);
  if (fp == nullptr || fp->pid != recorded.pid) co_return false;
  if (recorded.start_time != fp->start_time) co_return false;
  if (recorded.executable && fp->executable && *recorded.executable != *fp->executable) co_return false;
  co_return true;
}

}  // namespace kiv::core
