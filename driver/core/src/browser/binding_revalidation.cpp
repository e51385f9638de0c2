// A stored binding proved again against the live system before a tool acts
// on its tab. The order of the checks is fixed: the first that fails
// decides what the agent is told.
#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "kiv/core/authz/capability_manifest.hpp"
#include "kiv/core/browser/browser_tools.hpp"
#include "kiv/core/browser/endpoint_origin.hpp"
#include "kiv/core/browser/endpoint_proofs.hpp"

namespace kiv::core {
namespace {

using Code = BrowserRefusalCode;
const char* const kDash = "\xE2\x80\x94";

bool within(double a, double b) { return !std::isnan(a) && !std::isnan(b) && std::fabs(a - b) <= 8.0; }

bool bounds_match(const PageTarget& target, const CdpWindowBounds& frame) {
  if (!target.bounds) return false;
  const auto& b = *target.bounds;
  return within(b.left, frame.left) && within(b.top, frame.top) && within(b.width, frame.width) &&
         within(b.height, frame.height);
}

bool title_in(const std::string& title, const std::string& native_title) {
  return !title.empty() && native_title.find(title) != std::string::npos;
}

// One candidate per browser window (the tab whose title the native title
// holds, else the window's first tab), and every windowless page alone.
std::vector<PageTarget> collect_matching_targets(const std::string& native_title,
                                                 const std::vector<PageTarget>& listing) {
  std::vector<PageTarget> out;
  for (const auto& t : listing) {
    if (!t.window_id) {
      out.push_back(t);
      continue;
    }
    auto it = std::find_if(out.begin(), out.end(), [&](const PageTarget& o) { return o.window_id == t.window_id; });
    if (it == out.end()) {
      out.push_back(t);
    } else if (!title_in(it->title, native_title) && title_in(t.title, native_title)) {
      *it = t;
    }
  }
  return out;
}

// Whether the native title singles out exactly the bound browser window,
// where the platform allows a tie by cardinality at all.
bool correlation_names_window(const std::string& native_title, const std::vector<PageTarget>& listing,
                              bool cardinality_allowed, std::int64_t bound_window) {
  if (!cardinality_allowed) return false;
  if (listing.size() == 1 && !listing[0].window_id && !listing[0].bounds) return false;
  std::vector<PageTarget> kept;
  for (auto& c : collect_matching_targets(native_title, listing))
    if (title_in(c.title, native_title)) kept.push_back(std::move(c));
  return kept.size() == 1 && kept[0].window_id && *kept[0].window_id == bound_window;
}

}  // namespace

Task<std::optional<BrowserRefusal>> revalidate_binding_copy(BrowserEngine& engine, const std::string& owner,
                                                            BrowserBinding& binding, const std::string& tab_id,
                                                            bool mutation, const CapabilityManifest* manifest) {
  using Out = std::optional<BrowserRefusal>;
  if (mutation && !binding.exact()) {
    co_return Out(BrowserRefusal(Code::browser_wrong_target_refused,
                                 std::string("this binding is heuristic (title-only) ") + kDash +
                                     " mutations require an exact bounds- or cardinality-correlated binding"));
  }
  if (tab_id.empty()) {
    co_return Out(BrowserRefusal(Code::browser_tab_required,
                                 "this operation requires an explicit tab_id from get_browser_state"));
  }
  const BoundTab* found_tab = binding.find_tab(tab_id);
  if (found_tab == nullptr) {
    co_return Out(BrowserRefusal(Code::browser_tab_not_found,
                                 "tab " + tab_id + " is not known for target " + binding.binding_id));
  }
  BoundTab tab = *found_tab;
  if (tab.tab_generation != binding.binding_generation) {
    co_return Out(BrowserRefusal(Code::browser_binding_stale,
                                 "the tab capability belongs to an older browser connection generation"));
  }
  auto services = engine.grant_services();
  std::optional<ExistingProfileGrant> grant;
  if (binding.binding_generation != 0) {
    auto reproof = co_await reprove_grant_process(services, owner, binding.grant_label, binding.pid);
    if (auto* r = std::get_if<BrowserRefusal>(&reproof)) co_return Out(*r);
    grant = std::get<std::optional<ExistingProfileGrant>>(std::move(reproof));
    if (!grant) {
      co_return Out(BrowserRefusal(Code::browser_consent_required,
                                   "the existing-profile grant ended; approve and bind the browser again"));
    }
    if (grant->attachment_generation != binding.binding_generation) {
      co_return Out(BrowserRefusal(Code::browser_binding_stale,
                                   "the browser connection generation changed; re-run get_browser_state"));
    }
  }

  switch (binding.route) {
    case BindingRoute::DriverOwned: {
      auto prepared = engine.find_prepared_browser(binding.pid, owner);
      if (!prepared && binding.grant_label) prepared = engine.find_prepared_browser(binding.pid, *binding.grant_label);
      // A launched browser's pipe is its endpoint: the prepared browser must
      // still hold the very connection the binding was made on.
      if (!prepared || (binding.endpoint_url.empty() && prepared->connection != binding.connection)) {
        co_return Out(BrowserRefusal(Code::browser_consent_required,
                                     "the driver-owned browser lifecycle ended; prepare and bind it again"));
      }
      break;
    }
    case BindingRoute::ExistingProfile:
      if (!grant) {
        co_return Out(BrowserRefusal(Code::browser_binding_stale,
                                     "the approved existing-profile binding has no live connection generation"));
      }
      break;
    case BindingRoute::EmbeddedHost: {
      std::optional<BrowserRefusal> refused;
      if (!services.platform) {
        refused = BrowserRefusal(Code::browser_binding_stale,
                                 "the process is no longer proven to be the approved embedded browser host");
      } else {
        auto identity = co_await services.platform->browser_process_identity(binding.pid);
        if (auto* r = refusal_of(identity)) co_return Out(*r);
        if (std::get<GrantProcessIdentity>(identity).role != 1)
          refused = BrowserRefusal(Code::browser_binding_stale,
                                   "the process is no longer proven to be the approved embedded browser host");
      }
      if (refused) co_return refused;
      break;
    }
    case BindingRoute::StandaloneConsumer:
      co_return Out(BrowserRefusal(Code::browser_consent_required,
                                   "a standalone consumer browser cannot use the generation-zero endpoint route"));
  }

  // The process: a platform that can tell must tell the same process.
  if (services.platform) {
    auto live = co_await services.platform->process_fingerprint_of(binding.pid);
    if (auto* r = refusal_of(live)) co_return Out(*r);
    if (!same_approved_process(binding.process_fingerprint, std::get<ProcessFingerprint>(live))) {
      co_return Out(BrowserRefusal(Code::browser_binding_stale, "process fingerprint for pid " +
                                                                    std::to_string(binding.pid) + " changed since binding " +
                                                                    kDash + " the browser restarted or the pid was reused"));
    }
  } else if (grant) {
    co_return Out(BrowserRefusal(Code::browser_route_unavailable, "process fingerprint task failed: no browser platform"));
  }

  auto platform = engine.window_platform();
  if (!platform) {
    co_return Out(BrowserRefusal(Code::browser_route_unavailable,
                                 "native window ownership cannot be proven on this platform"));
  }
  auto window_proof = prove_native_window_owner(*platform, binding.pid, binding.window_id);
  if (auto* r = refusal_of(window_proof)) co_return Out(*r);
  const NativeWindowProof window = std::get<NativeWindowProof>(std::move(window_proof));

  // The endpoint, where the binding was made on one (a launched browser's
  // pipe has none; its connection was checked above).
  if (grant || !binding.endpoint_url.empty()) {
    BrowserResult<EndpointOwnerProof> endpoint = BrowserRefusal();
    if (grant) {
      endpoint = co_await prove_existing_profile_endpoint(services, *grant, owner, binding.grant_label);
    } else if (services.platform) {
      endpoint = co_await prove_owned_endpoint(*services.platform, binding.pid);
    } else {
      endpoint = BrowserRefusal(Code::browser_route_unavailable, "listener inspection task failed: no browser platform");
    }
    if (auto* r = refusal_of(endpoint)) co_return Out(*r);
    if (std::get<EndpointOwnerProof>(endpoint).endpoint_url != binding.endpoint_url) {
      co_return Out(BrowserRefusal(Code::browser_binding_stale, std::string("the owned DevTools endpoint changed since binding ") +
                                                                    kDash + " re-run get_browser_state"));
    }
  }

  auto connected = co_await browser_binding_connect_task(engine, owner, binding);
  if (auto* r = refusal_of(connected)) co_return Out(*r);
  binding.connection = std::get<CdpConnection::Handle>(connected);

  auto listed = co_await list_page_targets(binding.connection);
  if (auto* r = refusal_of(listed)) co_return Out(*r);
  const auto& listing = std::get<std::vector<PageTarget>>(listed);
  auto target = std::find_if(listing.begin(), listing.end(),
                             [&](const PageTarget& t) { return t.target_id == tab.cdp_target_id; });
  if (target == listing.end()) {
    co_return Out(BrowserRefusal(Code::browser_tab_not_found,
                                 "tab " + tab_id + " no longer has a live CDP page target"));
  }

  // The tab must still be shown in the bound native window: by geometry, or
  // by the native title naming that browser window alone.
  if (binding.cdp_window_id) {
    if (!target->window_id || *target->window_id != *binding.cdp_window_id) {
      co_return Out(BrowserRefusal(Code::browser_wrong_target_refused,
                                   "the tab moved to a different browser window since binding"));
    }
    if (!window.bounds || !bounds_match(*target, *window.bounds)) {
      const bool sole = platform->is_sole_browser_window(binding.pid, binding.window_id);
      if (!correlation_names_window(window.title, listing, sole, *binding.cdp_window_id)) {
        co_return Out(BrowserRefusal(Code::browser_wrong_target_refused,
                                     std::string("CDP window no longer has an exact geometry or singleton-cardinality "
                                                 "correlation with the native window ") +
                                         kDash + " refusing to mutate it"));
      }
    }
  } else if (listing.size() != 1 || target->window_id ||
             !platform->is_sole_browser_window(binding.pid, binding.window_id)) {
    co_return Out(BrowserRefusal(Code::browser_wrong_target_refused,
                                 "the embedded browser is no longer provably single-page and single-window"));
  }

  auto attached = co_await tab_session(engine, binding, tab);
  if (auto* r = refusal_of(attached)) co_return Out(*r);
  const std::string session = std::get<std::string>(attached);
  for (auto& t : binding.tabs)
    if (t.tab_id == tab_id) t.session_id = session;

  if (manifest != nullptr) {
    auto live = co_await prove_live_origin(binding.connection, session, tab.cdp_target_id);
    if (auto* r = refusal_of(live)) co_return Out(*r);
    const auto* loaded = dynamic_cast<const LoadedCapabilityManifest*>(manifest);
    if (auto r = check_origin_in_manifest(loaded, std::get<std::string>(live))) co_return r;
  }
  co_return Out();
}

Task<BrowserResult<BrowserBinding>> revalidate_browser_binding(BrowserEngine& engine, const std::string& owner,
                                                              const std::string& binding_id,
                                                              const std::string& tab_id, bool mutation,
                                                              const CapabilityManifest* manifest) {
  using Out = BrowserResult<BrowserBinding>;
  auto found = engine.lookup_browser_binding(owner, binding_id);
  if (auto* r = refusal_of(found)) co_return Out(*r);
  auto binding = std::get<BrowserBinding>(std::move(found));
  auto kept = manifest ? nullptr : engine.owner_manifest(owner);
  if (kept) manifest = kept.get();
  auto refused = co_await revalidate_binding_copy(engine, owner, binding, tab_id, mutation, manifest);
  if (refused) co_return Out(std::move(*refused));
  co_return Out(std::move(binding));
}

boost::asio::awaitable<std::optional<BrowserRefusal>> revalidate_existing_profile_binding(BrowserEngine& engine,
                                                                                         std::string owner,
                                                                                         BrowserBinding& binding,
                                                                                         std::string tab_id) {
  auto r = co_await revalidate_binding_copy(engine, owner, binding, tab_id, false, nullptr);
  co_return r;
}

}  // namespace kiv::core
