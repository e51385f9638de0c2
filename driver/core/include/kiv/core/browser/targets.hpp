// The engine's DevTools operations on tabs and frames: listing page targets
// with the native window that shows each, attaching one flat session to a
// tab (and making its dialog events flow), reading a tab's frame tree and
// reporting the cross-process frames the browser auto-attached.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/core/browser/cdp_connection.hpp"
#include "kiv/core/browser/refusal.hpp"

namespace kiv::core {

struct CdpWindowBounds {
  double left = 0;
  double top = 0;
  double width = 0;
  double height = 0;
  bool operator==(const CdpWindowBounds&) const = default;
};

struct PageTarget {
  std::optional<std::int64_t> window_id;
  std::optional<CdpWindowBounds> bounds;
  std::string target_id;
  std::string title;
  std::string url;
};

struct FrameTree {
  std::string root_frame_id;
  std::map<std::string, std::string> loader_ids;  // frame id -> loader id
};

struct OopifAttachment {
  std::string session_id;
  std::string target_id;
};

// Found, the browser lacks the method, or the command's error text.
template <class T>
struct ProbeOutcome {
  struct NotSupported {};
  struct Failed {
    std::string error;
  };
  std::variant<T, NotSupported, Failed> value;
};

bool is_method_not_found(std::string_view error);
BrowserRefusal cdp_context_error(std::string_view context, std::string_view error);

boost::asio::awaitable<BrowserResult<std::vector<PageTarget>>> list_page_targets(const CdpConnection::Handle& connection);
boost::asio::awaitable<BrowserResult<std::string>> attach_tab_target(const CdpConnection::Handle& connection,
                                                                     const std::string& target_id);
boost::asio::awaitable<ProbeOutcome<FrameTree>> get_frame_tree(const CdpConnection::Handle& connection,
                                                               const std::string& session_id);
boost::asio::awaitable<ProbeOutcome<std::vector<OopifAttachment>>> enable_target_auto_attach(
    const CdpConnection::Handle& connection, const std::string& session_id);

}  // namespace kiv::core
