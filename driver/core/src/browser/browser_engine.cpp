#include "kiv/core/browser/browser_engine.hpp"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "kiv/core/browser/endpoint_proofs.hpp"
#include "kiv/core/browser/grant_attach.hpp"
#include "kiv/core/browser/page_input.hpp"
#include "kiv/core/browser/prepare.hpp"
#include "kiv/core/random_id.hpp"
#include "kiv/core/sessions/driver_core_assembly.hpp"

namespace kiv::core {
namespace {

namespace asio = boost::asio;

std::string em_dash() { return "\xE2\x80\x94"; }

BrowserRefusal stale_binding(std::string_view binding_id) {
  return BrowserRefusal(BrowserRefusalCode::browser_binding_stale,
                        "target " + std::string(binding_id) + " is not a live binding in this session " + em_dash() +
                            " re-run get_browser_state with pid + window_id");
}

BrowserRefusal unknown_tab(std::string_view tab_id, std::string_view binding_id) {
  return BrowserRefusal(BrowserRefusalCode::browser_tab_not_found,
                        "tab " + std::string(tab_id) + " is not known for target " + std::string(binding_id));
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool near(double a, double b) { return !std::isnan(a) && !std::isnan(b) && std::fabs(a - b) <= 8.0; }

bool title_in(const std::string& title, const std::string& native_title) {
  return !title.empty() && native_title.find(title) != std::string::npos;
}

}  // namespace

std::string_view ref_frame_kind_word(RefFrameKind kind) {
  switch (kind) {
    case RefFrameKind::main: return "main";
    case RefFrameKind::iframe: return "iframe";
    case RefFrameKind::oopif: return "oopif";
  }
  return "main";
}

const BoundTab* BrowserBinding::find_tab(std::string_view tab_id) const {
  for (const auto& t : tabs)
    if (t.tab_id == tab_id) return &t;
  return nullptr;
}

std::optional<PageRefText> parse_page_ref(std::string_view text) {
  if (text.size() < 4 || text[0] != 'p') return std::nullopt;
  auto colon = text.find(':', 1);
  if (colon == std::string_view::npos) return std::nullopt;
  auto snap = text.substr(1, colon - 1);
  auto index = text.substr(colon + 1);
  if (!all_digits(snap) || !all_digits(index)) return std::nullopt;
  PageRefText out;
  auto a = std::from_chars(snap.data(), snap.data() + snap.size(), out.snapshot);
  if (a.ec != std::errc() || a.ptr != snap.data() + snap.size()) return std::nullopt;
  auto b = std::from_chars(index.data(), index.data() + index.size(), out.index);
  if (b.ec != std::errc() || b.ptr != index.data() + index.size()) return std::nullopt;
  return out;
}

BrowserEngine::BrowserEngine()
    : grant_store_(std::make_shared<ExistingProfileGrantStore>()),
      socket_registry_(std::make_shared<CdpSocketRegistry>(grant_store_)) {}

void BrowserEngine::set_grant_platform(std::shared_ptr<GrantPlatform> platform) {
  std::lock_guard lock(mu_);
  grant_platform_ = std::move(platform);
}

GrantServices BrowserEngine::grant_services() const {
  std::lock_guard lock(mu_);
  return GrantServices{socket_registry_, grant_store_, grant_platform_};
}

void BrowserEngine::set_window_platform(std::shared_ptr<BrowserWindowPlatform> platform) {
  std::lock_guard lock(mu_);
  window_platform_ = std::move(platform);
}

std::shared_ptr<BrowserWindowPlatform> BrowserEngine::window_platform() const {
  std::lock_guard lock(mu_);
  return window_platform_;
}

void BrowserEngine::register_prepared_browser(PreparedBrowser browser) {
  std::lock_guard lock(mu_);
  std::erase_if(prepared_, [&](const PreparedBrowser& p) { return p.pid == browser.pid; });
  prepared_.push_back(std::move(browser));
}

void BrowserEngine::forget_prepared_browser(std::int64_t pid) {
  std::lock_guard lock(mu_);
  std::erase_if(prepared_, [&](const PreparedBrowser& p) { return p.pid == pid; });
}

std::optional<PreparedBrowser> BrowserEngine::find_prepared_browser(std::int64_t pid, std::string_view owner) const {
  std::lock_guard lock(mu_);
  for (const auto& p : prepared_)
    if (p.pid == pid && (!p.owner || *p.owner == owner)) return p;
  return std::nullopt;
}

std::string BrowserEngine::insert_browser_binding(BrowserBinding binding) {
  binding.binding_id = "bt-" + random_uuid_text();
  std::string id = binding.binding_id;
  std::lock_guard lock(mu_);
  bindings_[binding.owner][id] = std::move(binding);
  return id;
}

BrowserResult<BrowserBinding> BrowserEngine::lookup_browser_binding(std::string_view owner,
                                                                   std::string_view binding_id) const {
  std::lock_guard lock(mu_);
  auto o = bindings_.find(owner);
  if (o == bindings_.end()) return stale_binding(binding_id);
  auto b = o->second.find(binding_id);
  if (b == o->second.end()) return stale_binding(binding_id);
  return b->second;
}

void BrowserEngine::remove_owner(std::string_view owner) {
  std::lock_guard lock(mu_);
  if (auto it = bindings_.find(owner); it != bindings_.end()) bindings_.erase(it);
  if (auto it = manifests_.find(owner); it != manifests_.end()) manifests_.erase(it);
}

void BrowserEngine::set_owner_manifest(const std::string& owner, std::shared_ptr<const CapabilityManifest> manifest) {
  std::lock_guard lock(mu_);
  if (manifest) manifests_[owner] = std::move(manifest);
  else if (auto it = manifests_.find(owner); it != manifests_.end()) manifests_.erase(it);
}

std::shared_ptr<const CapabilityManifest> BrowserEngine::owner_manifest(std::string_view owner) const {
  std::lock_guard lock(mu_);
  auto it = manifests_.find(owner);
  return it == manifests_.end() ? nullptr : it->second;
}

void BrowserEngine::remove_bindings_of_browser(std::int64_t pid, std::uint64_t generation) {
  std::lock_guard lock(mu_);
  for (auto& [_, m] : bindings_)
    std::erase_if(m, [&](const auto& kv) { return kv.second.pid == pid && kv.second.binding_generation == generation; });
}

std::size_t BrowserEngine::binding_count() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [_, m] : bindings_) n += m.size();
  return n;
}

BrowserResult<ResolvedRef> BrowserEngine::resolve_page_ref(std::string_view owner, std::string_view binding_id,
                                                           std::string_view tab_id, std::string_view ref) const {
  auto parsed = parse_page_ref(ref);
  if (!parsed) {
    return BrowserRefusal(BrowserRefusalCode::browser_ref_stale,
                          "ref " + std::string(ref) + " is not a browser page ref " + em_dash() +
                              " expected the p<snapshot>:<index> namespace from get_browser_state");
  }
  std::lock_guard lock(mu_);
  auto o = bindings_.find(owner);
  if (o == bindings_.end()) return stale_binding(binding_id);
  auto b = o->second.find(binding_id);
  if (b == o->second.end()) return stale_binding(binding_id);
  const BoundTab* tab = b->second.find_tab(tab_id);
  if (tab == nullptr) return unknown_tab(tab_id, binding_id);
  const auto& snap = tab->snapshot;
  if (snap && snap->number == parsed->snapshot && snap->generation == b->second.generation) {
    if (auto r = snap->refs.find(parsed->index); r != snap->refs.end())
      return ResolvedRef{r->second, tab->cdp_target_id, snap->number};
  }
  return BrowserRefusal(BrowserRefusalCode::browser_ref_stale,
                        "ref " + std::string(ref) + " is stale " + em_dash() +
                            " the page navigated or the snapshot was superseded; re-run get_browser_state to "
                            "re-snapshot");
}

template <class F>
void BrowserEngine::with_bound_tab(std::string_view owner, std::string_view binding_id, std::string_view tab_id,
                                   F&& f) {
  std::lock_guard lock(mu_);
  auto o = bindings_.find(owner);
  if (o == bindings_.end()) return;
  auto b = o->second.find(binding_id);
  if (b == o->second.end()) return;
  for (auto& t : b->second.tabs) {
    if (t.tab_id == tab_id) {
      f(b->second, t);
      return;
    }
  }
}

void BrowserEngine::replace_tab_snapshot(std::string_view owner, std::string_view binding_id,
                                         std::string_view tab_id, PageSnapshot snapshot) {
  with_bound_tab(owner, binding_id, tab_id, [&](BrowserBinding&, BoundTab& t) { t.snapshot = std::move(snapshot); });
}

void BrowserEngine::clear_tab_snapshot(std::string_view owner, std::string_view binding_id, std::string_view tab_id) {
  with_bound_tab(owner, binding_id, tab_id, [&](BrowserBinding&, BoundTab& t) { t.snapshot.reset(); });
}

bool BrowserEngine::update_bound_tab(std::string_view owner, std::string_view binding_id, std::string_view tab_id,
                                     const std::function<void(BrowserBinding&, BoundTab&)>& f) {
  bool found = false;
  with_bound_tab(owner, binding_id, tab_id, [&](BrowserBinding& b, BoundTab& t) {
    found = true;
    f(b, t);
  });
  return found;
}

void BrowserEngine::set_tab_session(std::string_view owner, std::string_view binding_id, std::string_view tab_id,
                                    std::optional<std::string> session_id) {
  with_bound_tab(owner, binding_id, tab_id,
                 [&](BrowserBinding&, BoundTab& t) { t.session_id = std::move(session_id); });
}

std::shared_ptr<BrowserEngine> browser_engine_of(PlatformToolContext& context) {
  std::lock_guard lock(context.mu);
  auto& slot = context.state["browser_engine"];
  if (!slot) slot = std::make_shared<BrowserEngine>();
  auto engine = std::static_pointer_cast<BrowserEngine>(slot);
  // The grant paths ask the preparation's platform about processes and
  // endpoints, once the preparation has one.
  if (!engine->grant_services().platform) {
    if (auto it = context.state.find("browser_prepare"); it != context.state.end() && it->second) {
      auto prepare = std::static_pointer_cast<BrowserPrepareContext>(it->second);
      if (prepare->platform) engine->set_grant_platform(grant_platform_over(prepare->platform));
    }
  }
  return engine;
}

void end_browser_session(PlatformToolContext& context, const std::string& label) {
  std::shared_ptr<BrowserEngine> engine;
  std::shared_ptr<BrowserPrepareContext> prepare;
  {
    std::lock_guard lock(context.mu);
    if (auto it = context.state.find("browser_engine"); it != context.state.end() && it->second)
      engine = std::static_pointer_cast<BrowserEngine>(it->second);
    if (auto it = context.state.find("browser_prepare"); it != context.state.end() && it->second)
      prepare = std::static_pointer_cast<BrowserPrepareContext>(it->second);
  }
  if (engine) engine->remove_owner(label);
  // The browsers launched for the session end with it, and its grants of
  // person's browsers.
  if (prepare) {
    end_prepared_browsers(*prepare, label);
  } else if (engine) {
    end_session_grants(engine, label);
  }
}

asio::awaitable<BrowserResult<std::string>> tab_session(BrowserEngine& engine, const BrowserBinding& binding,
                                                        const BoundTab& tab) {
  if (!binding.connection || binding.connection->shared->closed.load()) {
    co_return BrowserResult<std::string>(BrowserRefusal(
        BrowserRefusalCode::browser_binding_stale,
        "the DevTools connection of target " + binding.binding_id + " has closed " + em_dash() +
            " re-run get_browser_state with pid + window_id"));
  }
  if (tab.session_id) {
    auto owner = session_target(*binding.connection->shared, *tab.session_id);
    if (owner && *owner == tab.cdp_target_id) co_return BrowserResult<std::string>(*tab.session_id);
  }
  if (binding.connection->registered_shared.load()) binding.connection->authorize_shared_target(tab.cdp_target_id);
  auto attached = co_await attach_tab_target(binding.connection, tab.cdp_target_id);
  if (auto* sid = std::get_if<std::string>(&attached)) {
    engine.set_tab_session(binding.owner, binding.binding_id, tab.tab_id, *sid);
  }
  co_return attached;
}

Correlation correlate_native_window(const NativeWindowProof& proof, const std::vector<PageTarget>& listing) {
  Correlation out;
  if (proof.bounds && !listing.empty()) {
    std::vector<const PageTarget*> b;
    for (const auto& t : listing) {
      if (!t.bounds) continue;
      const auto& x = *t.bounds;
      const auto& n = *proof.bounds;
      if (near(x.left, n.left) && near(x.top, n.top) && near(x.width, n.width) && near(x.height, n.height))
        b.push_back(&t);
    }
    if (b.size() == 1) {
      if (!b[0]->window_id) return out;
      out.kind = Correlation::Kind::bounds;
      out.target = *b[0];
      return out;
    }
    if (b.size() > 1) {
      std::vector<const PageTarget*> kept;
      for (auto* t : b)
        if (title_in(t->title, proof.title)) kept.push_back(t);
      if (kept.size() == 1) {
        out.kind = Correlation::Kind::bounds;
        out.target = *kept[0];
      } else {
        out.kind = Correlation::Kind::ambiguous;
        out.candidates = b.size();
      }
      return out;
    }
  }
  std::vector<const PageTarget*> t;
  for (const auto& c : listing)
    if (title_in(c.title, proof.title)) t.push_back(&c);
  if (t.size() == 1) {
    out.kind = Correlation::Kind::title;
    out.target = *t[0];
  } else if (t.size() > 1) {
    out.kind = Correlation::Kind::ambiguous;
    out.candidates = t.size();
  }
  return out;
}

namespace {

std::optional<PageTarget> correlate_sole_window(const NativeWindowProof& proof,
                                                const std::vector<PageTarget>& listing, bool sole) {
  if (!sole) return std::nullopt;
  if (listing.size() == 1 && !listing[0].window_id && !listing[0].bounds) return listing[0];
  std::vector<const PageTarget*> t;
  for (const auto& c : listing)
    if (title_in(c.title, proof.title)) t.push_back(&c);
  if (t.size() == 1 && t[0]->window_id) return *t[0];
  return std::nullopt;
}

}  // namespace

std::optional<std::string> choose_active_tab(const std::string& native_title, const std::vector<PageTarget>& listing,
                                             std::optional<std::int64_t> window_id) {
  std::vector<const PageTarget*> taken;
  for (const auto& t : listing)
    if (window_id ? t.window_id == window_id : !t.window_id) taken.push_back(&t);
  if (window_id) {
    std::vector<const PageTarget*> kept;
    for (auto* t : taken)
      if (title_in(t->title, native_title)) kept.push_back(t);
    if (kept.size() == 1) return kept[0]->target_id;
    return std::nullopt;
  }
  if (taken.size() == 1) return taken[0]->target_id;
  return std::nullopt;
}

namespace {

Json existing_profile_next_call(std::int64_t pid, std::uint64_t window_id, const std::string& owner) {
  Json args = Json::object();
  args["pid"] = pid;
  args["window_id"] = window_id;
  args["session"] = owner;
  args["strategy"] = json_member("kind", "existing_profile");
  return json_members("tool", "browser_prepare", "arguments", std::move(args));
}

// An embedding application whose endpoint is open although the driver did
// not launch it: any local process could have opened that port, so it is
// used only under the person's approval, like their own browser.
BrowserRefusal embedded_endpoint_needs_grant(std::int64_t pid, std::uint64_t window_id, const std::string& owner) {
  BrowserRefusal r(BrowserRefusalCode::browser_consent_required,
                   "pid " + std::to_string(pid) +
                       " is an Electron app with an open DevTools endpoint that Kiv did not launch and no approval "
                       "covers. Call browser_prepare in detail.next_call: the user approves the attachment there, or "
                       "it refuses with nothing changed. Do not switch to desktop pointer tools for this window: they "
                       "move the user's pointer.");
  Json detail = Json::object();
  detail["reason"] = "embedded_application_endpoint_requires_grant";
  Json strategies = Json::array();
  strategies.push_back("existing_profile");
  detail["supported_strategies"] = std::move(strategies);
  detail["next_action"] = "browser_prepare";
  detail["next_call"] = existing_profile_next_call(pid, window_id, owner);
  return with_refusal_detail(std::move(r), detail);
}

}  // namespace

BrowserResult<EndpointAccessClass> decide_endpoint_access(bool grant, bool prepared, std::uint8_t role) {
  if (grant) return EndpointAccessClass::existing_profile_approved;
  if (prepared) return EndpointAccessClass::driver_owned;
  if (role == 1) return EndpointAccessClass::embedded_application;
  if (role == 2) {
    return BrowserRefusal(BrowserRefusalCode::browser_wrong_target_refused,
                          "the requested pid is a browser renderer, GPU, or utility helper; select the exact "
                          "top-level browser process instead");
  }
  if (role == 3) {
    return BrowserRefusal(BrowserRefusalCode::browser_route_unavailable,
                          "the browser process role is ambiguous, so endpoint access cannot be authorized");
  }
  BrowserRefusal r(BrowserRefusalCode::browser_consent_required,
                   "Kiv is not attached to this browser window yet. Call browser_prepare with this pid and "
                   "window_id and strategy {\"kind\":\"existing_profile\"} (detail.next_call has the exact "
                   "arguments). It attaches the browser tools, or refuses with nothing changed and says why; any "
                   "approval the host requires is handled there. Do not switch to desktop pointer tools for this "
                   "page: they move the user's pointer.");
  Json detail = Json::object();
  detail["reason"] = "consumer_profile_endpoint_requires_grant";
  Json strategies = Json::array();
  strategies.push_back("existing_profile");
  detail["supported_strategies"] = std::move(strategies);
  detail["next_action"] = "browser_prepare";
  return with_refusal_detail(std::move(r), detail);
}

BrowserRefusal electron_endpoint_closed_refusal(std::int64_t pid, const std::string& session) {
  BrowserRefusal r(BrowserRefusalCode::browser_requires_setup,
                   "pid " + std::to_string(pid) +
                       " is an Electron app with no DevTools endpoint. To read and drive a copy of it, call "
                       "browser_prepare in detail.next_call: it launches a separate driver-owned instance on a fresh "
                       "profile (the user's open window and its data are not attached), then bind that instance's "
                       "window. To attach the user's own instance instead, it must be restarted with "
                       "--remote-debugging-port=0; only the user can decide that.");
  Json detail = Json::object();
  detail["reason"] = "embedded_application_endpoint_closed";
  Json strategies = Json::array();
  strategies.push_back("isolated_new");
  strategies.push_back("remote_debugging_port_at_launch");
  detail["supported_strategies"] = std::move(strategies);
  Json args = Json::object();
  args["pid"] = pid;
  args["session"] = session;
  args["allow_launch"] = true;
  args["profile"] = json_member("mode", "isolated_new");
  detail["next_call"] = json_members("tool", "browser_prepare", "arguments", std::move(args));
  return with_refusal_detail(std::move(r), detail);
}

asio::awaitable<BrowserResult<BrowserBinding>> bind_native_window(BrowserEngine& engine, std::int64_t pid,
                                                                 std::uint64_t window_id, const std::string& owner,
                                                                 const std::optional<std::string>& transport_session) {
  using Out = BrowserResult<BrowserBinding>;
  auto platform = engine.window_platform();
  auto services = engine.grant_services();
  const BrowserRefusal not_a_browser(BrowserRefusalCode::browser_route_unavailable,
                                     "pid " + std::to_string(pid) + " is not a recognized browser process");
  // What the process is: the platform's identity with its role where the
  // engine has one, else the window platform's plain answer.
  std::uint8_t role = 0;
  if (services.platform) {
    auto identity = co_await services.platform->browser_process_identity(pid);
    if (auto* r = refusal_of(identity)) co_return Out(*r);
    const auto& who = std::get<GrantProcessIdentity>(identity);
    if (!who.recognized()) co_return Out(not_a_browser);
    if (who.unsupported_engine) co_return Out(*who.unsupported_engine);
    role = who.role;
  } else if (!platform || !platform->is_browser_process(pid)) {
    co_return Out(not_a_browser);
  }
  if (!platform) co_return Out(not_a_browser);
  // An approved grant of the person's own browser comes first.
  std::optional<ExistingProfileGrant> grant;
  {
    auto reproof = co_await reprove_grant_process(services, owner, std::nullopt, pid);
    if (auto* r = std::get_if<BrowserRefusal>(&reproof)) co_return Out(*r);
    grant = std::get<std::optional<ExistingProfileGrant>>(std::move(reproof));
  }
  std::optional<PreparedBrowser> prepared;
  if (!grant) {
    prepared = engine.find_prepared_browser(pid, owner);
    if (!prepared && transport_session) prepared = engine.find_prepared_browser(pid, *transport_session);
  }
  auto access = decide_endpoint_access(grant.has_value(), prepared.has_value(), role);
  if (auto* r = refusal_of(access)) {
    if (r->code != BrowserRefusalCode::browser_consent_required) co_return Out(*r);
    Json detail = r->detail ? r->detail->get() : Json::object();
    detail["next_call"] = existing_profile_next_call(pid, window_id, owner);
    co_return Out(with_refusal_detail(*r, detail));
  }
  const auto access_class = std::get<EndpointAccessClass>(access);
  auto proof = prove_native_window_owner(*platform, pid, window_id);
  if (auto* r = refusal_of(proof)) co_return Out(*r);
  const auto& window = std::get<NativeWindowProof>(proof);
  ProcessFingerprint fingerprint{pid, std::nullopt, std::nullopt};
  if (services.platform) {
    auto live = co_await services.platform->process_fingerprint_of(pid);
    if (auto* r = refusal_of(live)) co_return Out(*r);
    fingerprint = std::get<ProcessFingerprint>(live);
  } else if (grant) {
    co_return Out(BrowserRefusal(BrowserRefusalCode::browser_route_unavailable,
                                 "process fingerprint task failed: no browser platform"));
  }
  if (access_class == EndpointAccessClass::embedded_application) {
    auto endpoint = co_await prove_owned_endpoint(*services.platform, pid);
    if (auto* r = refusal_of(endpoint)) {
      if (r->code == BrowserRefusalCode::browser_requires_setup) co_return Out(electron_endpoint_closed_refusal(pid, owner));
      co_return Out(*r);
    }
    co_return Out(embedded_endpoint_needs_grant(pid, window_id, owner));
  }
  CdpConnection::Handle connection;
  if (grant) {
    auto endpoint = co_await prove_existing_profile_endpoint(services, *grant, owner, std::nullopt);
    if (auto* r = refusal_of(endpoint)) co_return Out(*r);
    if (!same_approved_process(grant->approved_process, fingerprint) || grant->window_id != window_id ||
        std::get<EndpointOwnerProof>(endpoint).endpoint_url != grant->endpoint_url) {
      co_return Out(BrowserRefusal(BrowserRefusalCode::browser_binding_stale,
                                   "the approved browser process, endpoint, or native window changed; approve the "
                                   "existing profile again"));
    }
    auto reconnected = co_await reconnect_existing_profile(engine, owner, std::nullopt, pid);
    if (auto* r = refusal_of(reconnected)) co_return Out(*r);
    auto& got = std::get<ReconnectedGrant>(reconnected);
    connection = got.connection;
    grant = got.grant;
  } else {
    connection = prepared->connection;
    if (!connection || connection->shared->closed.load()) {
      co_return Out(BrowserRefusal(BrowserRefusalCode::browser_requires_setup,
                                   "the DevTools connection of pid " + std::to_string(pid) +
                                       " has closed; call browser_prepare again"));
    }
  }
  auto listed = co_await list_page_targets(connection);
  if (auto* r = refusal_of(listed)) co_return Out(*r);
  const auto& listing = std::get<std::vector<PageTarget>>(listed);

  auto found = correlate_native_window(window, listing);
  std::string quality = "exact";
  std::optional<PageTarget> target;
  if (found.kind == Correlation::Kind::bounds) {
    target = found.target;
  } else if (found.kind == Correlation::Kind::title) {
    auto sole = correlate_sole_window(window, listing, platform->is_sole_browser_window(pid, window_id));
    if (sole) {
      target = sole;
    } else {
      target = found.target;
      quality = "heuristic";
    }
  } else if (found.kind == Correlation::Kind::ambiguous) {
    Json detail = Json::object();
    detail["candidate_count"] = found.candidates;
    co_return Out(with_refusal_detail(
        BrowserRefusal(BrowserRefusalCode::browser_binding_ambiguous,
                       "multiple CDP targets match the native window and the title tie-break cannot pick a unique one"),
        detail));
  } else {
    target = correlate_sole_window(window, listing, platform->is_sole_browser_window(pid, window_id));
    if (!target) {
      co_return Out(BrowserRefusal(BrowserRefusalCode::browser_wrong_target_refused,
                                   "no CDP target correlates with native window " + std::to_string(window_id) +
                                       " of pid " + std::to_string(pid) + " " + em_dash() +
                                       " refusing rather than guessing"));
    }
  }

  auto active = choose_active_tab(window.title, listing, target->window_id);
  BrowserBinding binding;
  binding.owner = owner;
  binding.connection = connection;
  binding.pid = pid;
  binding.window_id = window_id;
  binding.native_title = window.title;
  binding.binding_quality = quality;
  binding.binding_route = target->window_id ? "native_cdp_window" : "embedded_single_page";
  binding.cdp_window_id = target->window_id;
  binding.route = !grant ? BindingRoute::DriverOwned : role == 1 ? BindingRoute::EmbeddedHost : BindingRoute::ExistingProfile;
  binding.process_fingerprint = fingerprint;
  if (grant) {
    binding.endpoint_transport = "dev_tools_active_port";
    binding.access_class = "existing_profile_approved";
    binding.binding_generation = grant->attachment_generation;
    binding.endpoint_url = grant->endpoint_url;
  } else {
    binding.endpoint_transport = prepared->endpoint_transport;
    binding.access_class = prepared->access_class;
  }
  for (const auto& t : listing) {
    bool member = target->window_id ? t.window_id == target->window_id : t.target_id == target->target_id;
    if (!member) continue;
    BoundTab tab;
    tab.tab_id = "tab-" + random_uuid_text();
    tab.cdp_target_id = t.target_id;
    tab.tab_generation = binding.binding_generation;
    tab.url = t.url;
    tab.title = t.title;
    if (active) tab.active = *active == t.target_id;
    binding.tabs.push_back(std::move(tab));
  }
  std::string id = engine.insert_browser_binding(std::move(binding));
  auto stored = engine.lookup_browser_binding(owner, id);
  co_return stored;
}

}  // namespace kiv::core
