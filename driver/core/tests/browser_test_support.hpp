// Helpers of the browser engine tests: running a coroutine on a private
// io_context, and JSON literals.
#pragma once

#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kiv/contract/json.hpp"

namespace kiv::core::browser_testing {

inline Json J(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v.has_value()) << "bad JSON literal: " << text;
  return v ? *v : Json();
}

// Runs the coroutine that `make()` returns until the io_context has no work
// left (so every connection it opened must be dropped by then).
template <class F>
auto run_io(F&& make) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, make(), boost::asio::use_future);
  io.run();
  return future.get();
}

}  // namespace kiv::core::browser_testing
