// move_cursor: moves the agent's own cursor, never the person's pointer,
// unless the call asks for desktop scope, which moves the desktop's real
// pointer (XTest) under the interaction lock and the screen-lock check.
#include <nlohmann/json.hpp>

#include "drag/drag_tool_support.hpp"
#include "drag/drag_tools.hpp"
#include "drag/gestures.hpp"
#include "input/xtest.hpp"
#include "kiv/contract/catalogue.hpp"
#include "kiv/contract/inputs.hpp"
#include "kiv/core/pipeline/call_identity.hpp"
#include "kiv/core/pipeline/execution_record.hpp"
#include "kiv/core/service/argument_readers.hpp"
#include "kiv/core/sessions/session_tools.hpp"
#include "tools/tool_frame.hpp"

namespace kiv::platform::drag {
namespace {

using core::Task;
using core::ToolDescriptor;
using namespace std::chrono_literals;

ToolResult with_record(ToolResult r, core::DeliveryPath path, core::RequestedDelivery requested) {
  core::ExecutionRecord record;
  record.effect = contract::ActionEffect::unverifiable;
  record.requested_delivery = requested;
  record.delivery_mode = contract::ActionDeliveryMode::not_applicable;
  record.path = path;
  r.execution = std::make_shared<const core::ExecutionRecord>(std::move(record));
  return r;
}

core::RequestedDelivery requested_delivery(const Json& args) {
  if (foreground_mode(args)) return core::RequestedDelivery::foreground;
  if (tools::optional_string_arg(args, "scope") == std::optional<std::string>("desktop"))
    return core::RequestedDelivery::not_applicable;
  return core::RequestedDelivery::background;
}

class MoveCursorTool final : public core::DriverTool {
 public:
  explicit MoveCursorTool(ToolContext context) : context_(std::move(context)) {}

  const ToolDescriptor& definition() const override {
    // The catalogue entry's name, description, schema and hints.
    static const ToolDescriptor d = [] {
      const auto& c = contract::required_contract(contract::ContractReader::cursor_tools, "move_cursor");
      return tools::make_descriptor(c.name, c.description, c.input_schema.get(),
                                    tools::Hints{c.read_only_hint, c.destructive_hint, c.idempotent_hint,
                                                 c.open_world_hint});
    }();
    return d;
  }

  Task<ToolResult> call(const Json& args_in, const core::CallContext&) override {
    const Json args = args_in;
    if (tools::optional_string_arg(args, "scope") == std::optional<std::string>("desktop")) {
      auto r = co_await desktop_move(args);
      co_return r;
    }
    const std::string key = core::cursor_session_key(args);
    auto pid = tools::u64_arg(args, "pid");
    auto window = tools::u64_arg(args, "window_id");
    if (pid && window) {
      if (*pid > 0xffffffffu) co_return core::error_result_from_str("move_cursor: pid out of range");
      auto x = core::require_f64_arg(args, "x");
      if (!x) co_return std::move(x).error();
      auto y = core::require_f64_arg(args, "y");
      if (!y) co_return std::move(y).error();
      auto scale = resolve_action_window(context_, args, static_cast<std::uint32_t>(*pid), *window);
      if (!scale) co_return std::move(scale).error();
      // Only the drawn agent cursor moves; the app sees no hover.
      std::string text = "Agent cursor '" + key + "' moved over window " + std::to_string(*window) + " at (" +
                         no_decimals(*x) + ", " + no_decimals(*y) +
                         "); the user's pointer did not move. The app saw no hover: only the drawn agent cursor "
                         "moved. To reveal hover-only controls, read them with get_window_state and act on their "
                         "element tokens; for a web page use the browser tools. A desktop-scope move_cursor moves "
                         "the user's real pointer, so use it only when nobody is using this screen.";
      co_return with_record(core::text_result(std::move(text)), core::DeliveryPath::agent_cursor_overlay,
                            requested_delivery(args));
    }
    const double x = number_arg(args, "x").value_or(0), y = number_arg(args, "y").value_or(0);
    co_return with_record(core::text_result("Agent cursor '" + key + "' moved to (" + one_decimal(x) + ", " +
                                            one_decimal(y) + "); the user pointer was unchanged."),
                          core::DeliveryPath::agent_cursor_overlay, requested_delivery(args));
  }

 private:
  Task<ToolResult> desktop_move(const Json& args) {
    Json clean = typed_contract_arguments("move_cursor", args);
    auto input = contract::read<contract::MoveCursorInput>(clean);
    if (!input) co_return core::invalid_arguments_result("move_cursor", input.error());
    const std::int32_t xi = input::to_pixel(input->x), yi = input::to_pixel(input->y);
    std::function<Result<Done>()> work = [xi, yi]() { return xtest_pointer_move(xi, yi); };
    std::string failure;
    auto outcome = co_await timed_step<Done>("move_cursor", 12000ms, work, &failure);
    if (!outcome) co_return task_error_result(failure);
    if (!*outcome) {
      const auto& e = (*outcome).error();
      if (e.kind() == ErrorKind::foreground_timeout || e.message().find("foreground_timeout") != std::string::npos ||
          e.message().find("foreground_unavailable") != std::string::npos)
        co_return input_error_result(e);
      co_return core::error_result_from_string(e.message());
    }
    co_return with_record(core::text_result("Moved the real desktop pointer to (" + std::to_string(xi) + ", " +
                                            std::to_string(yi) + ")."),
                          core::DeliveryPath::linux_x_test, core::RequestedDelivery::not_applicable);
  }

  ToolContext context_;
};

}  // namespace

std::shared_ptr<core::DriverTool> make_move_cursor_tool(const std::shared_ptr<core::PlatformToolContext>& c) {
  return std::make_shared<MoveCursorTool>(c);
}

}  // namespace kiv::platform::drag
