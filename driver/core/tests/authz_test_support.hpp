// Shared helpers of the authorization tests: a hand-driven clock, a
// temporary directory, and a runner for coroutines.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "kiv/core/clock.hpp"
#include "kiv/core/pipeline/driver_tool.hpp"

namespace kiv::core::authz_testing {

class ManualClock final : public Clock {
 public:
  ManualClock()
      : steady_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1000)),
        system_(std::chrono::system_clock::time_point{} + std::chrono::milliseconds(1'700'000'000'000)) {}
  std::chrono::steady_clock::time_point steady_now() const override { return steady_; }
  std::chrono::system_clock::time_point system_now() const override { return system_; }
  void advance(std::chrono::nanoseconds d) {
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  void set_system(std::chrono::system_clock::time_point t) { system_ = t; }

 private:
  std::chrono::steady_clock::time_point steady_;
  std::chrono::system_clock::time_point system_;
};

// A fresh directory under the build's temporary area, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kiv-authz-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    path_ = made != nullptr ? std::filesystem::canonical(made).string() : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  std::string write(const std::string& rel, const std::string& content) const {
    std::string p = *this / rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string mkdir(const std::string& rel) const {
    std::string p = *this / rel;
    std::filesystem::create_directories(p);
    return p;
  }
  std::string symlink(const std::string& target, const std::string& rel) const {
    std::string p = *this / rel;
    std::filesystem::create_symlink(target, p);
    return p;
  }

 private:
  std::string path_;
};

// Runs a coroutine to completion on a private io_context.
template <class T>
T run_task(Task<T> task) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return fut.get();
}

}  // namespace kiv::core::authz_testing
