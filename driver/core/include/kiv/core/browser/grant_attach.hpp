// Where the browser preparation meets the engine's grants: the platform's
// answers seen through the grant paths' interface, the recording of a
// person's approval with its first socket, and the background-attach guard.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "kiv/core/browser/browser_engine.hpp"
#include "kiv/core/browser/grant_store.hpp"

namespace kiv::core {

class BrowserPlatform;

// The grant paths' view of the preparation's platform.
std::shared_ptr<GrantPlatform> grant_platform_over(std::shared_ptr<BrowserPlatform> platform);

// Records the person's approval of an attachment (`draft` names the
// approved process, window, endpoint URL, clean-up duty and approval) and
// opens the browser's shared socket under the new attachment generation.
// A socket that cannot be opened leaves no grant behind. Starts the idle
// sweep of the engine's grants once.
boost::asio::awaitable<BrowserResult<ExistingProfileGrant>> record_existing_profile_grant(
    std::shared_ptr<BrowserEngine> engine, std::string session, std::optional<std::string> label,
    ExistingProfileGrant draft, std::optional<PermissionMode> task_mode = std::nullopt);

// The end of a session's access to people's browsers: its grants leave the
// store (a clean-up duty passes to a remaining grant of the same browser)
// and are finished apart from the caller: set-up clean-up, socket holds
// released, approvals revoked; endpoints whose socket died drop their idle
// records. Returns how many grants ended.
std::size_t end_session_grants(const std::shared_ptr<BrowserEngine>& engine, const std::string& label);

// Starts the idle sweep of the engine's grants on `executor`, once per
// engine.
void start_idle_grant_sweep(const std::shared_ptr<BrowserEngine>& engine, const boost::asio::any_io_executor& executor);

// The guard before attaching in the background on platforms where that
// would bring the browser in front of the person's application: passes when
// waived, when the platform reports no such limitation, or when the browser
// is already in front.
std::optional<BrowserRefusal> background_attach_limitation_check(BrowserPlatform& platform, std::int64_t browser_pid,
                                                                 bool waived);

}  // namespace kiv::core
