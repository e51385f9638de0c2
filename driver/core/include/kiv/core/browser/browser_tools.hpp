// The browser tools: one object per tool over the shared browser engine,
// their definitions, and the argument readers and results they share.
//
// Every tool body reads its arguments before any DevTools traffic, then
// holds the tab's gate for the whole operation so that one operation at a
// time works a bound tab.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/core/browser/browser_engine.hpp"
#include "kiv/core/browser/page_input.hpp"
#include "kiv/core/pipeline/driver_tool.hpp"
#include "kiv/core/pipeline/execution_record.hpp"

namespace kiv::core {

struct PlatformToolContext;
class CapabilityManifest;

// The browser tools in their registration order; browser_prepare is made
// by the preparation code and keeps its slot.
const std::vector<std::string_view>& browser_tool_order();

// The tool of that name over the context's engine (null: not a browser tool
// built here).
std::shared_ptr<DriverTool> make_browser_tool(std::string_view name,
                                              const std::shared_ptr<PlatformToolContext>& context);

// Shared argument schemas.
Json target_id_property();
Json tab_id_property();
Json session_property();
Json required_session_property();
Json ref_property();

const ToolDescriptor& browser_tool_definition(std::string_view name);

// A tool body's outcome: a finished result or a refusal to word.
using BrowserOutcome = std::variant<ToolResult, BrowserRefusal>;

class BrowserTool : public DriverTool {
 public:
  using Body = std::function<Task<BrowserOutcome>(BrowserEngine&, const Json&)>;
  BrowserTool(const ToolDescriptor& definition, std::shared_ptr<BrowserEngine> engine, Body body,
              std::vector<std::string> capabilities, std::optional<DeliveryPath> action_path);

  const ToolDescriptor& definition() const override { return definition_; }
  Task<bool> covers_capability(std::string_view capability, const Json& args) override;
  Task<ResourceIdentity> protected_resource_identity(std::string_view capability, const Json& args) override;
  Task<ToolResult> call(const Json& args, const CallContext& context) override;

 private:
  const ToolDescriptor& definition_;
  std::shared_ptr<BrowserEngine> engine_;
  Body body_;
  bool answers_for(std::string_view capability) const;

  std::vector<std::string> capabilities_;
  // Acting tools word refusals with an action record on this path.
  std::optional<DeliveryPath> action_path_;
};

// Session label of `session`, else `_session_id`; the error result for a
// missing, empty or "default" label.
std::variant<std::string, ToolResult> require_explicit_session(const Json& args);
std::variant<std::string, ToolResult> required_string_arg(const Json& args, std::string_view key);
std::optional<std::string> optional_string_arg(const Json& args, std::string_view key);

// The refused result with an action record of effect refused.
ToolResult browser_action_refusal(const BrowserRefusal& refusal, RequestedDelivery requested, DeliveryPath path);
RequestedDelivery declared_requested_delivery(const Json& args);

// The tab's binding proved again before it is acted on, in a fixed order
// whose first failing check decides the refusal: the binding and its tab,
// (for mutations) an exact binding, the tab's generation, the grant, the
// route's own check, the process, the native window, the endpoint, the
// connection, the tab's page target and its tie to the native window, the
// tab's session and, with a manifest, the live document's origin. The
// result carries the live connection and the tab's session.
Task<BrowserResult<BrowserBinding>> revalidate_browser_binding(BrowserEngine& engine, const std::string& owner,
                                                              const std::string& binding_id,
                                                              const std::string& tab_id, bool mutation,
                                                              const CapabilityManifest* manifest = nullptr);
// The same checks on a binding copy the caller holds (its connection is
// replaced by the live one).
Task<std::optional<BrowserRefusal>> revalidate_binding_copy(BrowserEngine& engine, const std::string& owner,
                                                            BrowserBinding& binding, const std::string& tab_id,
                                                            bool mutation, const CapabilityManifest* manifest);

// The DevTools commands that browser_click sends for a trusted ref click,
// exposed for the benchmark: prove the point, emulate focus, press, release.
Task<BrowserOutcome> click_in_browser_tab(BrowserEngine& engine, const Json& args);

}  // namespace kiv::core
