// Helpers of the session tests: a clock the test moves by hand, and a runner
// for the asynchronous tool operations.
#pragma once

#include <atomic>
#include <chrono>

#include "kiv/core/clock.hpp"

namespace kiv::core::testing_support {

class ManualClock : public Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::time_point{} + std::chrono::nanoseconds(now_ns_.load());
  }
  std::chrono::system_clock::time_point system_now() const override {
    return std::chrono::system_clock::time_point{} + std::chrono::nanoseconds(now_ns_.load());
  }
  void advance(std::chrono::nanoseconds d) { now_ns_ += d.count(); }

 private:
  std::atomic<std::int64_t> now_ns_{1'000'000'000'000};
};

}  // namespace kiv::core::testing_support

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "kiv/core/pipeline/call_context.hpp"
#include "kiv/core/pipeline/driver_tool.hpp"

namespace kiv::core::testing_support {

// Runs a tool's asynchronous operation to its end on a private io_context.
template <class T>
T run_task(Task<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  auto done = [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) out = std::move(value);
  };
  boost::asio::co_spawn(io, std::move(task), done);
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

inline ToolResult call_tool(DriverTool& tool, const Json& args) {
  static const CallContext context;
  return run_task(tool.call(args, context));
}

}  // namespace kiv::core::testing_support
