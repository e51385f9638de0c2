// The person's-browser route: mode gate, browser and window proofs, the
// bounded setup with its report and rollback, the person's confirmation,
// the grant and the claim of the approved DevTools socket.
#include "kiv/core/browser/prepare_existing.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <random>
#include <thread>

#include "kiv/core/authz/permission_config.hpp"
#include "kiv/core/browser/browser_engine.hpp"
#include "kiv/core/browser/grant_attach.hpp"
#include "kiv/core/browser/prepare.hpp"

namespace kiv::core {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

bool loopback_url_has_port(std::string_view url);

namespace {

const auto kConsent = BrowserRefusalCode::browser_consent_required;

Task<void> sleep_for(std::chrono::milliseconds d) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

constexpr std::chrono::milliseconds kPoll{20};

std::string lowercase_uuid() {
  auto id = random_runtime_id();
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", id[0], id[1],
                id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11], id[12], id[13], id[14], id[15]);
  return out;
}

std::uint64_t unix_ms_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

const std::string kLaunchGrantMessage =
    "existing-profile attachment in standard mode requires --grant existing-profile or an embedding authorization "
    "host; bounded mode requires a matching manifest. The running driver was started without the grant, and a grant "
    "cannot be added to it: the person who owns this computer can stop it (kiv-driver stop) and start it again with "
    "the grant, for example by adding --grant existing-profile to the kiv-driver mcp command in the MCP client "
    "configuration";

bool fingerprints_differ(const ProcessFingerprint& a, const ProcessFingerprint& b) {
  return a.pid != b.pid || a.start_time != b.start_time || a.executable != b.executable;
}

bool any_effect(const SetupSideEffects& e) {
  return e.opened_setup_page || e.closed_setup_page || e.enabled_remote_debugging || e.used_bounded_pixel_fallback ||
         e.focused_setup_address_field || e.foregrounded_window || e.injected_global_input;
}

}  // namespace

// ---------------------------------------------------------------- mode gate

BrowserResult<PermissionMode> require_permission_mode(const AuthorizationContext* session) {
  if (session != nullptr) return session->mode;
  const auto& configured = configured_permission_mode();
  if (!configured) return BrowserRefusal(kConsent, "permission mode is unavailable: " + configured.error());
  return *configured;
}

BrowserResult<ApprovalPath> authorize_existing_profile(PermissionMode mode, const ExistingProfileConsent* consent,
                                                       const AuthorizationContext* session, std::int64_t pid,
                                                       std::uint64_t window_id) {
  switch (mode) {
    case PermissionMode::unrestricted: return ApprovalPath::unrestricted;
    case PermissionMode::standard: {
      std::optional<std::string> name;
      if (consent != nullptr && consent->provider) {
        auto id = consent->provider->provider_id();
        if (!id.empty()) name = std::string(id);
      }
      if (name) return ApprovalPath::consent;
      Json detail = Json::object();
      detail["reason"] = "launch_grant_required";
      detail["launch_grant"] = "existing-profile";
      detail["permission_mode"] = "standard";
      detail["authorization_required"] = true;
      detail["authorization_host"] = nullptr;
      return with_refusal_detail(BrowserRefusal(kConsent, kLaunchGrantMessage), detail);
    }
    case PermissionMode::bounded: {
      if (session == nullptr)
        return BrowserRefusal(kConsent, "bounded existing-profile attachment requires a live session authorization context");
      if (!session->manifest)
        return BrowserRefusal(kConsent, "bounded existing-profile attachment requires an approved capability manifest");
      Json args = Json::object();
      args["pid"] = pid;
      args["window_id"] = window_id;
      args["strategy"] = Json{{"kind", "existing_profile"}};
      if (auto outside = session->manifest->bounded_resource_of_call("browser_prepare", args))
        return BrowserRefusal(kConsent, *outside);
      return ApprovalPath::manifest;
    }
  }
  return BrowserRefusal(kConsent, "permission mode is unavailable: unknown mode");
}

ProtectedConsentRequest build_existing_profile_consent_request(ExistingProfileConsent& consent, PermissionMode mode,
                                                               const std::string& public_session,
                                                               const std::string& transport_session,
                                                               const Json& resource, std::string human_summary) {
  ProtectedConsentRequest r;
  r.managed_policy_sha256 = configured_policy_digest(configured_managed_policy());
  r.user_policy_sha256 = configured_policy_digest(configured_user_policy());
  r.expires_unix_ms = unix_ms_now() + kConsentRequestLifetimeMs;
  r.nonce = lowercase_uuid();
  r.generation = consent.generation.fetch_add(1);
  r.daemon_instance = consent.daemon_instance;
  r.permission_mode = mode;
  r.operation = "browser_prepare.existing_profile";
  r.risk = 2;
  r.public_session = public_session;
  r.transport_session = transport_session;
  r.resource = AnyJson(resource);
  r.human_summary = std::move(human_summary);
  r.digest = build_protected_consent_request(r);
  return r;
}

Task<std::optional<std::string>> await_existing_profile_consent(std::shared_ptr<ConfirmationProvider> provider,
                                                                ProtectedConsentRequest request) {
  if (!provider) co_return std::string("no request-bound confirmation provider is available");
  auto answer = co_await provider->confirm_request(request);
  if (!answer) co_return "confirmation provider failed: " + answer.error();
  if (answer->request_digest != request.digest)
    co_return std::string("confirmation response did not match the exact request digest");
  if (unix_ms_now() > request.expires_unix_ms) co_return std::string("confirmation expired before activation");
  switch (answer->decision) {
    case ConfirmationDecision::approved: co_return std::nullopt;
    case ConfirmationDecision::canceled: co_return std::string("confirmation was canceled");
    case ConfirmationDecision::declined: break;
  }
  co_return std::string("confirmation was declined");
}

// ------------------------------------------------------- setup side effects

BrowserRefusal attach_setup_side_effects(BrowserRefusal refusal, const BrowserSetupRecord* setup) {
  if (setup == nullptr || !any_effect(setup->effects)) return refusal;
  const auto& e = setup->effects;
  Json effects = Json::object();
  effects["opened_setup_page"] = e.opened_setup_page;
  effects["closed_setup_page"] = e.closed_setup_page;
  effects["focused_setup_address_field"] = e.focused_setup_address_field;
  effects["enabled_remote_debugging"] = e.enabled_remote_debugging;
  effects["used_bounded_pixel_fallback"] = e.used_bounded_pixel_fallback;
  effects["foregrounded_window"] = e.foregrounded_window;
  effects["injected_global_input"] = e.injected_global_input;
  Json detail = Json::object();
  detail["setup_side_effects"] = effects;
  detail["cause"] = refusal.detail ? refusal.detail->get() : Json(nullptr);
  return with_refusal_detail(std::move(refusal), detail);
}

SetupGuard::~SetupGuard() {
  if (!platform_) return;
  // Abandoned with a setup pending: roll it back without the caller, on a
  // run-time of its own (the caller's may be going away).
  auto platform = std::move(platform_);
  auto target = target_;
  std::thread([platform, target] {
    asio::io_context io;
    asio::co_spawn(
        io,
        [platform, target]() -> Task<void> {
          BrowserRefusal why(BrowserRefusalCode::browser_route_unavailable,
                             "the existing-profile attachment was abandoned");
          auto ignored = co_await platform->roll_back_browser_setup(target, std::move(why));
          (void)ignored;
        },
        asio::detached);
    io.run();
  }).detach();
}

Task<BrowserRefusal> roll_back_setup_for_refusal(BrowserRefusal refusal, SetupGuard* guard) {
  if (guard == nullptr || !guard->pending()) co_return refusal;
  const SetupTarget target = guard->target();
  auto platform = guard->take();
  auto out = co_await platform->roll_back_browser_setup(target, std::move(refusal));
  co_return out;
}

// ------------------------------------------------------------ claim refusals

BrowserRefusal add_detail_key(BrowserRefusal refusal, const std::string& key, const Json& value) {
  Json detail;
  if (!refusal.detail) {
    detail = Json::object();
  } else if (refusal.detail->get().is_object()) {
    detail = refusal.detail->get();
  } else {
    detail = Json::object();
    detail["cause"] = refusal.detail->get();
  }
  detail[key] = value;
  return with_refusal_detail(std::move(refusal), detail);
}

BrowserRefusal unanswered_prompt_refusal(std::chrono::nanoseconds waited, const std::optional<BrowserRefusal>& cause) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
  const auto shown = secs < 4 ? 4 : secs;
  BrowserRefusal r(kConsent, "the browser's \"Allow remote debugging?\" prompt was not answered within " +
                                 std::to_string(shown) +
                                 " s; the driver closed its pending connection and the prompt, and changed nothing else");
  Json detail = Json::object();
  detail["reason"] = "browser_consent_unanswered";
  detail["waited_for_person_ms"] =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
  detail["driver_cause"] = cause ? browser_refusal_json(*cause) : Json(nullptr);
  return with_refusal_detail(std::move(r), detail);
}

BrowserRefusal declined_prompt_refusal(const std::string& error, const std::optional<BrowserRefusal>& cause) {
  BrowserRefusal r(BrowserRefusalCode::browser_consent_revoked,
                   "the browser closed the pending DevTools connection without approving it, so the remote-debugging "
                   "prompt was cancelled or dismissed");
  Json detail = Json::object();
  detail["reason"] = "browser_consent_declined";
  detail["connection_error"] = error;
  detail["driver_cause"] = cause ? browser_refusal_json(*cause) : Json(nullptr);
  return with_refusal_detail(std::move(r), detail);
}

Task<BrowserRefusal> record_abandoned_consent_prompt(BrowserRefusal refusal, std::shared_ptr<BrowserPlatform> platform,
                                                     std::uint64_t pid, std::uint64_t window_id) {
  auto closed = co_await platform->close_abandoned_consent_prompt(pid, window_id);
  Json record = Json::object();
  if (auto* f = refusal_of(closed)) {
    record["closed"] = false;
    record["error"] = browser_refusal_json(*f);
  } else {
    record["closed"] = std::get<bool>(closed);
  }
  co_return add_detail_key(std::move(refusal), "abandoned_consent_prompt", record);
}

BrowserRefusal finish_claim_refusal(BrowserRefusal refusal, const BrowserSetupRecord* setup, bool prompt_displayed) {
  auto out = attach_setup_side_effects(std::move(refusal), setup);
  if (prompt_displayed) out = add_detail_key(std::move(out), "displayed_consent_prompt", true);
  return out;
}

// ------------------------------------------------------------------- claim

namespace {

// One claim of the endpoint's socket, running on its own while attempts
// poll it. The connection stays pending while the browser's prompt is
// open; a claim that finishes after its owner left drops its socket.
struct ClaimState {
  std::mutex mu;
  bool done = false;
  CdpConnection::Handle socket;
  std::string error;
};

Task<void> claim_body(std::shared_ptr<ClaimState> state, std::string url, std::chrono::seconds limit) {
  CdpConnection::Handle socket;
  std::string error;
  if (!loopback_url_has_port(url)) {
    error = "existing-profile endpoint has no loopback port";
  } else {
    auto connected = co_await CdpConnection::connect_with_timeout(url, limit);
    if (auto* e = std::get_if<std::string>(&connected)) {
      error = *e;
    } else {
      socket = std::get<CdpConnection::Handle>(connected);
      // The liveness probe: an approved socket answers a browser-level query.
      auto probe = co_await send_cdp_command(socket, "Target.getTargets", Json::object());
      if (!probe.ok()) {
        error = "the approved browser socket did not answer its liveness probe: " + probe.error;
        socket.reset();
      }
    }
  }
  std::lock_guard lock(state->mu);
  state->done = true;
  state->socket = std::move(socket);
  state->error = std::move(error);
}

struct ActionState {
  std::mutex mu;
  bool done = false;
  BrowserResult<bool> result = false;
};

Task<void> action_body(std::shared_ptr<ActionState> state, std::shared_ptr<BrowserPlatform> platform,
                       std::shared_ptr<std::atomic<bool>> flag, std::uint64_t pid, std::uint64_t window,
                       ConsentPromptMode mode) {
  auto r = co_await platform->attempt_native_consent_action(flag, pid, window, mode);
  std::lock_guard lock(state->mu);
  state->done = true;
  state->result = std::move(r);
}

bool claim_done(ClaimState& s) {
  std::lock_guard lock(s.mu);
  return s.done;
}
bool action_done(ActionState& s) {
  std::lock_guard lock(s.mu);
  return s.done;
}

// A finished claim: the socket, or its error.
using ClaimResult = std::variant<CdpConnection::Handle, std::string>;
ClaimResult claim_result(ClaimState& s) {
  std::lock_guard lock(s.mu);
  if (s.socket) return s.socket;
  return s.error;
}

// Waits for the claim until `deadline` (none: without a limit of its own;
// the connection's own limit still ends it).
Task<bool> wait_claim(std::shared_ptr<ClaimState> claim, std::optional<SteadyClock::time_point> deadline) {
  while (!claim_done(*claim)) {
    if (deadline && SteadyClock::now() >= *deadline) co_return false;
    co_await sleep_for(kPoll);
  }
  co_return true;
}

using Converted = std::variant<CdpConnection::Handle, BrowserRefusal>;
Converted convert_claim_result(const ClaimResult& r, const std::optional<BrowserRefusal>& cause) {
  if (auto* s = std::get_if<CdpConnection::Handle>(&r)) return *s;
  return declined_prompt_refusal(std::get<std::string>(r), cause);
}

Task<Converted> wait_for_approval(std::chrono::nanoseconds remaining, std::shared_ptr<ClaimState> claim,
                                  std::optional<BrowserRefusal> cause) {
  if (remaining <= std::chrono::nanoseconds::zero()) {
    if (cause) co_return *cause;
    co_return unanswered_prompt_refusal(std::chrono::nanoseconds::zero(), std::nullopt);
  }
  const auto deadline = SteadyClock::now() + remaining;
  const bool finished = co_await wait_claim(claim, deadline);
  if (!finished) co_return unanswered_prompt_refusal(remaining, cause);
  co_return convert_claim_result(claim_result(*claim), cause);
}

struct RaceClaim {
  ClaimResult result;
  bool displayed = false;
};
using AttemptOutcome = std::variant<RaceClaim, BrowserRefusal>;

AttemptOutcome from_converted(Converted c, bool displayed) {
  if (auto* s = std::get_if<CdpConnection::Handle>(&c)) return RaceClaim{*s, displayed};
  return std::get<BrowserRefusal>(std::move(c));
}

Task<AttemptOutcome> consent_action_race(std::chrono::nanoseconds remaining, std::shared_ptr<ClaimState> claim,
                                         std::shared_ptr<std::atomic<bool>> flag, std::shared_ptr<ActionState> action,
                                         const ClaimTimings& t) {
  const auto bound = SteadyClock::now() + t.consent_bound;
  // The claim against the bounded consent action.
  for (;;) {
    if (action_done(*action) || SteadyClock::now() >= bound) break;
    if (claim_done(*claim)) {
      if (!flag->load()) co_return RaceClaim{claim_result(*claim), false};
      while (!action_done(*action) && SteadyClock::now() < bound) co_await sleep_for(kPoll);
      break;
    }
    co_await sleep_for(kPoll);
  }
  bool bound_ran_out = !action_done(*action);
  if (flag->load()) {
    if (bound_ran_out) {
      while (!action_done(*action)) co_await sleep_for(kPoll);
    }
    BrowserResult<bool> r = false;
    {
      std::lock_guard lock(action->mu);
      r = action->result;
    }
    if (auto* refusal = refusal_of(r)) {
      BrowserRefusal out = *refusal;
      if (bound_ran_out) out.message += " (consent attempt deadline expired)";
      co_return out;
    }
    if (std::get<bool>(r))
      co_return BrowserRefusal(BrowserRefusalCode::browser_wrong_target_refused,
                               "browser consent action did not produce a confirmed outcome");
    if (claim_done(*claim)) co_return RaceClaim{claim_result(*claim), true};
    if (!bound_ran_out) {
      co_await wait_claim(claim, std::nullopt);
      co_return RaceClaim{claim_result(*claim), true};
    }
    const bool settled = co_await wait_claim(claim, SteadyClock::now() + t.settle);
    if (settled) co_return RaceClaim{claim_result(*claim), true};
    co_return BrowserRefusal(BrowserRefusalCode::browser_wrong_target_refused,
                             "browser reconnect did not settle after confirmed consent");
  }
  if (bound_ran_out) {
    std::optional<BrowserRefusal> no_cause;
    auto waited = co_await wait_for_approval(remaining, claim, std::move(no_cause));
    co_return from_converted(std::move(waited), false);
  }
  BrowserResult<bool> r = false;
  {
    std::lock_guard lock(action->mu);
    r = action->result;
  }
  if (auto* refusal = refusal_of(r)) {
    if (refusal->code == BrowserRefusalCode::browser_route_unavailable) co_return *refusal;
    std::optional<BrowserRefusal> cause = *refusal;
    auto waited = co_await wait_for_approval(remaining, claim, std::move(cause));
    co_return from_converted(std::move(waited), false);
  }
  const bool unconfirmed = std::get<bool>(r);
  co_await wait_claim(claim, std::nullopt);
  co_return RaceClaim{claim_result(*claim), !unconfirmed};
}

struct OneClaim {
  std::variant<CdpConnection::Handle, BrowserRefusal, std::string> result;  // string: the claim failed
  bool displayed = false;
};

OneClaim from_race(RaceClaim c) {
  OneClaim o;
  o.displayed = c.displayed;
  if (auto* s = std::get_if<CdpConnection::Handle>(&c.result)) o.result = *s;
  else o.result = std::get<std::string>(c.result);
  return o;
}

Task<OneClaim> claim_once(std::shared_ptr<BrowserPlatform> platform, std::string url, std::uint64_t pid,
                          std::uint64_t window, ConsentPromptMode mode, ClaimTimings t) {
  auto executor = co_await asio::this_coro::executor;
  auto claim = std::make_shared<ClaimState>();
  asio::co_spawn(executor, claim_body(claim, url, t.connect_limit), asio::detached);
  if (co_await wait_claim(claim, SteadyClock::now() + t.first_race)) co_return from_race(RaceClaim{claim_result(*claim), false});

  const auto deadline = SteadyClock::now() + t.approval_window;
  std::optional<BrowserRefusal> cause;
  for (bool first = true;; first = false) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    const auto attempt_start = SteadyClock::now();
    auto action = std::make_shared<ActionState>();
    asio::co_spawn(executor, action_body(action, platform, flag, pid, window, mode), asio::detached);
    const auto remaining = std::max(SteadyClock::duration::zero(), deadline - SteadyClock::now());
    auto raced = co_await consent_action_race(std::chrono::duration_cast<std::chrono::nanoseconds>(remaining), claim,
                                              flag, action, t);
    if (auto* c = std::get_if<RaceClaim>(&raced)) {
      if (c->displayed || first) co_return from_race(std::move(*c));
      auto converted = convert_claim_result(c->result, cause);
      OneClaim o;
      if (auto* s = std::get_if<CdpConnection::Handle>(&converted)) o.result = *s;
      else o.result = std::get<BrowserRefusal>(std::move(converted));
      co_return o;
    }
    auto r = std::get<BrowserRefusal>(std::move(raced));
    if (t.approval_window.count() == 0 || flag->load()) co_return OneClaim{std::move(r), false};
    if (r.code == BrowserRefusalCode::browser_route_unavailable) co_return OneClaim{std::move(r), false};
    const bool own_wait = r.code == kConsent;
    if (!own_wait) cause = std::move(r);
    if (SteadyClock::now() >= deadline) {
      // A wait that already ran out carries its own report (and its cause).
      if (own_wait && !cause) co_return OneClaim{std::move(r), false};
      co_return OneClaim{unanswered_prompt_refusal(t.approval_window, cause), false};
    }
    if (SteadyClock::now() - attempt_start < t.attempt_spacing) {
      if (co_await wait_claim(claim, attempt_start + t.attempt_spacing)) {
        auto converted = convert_claim_result(claim_result(*claim), cause);
        OneClaim o;
        if (auto* s = std::get_if<CdpConnection::Handle>(&converted)) o.result = *s;
        else o.result = std::get<BrowserRefusal>(std::move(converted));
        co_return o;
      }
    }
  }
}

}  // namespace

Task<ClaimPhaseOutcome> run_claim_phase(std::shared_ptr<BrowserPlatform> platform, CdpConnection::Handle live,
                                        std::string url, std::uint64_t pid, std::uint64_t window_id,
                                        ClaimTimings timings) {
  ClaimPhaseOutcome out;
  if (live && live->shared && !live->shared->closed.load()) {
    out.result = live;
    co_return out;
  }
  auto first = co_await claim_once(platform, url, pid, window_id, ConsentPromptMode::first_claim, timings);
  out.prompt_displayed = first.displayed;
  if (auto* s = std::get_if<CdpConnection::Handle>(&first.result)) {
    out.result = *s;
    co_return out;
  }
  if (auto* r = std::get_if<BrowserRefusal>(&first.result)) {
    out.result = std::move(*r);
    co_return out;
  }
  if (!first.displayed) {
    out.result = ClaimFailed{std::get<std::string>(first.result), false};
    co_return out;
  }
  // The prompt was shown and the claim still failed: one fresh claim.
  auto fresh = co_await claim_once(platform, url, pid, window_id, ConsentPromptMode::fresh_claim, timings);
  out.prompt_displayed = out.prompt_displayed || fresh.displayed;
  if (auto* s = std::get_if<CdpConnection::Handle>(&fresh.result)) out.result = *s;
  else if (auto* r = std::get_if<BrowserRefusal>(&fresh.result)) out.result = std::move(*r);
  else out.result = ClaimFailed{std::get<std::string>(fresh.result), true};
  co_return out;
}

// ------------------------------------------------------------------- route

Task<BrowserResult<PrepareOutcome>> attach_existing_profile(const PrepareBrowserRequest& request, bool frontmost_hint) {
  using R = BrowserResult<PrepareOutcome>;
  auto ctx = request.context;
  auto platform = ctx->platform;
  if (!request.pid) co_return R(BrowserRefusal(kConsent, "strategy=existing_profile requires an exact pid approval anchor"));
  if (!request.window_id)
    co_return R(BrowserRefusal(kConsent, "strategy=existing_profile requires an exact window_id approval anchor"));
  const std::int64_t pid = *request.pid;
  const std::uint64_t window = *request.window_id;
  const AuthorizationContext* session = request.authorization.get();

  auto mode_read = require_permission_mode(session);
  if (auto* r = refusal_of(mode_read)) co_return R(std::move(*r));
  const PermissionMode mode = std::get<PermissionMode>(mode_read);
  auto path_read = authorize_existing_profile(mode, ctx->existing_consent.get(), session, pid, window);
  if (auto* r = refusal_of(path_read)) co_return R(std::move(*r));
  const ApprovalPath path = std::get<ApprovalPath>(path_read);

  if (request.profile || request.allow_launch)
    co_return R(BrowserRefusal(kConsent, "strategy=existing_profile cannot be combined with profile or allow_launch"));
  if (pid < 0 || pid > 0xffffffffLL)
    co_return R(BrowserRefusal(BrowserRefusalCode::browser_wrong_target_refused,
                               "the approved browser pid is outside the Linux process-id range"));
  const auto upid = static_cast<std::uint64_t>(pid);

  auto identity = co_await platform->browser_process_identity(upid);
  if (auto* r = refusal_of(identity)) co_return R(std::move(*r));
  const auto id = std::get<BrowserProcessIdentity>(identity);
  if (!id.recognized_browser || id.engine != BrowserEngineFamily::chromium)
    co_return R(engine_limitation_refusal(id.engine, id.product, "attach_existing_profile"));

  auto owner = co_await platform->prove_window_owner(upid, window);
  if (auto* r = refusal_of(owner)) co_return R(std::move(*r));
  // The background-attach check passes on platforms that report no
  // front-most application (Linux).
  if (!request.foreground && !frontmost_hint) {
    if (auto notice = platform->frontmost_app_notice())
      co_return R(BrowserRefusal(BrowserRefusalCode::background_unavailable,
                                 *notice + "; attaching would bring the browser to the front"));
  }

  auto before_read = co_await platform->process_fingerprint_of(upid);
  if (auto* r = refusal_of(before_read)) co_return R(std::move(*r));
  const ProcessFingerprint before = std::get<ProcessFingerprint>(before_read);
  auto listener = co_await platform->inspect_debugging_listener(upid);
  if (auto* r = refusal_of(listener)) co_return R(std::move(*r));
  std::optional<OwnedEndpoint> endpoint = std::get<std::optional<OwnedEndpoint>>(listener);

  const SetupTarget target{upid, window, id.product};
  std::optional<BrowserSetupRecord> setup;
  SetupGuard guard;
  auto report = [&](BrowserRefusal r) -> Task<BrowserRefusal> {
    auto wrapped = attach_setup_side_effects(std::move(r), setup ? &*setup : nullptr);
    auto out = co_await roll_back_setup_for_refusal(std::move(wrapped), &guard);
    co_return out;
  };

  if (!endpoint) {
    auto made = co_await platform->setup_existing_profile(target);
    if (auto* r = refusal_of(made)) co_return R(std::move(*r));
    setup = std::get<BrowserSetupRecord>(std::move(made));
    guard.arm(platform, target);

    auto again = co_await platform->prove_window_owner(upid, window);
    if (auto* r = refusal_of(again)) {
      auto out = co_await report(std::move(*r));
      co_return R(std::move(out));
    }
    auto after = co_await platform->process_fingerprint_of(upid);
    if (auto* r = refusal_of(after)) {
      auto out = co_await report(std::move(*r));
      co_return R(std::move(out));
    }
    if (fingerprints_differ(before, std::get<ProcessFingerprint>(after))) {
      BrowserRefusal changed(BrowserRefusalCode::browser_binding_stale,
                             "the approved browser process changed while remote debugging was being enabled");
      auto out = co_await report(std::move(changed));
      co_return R(std::move(out));
    }
    endpoint = setup->endpoint;
    if (!endpoint) {
      auto second = co_await platform->inspect_debugging_listener(upid);
      if (auto* r = refusal_of(second)) {
        auto out = co_await report(std::move(*r));
        co_return R(std::move(out));
      }
      endpoint = std::get<std::optional<OwnedEndpoint>>(second);
    }
    if (!endpoint) {
      BrowserRefusal none(BrowserRefusalCode::browser_requires_setup,
                          "the approved browser still has no uniquely proven DevTools endpoint after bounded setup");
      auto out = co_await report(std::move(none));
      co_return R(std::move(out));
    }
  }
  if (endpoint->owner_pid != upid) {
    BrowserRefusal mismatch(BrowserRefusalCode::browser_endpoint_owner_mismatch,
                            "the existing-profile endpoint is not owned by the approved browser process");
    auto out = co_await report(std::move(mismatch));
    co_return R(std::move(out));
  }

  const std::string label = request.session_label;
  const std::string transport = request.transport_session_id.value_or(label);
  std::optional<std::string> approval_id;
  if (path == ApprovalPath::consent) {
    Json resource = Json::object();
    resource["pid"] = pid;
    resource["window_id"] = window;
    resource["process_fingerprint"] = process_fingerprint_to_json(before);
    resource["browser_product"] = std::string(browser_product_wire_name(id.product));
    resource["endpoint_owner_pid"] = static_cast<std::int64_t>(endpoint->owner_pid);
    std::string summary = "Attach Kiv Driver to " + std::string(browser_product_variant_name(id.product)) +
                          " window " + std::to_string(window) + " using its logged-in profile";
    auto consent_request =
        build_existing_profile_consent_request(*ctx->existing_consent, mode, label, transport, resource, summary);
    const std::string nonce = consent_request.nonce;
    auto provider = ctx->existing_consent->provider;
    auto denied = co_await await_existing_profile_consent(provider, std::move(consent_request));
    if (denied) {
      Json detail = Json::object();
      detail["permission_mode"] = std::string(permission_mode_name(mode));
      detail["trusted_consent_required"] = true;
      detail["provider"] = provider && !provider->provider_id().empty() ? Json(std::string(provider->provider_id()))
                                                                        : Json(nullptr);
      detail["approval_request_id"] = nonce;
      auto refused =
          with_refusal_detail(BrowserRefusal(kConsent, "existing-profile authorization was not granted: " + *denied),
                              detail);
      auto out = co_await report(std::move(refused));
      co_return R(std::move(out));
    }
    approval_id = nonce;
  }

  // The grant: the engine's store keeps one per session and pid, with the
  // approved socket's hold in the socket registry.
  auto engine = ctx->engine;
  if (!engine) {
    BrowserRefusal none(BrowserRefusalCode::browser_route_unavailable,
                        "the browser engine is not available to hold the attachment");
    auto out = co_await report(std::move(none));
    co_return R(std::move(out));
  }
  if (!engine->grant_services().platform) engine->set_grant_platform(grant_platform_over(platform));
  const GrantServices services = engine->grant_services();
  auto taken = co_await take_existing_profile_grant(services, label, std::nullopt, pid);
  if (auto* r = std::get_if<BrowserRefusal>(&taken)) {
    auto out = co_await report(std::move(*r));
    co_return R(std::move(out));
  }
  const auto found = std::get<std::optional<ExistingProfileGrant>>(std::move(taken));
  const std::string url = endpoint->browser_ws_url;
  CdpConnection::Handle live;
  if (found && found->endpoint_url == url && found->attachment.kind != AttachmentState::Kind::detached) {
    auto held = co_await check_grant_owned_socket(*services.registry, url, found->attachment_generation);
    if (auto* h = std::get_if<CdpConnection::Handle>(&held)) live = *h;
  }
  const bool enabled_here = setup && setup->effects.enabled_remote_debugging;
  const bool owed_before = found && found->cleanup_duty;
  ExistingProfileGrant draft;
  draft.approved_process = before;
  draft.browser_engine = "chromium";
  draft.endpoint_url = url;
  if (approval_id) draft.approval = GrantApproval{*approval_id, new_answer_cell()};
  draft.pid = pid;
  draft.window_id = window;
  draft.browser_kind = static_cast<std::uint8_t>(id.product);
  // A setup of this call is rolled back on failure, so the grant owes its
  // clean-up only once the attachment is committed.
  draft.cleanup_duty = owed_before;
  const auto key = existing_profile_grant_key(label, std::nullopt, pid);
  const ExistingProfileGrant grant = services.store->enter_grant(key, std::move(draft));
  // Another session's live socket to this endpoint was approved by the
  // person already: this grant holds it too, so no second connection (and
  // no second prompt in the browser) is made.
  bool joined_shared = false;
  if (!live) {
    auto entries = co_await services.registry->lock_entries();
    auto* entry = live_shared(*services.registry, entries, url, services.registry->now());
    if (entry != nullptr && entry->connection && !entry->connection->shared->closed.load()) {
      entry->holders.insert(grant.attachment_generation);
      live = entry->connection;
      joined_shared = true;
    }
  }
  // Every refusal from here leaves no grant and no socket hold behind.
  auto release_grant = [&]() -> Task<void> {
    co_await revoke_existing_profile_grant(services, label, std::nullopt, pid);
    if (joined_shared) co_await release_shared_socket_holder(*services.registry, url, grant.attachment_generation);
    if (found && found->attachment.kind != AttachmentState::Kind::detached)
      co_await release_shared_socket_holder(*services.registry, found->endpoint_url, found->attachment_generation);
  };

  ClaimTimings timings = ctx->claim_timings;
  if (frontmost_hint) timings.approval_window = std::chrono::milliseconds(0);
  auto claimed = co_await run_claim_phase(platform, live, url, upid, window, timings);
  const bool displayed = claimed.prompt_displayed;
  if (auto* r = std::get_if<BrowserRefusal>(&claimed.result)) {
    auto refusal = co_await record_abandoned_consent_prompt(std::move(*r), platform, upid, window);
    co_await release_grant();
    auto finished = finish_claim_refusal(std::move(refusal), setup ? &*setup : nullptr, displayed);
    auto out = co_await roll_back_setup_for_refusal(std::move(finished), &guard);
    co_return R(std::move(out));
  }
  if (auto* f = std::get_if<ClaimFailed>(&claimed.result)) {
    co_await release_grant();
    Json detail = Json::object();
    detail["retried_after_consent"] = f->retried_after_consent;
    detail["fresh_claim_failed"] = f->retried_after_consent;
    auto refusal = with_refusal_detail(
        BrowserRefusal(BrowserRefusalCode::browser_reconnect_exhausted, "the approved browser socket could not be claimed"),
        detail);
    auto finished = finish_claim_refusal(std::move(refusal), setup ? &*setup : nullptr, displayed);
    auto out = co_await roll_back_setup_for_refusal(std::move(finished), &guard);
    co_return R(std::move(out));
  }
  auto socket = std::get<CdpConnection::Handle>(claimed.result);

  bool closed_setup_page = false;
  if (guard.pending()) {
    (void)guard.take();
    auto committed = co_await platform->commit_browser_setup_cleanup(target);
    if (auto* r = refusal_of(committed)) {
      co_await release_grant();
      co_return R(finish_claim_refusal(std::move(*r), setup ? &*setup : nullptr, displayed));
    }
    closed_setup_page = std::get<bool>(committed);
  }

  // From here the connection is the person's profile: only the reviewed
  // commands on tabs the engine bound may cross it. The registry holds it
  // for the grant's attachment generation (the socket the grant already
  // held passes to the new generation).
  socket->registered_shared.store(true);
  bool moved_hold = false;
  {
    auto entries = co_await services.registry->lock_entries();
    const auto now = services.registry->now();
    auto* entry = live_shared(*services.registry, entries, url, now);
    if (entry != nullptr && entry->connection == socket) {
      if (found) entry->holders.erase(found->attachment_generation);
      entry->holders.insert(grant.attachment_generation);
      moved_hold = true;
    } else {
      CdpSocketEntry fresh;
      fresh.connection = socket;
      fresh.shared = true;
      fresh.holders = {grant.attachment_generation};
      fresh.registered_at = now;
      register_shared_socket(*services.registry, entries, url, std::move(fresh));
    }
  }
  if (found && !moved_hold && found->attachment.kind != AttachmentState::Kind::detached)
    co_await release_shared_socket_holder(*services.registry, found->endpoint_url, found->attachment_generation);
  if (enabled_here) {
    services.store->with_tables([&](auto& grants, auto&) {
      if (auto it = grants.find(key); it != grants.end() && it->second.attachment_generation == grant.attachment_generation)
        it->second.cleanup_duty = true;
      return 0;
    });
  }
  // Bindings made over the earlier attachment (or, for a new grant, over
  // no grant) are dropped, so the caller binds the window again.
  engine->remove_bindings_of_browser(pid, found ? found->attachment_generation : 0);
  start_idle_grant_sweep(engine, co_await asio::this_coro::executor);

  PrepareOutcome out;
  out.action = PrepareAction::attached_existing_profile;
  out.message =
      "Attached to the approved existing Chromium profile. Bind the native window again before using browser "
      "capabilities.";
  out.endpoint = EndpointOwnership{EndpointOwnershipMethod::listening_socket_pid, static_cast<std::int64_t>(endpoint->owner_pid),
                                   endpoint->listener_pid ? std::optional<std::int64_t>(static_cast<std::int64_t>(*endpoint->listener_pid))
                                                          : std::nullopt,
                                   endpoint->proof};
  out.endpoint_url = endpoint->browser_ws_url;
  out.endpoint_port = endpoint->port;
  out.owner_fingerprint = before;
  out.prepared_pid = pid;
  out.side_effects.displayed_consent_prompt = displayed;
  if (setup) {
    const auto& e = setup->effects;
    out.side_effects.opened_setup_page = e.opened_setup_page;
    out.side_effects.enabled_remote_debugging = e.enabled_remote_debugging;
    out.side_effects.used_bounded_pixel_fallback = e.used_bounded_pixel_fallback;
    out.side_effects.focused_setup_address_field = e.focused_setup_address_field;
    out.side_effects.foregrounded_window = e.foregrounded_window;
    out.side_effects.injected_global_input = e.injected_global_input;
  }
  out.side_effects.closed_setup_page = closed_setup_page;
  out.attachment = PrepareAttachment{"chromium", true, "get_browser_state"};
  co_return R(std::move(out));
}

bool loopback_url_has_port(std::string_view url) {
  for (std::string_view prefix : {"ws://127.0.0.1:", "ws://localhost:", "ws://[::1]:"}) {
    if (url.substr(0, prefix.size()) != prefix) continue;
    auto rest = url.substr(prefix.size());
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    return digits > 0 && digits <= 5;
  }
  return false;
}

}  // namespace kiv::core
