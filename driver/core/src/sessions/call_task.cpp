#include "kiv/core/sessions/call_task.hpp"

#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kiv::core {
namespace {

namespace asio = boost::asio;

using WatchedValue = std::weak_ptr<const void>;

// Runs each function of the executor it wraps with the call's value
// installed as the thread's call value; everything else (the execution
// context, blocking and work tracking) is the wrapped executor's.
class CallValueExecutor {
 public:
  CallValueExecutor(asio::any_io_executor inner, WatchedValue value) noexcept
      : inner_(std::move(inner)), value_(std::move(value)) {}

  template <class F>
  void execute(F&& f) const {
    inner_.execute([value = value_, f = std::forward<F>(f)]() mutable {
      CallValueScope installed(value.lock());
      std::move(f)();
    });
  }

  template <class Property>
    requires asio::can_query<const asio::any_io_executor&, const Property&>::value
  decltype(auto) query(const Property& p) const {
    return asio::query(inner_, p);
  }

  template <class Property>
    requires asio::can_require<const asio::any_io_executor&, const Property&>::value
  CallValueExecutor require(const Property& p) const {
    return CallValueExecutor(asio::require(inner_, p), value_);
  }

  template <class Property>
    requires asio::can_prefer<const asio::any_io_executor&, const Property&>::value
  CallValueExecutor prefer(const Property& p) const {
    return CallValueExecutor(asio::prefer(inner_, p), value_);
  }

  friend bool operator==(const CallValueExecutor& a, const CallValueExecutor& b) noexcept {
    return a.inner_ == b.inner_ && !a.value_.owner_before(b.value_) && !b.value_.owner_before(a.value_);
  }
  friend bool operator!=(const CallValueExecutor& a, const CallValueExecutor& b) noexcept { return !(a == b); }

  // The executor under a call's own one: a nested call replaces the value
  // instead of stacking a second wrapper.
  static asio::any_io_executor unwrapped(const asio::any_io_executor& ex) {
    if (const auto* own = ex.target<CallValueExecutor>()) return own->inner_;
    return ex;
  }

 private:
  asio::any_io_executor inner_;
  WatchedValue value_;
};

struct LaunchCallTask {
  WatchedValue value;

  template <class Handler>
  void operator()(Handler handler, Task<ToolResult> body) {
    auto caller = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::any_io_executor task(CallValueExecutor(CallValueExecutor::unwrapped(caller), std::move(value)));
    auto resume_on = asio::prefer(caller, asio::execution::outstanding_work.tracked);
    // The body's end runs on the task's executor; the caller is posted to
    // its own, so it never continues inside a resumption of the body (with
    // the call's value still installed).
    auto done = [handler = std::move(handler), resume_on](std::exception_ptr fault, ToolResult result) mutable {
      asio::post(resume_on, [handler = std::move(handler), fault, result = std::move(result)]() mutable {
        std::move(handler)(fault, std::move(result));
      });
    };
    asio::co_spawn(task, std::move(body),
                   asio::bind_cancellation_slot(slot, asio::bind_executor(task, std::move(done))));
  }
};

}  // namespace

Task<ToolResult> run_with_call_value(CallValue value, Task<ToolResult> body) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, ToolResult)>(
      LaunchCallTask{WatchedValue(value)}, asio::use_awaitable, std::move(body));
}

}  // namespace kiv::core
