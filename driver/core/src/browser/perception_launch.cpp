#include "kiv/core/browser/perception_launch.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kiv/core/browser/perception_worker.hpp"
#include "kiv/core/browser/prepare_worker_paths.hpp"

namespace kiv::core {

namespace fs = std::filesystem;
using contract::VisualParseError;
using contract::VisualParseErrorCode;

PerceptionPrivateDir::~PerceptionPrivateDir() {
  // remove_all unlinks links it meets rather than following them.
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

std::variant<PerceptionWorkerGrants, VisualParseError> perception_worker_grants(const fs::path& private_dir,
                                                                               const fs::path& executable,
                                                                               const std::vector<std::string>& arguments) {
  PerceptionWorkerGrants g;
  auto dir = resolve_worker_sandbox_dir(private_dir);
  if (auto* e = std::get_if<VisualParseError>(&dir)) return *e;
  g.private_dir = std::get<fs::path>(dir);
  std::vector<fs::path> read{g.private_dir};
  std::vector<fs::path> read_write{g.private_dir};
  auto exe = resolve_worker_executable(executable);
  if (auto* e = std::get_if<VisualParseError>(&exe)) return *e;
  g.executable = std::get<fs::path>(exe);
  auto exe_dir = resolve_worker_read_dir(g.executable);
  if (auto* e = std::get_if<VisualParseError>(&exe_dir)) return *e;
  read.push_back(std::get<fs::path>(exe_dir));
  for (const auto& arg : arguments) {
    struct stat st {};
    if (arg.empty() || arg[0] != '/' || ::lstat(arg.c_str(), &st) != 0) {
      g.arguments.push_back(arg);
      continue;
    }
    auto arg_dir = resolve_worker_read_dir(arg);
    if (auto* e = std::get_if<VisualParseError>(&arg_dir)) return *e;
    read.push_back(std::get<fs::path>(arg_dir));
    std::error_code ec;
    auto canonical = fs::canonical(arg, ec);
    g.arguments.push_back(ec ? arg : canonical.string());
  }
  g.read_dirs = minimal_directory_set(std::move(read));
  g.read_write_dirs = minimal_directory_set(std::move(read_write));
  return g;
}

std::variant<LaunchedPerceptionWorker, VisualParseError> launch_perception_worker(const PerceptionWorkerLaunchSpec& spec) {
  fs::path base = spec.temp_base;
  if (base.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    base = tmp != nullptr && tmp[0] != '\0' ? fs::path(tmp) : fs::path("/tmp");
  }
  if (base.is_relative()) {
    std::error_code ec;
    base = fs::current_path(ec) / base;
  }
  std::string templ = (base / "kiv-perception-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) {
    VisualParseError e;
    e.code = VisualParseErrorCode::worker_launch_failed;
    e.message = "failed to create a private perception worker directory";
    e.retryable = true;
    e.detail = std::string(std::strerror(errno)) + " at path " + base.string();
    return e;
  }
  LaunchedPerceptionWorker out;
  out.private_dir = std::make_unique<PerceptionPrivateDir>(fs::path(templ));
  auto grants = perception_worker_grants(out.private_dir->path(), spec.executable, spec.arguments);
  if (auto* e = std::get_if<VisualParseError>(&grants)) return *e;
  out.grants = std::get<PerceptionWorkerGrants>(std::move(grants));
  ChildCommand command = perception_worker_command(out.grants.executable.string(), out.grants.private_dir.string());
  command.arguments = out.grants.arguments;
  command.working_directory = out.grants.private_dir.string();
  int os_error = 0;
  auto child = start_child_command(command, &os_error);
  if (!child) return worker_launch_error(os_error);
  out.worker = std::make_unique<PerceptionWorkerState>(*child);
  return out;
}

}  // namespace kiv::core
