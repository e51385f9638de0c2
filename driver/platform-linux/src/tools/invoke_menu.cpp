// invoke_menu: runs one command of an application's own menus by its path of
// labels, through the items' accessibility actions; never by pixels. In the
// background nothing is opened and the person's focus is checked afterwards;
// in the foreground the target window is activated, the menus on the way
// are opened, and on X11 the previously active window is activated again.
#include <nlohmann/json.hpp>

#include "actions/background_refusal.hpp"
#include "actions/unknown_effect.hpp"
#include "element/menu_path.hpp"
#include "focus/compositor_activate.hpp"
#include "focus/x11_focus.hpp"
#include "focus/x11_restore.hpp"
#include "kiv/contract/catalogue.hpp"
#include "kiv/contract/inputs.hpp"
#include "kiv/core/pipeline/arguments.hpp"
#include "kiv/core/pipeline/execution_record.hpp"
#include "kiv/core/pipeline/tool_descriptors.hpp"
#include "kiv/core/sessions/session_tools.hpp"
#include "lane/admitted_route.hpp"
#include "proc/text.hpp"
#include "session/wayland_session.hpp"
#include "tools/invoke_menu_outcome.hpp"
#include "tools/linux_tools.hpp"
#include "tools/tool_frame.hpp"
#include "tools/x11_ops.hpp"

namespace kiv::platform::tools {

core::ToolResult menu_action_sent_result(actions::RequestedMode mode, const std::string& error) {
  // The shared builder flags every unknown effect as an error; a menu
  // command that may have run is reported as sent, not as failed.
  auto result = actions::menu_action_unknown_outcome(mode, error);
  result.is_error.reset();
  return result;
}

namespace {

constexpr std::string_view kTool = "invoke_menu";

ToolResult refuse_menu_path(const std::string& message) {
  Json s = Json::object();
  s["status"] = "refused";
  s["refusal"] = Json{{"code", "menu_path_unavailable"}, {"message", message}};
  return core::with_structured_content(core::error_result_from_string(message), s);
}

ToolResult menu_walk_failure_result(const element::MenuError& e) {
  if (e.must_open_detail) {
    auto r = actions::background_unavailable_outcome(actions::BackgroundReason::menu_takes_input);
    if (Json* s = r.structured_json(); s && s->is_object()) {
      Json copy = *s;
      copy["menu_detail"] = element::menu_must_open_text(*e.must_open_detail);
      r.set_structured(std::move(copy));
    }
    return r;
  }
  return refuse_menu_path("invoke_menu: " + e.error.message());
}

struct WalkAnswer {
  std::optional<bool> acknowledged;
  std::optional<element::MenuError> error;
  std::optional<focus::FocusOutcome> focus;
};

WalkAnswer answer_of(element::MenuOutcome outcome) {
  WalkAnswer a;
  if (auto* ack = std::get_if<bool>(&outcome)) a.acknowledged = *ack;
  else a.error = std::get<element::MenuError>(std::move(outcome));
  return a;
}

ToolResult success(bool acknowledged, bool foreground, const std::optional<focus::FocusOutcome>& focus) {
  const std::string late =
      acknowledged ? "" : "; it did not answer in time, as an item that opens a dialog answers only once the dialog closes";
  std::string summary =
      std::string("Resolved the live native menu path and dispatched its final accessibility action (delivery_mode=") +
      (foreground ? "foreground" : "background, focus untouched") + ")" + late +
      "; verify the command's semantic effect from fresh state.";
  Json s = Json::object();
  s["path"] = "ax";
  s["verified"] = false;
  s["effect"] = "unverifiable";
  s["delivery_mode"] = foreground ? "foreground" : "background";
  ToolResult r = core::text_result(std::move(summary));
  if (focus) {
    std::string sentence = proc::trim(focus::describe_focus_changes(*focus));
    if (!sentence.empty()) r.content.push_back(core::ToolContent::text_item(sentence));
    const Json report = focus::focus_outcome_report(*focus);
    for (auto& [k, v] : report.items()) s[k] = v;
  }
  r = core::with_structured_content(std::move(r), s);
  core::ExecutionRecord record;
  record.path = core::DeliveryPath::linux_at_spi_action;
  record.effect = contract::ActionEffect::unverifiable;
  record.requested_delivery = foreground ? core::RequestedDelivery::foreground : core::RequestedDelivery::background;
  record.delivery_mode = foreground ? contract::ActionDeliveryMode::foreground : contract::ActionDeliveryMode::background;
  record.note = acknowledged ? "Every menu hop resolved uniquely and AT-SPI accepted the final action"
                             : "Every menu hop resolved uniquely; the final action was sent and did not answer in time";
  r.execution = std::make_shared<const core::ExecutionRecord>(std::move(record));
  return r;
}

class InvokeMenuTool final : public core::DriverTool {
 public:
  const ToolDescriptor& definition() const override {
    static const ToolDescriptor d = [] {
      const auto& c = contract::required_contract(contract::ContractReader::window_tools, "invoke_menu");
      return make_descriptor(c.name, c.description, c.input_schema.get(),
                             Hints{c.read_only_hint, c.destructive_hint, c.idempotent_hint, c.open_world_hint});
    }();
    return d;
  }

  Task<ToolResult> call(const Json& args, const core::CallContext&) override {
    actions::RequestedMode mode = actions::RequestedMode::unspecified;
    if (args.is_object()) {
      if (auto it = args.find("delivery_mode"); it != args.end() && it->is_string()) {
        std::string word = proc::ascii_lower(it->get<std::string>());
        if (word == "foreground") mode = actions::RequestedMode::foreground;
        else if (word == "background") mode = actions::RequestedMode::background;
      }
    }
    Json clean = args;
    core::strip_internal_arguments(clean);
    auto input = contract::read<contract::InvokeMenuInput>(clean);
    if (!input) co_return core::invalid_arguments_result(kTool, input.error());
    if (input->path.empty() || input->path.size() > 16) {
      co_return refuse_menu_path("invoke_menu: path must contain between 1 and 16 segments");
    }
    std::vector<std::string> labels;
    for (std::size_t i = 0; i < input->path.size(); ++i) {
      std::string label = proc::trim(input->path[i]);
      if (label.empty()) co_return refuse_menu_path("invoke_menu: path segment " + std::to_string(i) + " is empty");
      labels.push_back(std::move(label));
    }
    const std::uint32_t pid = input->pid;
    const std::uint64_t window = input->window_id;

    // The window must be one of the process's own.
    auto list_job = [pid] { return list_session_windows(pid); };
    auto listed = co_await run_blocking<std::vector<SessionWindow>>(list_job);
    bool owned = false;
    if (listed) {
      for (const auto& w : *listed) owned = owned || (w.window_id == window && w.pid && *w.pid == pid);
    }
    if (!owned) co_return refuse_menu_path("invoke_menu: window_id does not belong to pid");

    std::string failure;
    const bool native = session::cached_wayland_session().native();
    if (!native && mode != actions::RequestedMode::foreground) {
      auto job = [labels, pid, window] {
        auto prior = focus::read_x11_focus_state();
        WalkAnswer a = answer_of(element::invoke_menu(pid, window, labels, true));
        if (prior) {
          auto report = focus::activate_x11_window(*prior, pid, true, true,
                                                   std::chrono::steady_clock::now() + std::chrono::milliseconds(220));
          if (auto* outcome = std::get_if<focus::FocusOutcome>(&report)) a.focus = *outcome;
        }
        return a;
      };
      auto walked = co_await run_blocking<WalkAnswer>(job, &failure);
      if (!walked) co_return refuse_menu_path("invoke_menu: blocking task failed: " + failure);
      if (walked->error) {
        if (walked->error->error.kind() == ErrorKind::input_may_have_landed) {
          co_return menu_action_sent_result(mode, walked->error->error.message());
        }
        co_return menu_walk_failure_result(*walked->error);
      }
      co_return success(*walked->acknowledged, false, walked->focus);
    }

    std::optional<std::uint64_t> give_back;
    if (native && session::cached_wayland_session().hyprland()) {
      // Only the input plug-in addresses one exact Hyprland window.
      lane::IsolatedInputAction activate;
      activate.kind = lane::IsolatedInputAction::Kind::activate;
      auto activating = lane::dispatch_hyprland_plugin_action(activate, args, window, pid);
      ToolResult activated = co_await std::move(activating);
      if (activated.error()) {
        const core::ToolContent* said = activated.first_text();
        co_return refuse_menu_path("invoke_menu: target window could not be activated: " +
                                   (said ? said->text : std::string("the input plug-in refused the activation")));
      }
    } else if (native) {
      auto activate = [window, pid]() -> Expected<Done, std::string> {
        Result<Done> r = focus::activate_wayland_window(window, pid);
        if (!r) return unexpected(r.error().message());
        return Done{};
      };
      auto activated = co_await run_blocking<Expected<Done, std::string>>(activate, &failure);
      if (!activated) co_return refuse_menu_path("invoke_menu: activation task failed: " + failure);
      if (!*activated) {
        co_return refuse_menu_path("invoke_menu: target window could not be activated: " + activated->error());
      }
    } else {
      auto activate = [window] { return x11_activate_window_persistent(window); };
      auto activated =
          co_await run_blocking<Expected<std::optional<std::uint64_t>, std::string>>(activate, &failure);
      if (!activated) co_return refuse_menu_path("invoke_menu: activation task failed: " + failure);
      if (!*activated) {
        co_return refuse_menu_path("invoke_menu: target window could not be activated: " + activated->error());
      }
      give_back = **activated;
    }
    auto job = [labels, pid, window, give_back] {
      WalkAnswer a = answer_of(element::invoke_menu(pid, window, labels, false));
      if (give_back && *give_back != window) (void)x11_activate_window_persistent(*give_back);
      return a;
    };
    auto walked = co_await run_blocking<WalkAnswer>(job, &failure);
    if (!walked) co_return refuse_menu_path("invoke_menu: blocking task failed: " + failure);
    if (walked->error) {
      if (walked->error->error.kind() == ErrorKind::input_may_have_landed) {
        co_return menu_action_sent_result(mode, walked->error->error.message());
      }
      co_return refuse_menu_path("invoke_menu: " + walked->error->error.message());
    }
    co_return success(*walked->acknowledged, true, std::nullopt);
  }
};

}  // namespace

std::shared_ptr<core::DriverTool> make_invoke_menu_tool(const ToolContext&) {
  return std::make_shared<InvokeMenuTool>();
}

}  // namespace kiv::platform::tools
