// Helpers of the Linux tool tests: run a tool's call to completion and read
// its result.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "kiv/core/pipeline/call_context.hpp"
#include "kiv/core/pipeline/driver_tool.hpp"
#include "kiv/core/pipeline/tool_result.hpp"
#include "kiv/testing/scoped_env.hpp"

namespace kiv::platform::test {

using kiv::testing::ScopedEnv;

template <class T>
core::Task<void> store_result(core::Task<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

template <class T>
T run_task(core::Task<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr fault;
  boost::asio::co_spawn(io, store_result(std::move(task), &out), [&fault](std::exception_ptr e) { fault = e; });
  io.run();
  if (fault) std::rethrow_exception(fault);
  return std::move(*out);
}

inline core::ToolResult call_tool(core::DriverTool& tool, const Json& args) {
  core::CallContext context;
  return run_task(tool.call(args, context));
}

inline std::string result_text(const core::ToolResult& r) {
  auto* t = r.first_text();
  return t ? t->text : std::string();
}

inline Json structured(const core::ToolResult& r) {
  auto* s = r.structured_json();
  return s ? *s : Json();
}

// A private folder removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kiv-tools-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace kiv::platform::test
