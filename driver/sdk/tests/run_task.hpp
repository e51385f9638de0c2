// Runs one coroutine to completion on a private io_context (tests).
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "kiv/core/pipeline/driver_tool.hpp"

namespace kiv::sdk::testing {

template <class T>
core::Task<void> store_into(core::Task<T> task, std::optional<T>* out) {
  T value = co_await std::move(task);
  out->emplace(std::move(value));
}

template <class T>
T run_task(core::Task<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr fault;
  auto wrapper = store_into(std::move(task), &out);
  boost::asio::co_spawn(io, std::move(wrapper), [&fault](std::exception_ptr e) { fault = e; });
  io.run();
  if (fault) std::rethrow_exception(fault);
  return std::move(*out);
}

}  // namespace kiv::sdk::testing
