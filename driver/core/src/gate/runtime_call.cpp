#include "kiv/core/gate/runtime_call.hpp"

#include <algorithm>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kiv/core/pipeline/call_context.hpp"
#include "kiv/core/pipeline/call_entry.hpp"
#include "kiv/core/driver_core.hpp"
#include "kiv/core/pipeline/mcp_result.hpp"
#include "kiv/core/pipeline/session_cleanup.hpp"

namespace kiv::core {

namespace asio = boost::asio;

// ---- AsyncSharedLock ---------------------------------------------------------

struct AsyncSharedLock::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : wake(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
};

AsyncSharedLock::Guard& AsyncSharedLock::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    release();
    lock_ = std::exchange(o.lock_, nullptr);
    exclusive_ = o.exclusive_;
  }
  return *this;
}

void AsyncSharedLock::Guard::release() {
  if (lock_ != nullptr) std::exchange(lock_, nullptr)->unlock(exclusive_);
}

bool AsyncSharedLock::try_take(bool exclusive) {
  if (exclusive) {
    if (writer_ || readers_ > 0) return false;
    writer_ = true;
    return true;
  }
  if (writer_ || writers_waiting_ > 0) return false;
  ++readers_;
  return true;
}

void AsyncSharedLock::unlock(bool exclusive) {
  std::deque<std::shared_ptr<Waiter>> wake;
  {
    std::lock_guard lock(mu_);
    if (exclusive)
      writer_ = false;
    else if (readers_ > 0)
      --readers_;
    for (auto& w : waiters_)
      if (auto s = w.lock()) wake.push_back(std::move(s));
    waiters_.clear();
  }
  // Every waiter looks again; those that cannot take the lock queue anew.
  for (auto& w : wake) w->wake.try_send(boost::system::error_code{});
}

std::size_t AsyncSharedLock::readers() {
  std::lock_guard lock(mu_);
  return readers_;
}

Task<AsyncSharedLock::Guard> AsyncSharedLock::acquire(bool exclusive) {
  auto executor = co_await asio::this_coro::executor;
  struct WaitingWriter {
    AsyncSharedLock* lock;
    bool active;
    ~WaitingWriter() {
      if (!active) return;
      std::lock_guard g(lock->mu_);
      --lock->writers_waiting_;
    }
  } waiting{this, false};
  for (;;) {
    auto waiter = std::make_shared<Waiter>(executor);
    {
      std::lock_guard lock(mu_);
      if (try_take(exclusive)) {
        if (waiting.active) {
          --writers_waiting_;
          waiting.active = false;
        }
        co_return Guard(this, exclusive);
      }
      if (exclusive && !waiting.active) {
        ++writers_waiting_;
        waiting.active = true;
      }
      waiters_.push_back(waiter);
    }
    co_await waiter->wake.async_receive(asio::use_awaitable);
  }
}

Task<AsyncSharedLock::Guard> AsyncSharedLock::lock_shared() {
  auto guard = co_await acquire(false);
  co_return guard;
}

Task<AsyncSharedLock::Guard> AsyncSharedLock::lock() {
  auto guard = co_await acquire(true);
  co_return guard;
}

// ---- the entry ---------------------------------------------------------------

std::string runtime_namespace_key(const AuthorizationContext& context, std::string_view name) {
  return "__kiv_runtime_" + runtime_hex(context.runtime_id) + ":" + std::string(name);
}

Task<std::optional<ToolResult>> run_runtime_call(RuntimeCall call) {
  RuntimeSharedState& runtime = *call.runtime;
  if (runtime.lifecycle.load() >= 2) co_return std::nullopt;
  {
    const auto since_epoch = runtime.clock->system_now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    runtime.last_call_time.store(seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0);
  }
  auto guard = co_await runtime.lifecycle_lock.lock_shared();
  if (runtime.lifecycle.load() >= 2) co_return std::nullopt;

  Json args = std::move(call.args.get());
  std::optional<std::string> ended_session_key;
  if (call.tool == "end_session" && args.is_object())
    if (auto s = args.find("session"); s != args.end() && s->is_string())
      ended_session_key = runtime_namespace_key(*call.authorization, s->get_ref<const std::string&>());

  // The call's context: its connection text and authorization context, seen
  // by everything the call runs (nested calls included).
  auto scope = std::make_shared<CallScope>();
  scope->connection = runtime_hex(call.authorization->runtime_id);
  scope->identity = call.identity;
  scope->authorization = call.authorization;
  CallContext context;
  context.core = runtime.core;
  context.scope = std::move(scope);
  // The arguments are handed over outside the co_await expression (g++ 12
  // destroys temporaries passed into a coroutine inside it twice).
  auto pending =
      run_tool_call(*runtime.core, call.tool, std::move(args), call.authorization, call.identity, std::move(context));
  ToolResult result = co_await std::move(pending);

  if (ended_session_key && runtime.finish_recording_for_session) {
    // Whether the end_session call succeeded or was refused; the outcome
    // does not change the call's result.
    run_blocking_in_runtime([&] { runtime.finish_recording_for_session(*ended_session_key); });
  }
  guard.release();
  co_return result;
}

Expected<std::string, std::string> write_result_envelope_json(const ToolResult& result) {
  try {
    return write_envelope(result).dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    return unexpected(std::string(e.what()));
  }
}

}  // namespace kiv::core
