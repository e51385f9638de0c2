#pragma once

#include <memory>

#include "kiv/core/browser/prepare.hpp"
#include "kiv/core/sessions/driver_core_assembly.hpp"

namespace kiv::platform::browser {

// The one preparation context of a platform tool context (made on first use).
std::shared_ptr<core::BrowserPrepareContext> shared_prepare_context(
    const std::shared_ptr<core::PlatformToolContext>& context);

std::shared_ptr<core::DriverTool> make_browser_prepare_tool(const std::shared_ptr<core::PlatformToolContext>& context);

}  // namespace kiv::platform::browser
