// The paths the contained perception worker may be given: its executable,
// its sandbox folder and the folders it may read. A folder too broad to
// grant (a system folder, the root or a top-level folder, a home folder or
// a direct child of a per-user temporary root, HOME itself) is refused.
// Every failure names only the operating-system error number, never the
// failing call's own text.
#pragma once

#include <filesystem>
#include <variant>
#include <vector>

#include "kiv/contract/visual.hpp"

namespace kiv::core {

using WorkerPath = std::variant<std::filesystem::path, contract::VisualParseError>;

WorkerPath resolve_worker_executable(const std::filesystem::path& path);
WorkerPath resolve_worker_sandbox_dir(const std::filesystem::path& path);
// The canonical folder to grant for reading `path` (its parent for a file).
WorkerPath resolve_worker_read_dir(const std::filesystem::path& path);
// Sorted, without duplicates and without folders inside another of the list.
std::vector<std::filesystem::path> minimal_directory_set(std::vector<std::filesystem::path> dirs);
// The failure of starting the worker process; `os_error` 0 when the start
// reported no error number.
contract::VisualParseError worker_launch_error(int os_error);

}  // namespace kiv::core
