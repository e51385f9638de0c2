// The entry of tool calls made on the in-process driver runtime.
//
// run_runtime_call decides whether the runtime still takes the call, keeps
// the runtime from going away while the call runs (the lifecycle lock, held
// for reading from admission to the end of the call's post-call work), gives
// the call its context (connection text and authorization) and runs it
// through the call pipeline: window-id normalisation, the admission gate and
// the handler, the fast path's follow-up read, recovery and batching hints.
// Last, an end_session call finalises the recording of the session it names.
//
// The runtime marks itself shut down by setting its lifecycle state to 2 or
// more; calls still before admission then yield nothing, calls already
// admitted run to their end. A writer of the lifecycle lock (the shutdown)
// waits until every admitted call has finished.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/contract/expected.hpp"
#include "kiv/contract/json.hpp"
#include "kiv/core/pipeline/authorization.hpp"
#include "kiv/core/pipeline/call_identity.hpp"
#include "kiv/core/clock.hpp"
#include "kiv/core/pipeline/driver_tool.hpp"
#include "kiv/core/pipeline/tool_result.hpp"

namespace kiv::core {

struct DriverCore;

// A reader-writer lock for coroutines: any number of readers at once, or one
// writer. Guards may be released on any thread; a waiting coroutine that is
// dropped leaves the queue.
class AsyncSharedLock {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(AsyncSharedLock* lock, bool exclusive) : lock_(lock), exclusive_(exclusive) {}
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)), exclusive_(o.exclusive_) {}
    Guard& operator=(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    void release();
    bool held() const { return lock_ != nullptr; }

   private:
    AsyncSharedLock* lock_ = nullptr;
    bool exclusive_ = false;
  };

  Task<Guard> lock_shared();
  Task<Guard> lock();
  // Readers holding the lock now (for tests and diagnostics).
  std::size_t readers();

 private:
  struct Waiter;
  bool try_take(bool exclusive);
  void unlock(bool exclusive);
  Task<Guard> acquire(bool exclusive);

  std::mutex mu_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  // Writers waiting: new readers queue behind them.
  std::size_t writers_waiting_ = 0;
  std::deque<std::weak_ptr<Waiter>> waiters_;
};

// The driver runtime's shared state as calls read and write it.
struct RuntimeSharedState {
  // 0 while the runtime runs; 2 or more once it has been shut down.
  std::atomic<std::uint8_t> lifecycle{0};
  // Whole seconds since the Unix epoch at the start of the latest call.
  std::atomic<std::uint64_t> last_call_time{0};
  AsyncSharedLock lifecycle_lock;
  DriverCore* core = nullptr;
  std::shared_ptr<const Clock> clock = system_clocks();
  // Finalises the active recording when it belongs to the session with that
  // (runtime-namespaced) key; blocking work. Absent: nothing to finalise.
  std::function<void(const std::string& session_key)> finish_recording_for_session;
};

// One call as the runtime's call wrapper hands it over: already bound to its
// trusted session (the arguments carry the public session label in
// "session").
struct RuntimeCall {
  std::string tool;
  AnyJson args;
  RuntimeSharedState* runtime = nullptr;
  std::shared_ptr<AuthorizationContext> authorization;
  CallIdentity identity;
};

// The call's result, or nothing when the runtime has been shut down.
Task<std::optional<ToolResult>> run_runtime_call(RuntimeCall call);

// "__kiv_runtime_" + the context's identifier as 32 lower-case hexadecimal
// digits + ":" + the name.
std::string runtime_namespace_key(const AuthorizationContext& context, std::string_view name);

// The result envelope as compact JSON text: "content" (text items
// {"type","text"}, image items {"type","data","mimeType"}, each with
// "annotations" last when it has any), "isError" when the flag is set either
// way, "structuredContent" when present. A value that cannot be written
// (text that is not UTF-8) gives the writer's error.
Expected<std::string, std::string> write_result_envelope_json(const ToolResult& result);

}  // namespace kiv::core
