// The semantic snapshot of a bound tab: a fresh capture numbered into page
// refs, or the next page of an earlier capture.
#include "kiv/core/browser/semantic_snapshot.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace kiv::core {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::chrono::milliseconds kVisibilityProbeDeadline{500};

BrowserRefusal unknown_tab(const std::string& tab_id, const std::string& target_id) {
  return BrowserRefusal(BrowserRefusalCode::browser_tab_not_found,
                        "tab " + tab_id + " is not known for target " + target_id);
}

BrowserRefusal stale_continuation() {
  return BrowserRefusal(BrowserRefusalCode::browser_ref_stale,
                        "the semantic continuation is stale or does not belong to this session and tab");
}

struct ContinuationFound {
  PageSnapshot snapshot;
  SemanticContinuation continuation;
};

BrowserResult<ContinuationFound> resolve_semantic_continuation(BrowserEngine& engine, const SemanticSnapshotRequest& r,
                                                               const std::string& token) {
  auto found = engine.lookup_browser_binding(r.owner, r.target_id);
  if (auto* refused = refusal_of(found)) return *refused;
  std::optional<ContinuationFound> out;
  bool tab_found = engine.update_bound_tab(r.owner, r.target_id, r.tab_id, [&](BrowserBinding& b, BoundTab& t) {
    if (!t.snapshot || t.snapshot->generation != b.generation || !t.snapshot->semantic) return;
    const auto& conts = t.snapshot->semantic->continuations;
    auto it = conts.find(token);
    if (it == conts.end()) return;
    out = ContinuationFound{*t.snapshot, it->second};
  });
  if (!tab_found) return unknown_tab(r.tab_id, r.target_id);
  if (!out) return stale_continuation();
  return std::move(*out);
}

std::string scope_word(const SemanticSnapshotRequest& r) {
  if (r.scope_ref) return "subtree";
  if (r.query) return "query";
  return "viewport";
}

void store_fresh(BrowserEngine& engine, const SemanticSnapshotRequest& r, PageSnapshot snapshot,
                 const std::string& url, const std::string& title) {
  engine.update_bound_tab(r.owner, r.target_id, r.tab_id, [&](BrowserBinding&, BoundTab& t) {
    t.url = url;
    t.title = title;
    t.snapshot = std::move(snapshot);
  });
}

struct ContinuationPage {
  std::uint64_t number = 0;
  std::string used_token;
  std::map<std::uint32_t, PageElementRecord> refs;
  std::optional<std::string> new_token;
  bool has_more = false;
  SemanticContinuation next;
};

void append_continuation_page(BrowserEngine& engine, const SemanticSnapshotRequest& r, ContinuationPage page) {
  engine.update_bound_tab(r.owner, r.target_id, r.tab_id, [&](BrowserBinding&, BoundTab& t) {
    if (!t.snapshot || t.snapshot->number != page.number || !t.snapshot->semantic) return;
    auto state = std::make_shared<SemanticPageState>(*t.snapshot->semantic);
    state->continuations.erase(page.used_token);
    for (auto& [i, rec] : page.refs) t.snapshot->refs[i] = std::move(rec);
    if (page.new_token && page.has_more) state->continuations.emplace(*page.new_token, page.next);
    t.snapshot->semantic = std::move(state);
  });
}

std::optional<std::uint32_t> highest_ref_index(const std::map<std::uint32_t, PageElementRecord>& refs) {
  if (refs.empty()) return std::nullopt;
  return refs.rbegin()->first;
}

bool rendered_somewhere(const SemanticCapture& c) {
  for (const auto& e : c.elements) {
    if (e.visibility == VisibilityClass::in_viewport || e.visibility == VisibilityClass::near_viewport ||
        e.visibility == VisibilityClass::offscreen)
      return true;
  }
  return false;
}

asio::awaitable<BrowserResult<SemanticSnapshot>> continuation_page(BrowserEngine& engine,
                                                                   const SemanticSnapshotRequest& r) {
  using Out = BrowserResult<SemanticSnapshot>;
  const std::string& token = *r.continuation;
  auto resolved = resolve_semantic_continuation(engine, r, token);
  if (auto* refused = refusal_of(resolved)) co_return Out(*refused);
  auto [snap, cont] = std::get<ContinuationFound>(std::move(resolved));
  auto found = engine.lookup_browser_binding(r.owner, r.target_id);
  if (auto* refused = refusal_of(found)) co_return Out(*refused);
  const auto& binding = std::get<BrowserBinding>(found);
  const BoundTab* tab = binding.find_tab(r.tab_id);
  if (tab == nullptr) co_return Out(unknown_tab(r.tab_id, r.target_id));

  if (snap.top_frame) {
    auto session = co_await tab_session(engine, binding, *tab);
    if (auto* refused = refusal_of(session)) co_return Out(*refused);
    auto tree = co_await get_frame_tree(binding.connection, std::get<std::string>(session));
    if (auto* f = std::get_if<ProbeOutcome<FrameTree>::Failed>(&tree.value))
      co_return Out(cdp_context_error("Page.getFrameTree failed during semantic continuation revalidation", f->error));
    auto* t = std::get_if<FrameTree>(&tree.value);
    if (t == nullptr) {
      co_return Out(BrowserRefusal(BrowserRefusalCode::browser_route_unavailable,
                                   "the browser no longer reports its frame tree, so the semantic continuation's "
                                   "document identity cannot be re-proven"));
    }
    auto l = t->loader_ids.find(snap.top_frame->frame_id);
    if (l == t->loader_ids.end() || l->second != snap.top_frame->loader_id) {
      engine.clear_tab_snapshot(r.owner, r.target_id, r.tab_id);
      co_return Out(BrowserRefusal(BrowserRefusalCode::browser_ref_stale,
                                   "the page navigated since this semantic continuation was minted; re-run "
                                   "get_browser_state to start a fresh snapshot"));
    }
  }
  if (!snap.semantic || !snap.semantic->capture) {
    co_return Out(BrowserRefusal(BrowserRefusalCode::browser_ref_stale,
                                 "the continuation no longer has semantic snapshot state"));
  }
  const SemanticCapture& capture = *snap.semantic->capture;
  auto view = build_semantic_outline(capture, cont.cursor, cont.query, cont.scope);
  std::uint32_t first = 0;
  if (auto h = highest_ref_index(snap.refs)) first = *h == 4294967295u ? *h : *h + 1;
  std::string title = root_web_area_name(capture).value_or(tab->title);
  bool has_more = view.has_more;
  std::uint64_t next_cursor = view.next_offset;
  auto assembled = assemble_semantic_snapshot(
      snap.number, snap.document_url, std::move(title), std::move(view), capture.complete, "continuation",
      cont.frames_counted ? std::optional<std::uint64_t>(cont.frame_count) : std::nullopt, first);
  ContinuationPage page;
  page.number = snap.number;
  page.used_token = token;
  page.refs = std::move(assembled.refs);
  page.new_token = assembled.snapshot.continuation;
  page.has_more = has_more;
  page.next = cont;
  page.next.cursor = next_cursor;
  append_continuation_page(engine, r, std::move(page));
  co_return Out(std::move(assembled.snapshot));
}

asio::awaitable<BrowserResult<SemanticSnapshot>> fresh_snapshot(BrowserEngine& engine,
                                                                const SemanticSnapshotRequest& r) {
  using Out = BrowserResult<SemanticSnapshot>;
  std::optional<SemanticScope> scope;
  if (r.scope_ref) {
    auto ref = engine.resolve_page_ref(r.owner, r.target_id, r.tab_id, *r.scope_ref);
    if (auto* refused = refusal_of(ref)) co_return Out(*refused);
    const auto& rec = std::get<ResolvedRef>(ref).record;
    scope = SemanticScope{rec.oopif_target_id, rec.backend_node_id};
  }
  auto found = engine.lookup_browser_binding(r.owner, r.target_id);
  if (auto* refused = refusal_of(found)) co_return Out(*refused);
  const auto binding = std::get<BrowserBinding>(found);
  const BoundTab* tab_ptr = binding.find_tab(r.tab_id);
  if (tab_ptr == nullptr) co_return Out(unknown_tab(r.tab_id, r.target_id));
  const BoundTab tab = *tab_ptr;
  auto session_r = co_await tab_session(engine, binding, tab);
  if (auto* refused = refusal_of(session_r)) co_return Out(*refused);
  const std::string session = std::get<std::string>(session_r);
  const auto& connection = binding.connection;

  auto doc_r = co_await fetch_dom_document_bounded(connection, session);
  if (auto* refused = refusal_of(doc_r)) co_return Out(*refused);
  const auto doc = std::get<BoundedDocument>(std::move(doc_r));
  std::string url = tab.url;
  if (auto root = doc.document->find("root"); root != doc.document->end() && root->is_object()) {
    if (auto u = root->find("documentURL"); u != root->end() && u->is_string()) url = u->get<std::string>();
  }

  auto tree_r = co_await get_frame_tree(connection, session);
  if (auto* f = std::get_if<ProbeOutcome<FrameTree>::Failed>(&tree_r.value))
    co_return Out(cdp_context_error("Page.getFrameTree failed", f->error));
  std::optional<FrameTree> tree;
  std::optional<FrameIdentity> top;
  if (auto* t = std::get_if<FrameTree>(&tree_r.value)) {
    tree = *t;
    auto l = t->loader_ids.find(t->root_frame_id);
    top = FrameIdentity{t->root_frame_id, l != t->loader_ids.end() ? l->second : std::string()};
  }

  auto cap_r = co_await capture_semantic_page(connection, session, std::nullopt, tree, *doc.document);
  if (auto* refused = refusal_of(cap_r)) co_return Out(*refused);
  auto capture = std::get<SemanticCapture>(std::move(cap_r));
  capture.complete = capture.complete && doc.complete;

  std::string title;
  bool have_title = false;
  for (const auto& e : capture.elements) {
    if (e.role == "webarea" || e.role == "rootwebarea") {
      if (e.name) {
        title = *e.name;
        have_title = true;
      }
      break;
    }
  }
  if (!have_title) {
    Json p = Json::object();
    p["targetId"] = tab.cdp_target_id;
    auto info = co_await send_cdp_command(connection, "Target.getTargetInfo", p);
    if (info.ok()) {
      auto t = info.result().value(json::json_pointer("/targetInfo/title"), json());
      if (t.is_string() && !t.get<std::string>().empty()) {
        title = t.get<std::string>();
        have_title = true;
      }
    }
    if (!have_title) title = tab.title;
  }

  std::optional<std::uint64_t> coverage;
  if (tree) {
    auto attached = co_await enable_target_auto_attach(connection, session);
    if (auto* f = std::get_if<ProbeOutcome<std::vector<OopifAttachment>>::Failed>(&attached.value))
      co_return Out(cdp_context_error("Target.setAutoAttach failed", f->error));
    if (auto* pairs = std::get_if<std::vector<OopifAttachment>>(&attached.value)) {
      std::uint64_t included = 0;
      for (const auto& frame : *pairs) {
        bool ok = false;
        auto ftree = co_await get_frame_tree(connection, frame.session_id);
        if (auto* ft = std::get_if<FrameTree>(&ftree.value)) {
          auto fdoc = co_await fetch_dom_document_bounded(connection, frame.session_id);
          if (auto* d = std::get_if<BoundedDocument>(&fdoc)) {
            auto fcap = co_await capture_semantic_page(connection, frame.session_id, frame.target_id, *ft,
                                                       *d->document);
            if (auto* c = std::get_if<SemanticCapture>(&fcap)) {
              c->complete = c->complete && d->complete;
              merge_frame_capture(capture, std::move(*c));
              ++included;
              ok = true;
            }
          }
        }
        if (!ok) {
          ++capture.unprovable_frame_count;
          capture.complete = false;
        }
      }
      coverage = included;
      Json off = Json::object();
      off["autoAttach"] = false;
      off["waitForDebuggerOnStart"] = false;
      off["flatten"] = true;
      (void)co_await send_cdp_command(connection, "Target.setAutoAttach", off, session);
      for (const auto& frame : *pairs) {
        Json d = Json::object();
        d["sessionId"] = frame.session_id;
        (void)co_await send_cdp_command(connection, "Target.detachFromTarget", d);
      }
    }
  }

  if (!rendered_somewhere(capture)) {
    bool visible = co_await page_is_visible(connection, session, kVisibilityProbeDeadline);
    if (!visible) {
      capture.not_rendered_count = 1;
      capture.complete = false;
    }
  }

  auto view = build_semantic_outline(capture, 0, r.query, scope);
  bool has_more = view.has_more;
  std::uint64_t next_cursor = view.next_offset;
  std::uint64_t number = engine.next_snapshot_number();
  auto kept = std::make_shared<const SemanticCapture>(std::move(capture));
  auto assembled = assemble_semantic_snapshot(number, url, title, std::move(view), kept->complete, scope_word(r),
                                              coverage, 0);
  PageSnapshot stored;
  stored.number = number;
  stored.document_url = url;
  stored.generation = binding.generation;
  stored.refs = std::move(assembled.refs);
  stored.top_frame = top;
  auto state = std::make_shared<SemanticPageState>();
  state->capture = kept;
  if (assembled.snapshot.continuation && has_more) {
    SemanticContinuation c;
    c.query = r.query;
    c.scope = scope;
    c.cursor = next_cursor;
    c.frames_counted = coverage.has_value();
    c.frame_count = coverage.value_or(0);
    state->continuations.emplace(*assembled.snapshot.continuation, std::move(c));
  }
  stored.semantic = std::move(state);
  store_fresh(engine, r, std::move(stored), url, title);
  co_return Out(std::move(assembled.snapshot));
}

}  // namespace

std::optional<BrowserRefusal> semantic_ref_refusal(const BrowserEngine& engine, const std::string& owner,
                                                   const std::string& target_id, const std::string& tab_id,
                                                   const std::string& ref, SemanticActionKind kind,
                                                   const std::string& message) {
  auto resolved = engine.resolve_page_ref(owner, target_id, tab_id, ref);
  const auto* r = std::get_if<ResolvedRef>(&resolved);
  if (r == nullptr || !r->record.semantic) return std::nullopt;
  const auto& acts = r->record.actions;
  if (std::find(acts.begin(), acts.end(), kind) != acts.end()) return std::nullopt;
  return BrowserRefusal(BrowserRefusalCode::browser_action_unavailable, message);
}

asio::awaitable<BrowserResult<SemanticSnapshot>> take_semantic_snapshot(BrowserEngine& engine,
                                                                       SemanticSnapshotRequest request) {
  using Out = BrowserResult<SemanticSnapshot>;
  if (request.continuation && (request.scope_ref || request.query)) {
    co_return Out(BrowserRefusal(BrowserRefusalCode::browser_ref_stale,
                                 "continuation cannot be combined with a new scope_ref or query"));
  }
  if (request.continuation) {
    auto out = co_await continuation_page(engine, request);
    co_return out;
  }
  auto out = co_await fresh_snapshot(engine, request);
  co_return out;
}

}  // namespace kiv::core
