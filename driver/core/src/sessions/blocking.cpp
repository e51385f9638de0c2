#include "kiv/core/sessions/blocking.hpp"

#include "kiv/core/sessions/call_value.hpp"

#include <exception>
#include <thread>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kiv::core {
namespace {

namespace asio = boost::asio;

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace

Task<std::optional<std::string>> run_on_blocking_pool(std::function<void()> work) {
  // The call value of the hopping thread goes with the work to its thread.
  auto initiate = [work = std::move(work), value = current_call_value()](auto handler) mutable {
    auto resume_on =
        asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    asio::post(blocking_pool(), [work = std::move(work), value = std::move(value), handler = std::move(handler),
                                  resume_on]() mutable {
      std::optional<std::string> failure;
      try {
        CallValueScope installed(std::move(value));
        work();
      } catch (const std::exception& e) {
        failure = e.what();
      } catch (...) {
        failure = "unknown failure";
      }
      asio::dispatch(resume_on, [handler = std::move(handler), failure = std::move(failure)]() mutable {
        std::move(handler)(std::move(failure));
      });
    });
  };
  auto failure = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<std::string>)>(
      initiate, asio::use_awaitable);
  co_return failure;
}

}  // namespace kiv::core
