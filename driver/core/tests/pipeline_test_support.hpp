// Shared helpers of the pipeline tests: JSON literals, running a call's
// coroutine to completion, a settable clock and small test tools.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kiv/core/pipeline/call_context.hpp"
#include "kiv/core/clock.hpp"
#include "kiv/core/pipeline/driver_tool.hpp"
#include "kiv/core/pipeline/mcp_result.hpp"
#include "kiv/core/pipeline/tool_result.hpp"

namespace kiv::core::testing {

inline Json J(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v.has_value()) << "bad JSON literal: " << text;
  return v ? *v : Json();
}

// The envelope of a result as compact JSON text (key order included).
inline std::string envelope_text(const ToolResult& r) { return to_text(write_envelope(r)); }

// Runs an awaitable on a fresh io_context until it completes.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

class FakeClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() const override { return steady; }
  std::chrono::system_clock::time_point system_now() const override { return system; }
  void advance(std::chrono::steady_clock::duration d) {
    steady += d;
    system += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  std::chrono::steady_clock::time_point steady{std::chrono::hours(1000)};
  std::chrono::system_clock::time_point system{std::chrono::seconds(1700000000)};
};

// A tool whose every operation is a settable function.
class ScriptedTool : public DriverTool {
 public:
  explicit ScriptedTool(std::string name, Json schema = Json::object()) {
    descriptor.name = std::move(name);
    descriptor.description = "Test tool.";
    if (schema.empty()) schema = J(R"({"type":"object","properties":{}})");
    descriptor.input_schema.get() = std::move(schema);
  }
  const ToolDescriptor& definition() const override { return descriptor; }
  bool background_safe(const Json& args) const override { return background ? background(args) : false; }
  Task<bool> covers_capability(std::string_view capability, const Json& args) override {
    co_return covers ? covers(capability, args) : false;
  }
  Task<ResourceIdentity> protected_resource_identity(std::string_view capability, const Json& args) override {
    co_return identity ? identity(capability, args) : ResourceIdentity{};
  }
  Task<ToolResult> call(const Json& args, const CallContext& context) override {
    ++calls;
    last_args = args;
    // The tool keeps no reference to the call's desktop lease.
    last_context = context;
    last_context.desktop_lease.reset();
    if (handler) co_return handler(args, context);
    co_return text_result("\xE2\x9C\x85 done");
  }

  ToolDescriptor descriptor;
  std::function<bool(const Json&)> background;
  std::function<bool(std::string_view, const Json&)> covers;
  std::function<ResourceIdentity(std::string_view, const Json&)> identity;
  std::function<ToolResult(const Json&, const CallContext&)> handler;
  int calls = 0;
  Json last_args;
  CallContext last_context;
};

inline ResourceIdentity identity_of(Json value) { return ResourceIdentity{AnyJson(value), std::nullopt}; }

}  // namespace kiv::core::testing

#include "gate_test_support.hpp"
#include "kiv/core/pipeline/consent.hpp"
#include "kiv/core/driver_core.hpp"
#include "kiv/core/pipeline/session_registry.hpp"

namespace kiv::core::testing {

using gate_testing::AnyManifest;

// Answers every consent request as told and keeps what it was asked.
class RecordingConsent final : public ConsentService {
 public:
  Task<ConsentResult> request_protected_consent(const ConsentDescriptor& d, const ConsentCaller& caller) override {
    requests.push_back(d);
    callers.push_back(caller.session_key);
    if (decline) co_return AuthorizationOutcome{AuthorizationOutcome::Kind::declined, {}, {}};
    co_return ConsentApproved{};
  }
  std::vector<ConsentDescriptor> requests;
  std::vector<std::string> callers;
  bool decline = false;
};

// A runtime of its own: fresh session registry, lanes, policies and clock.
inline std::unique_ptr<DriverCore> test_core(std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>()) {
  auto core = std::make_unique<DriverCore>();
  core->clock = clock;
  core->sessions = std::make_shared<SessionRegistry>(clock);
  core->desktop_lane = std::make_shared<DesktopInputLane>(clock);
  core->text_inputs = std::make_shared<TextInputSlots>();
  core->policies = std::make_shared<FixedToolPolicies>(PolicySlot{}, PolicySlot{});
  core->streaks = std::make_shared<ActionStreakTable>();
  core->own_pid = 1;
  return core;
}

inline std::shared_ptr<AuthorizationContext> test_authorization(PermissionMode mode = PermissionMode::standard) {
  auto a = std::make_shared<AuthorizationContext>();
  for (std::size_t i = 0; i < 16; ++i) a->runtime_id[i] = static_cast<std::uint8_t>(0xa0 + i);
  a->mode = mode;
  return a;
}

inline std::string runtime_prefix(const AuthorizationContext& a) { return "__kiv_runtime_" + runtime_hex(a.runtime_id) + ":"; }

}  // namespace kiv::core::testing
