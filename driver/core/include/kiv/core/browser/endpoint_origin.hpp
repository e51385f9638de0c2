// The live top-level document of a bound tab and the check of its origin
// against the session's capability manifest. While a JavaScript dialog
// blocks the page its frame tree cannot be read, so the browser's own
// target record is asked instead.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "kiv/core/browser/cdp_connection.hpp"
#include "kiv/core/browser/refusal.hpp"

namespace kiv::core {

class LoadedCapabilityManifest;

boost::asio::awaitable<BrowserResult<std::string>> prove_live_origin(CdpConnection::Handle connection,
                                                                     std::string tab_session, std::string target_id);

// Nothing when the live URL's origin is one the manifest declares.
std::optional<BrowserRefusal> check_origin_in_manifest(const LoadedCapabilityManifest* manifest,
                                                       const std::string& live_url);

}  // namespace kiv::core
