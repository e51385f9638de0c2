// A direct runtime for tests: an explicit authorization ceiling (so trusted
// sessions can be bound), no session-environment preparation, and a few
// test tools registered through the registry hook:
//   probe                returns its arguments as structured content
//   get_recording_state  waits `ms` milliseconds (cancellable), then "done"
//   check_for_update     fails with a C++ exception inside the handler
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kiv/core/pipeline/driver_tool.hpp"
#include "kiv/sdk/direct_runtime.hpp"
#include "kiv/sdk/options.hpp"

namespace kiv::sdk::testing {

class TestTool final : public core::DriverTool {
 public:
  explicit TestTool(std::string name) {
    d_.name = std::move(name);
    d_.description = "test tool";
    d_.input_schema = AnyJson(*parse_json(R"({"type":"object"})"));
    d_.read_only = true;
    d_.idempotent = true;
  }
  const core::ToolDescriptor& definition() const override { return d_; }
  core::Task<core::ToolResult> call(const Json& args, const core::CallContext&) override {
    if (d_.name == "check_for_update") throw std::runtime_error("handler fault");
    if (d_.name == "get_recording_state") {
      auto ms = args.is_object() && args.contains("ms") ? args["ms"].get<int>() : 1000;
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(ms));
      co_await t.async_wait(boost::asio::use_awaitable);
      co_return core::text_result("done");
    }
    core::ToolResult r = core::text_result("echo");
    r.set_structured(args);
    co_return r;
  }

 private:
  core::ToolDescriptor d_;
};

inline DirectRuntimeOptions test_runtime_options(bool explicit_ceiling = true) {
  DirectRuntimeOptions o;
  o.prepare_session_environment = false;
  if (explicit_ceiling) {
    RuntimeAuthorizationCeiling c;
    c.allowed_modes = {TrustedSessionMode::standard, TrustedSessionMode::bounded};
    c.max_session_ttl = std::chrono::seconds(3600);
    c.max_idle_ttl = std::chrono::seconds(600);
    o.authorization_ceiling = c;
    o.permission_mode = TrustedSessionMode::standard;
  }
  o.tool_registry_hook = [](core::ToolRegistry& registry) {
    for (const char* name : {"probe", "get_recording_state", "check_for_update"}) registry.register_tool(std::make_shared<TestTool>(name));
  };
  return o;
}

inline std::shared_ptr<DirectRuntime> make_test_runtime(bool explicit_ceiling = true,
                                                        ReaperSettings settings = ReaperSettings{}) {
  auto handle = create_direct_runtime_with(test_runtime_options(explicit_ceiling), settings);
  if (!handle) throw std::runtime_error(handle.error().display());
  return handle->runtime;
}

}  // namespace kiv::sdk::testing
