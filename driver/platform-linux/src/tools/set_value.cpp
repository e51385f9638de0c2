// set_value: writes a value into one element of a window the agent read,
// named by its element token. The accessibility interfaces first (text,
// number, or an option by name); without an accessibility write route, where
// the session allows it, the keyboard fallback clicks the field and types.
// Every write is read back: a field that reads back differently is reported
// as a suspected no-op, one that cannot be read as unverifiable.
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "atspi/native/element_ops.hpp"
#include "atspi/native/membership.hpp"
#include "kiv/core/pipeline/schema_fragments.hpp"
#include "element/element_ancestry.hpp"
#include "element/element_set_value.hpp"
#include "input/feeder.hpp"
#include "keyboard/text_insert.hpp"
#include "kiv/core/service/argument_readers.hpp"
#include "kiv/core/sessions/snapshot_store.hpp"
#include "pointer/animate_cursor.hpp"
#include "pointer/pointer_common.hpp"
#include "proc/text.hpp"
#include "session/action_scope.hpp"
#include "session/wayland_session.hpp"
#include "tools/element_prechecks.hpp"
#include "tools/linux_tools.hpp"
#include "tools/set_value_fallback.hpp"
#include "tools/set_value_report.hpp"
#include "tools/tool_frame.hpp"

namespace kiv::platform::tools {
namespace {

using namespace std::chrono_literals;
using atspi::AtspiObjectRef;

constexpr auto kWriteBudget = 12s;

const ToolDescriptor& set_value_definition() {
  static const ToolDescriptor d = [] {
    Json props = Json::object();
    props["session"] = {{"type", "string"},
                        {"description",
                         "For multi-call work, prefer a short public session label and repeat it on every call "
                         "that accepts it."}};
    props["pid"] = {{"type", "integer"},
                    {"description", "Target process ID. Optional with element_token (the token carries the pid)."}};
    props["window_id"] = {{"type", "integer"},
                          {"description", "Omit when element_token is supplied (the token carries it)."}};
    props["element_token"] = core::element_handle_property_schema();
    props["value"] = {
        {"type", "string"},
        {"description",
         "New value. Written through AT-SPI EditableText/Value when the element exposes them; otherwise (GTK2 spin "
         "scales, VCL spin buttons) the field is clicked with the session's real pointer, its text selected and "
         "replaced through the virtual keyboard and committed with Tab, then read back."}};
    props["delivery_mode"] = pointer::delivery_mode_schema();
    Json schema = Json::object();
    schema["type"] = "object";
    schema["required"] = Json::array({"value"});
    schema["properties"] = std::move(props);
    schema["additionalProperties"] = false;
    return make_descriptor("set_value", "Set value of an AT-SPI element via SetValue action.", std::move(schema),
                           Hints{false, true, false, true});
  }();
  return d;
}

// The value text: a string as it is, a number as its JSON text.
std::optional<std::string> value_text(const Json& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("value");
  if (it == args.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return it->dump();
  return std::nullopt;
}

bool foreground_mode(const Json& args) {
  auto it = args.find("delivery_mode");
  return it != args.end() && it->is_string() && it->get<std::string>() == "foreground";
}

struct WriteAnswer {
  bool ok = false;
  std::string error;
  ErrorKind kind = ErrorKind::plain;
};

WriteAnswer answer_of(const Result<Done>& r) {
  if (r) return {true, {}, ErrorKind::plain};
  return {false, r.error().message(), r.error().kind()};
}

class SetValueTool final : public core::DriverTool {
 public:
  explicit SetValueTool(ToolContext context) : context_(std::move(context)) {}

  const ToolDescriptor& definition() const override { return set_value_definition(); }

  Task<ToolResult> call(const Json& args, const core::CallContext&) override {
    auto pid_read = core::require_pid_arg(args);
    if (!pid_read) co_return pid_read.error();
    const std::uint32_t pid = *pid_read;
    auto value = value_text(args);
    if (!value) {
      co_return core::with_structured_content(
          core::error_result_from_string("set_value: 'value' must be a string or a number."),
          Json{{"code", "invalid_arguments"}});
    }
    if (!context_ || !context_->snapshots) {
      co_return core::error_result_from_string("set_value requires element_token to address the target element.");
    }
    auto resolution = context_->snapshots->resolve_element_target(static_cast<std::int32_t>(pid), args);
    if (auto* refusal = std::get_if<ToolResult>(&resolution)) co_return std::move(*refusal);
    auto* resolved = std::get_if<core::ResolvedElement>(&resolution);
    if (!resolved) {
      co_return core::error_result_from_string("set_value requires element_token to address the target element.");
    }
    const core::ResolvedElement target = *resolved;
    const std::uint64_t row = target.row;
    if (!target.element.accessible) {
      co_return stale_element_token_result("set_value", row, atspi::no_dbus_address_error().message());
    }
    const AtspiObjectRef address{target.element.accessible->bus_name, target.element.accessible->object_path};

    // The element must still be proven to belong to its window, and must
    // not report itself disabled.
    std::string failure;
    const std::string tool_name = "set_value";
    const std::optional<core::ResolvedElement> checked = target;
    auto membership = co_await run_blocking_membership_check(tool_name, checked, pid);
    if (membership) co_return std::move(*membership);
    auto disabled = co_await run_blocking_atspi_check(tool_name, checked, pid);
    if (disabled) co_return std::move(*disabled);

    const bool foreground = foreground_mode(args);
    const bool native_wayland = session::cached_wayland_session().native();
    // The agent's cursor goes to the element before the write; where it
    // cannot be placed it stays, and the call goes on either way.
    pointer::CursorActionTarget lead;
    lead.window = target.window_id;
    lead.pid = pid;
    lead.element = actions::TargetDescription{};
    lead.element->element = address;
    lead.element->in_web_document = target.element.in_web_document;
    lead.glide_without_session = true;
    auto gliding = pointer::animate_agent_cursor(args, std::move(lead));
    co_await std::move(gliding);
    element::FocusTarget write_target;
    write_target.address = address;
    write_target.recorded = element::RecordedElement{target.element.role, target.element.name};
    // Rows of a whole-process read count the process's actionable elements,
    // as the index route does; a window read numbers its own rows.
    if (target.window_id == 0) write_target.index = row;

    // The accessibility write, under an action scope of its own.
    auto write_job = [pid, write_target, v = *value]() -> WriteAnswer {
      return answer_of(session::run_action_step<Done>(
          "set_value", kWriteBudget, [pid, write_target, v](const std::shared_ptr<session::ActionContext>&) {
            return element::set_value(static_cast<std::int32_t>(pid), write_target, v);
          }));
    };
    auto written = co_await run_blocking<WriteAnswer>(write_job, &failure);
    if (!written) co_return core::error_result_from_string("Task error: " + failure);

    WriteReport report{row, *value, std::string("ax"), std::nullopt, false, native_wayland};
    if (written->ok) {
      report.read_back = co_await read_back(address);
      report.in_file_chooser = co_await in_file_chooser(address);
      co_return set_value_result(report);
    }
    const std::string& error = written->error;
    if (element::is_no_value_route(error)) {
      auto fallback = co_await keyboard_fallback(args, pid, target, address, *value, error, foreground,
                                                 native_wayland);
      co_return fallback;
    }
    if (element::error_has_code(error, "no_such_option")) co_return option_not_found_result(row, error);
    if (written->kind == ErrorKind::option_pick_sent) {
      report.read_back = co_await read_back(address);
      report.in_file_chooser = co_await in_file_chooser(address);
      co_return option_pick_sent_result(report, error);
    }
    if (written->kind == ErrorKind::cached_element_gone) co_return stale_element_token_result("set_value", row, error);
    co_return pointer::outcome_from_input_error(Error(error, written->kind));
  }

 private:
  // The element's value now, or none.
  static Task<std::optional<std::string>> read_back(AtspiObjectRef address,
                                                   std::chrono::milliseconds settle = std::chrono::milliseconds(0)) {
    auto job = [address, settle]() -> std::optional<std::string> {
      if (settle.count() > 0) std::this_thread::sleep_for(settle);
      auto r = atspi::read_value(address);
      if (!r || !*r) return std::nullopt;
      return **r;
    };
    auto r = co_await run_blocking<std::optional<std::string>>(job);
    co_return r ? *r : std::nullopt;
  }

  // After typed keys: the application handles them after they were sent,
  // so a read-back that does not match yet is read again for up to a second.
  static Task<std::optional<std::string>> read_back_typed(AtspiObjectRef address, std::string value) {
    auto job = [address, value]() -> std::optional<std::string> {
      std::this_thread::sleep_for(150ms);
      const auto until = std::chrono::steady_clock::now() + 1s;
      std::optional<std::string> back;
      for (;;) {
        auto r = atspi::read_value(address);
        back = r && *r ? std::optional<std::string>(**r) : std::nullopt;
        if ((back && keyboard::values_match(value, *back)) ||
            std::chrono::steady_clock::now() >= until) {
          return back;
        }
        std::this_thread::sleep_for(100ms);
      }
    };
    auto r = co_await run_blocking<std::optional<std::string>>(job);
    co_return r ? *r : std::nullopt;
  }

  static Task<bool> in_file_chooser(AtspiObjectRef address) {
    auto job = [address] { return element::element_in_file_chooser(address); };
    auto r = co_await run_blocking<bool>(job);
    co_return r && *r;
  }

  Task<ToolResult> keyboard_fallback(const Json& args, std::uint32_t pid, const core::ResolvedElement& target,
                                     AtspiObjectRef address, std::string value, std::string error, bool foreground,
                                     bool native_wayland) {
    const bool combo = proc::ascii_lower(target.element.role) == "combo box";
    const bool focus_free =
        !foreground && !native_wayland && input::uinput_route_usable() && window_key_sender_installed();
    if (native_wayland || (!foreground && !focus_free)) {
      co_return set_value_unavailable_result(target.row, error, native_wayland);
    }
    FallbackInput input;
    input.pid = pid;
    input.window_id = target.window_id;
    input.element = target.element;
    input.value = value;
    input.combo_box = combo;
    input.foreground = foreground;
    input.session_key = session_key_of(args);
    const auto budget = std::chrono::milliseconds(12000 + 40 * value.size());
    std::string failure;
    auto job = [input, budget]() -> FallbackAnswer {
      FallbackAnswer answer;
      auto r = session::run_action_step<FallbackOutcome>(
          "set_value", budget,
          [input](const std::shared_ptr<session::ActionContext>&) { return set_value_keyboard_fallback(input); });
      if (r) {
        answer.outcome = std::move(*r);
      } else {
        const Error failure = fallback_failure(r.error(), *input.typing_started);
        answer.error = failure.message();
        answer.kind = failure.kind();
      }
      return answer;
    };
    auto done = co_await run_blocking<FallbackAnswer>(job, &failure);
    if (!done) co_return core::error_result_from_string("Task error: " + failure);
    const std::string path = fallback_path(combo, foreground);
    WriteReport report{target.row, value, path, std::nullopt, false, native_wayland};
    if (done->outcome) {
      report.read_back = co_await read_back_typed(address, value);
      report.in_file_chooser = co_await in_file_chooser(address);
      auto result = attach_fallback_focus(set_value_result(report), done->outcome->focus);
      co_return attach_warning(std::move(result), done->outcome->warning);
    }
    if (element::error_has_code(done->error, "no_such_option")) co_return option_not_found_result(target.row, done->error);
    if (done->kind == ErrorKind::option_pick_sent) {
      report.read_back = co_await read_back(address);
      co_return option_pick_sent_result(report, done->error);
    }
    co_return pointer::outcome_from_input_error(Error(done->error, done->kind));
  }

  static std::string session_key_of(const Json& args) {
    for (const char* key : {"session", "_session_id", "cursor_id"}) {
      auto it = args.find(key);
      if (it != args.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
    }
    return "default";
  }

  ToolContext context_;
};

}  // namespace

std::shared_ptr<core::DriverTool> make_set_value_tool(const ToolContext& context) {
  return std::make_shared<SetValueTool>(context);
}

}  // namespace kiv::platform::tools
