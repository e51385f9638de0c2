// The browser engine the browser tools share: the endpoints the driver may
// bind (browsers it prepared), the binding store of every session's bound
// browsers with their tabs and page snapshots, the tab gates, and the
// platform's window proofs.
//
// The store's mutex guards plain look-ups and writes only; it is never held
// across an await. Every write finds its binding and tab again by key and
// does nothing when they are gone. A binding is a capability of the session
// label that minted it: every look-up names that label.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/core/browser/cdp_connection.hpp"
#include "kiv/core/browser/cdp_socket_registry.hpp"
#include "kiv/core/browser/grant_store.hpp"
#include "kiv/core/browser/keyed_gates.hpp"
#include "kiv/core/browser/refusal.hpp"
#include "kiv/core/browser/semantic_types.hpp"
#include "kiv/core/browser/targets.hpp"

namespace kiv::core {

struct PlatformToolContext;
class CapabilityManifest;

enum class RefFrameKind : std::uint8_t { main, iframe, oopif };
std::string_view ref_frame_kind_word(RefFrameKind kind);

struct FrameIdentity {
  std::string frame_id;
  std::string loader_id;
  bool operator==(const FrameIdentity&) const = default;
};

// What one page ref resolves to.
struct PageElementRecord {
  std::string tag;
  std::optional<std::string> label;
  // The cross-process frame's target, for refs found through its session.
  std::optional<std::string> oopif_target_id;
  std::optional<FrameIdentity> frame;
  RefFrameKind frame_kind = RefFrameKind::main;
  std::int64_t backend_node_id = 0;
  // Semantic refs: `tag` holds the role, `label` the accessible name, and
  // the tools check the declared actions before they act.
  std::vector<SemanticActionKind> actions;
  bool semantic = false;
  std::uint8_t visibility = 255;  // a VisibilityClass; 255: not known
};

// The kept capture and open continuations of a semantic snapshot.
struct SemanticPageState;

struct PageSnapshot {
  std::uint64_t number = 0;
  std::string document_url;
  std::uint64_t generation = 0;
  std::map<std::uint32_t, PageElementRecord> refs;
  // Semantic snapshots only. Never changed in place: a continuation page
  // stores a new state.
  std::shared_ptr<const SemanticPageState> semantic;
  std::optional<FrameIdentity> top_frame;
};

struct BoundTab {
  std::string tab_id;
  std::string cdp_target_id;
  std::string url;
  std::string title;
  std::optional<bool> active;
  // The attachment generation the tab was listed under (0: no grant).
  std::uint64_t tab_generation = 0;
  // The one DevTools session of the tab, reused while it stays attached.
  std::optional<std::string> session_id;
  std::optional<PageSnapshot> snapshot;
};

// The kind of browser a binding was made for, which decides what its
// revalidation proves again.
enum class BindingRoute : std::uint8_t {
  // A browser the driver launched.
  DriverOwned = 0,
  // The person's own browser under an existing-profile grant.
  ExistingProfile = 1,
  // An application embedding the browser engine, under a grant.
  EmbeddedHost = 2,
  // A browser the person runs that nothing covers; never usable.
  StandaloneConsumer = 3,
};

struct BrowserBinding {
  std::string binding_id;
  std::string owner;
  std::uint64_t generation = 0;
  CdpConnection::Handle connection;
  std::int64_t pid = 0;
  std::uint64_t window_id = 0;
  std::string native_title;
  std::string binding_quality = "exact";  // "exact" or "heuristic"
  std::string binding_route = "native_cdp_window";
  std::string endpoint_transport = "spawned_exact";
  std::string access_class = "driver_owned";
  BindingRoute route = BindingRoute::DriverOwned;
  // The browser window of the correlated target (none: an embedded page).
  std::optional<std::int64_t> cdp_window_id;
  // A person's-browser binding: the grant's attachment generation and label
  // (0 and none for every other binding).
  std::uint64_t binding_generation = 0;
  std::optional<std::string> grant_label;
  // The endpoint the binding was proved on (empty for a launched browser's
  // pipe) and the process it was proved for.
  std::string endpoint_url;
  ProcessFingerprint process_fingerprint;
  std::vector<BoundTab> tabs;

  bool exact() const { return binding_quality == "exact"; }
  const BoundTab* find_tab(std::string_view tab_id) const;
};

// A browser endpoint the driver may bind without further consent: one it
// launched (browser_prepare registers it), with its open connection.
struct PreparedBrowser {
  std::int64_t pid = 0;
  CdpConnection::Handle connection;
  std::string endpoint_transport = "spawned_exact";
  std::string access_class = "driver_owned";
  // The session label (or transport session id) that prepared it; none: any.
  std::optional<std::string> owner;
  // Where the browser saves downloads of its own context, when it has one.
  bool isolated = true;
};

// What the platform proves about a native window: that `pid` owns it, its
// title and, where the window system reports it, its frame in the same
// units as the browser's window bounds.
struct NativeWindowProof {
  std::string title;
  // The pid and window the platform attributes the proof to, where it says.
  std::optional<std::int64_t> pid;
  std::optional<std::uint64_t> window_id;
  std::optional<CdpWindowBounds> bounds;
};

class BrowserWindowPlatform {
 public:
  virtual ~BrowserWindowPlatform() = default;
  // Whether the pid is a top-level Chromium-family browser process.
  virtual bool is_browser_process(std::int64_t pid) = 0;
  virtual BrowserResult<NativeWindowProof> prove_native_window(std::int64_t pid, std::uint64_t window_id) = 0;
  // Whether the window is the browser's only top-level window.
  virtual bool is_sole_browser_window(std::int64_t pid, std::uint64_t window_id) = 0;
};

// The reference ("p<snapshot>:<index>") parsed, or none.
struct PageRefText {
  std::uint64_t snapshot = 0;
  std::uint32_t index = 0;
};
std::optional<PageRefText> parse_page_ref(std::string_view text);

// A resolved ref with the facts an action needs.
struct ResolvedRef {
  PageElementRecord record;
  std::string cdp_target_id;
  std::uint64_t snapshot = 0;
};

class BrowserEngine {
 public:
  BrowserEngine();
  BrowserEngine(const BrowserEngine&) = delete;
  BrowserEngine& operator=(const BrowserEngine&) = delete;

  void set_window_platform(std::shared_ptr<BrowserWindowPlatform> platform);
  std::shared_ptr<BrowserWindowPlatform> window_platform() const;

  void register_prepared_browser(PreparedBrowser browser);
  void forget_prepared_browser(std::int64_t pid);
  std::optional<PreparedBrowser> find_prepared_browser(std::int64_t pid, std::string_view owner) const;

  // Stores the binding under its owner, mints its id and returns it.
  std::string insert_browser_binding(BrowserBinding binding);
  BrowserResult<BrowserBinding> lookup_browser_binding(std::string_view owner, std::string_view binding_id) const;
  // Drops every binding of an owner (session end).
  void remove_owner(std::string_view owner);
  // Drops the bindings made under one attachment of a person's browser.
  void remove_bindings_of_browser(std::int64_t pid, std::uint64_t generation);
  std::size_t binding_count() const;

  BrowserResult<ResolvedRef> resolve_page_ref(std::string_view owner, std::string_view binding_id,
                                              std::string_view tab_id, std::string_view ref) const;
  // Replaces the tab's snapshot; nothing when binding or tab is gone.
  void replace_tab_snapshot(std::string_view owner, std::string_view binding_id, std::string_view tab_id,
                            PageSnapshot snapshot);
  // Drops the tab's snapshot (after a navigation).
  void clear_tab_snapshot(std::string_view owner, std::string_view binding_id, std::string_view tab_id);
  void set_tab_session(std::string_view owner, std::string_view binding_id, std::string_view tab_id,
                       std::optional<std::string> session_id);
  // Runs `f` on the stored tab under the store's lock; false when the
  // binding or tab is gone. `f` must not block.
  bool update_bound_tab(std::string_view owner, std::string_view binding_id, std::string_view tab_id,
                        const std::function<void(BrowserBinding&, BoundTab&)>& f);

  std::uint64_t next_snapshot_number() { return snapshot_counter_.fetch_add(1); }

  // The capability manifest of the runtime whose calls use this session
  // label (a label belongs to one runtime), set by each browser tool call;
  // the revalidation checks the live origin against it.
  void set_owner_manifest(const std::string& owner, std::shared_ptr<const CapabilityManifest> manifest);
  std::shared_ptr<const CapabilityManifest> owner_manifest(std::string_view owner) const;

  KeyedGates<TabGateKey>& tab_gates() { return tab_gates_; }
  KeyedGates<ReconnectGateKey>& reconnect_gates() { return reconnect_gates_; }

  // The endpoint registry (shared sockets of person's-browser attachments,
  // owned connections of launched browsers) and the grants that hold them.
  const std::shared_ptr<CdpSocketRegistry>& socket_registry() const { return socket_registry_; }
  const std::shared_ptr<ExistingProfileGrantStore>& grant_store() const { return grant_store_; }
  void set_grant_platform(std::shared_ptr<GrantPlatform> platform);
  GrantServices grant_services() const;
  // True exactly once: the caller starts the idle sweep of the grants.
  bool claim_grant_sweep() { return !grant_sweep_started_.exchange(true); }

  // An object the engine keeps for its whole life, made on first use.
  template <class T>
  std::shared_ptr<T> keep_alive(const std::string& key) {
    std::lock_guard lock(mu_);
    auto& slot = kept_[key];
    if (!slot) slot = std::make_shared<T>();
    return std::static_pointer_cast<T>(slot);
  }

 private:
  template <class F>
  void with_bound_tab(std::string_view owner, std::string_view binding_id, std::string_view tab_id, F&& f);

  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, BrowserBinding, std::less<>>, std::less<>> bindings_;
  std::vector<PreparedBrowser> prepared_;
  std::shared_ptr<BrowserWindowPlatform> window_platform_;
  std::atomic<std::uint64_t> snapshot_counter_{1};
  KeyedGates<TabGateKey> tab_gates_;
  KeyedGates<ReconnectGateKey> reconnect_gates_;
  std::shared_ptr<ExistingProfileGrantStore> grant_store_;
  std::shared_ptr<CdpSocketRegistry> socket_registry_;
  std::shared_ptr<GrantPlatform> grant_platform_;
  std::atomic<bool> grant_sweep_started_{false};
  std::map<std::string, std::shared_ptr<void>, std::less<>> kept_;
  std::map<std::string, std::shared_ptr<const CapabilityManifest>, std::less<>> manifests_;
};

// The engine kept in a driver core's tool context (made on first use).
std::shared_ptr<BrowserEngine> browser_engine_of(PlatformToolContext& context);
// Drops an ended session's bindings from the context's engine, if any.
void end_browser_session(PlatformToolContext& context, const std::string& label);

// The tab's DevTools session: the one the binding keeps while the browser
// still knows it, else a fresh attach (kept for the next call).
boost::asio::awaitable<BrowserResult<std::string>> tab_session(BrowserEngine& engine, const BrowserBinding& binding,
                                                               const BoundTab& tab);

// The bind steps: prove the window, correlate it with one page target and
// store the binding; returns the stored binding.
boost::asio::awaitable<BrowserResult<BrowserBinding>> bind_native_window(BrowserEngine& engine, std::int64_t pid,
                                                                        std::uint64_t window_id,
                                                                        const std::string& owner,
                                                                        const std::optional<std::string>& transport_session);

// On what basis the bind may use the browser's endpoint, or why it may not.
enum class EndpointAccessClass : std::uint8_t { driver_owned, existing_profile_approved, embedded_application };
BrowserResult<EndpointAccessClass> decide_endpoint_access(bool grant, bool prepared, std::uint8_t role);
// An application embedding the engine that listens on no endpoint: the
// refusal that offers a driver-launched copy instead.
BrowserRefusal electron_endpoint_closed_refusal(std::int64_t pid, const std::string& session);

// The choice of correlate_native_window: the target found, whether by
// bounds, or the number of competing candidates.
struct Correlation {
  enum class Kind { bounds, title, ambiguous, none } kind = Kind::none;
  std::optional<PageTarget> target;
  std::size_t candidates = 0;
};
Correlation correlate_native_window(const NativeWindowProof& proof, const std::vector<PageTarget>& listing);
std::optional<std::string> choose_active_tab(const std::string& native_title, const std::vector<PageTarget>& listing,
                                             std::optional<std::int64_t> window_id);

}  // namespace kiv::core
