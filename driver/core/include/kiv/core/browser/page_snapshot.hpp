// The DOM-ref snapshot of a bound tab: every interactive element of the
// page (same-process frames and open shadow roots included, cross-process
// frames through their own sessions), numbered p<snapshot>:<index> and
// stored as the tab's one snapshot. Only DevTools commands are sent; none
// brings the tab or its window to the front.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/core/browser/browser_engine.hpp"

namespace kiv::core {

inline constexpr std::size_t kMaxDomRefs = 300;

struct DomRefElement {
  std::string tag;
  std::optional<std::string> label;
  std::optional<std::string> frame_id;
  std::int64_t backend_node_id = 0;
  bool in_top_document = true;
};

struct DomRefsSnapshot {
  std::string document_url;
  std::vector<std::pair<std::string, PageElementRecord>> refs;
  std::uint64_t snapshot_number = 0;
  bool truncated = false;
  bool oopif_unsupported = false;
  std::uint64_t oopif_frames = 0;
};

using AttributeList = std::vector<std::string>;

AttributeList read_attributes(const nlohmann::json& node);
std::optional<std::string> find_attribute(const AttributeList& attributes, std::string_view name);
std::optional<std::string> dom_ref_label(const AttributeList& attributes);
void collect_dom_ref_elements(const nlohmann::json& node, const std::optional<std::string>& frame_id,
                              bool in_top_document, std::vector<DomRefElement>& out);

boost::asio::awaitable<BrowserResult<DomRefsSnapshot>> capture_dom_refs_snapshot(BrowserEngine& engine,
                                                                                 const std::string& owner,
                                                                                 const std::string& binding_id,
                                                                                 const std::string& tab_id);

// The tab's viewport as a PNG or JPEG (base64), by Page.captureScreenshot.
struct TabScreenshot {
  std::string data;
  std::string mime_type;
};
boost::asio::awaitable<BrowserResult<TabScreenshot>> capture_tab_screenshot(BrowserEngine& engine,
                                                                           const std::string& owner,
                                                                           const std::string& binding_id,
                                                                           const std::string& tab_id,
                                                                           const std::string& format,
                                                                           std::optional<int> quality);

}  // namespace kiv::core
