// The semantic snapshot of a bound tab over DevTools: the bounded document
// fetch, the capture of layout and accessibility trees per frame, and the
// snapshot that numbers a ranked page of elements as page refs and keeps the
// capture for continuation pages. Observation only: nothing here activates
// the tab or its window.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kiv/core/browser/semantic_elements.hpp"

namespace kiv::core {

struct SemanticContinuation {
  std::optional<std::string> query;
  std::optional<SemanticScope> scope;
  std::uint64_t cursor = 0;
  bool frames_counted = false;
  std::uint64_t frame_count = 0;
};

struct SemanticPageState {
  std::shared_ptr<const SemanticCapture> capture;
  std::map<std::string, SemanticContinuation, std::less<>> continuations;
};

// --- bounded document fetch ---
struct BoundedDocument {
  std::shared_ptr<const nlohmann::json> document;  // the DOM.getDocument result
  bool complete = false;
};

bool is_dom_size_limit_error(std::string_view error);
bool is_dom_timeout_error(std::string_view error);

struct UnexpandedNodes {
  std::vector<std::int64_t> ids;
  std::uint64_t node_count = 0;
  bool over_budget = false;
};
void collect_unexpanded_nodes(const nlohmann::json& value, UnexpandedNodes& out);
bool graft_hydrated_node(nlohmann::json& document, std::int64_t backend_node_id, const nlohmann::json& node);

// The hydration limits; tests shorten the time budget.
struct HydrationLimits {
  std::chrono::milliseconds budget{2000};
  int max_steps = 64;
  std::uint64_t max_nodes = 50000;
};

boost::asio::awaitable<BrowserResult<BoundedDocument>> fetch_dom_document_bounded(
    const CdpConnection::Handle& connection, const std::string& session_id, HydrationLimits limits = {});

// --- capture of one page session ---
boost::asio::awaitable<BrowserResult<SemanticCapture>> capture_semantic_page(
    const CdpConnection::Handle& connection, const std::string& session_id,
    std::optional<std::string> oopif_target_id, std::optional<FrameTree> frame_tree, const nlohmann::json& document);

// --- the snapshot ---
struct SemanticSnapshotRequest {
  std::string owner;
  std::string target_id;
  std::string tab_id;
  std::optional<std::string> scope_ref;
  std::optional<std::string> query;
  std::optional<std::string> continuation;
};

boost::asio::awaitable<BrowserResult<SemanticSnapshot>> take_semantic_snapshot(BrowserEngine& engine,
                                                                              SemanticSnapshotRequest request);

// Semantic refs act only by the actions their snapshot declared: the
// refusal (browser_action_unavailable with `message`) when `ref` is a
// semantic ref without `kind`; none for other refs and unresolved ones
// (the tool's own resolution reports those).
std::optional<BrowserRefusal> semantic_ref_refusal(const BrowserEngine& engine, const std::string& owner,
                                                   const std::string& target_id, const std::string& tab_id,
                                                   const std::string& ref, SemanticActionKind kind,
                                                   const std::string& message);

// The page's visibility as the document reports it; false on any failure or
// after `deadline`.
boost::asio::awaitable<bool> page_is_visible(const CdpConnection::Handle& connection, const std::string& session_id,
                                             std::chrono::milliseconds deadline);

}  // namespace kiv::core
