// The tool interface: one object per tool, registered under its name.
//
// Operations, in slot order:
//   definition                  the static descriptor
//   background_safe             synchronous: does this call deliver its
//                               input to its window in the background?
//   covers_capability           does the tool's own binding already cover a
//                               capability class for this call?
//   protected_resource_identity the exact protected resource the call
//                               touches, as JSON
//   reprove_protected_resource  is the approved resource still the one the
//                               call would touch, just before it runs?
//   call                        the handler
// The asynchronous operations are coroutines on the call's executor. The
// arguments and the context they receive by reference stay alive until the
// operation completes; an operation may be dropped at any suspension point.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kiv/contract/json.hpp"
#include "kiv/core/pipeline/tool_descriptor.hpp"
#include "kiv/core/pipeline/tool_result.hpp"

namespace kiv::core {

template <class T>
using Task = boost::asio::awaitable<T>;

struct CallContext;

// A tool's refusal to name or re-prove a protected resource.
struct ResourceScopeError {
  std::optional<std::string> code;
  std::string message;
};

// The answer of protected_resource_identity: an identity, nothing, or a
// scope error.
struct ResourceIdentity {
  std::optional<AnyJson> identity;
  std::optional<ResourceScopeError> error;
};

class DriverTool {
 public:
  virtual ~DriverTool() = default;

  virtual const ToolDescriptor& definition() const = 0;
  // Default: false.
  virtual bool background_safe(const Json& args) const;
  // Default: false.
  virtual Task<bool> covers_capability(std::string_view capability, const Json& args);
  // Default: none.
  virtual Task<ResourceIdentity> protected_resource_identity(std::string_view capability, const Json& args);
  // Default: computes the identity again; none gives "the protected resource
  // identity cannot be re-proven", a different one "the protected resource
  // identity changed before dispatch"; the computation's error is passed on.
  virtual Task<std::optional<ResourceScopeError>> reprove_protected_resource(std::string_view capability,
                                                                            const Json& args, const Json& approved);
  virtual Task<ToolResult> call(const Json& args, const CallContext& context) = 0;
};

}  // namespace kiv::core
