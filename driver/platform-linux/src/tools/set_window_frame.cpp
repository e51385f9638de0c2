// set_window_frame: moves and resizes one exact X11 window of one exact
// process through the window manager, then proves the new frame by reading
// the window's geometry back.
#include <cmath>
#include <thread>

#include <nlohmann/json.hpp>

#include "kiv/contract/catalogue.hpp"
#include "kiv/contract/inputs.hpp"
#include "kiv/core/pipeline/arguments.hpp"
#include "kiv/core/pipeline/execution_record.hpp"
#include "kiv/core/sessions/session_tools.hpp"
#include "kiv/core/pipeline/tool_descriptors.hpp"
#include "session/action_deadline.hpp"
#include "session/wayland_session.hpp"
#include "tools/linux_tools.hpp"
#include "tools/tool_frame.hpp"
#include "tools/x11_ops.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::tools {
namespace {

constexpr std::string_view kTool = "set_window_frame";

std::optional<Frame> listed_frame(std::uint32_t pid, std::uint64_t window) {
  for (const auto& w : x11::x11_list_windows(pid))
    if (w.window_id == window)
      return Frame{w.x, w.y, static_cast<std::uint32_t>(std::max(w.width, 0)),
                   static_cast<std::uint32_t>(std::max(w.height, 0))};
  return std::nullopt;
}

std::string frame_text(const Frame& f) {
  return "(" + std::to_string(f.x) + ", " + std::to_string(f.y) + ", " + std::to_string(f.width) + ", " +
         std::to_string(f.height) + ")";
}

class SetWindowFrameTool final : public core::DriverTool {
 public:
  const ToolDescriptor& definition() const override {
    // The catalogue entry's name, description, input schema and hints; its
    // published schema is the tool's own (the entry has no typed output).
    static const ToolDescriptor d = [] {
      const auto& c = contract::required_contract(contract::ContractReader::window_tools, "set_window_frame");
      return make_descriptor(c.name, c.description, c.input_schema.get(),
                             Hints{c.read_only_hint, c.destructive_hint, c.idempotent_hint, c.open_world_hint});
    }();
    return d;
  }

  Task<ToolResult> call(const Json& args, const core::CallContext&) override {
    Json clean = args;
    core::strip_internal_arguments(clean);
    auto input = contract::read<contract::SetWindowFrameInput>(clean);
    if (!input) co_return core::invalid_arguments_result(kTool, input.error());
    if (session::cached_wayland_session().native())
      co_return core::error_result_from_str(
          "set_window_frame: this Wayland compositor exposes no protocol that permits a client to set another "
          "top-level window's geometry");
    auto requested = checked_frame(*input);
    if (!requested) co_return core::error_result_from_string(std::move(requested).error());

    struct Outcome {
      std::optional<std::string> error;
      std::optional<Frame> observed;
      bool matched = false, changed = false;
      std::optional<std::string> mutation_error;
    };
    const Frame want = *requested;
    const std::uint32_t pid = input->pid;
    const std::uint64_t window = input->window_id;
    std::string failure;
    auto job0 = [want, pid, window] {
          Outcome o;
          auto before = listed_frame(pid, window);
          auto sent = x11_request_frame(window, pid, want);
          if (sent.error) {
            o.error = sent.error;
            return o;
          }
          o.mutation_error = sent.mutation_error;
          const auto deadline = session::action_deadline_after(std::chrono::milliseconds(320));
          for (int round = 0; round < 8; ++round) {
            o.observed = listed_frame(pid, window);
            if (o.observed && *o.observed == want) break;
            auto now = session::Clock::now();
            if (now >= deadline) break;
            std::this_thread::sleep_for(std::min<session::Clock::duration>(std::chrono::milliseconds(40), deadline - now));
          }
          o.matched = o.observed && *o.observed == want;
          o.changed = o.observed && (!before || *before != *o.observed);
          return o;
        };
    auto outcome = co_await run_blocking<Outcome>(job0, &failure);
    if (!outcome) co_return core::error_result_from_string("set_window_frame: blocking task failed: " + failure);
    if (outcome->error) co_return core::error_result_from_string("set_window_frame: " + *outcome->error);

    core::ExecutionRecord record;
    record.path = core::DeliveryPath::linux_x11_configure_window;
    record.requested_delivery = core::RequestedDelivery::not_applicable;
    record.delivery_mode = contract::ActionDeliveryMode::not_applicable;
    std::string summary;
    if (outcome->matched) {
      record.effect = contract::ActionEffect::confirmed;
      record.evidence.push_back({core::EvidenceKind::value_readback, "X11 geometry readback matched the requested frame"});
      summary = "Set and verified the requested window frame.";
    } else if (outcome->observed) {
      record.effect = outcome->changed ? contract::ActionEffect::unverifiable : contract::ActionEffect::suspected_noop;
      record.evidence.push_back(
          {core::EvidenceKind::value_readback, "X11 geometry readback did not match the requested frame"});
      summary = "The window frame did not settle at the requested geometry.";
    } else {
      record.effect = contract::ActionEffect::unverifiable;
      summary = "The native window mutation was attempted, but its resulting frame could not be read back.";
    }
    record.note = "requested=" + frame_text(want) +
                  " observed=" + (outcome->observed ? frame_text(*outcome->observed) : std::string("none")) +
                  " mutation_error=" + (outcome->mutation_error ? "\"" + *outcome->mutation_error + "\"" : "none");
    // The four outcomes above always satisfy the record's invariants; a
    // broken one is still an error result, never an abort of the driver.
    if (auto violation = core::action_result_violation(record))
      co_return core::error_result_from_string("set_window_frame: internal record check failed: " +
                                               std::string(core::violation_name(*violation)));
    ToolResult r = core::text_result(summary);
    r.execution = std::make_shared<const core::ExecutionRecord>(std::move(record));
    co_return r;
  }
};

}  // namespace

Expected<Frame, std::string> checked_frame(const contract::SetWindowFrameInput& in) {
  if (!std::isfinite(in.x) || !std::isfinite(in.y) || !std::isfinite(in.width) || !std::isfinite(in.height) ||
      in.width <= 0 || in.height <= 0)
    return unexpected(std::string(
        "set_window_frame: x/y must be finite and width/height must be finite positive numbers"));
  Frame f;
  for (auto [name, value, out] : {std::tuple{"x", in.x, &f.x}, std::tuple{"y", in.y, &f.y}}) {
    double r = std::round(value);
    if (r < -2147483648.0 || r > 2147483647.0)
      return unexpected("set_window_frame: " + std::string(name) + " is out of range for an X11 coordinate");
    *out = static_cast<std::int32_t>(r);
  }
  for (auto [name, value, out] : {std::tuple{"width", in.width, &f.width}, std::tuple{"height", in.height, &f.height}}) {
    double r = std::round(value);
    if (r < 1.0 || r > 4294967295.0)
      return unexpected("set_window_frame: " + std::string(name) + " is out of range for an X11 size");
    *out = static_cast<std::uint32_t>(r);
  }
  return f;
}

std::shared_ptr<core::DriverTool> make_set_window_frame_tool(const std::shared_ptr<core::PlatformToolContext>&) {
  return std::make_shared<SetWindowFrameTool>();
}

}  // namespace kiv::platform::tools
