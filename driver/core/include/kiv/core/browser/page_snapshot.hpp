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
#include <variant>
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

// The tab's visual viewport, or a clip of it, as a PNG or JPEG (base64) by
// Page.captureScreenshot; bounded in size, optionally scaled down.
struct ScreenshotClip {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct ScreenshotOptions {
  std::optional<ScreenshotClip> clip;
  std::uint32_t max_image_dimension = 0;  // 0: no limit
  std::string format = "png";             // "png" or "jpeg"
  int quality = 85;                       // jpeg only
};

struct AppliedClip {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool clamped = false;
};

struct TabScreenshot {
  std::string data;
  std::optional<AppliedClip> applied_clip;
  std::string mime_type;
  double viewport_width = 0;
  double viewport_height = 0;
  double scale_x = 0;
  double scale_y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

inline constexpr std::size_t kMaxScreenshotBase64 = 33554432;
inline constexpr std::size_t kMaxScreenshotPng = 16777216;

// Strict standard base64: canonical padding, no stray bits.
std::optional<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text, std::string* error);

// A failed capture: an argument error (the clip lies outside the viewport)
// or a refusal.
struct ScreenshotArgumentError {
  std::string message;
};
using ScreenshotOutcome = std::variant<TabScreenshot, BrowserRefusal, ScreenshotArgumentError>;

boost::asio::awaitable<ScreenshotOutcome> capture_tab_screenshot(BrowserEngine& engine, const std::string& owner,
                                                                const std::string& binding_id,
                                                                const std::string& tab_id,
                                                                const ScreenshotOptions& options);

}  // namespace kiv::core
