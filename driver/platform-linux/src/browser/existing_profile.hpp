// The Linux bodies of the person's-browser operations of the browser
// platform: the bounded remote-debugging setup with its pending-setup
// registry, commit and rollback, the existing-profile cleanup, the window
// ownership proof and the browser's own consent prompt. Each is blocking;
// the platform runs them on the blocking pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "browser/setup_ui.hpp"
#include "kiv/core/browser/prepare_platform.hpp"

namespace kiv::platform::browser {

struct ExistingProfileOptions {
  std::string proc_root = "/proc";
  std::chrono::milliseconds discovery_wait{6000};
};

core::BrowserResult<core::BrowserSetupRecord> run_existing_profile_setup(const SetupDesktop& desk,
                                                                        const ExistingProfileOptions& options,
                                                                        core::SetupTarget target);
core::BrowserResult<bool> commit_existing_profile_setup(const SetupDesktop& desk, core::SetupTarget target);
core::BrowserRefusal roll_back_existing_profile_setup(const SetupDesktop& desk, core::SetupTarget target,
                                                      core::BrowserRefusal refusal);
// Whether a setup is pending for the pid and window (for tests).
bool existing_setup_pending(std::uint32_t pid, std::uint64_t window);

core::BrowserResult<bool> close_abandoned_prompt(const SetupDesktop& desk, std::uint64_t pid, std::uint64_t window);
// One consent attempt: false when the approving action was dispatched and
// the prompt closed (or, undispatched, the prompt was shown), true when the
// prompt was never shown.
core::BrowserResult<bool> native_consent_action(const SetupDesktop& desk, const ExistingProfileOptions& options,
                                                std::shared_ptr<std::atomic<bool>> dispatched, std::uint64_t pid,
                                                std::uint64_t window);
// The cleanup that turns remote debugging back off: cancels a prompt,
// unticks the setting, closes the setup tab. Runs on its own thread.
std::optional<core::BrowserRefusal> existing_profile_cleanup(const SetupDesktop& desk, core::SetupTarget target);

}  // namespace kiv::platform::browser
