#include "kiv/core/pipeline/tool_policy.hpp"

#include "kiv/core/gate/permission_policy.hpp"


namespace kiv::core {

std::shared_ptr<ToolPolicies> process_tool_policies() { return configured_tool_policies(); }

}  // namespace kiv::core
