// The person's-browser route. The request's anchors and the browser's
// identity are checked here; attaching needs the engine's grant registry and
// socket claim, and until those serve this route it refuses before anything
// outside the driver is touched.
#include "kiv/core/browser/prepare.hpp"

namespace kiv::core {

Task<BrowserResult<PrepareOutcome>> attach_existing_profile(const PrepareBrowserRequest& request, bool) {
  using R = BrowserResult<PrepareOutcome>;
  const auto consent = BrowserRefusalCode::browser_consent_required;
  if (!request.pid) co_return R(BrowserRefusal(consent, "strategy=existing_profile requires an exact pid approval anchor"));
  if (!request.window_id)
    co_return R(BrowserRefusal(consent, "strategy=existing_profile requires an exact window_id approval anchor"));
  if (request.profile || request.allow_launch)
    co_return R(BrowserRefusal(consent, "strategy=existing_profile cannot be combined with profile or allow_launch"));
  if (*request.pid < 0 || *request.pid > 0xffffffffLL)
    co_return R(BrowserRefusal(BrowserRefusalCode::browser_wrong_target_refused,
                               "the requested browser pid is outside the Linux process-id range"));
  auto identity = co_await request.context->platform->browser_process_identity(static_cast<std::uint64_t>(*request.pid));
  if (auto* r = refusal_of(identity)) co_return R(std::move(*r));
  const auto& id = std::get<BrowserProcessIdentity>(identity);
  if (!id.recognized_browser || id.engine != BrowserEngineFamily::chromium)
    co_return R(engine_limitation_refusal(id.engine, id.product, "attach_existing_profile"));
  co_return R(BrowserRefusal(BrowserRefusalCode::browser_route_unavailable,
                             "attaching to the person's running browser profile is not available in this driver "
                             "build; nothing was changed. Use get_window_state and the accessibility tree, or "
                             "browser_prepare with allow_launch=true and an isolated profile."));
}

}  // namespace kiv::core
