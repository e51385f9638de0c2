// The browser_prepare tool of the Linux platform: the core's tool over the
// Linux browser platform. The preparation context (prepared browsers,
// launch back-off) is kept in the platform tool context under
// "browser_prepare" so the other browser tools share it.
#include "browser/browser_platform.hpp"
#include "browser/browser_prepare_tool.hpp"
#include "kiv/core/authz/protected_consent.hpp"
#include "kiv/core/browser/browser_engine.hpp"
#include "kiv/core/browser/prepare_existing.hpp"

namespace kiv::platform::browser {

std::shared_ptr<core::BrowserPrepareContext> shared_prepare_context(
    const std::shared_ptr<core::PlatformToolContext>& context) {
  if (!context) return std::make_shared<core::BrowserPrepareContext>(make_linux_browser_platform());
  // Taken before the context's lock, which the engine's look-up takes too.
  auto engine = core::browser_engine_of(*context);
  std::lock_guard lock(context->mu);
  auto& slot = context->state["browser_prepare"];
  if (!slot) {
    auto made = std::make_shared<core::BrowserPrepareContext>(make_linux_browser_platform());
    made->engine = std::move(engine);
    // Standard mode confirms a person's-browser attachment with the
    // runtime's confirmation provider.
    if (auto it = context->state.find("consent_service"); it != context->state.end() && it->second) {
      auto consent = std::static_pointer_cast<core::ProtectedConsentService>(it->second);
      made->existing_consent->provider = consent->confirmation_provider();
      made->existing_consent->daemon_instance = consent->daemon_instance();
    }
    slot = std::move(made);
  }
  return std::static_pointer_cast<core::BrowserPrepareContext>(slot);
}

std::shared_ptr<core::DriverTool> make_browser_prepare_tool(const std::shared_ptr<core::PlatformToolContext>& context) {
  return core::make_browser_prepare_tool(shared_prepare_context(context));
}

}  // namespace kiv::platform::browser
