#include "kiv/core/pipeline/driver_tool.hpp"

#include <nlohmann/json.hpp>

namespace kiv::core {

bool DriverTool::background_safe(const Json&) const { return false; }

Task<bool> DriverTool::covers_capability(std::string_view, const Json&) { co_return false; }

Task<ResourceIdentity> DriverTool::protected_resource_identity(std::string_view, const Json&) {
  co_return ResourceIdentity{};
}

Task<std::optional<ResourceScopeError>> DriverTool::reprove_protected_resource(std::string_view capability,
                                                                              const Json& args, const Json& approved) {
  auto answer = co_await protected_resource_identity(capability, args);
  if (answer.error) co_return answer.error;
  if (!answer.identity) co_return ResourceScopeError{std::nullopt, "the protected resource identity cannot be re-proven"};
  if (!json_equal(answer.identity->get(), approved))
    co_return ResourceScopeError{std::nullopt, "the protected resource identity changed before dispatch"};
  co_return std::nullopt;
}

}  // namespace kiv::core
