// Starting the perception worker: a private folder of its own, the
// executable, arguments and folders it may read proved through the worker
// path checks, then the contained command (empty environment apart from the
// temporary-folder variables, working folder the private folder, a process
// group of its own). The paths are settled before anything is started, so a
// worker whose paths cannot be granted is never run.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "kiv/contract/visual.hpp"
#include "kiv/core/browser/perception_pool.hpp"

namespace kiv::core {

struct PerceptionWorkerLaunchSpec {
  std::filesystem::path executable;
  std::vector<std::string> arguments;
  // Base of the private folder; empty: TMPDIR, else /tmp.
  std::filesystem::path temp_base;
};

// The folders granted to the worker: the private folder (read and write)
// and the minimal set of folders it may read.
struct PerceptionWorkerGrants {
  std::filesystem::path executable;
  std::filesystem::path private_dir;
  std::vector<std::string> arguments;
  std::vector<std::filesystem::path> read_dirs;
  std::vector<std::filesystem::path> read_write_dirs;
};

// The private folder, removed (without following links) when dropped.
class PerceptionPrivateDir {
 public:
  explicit PerceptionPrivateDir(std::filesystem::path path) : path_(std::move(path)) {}
  ~PerceptionPrivateDir();
  PerceptionPrivateDir(const PerceptionPrivateDir&) = delete;
  PerceptionPrivateDir& operator=(const PerceptionPrivateDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A started worker. Dropping it kills the worker's group, reaps it, then
// removes the private folder.
struct LaunchedPerceptionWorker {
  PerceptionWorkerGrants grants;
  std::unique_ptr<PerceptionPrivateDir> private_dir;
  std::unique_ptr<PerceptionWorkerState> worker;
  ~LaunchedPerceptionWorker() { worker.reset(); }
  LaunchedPerceptionWorker() = default;
  LaunchedPerceptionWorker(LaunchedPerceptionWorker&&) = default;
  LaunchedPerceptionWorker& operator=(LaunchedPerceptionWorker&&) = default;
};

// The grants for a worker whose private folder already exists; an argument
// that names an existing absolute path is replaced by its canonical path
// and its folder becomes readable.
std::variant<PerceptionWorkerGrants, contract::VisualParseError> perception_worker_grants(
    const std::filesystem::path& private_dir, const std::filesystem::path& executable,
    const std::vector<std::string>& arguments);

std::variant<LaunchedPerceptionWorker, contract::VisualParseError> launch_perception_worker(
    const PerceptionWorkerLaunchSpec& spec);

}  // namespace kiv::core
