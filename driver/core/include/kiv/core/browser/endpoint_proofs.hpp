// The proofs the engine makes before it drives a browser through an
// endpoint: that a native window belongs to the process, that a
// person's-browser endpoint still belongs to the approved process, that a
// detached grant's process is still the approved one; and the connections
// that rest on them: an owned endpoint with one retry, and the reconnect of
// a person's-browser attachment (serialised per process and endpoint,
// bounded in time and count, confirmed by the person when slow).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "kiv/core/browser/browser_engine.hpp"
#include "kiv/core/browser/grant_store.hpp"

namespace kiv::core {

inline constexpr std::chrono::seconds kReconnectWindow{32};
inline constexpr std::chrono::milliseconds kReconnectPromptDelay{500};

// The platform's proof, kept only when it names the requested pid and,
// where the platform reports it, the requested window.
BrowserResult<NativeWindowProof> prove_native_window_owner(BrowserWindowPlatform& platform, std::int64_t pid,
                                                           std::uint64_t window_id);

// The endpoint whose listener the process itself owns (an application
// started with a debugging port): none found needs setup; another owner is
// a mismatch.
boost::asio::awaitable<BrowserResult<EndpointOwnerProof>> prove_owned_endpoint(GrantPlatform& platform, std::int64_t pid);

boost::asio::awaitable<BrowserResult<EndpointOwnerProof>> prove_existing_profile_endpoint(
    GrantServices services, ExistingProfileGrant grant, std::string session, std::optional<std::string> label);

using GrantReproof = std::variant<std::optional<ExistingProfileGrant>, BrowserRefusal>;
boost::asio::awaitable<GrantReproof> reprove_grant_process(GrantServices services, std::string session,
                                                           std::optional<std::string> label, std::int64_t pid);

boost::asio::awaitable<BrowserResult<CdpConnection::Handle>> connect_owned_endpoint(CdpSocketRegistry& registry,
                                                                                     std::string url);

struct ReconnectedGrant {
  CdpConnection::Handle connection;
  ExistingProfileGrant grant;
};
boost::asio::awaitable<BrowserResult<ReconnectedGrant>> reconnect_existing_profile(
    BrowserEngine& engine, std::string session, std::optional<std::string> label, std::int64_t pid);

// The live connection of a stored binding: the grant's socket (rebuilt when
// needed) for person's-browser bindings, else the owned endpoint.
boost::asio::awaitable<BrowserResult<CdpConnection::Handle>> browser_binding_connect_task(
    BrowserEngine& engine, std::string owner, BrowserBinding binding);

}  // namespace kiv::core

namespace kiv::core {

// The proofs a person's-browser binding passes again before every use: the
// tab's generation, the grant and its generation, the process fingerprint,
// the window, the endpoint and its owner; on success the binding's
// connection is the grant's live socket.
boost::asio::awaitable<std::optional<BrowserRefusal>> revalidate_existing_profile_binding(BrowserEngine& engine,
                                                                                         std::string owner,
                                                                                         BrowserBinding& binding,
                                                                                         std::string tab_id);

}  // namespace kiv::core
