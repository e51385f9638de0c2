#include "kiv/core/browser/prepare_worker_paths.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>

namespace kiv::core {

namespace fs = std::filesystem;

namespace {

using contract::VisualParseError;
using contract::VisualParseErrorCode;

VisualParseError launch_failure(std::string message, std::optional<std::string> detail = std::nullopt) {
  VisualParseError e;
  e.code = VisualParseErrorCode::worker_launch_failed;
  e.message = std::move(message);
  e.retryable = false;
  e.detail = std::move(detail);
  return e;
}

std::string os_detail(int error) {
  return error > 0 ? "os error " + std::to_string(error) : std::string("os error unavailable");
}

// The canonical path of an existing path, or the error number (0 when the
// path cannot be handed to the system at all, e.g. it holds a NUL byte).
std::variant<fs::path, int> canonical_of(const fs::path& path) {
  const std::string& text = path.native();
  if (text.find('\0') != std::string::npos) return 0;
  char* resolved = ::realpath(text.c_str(), nullptr);
  if (resolved == nullptr) return errno;
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

enum class Kind { file, directory, other, unreadable };

Kind kind_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Kind::unreadable;
  if (S_ISREG(st.st_mode)) return Kind::file;
  if (S_ISDIR(st.st_mode)) return Kind::directory;
  return Kind::other;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c); };
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::vector<std::string> normal_components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    const auto& s = c.native();
    if (s.empty() || s == "/" || s == "." || s == "..") continue;
    out.push_back(s);
  }
  return out;
}

// Equal component by component (repeated or trailing separators and "."
// components do not count).
bool same_components(const fs::path& a, const fs::path& b) {
  return a.is_absolute() == b.is_absolute() && normal_components(a) == normal_components(b);
}

bool component_prefix(const fs::path& ancestor, const fs::path& p) {
  auto a = normal_components(ancestor);
  auto b = normal_components(p);
  if (ancestor.is_absolute() != p.is_absolute() || a.size() > b.size()) return false;
  return std::equal(a.begin(), a.end(), b.begin());
}

constexpr std::array<std::string_view, 15> kProtected = {
    "/usr/bin",   "/usr/sbin",    "/usr/lib",     "/usr/lib64",     "/usr/libexec",       "/usr/local",
    "/usr/share", "/var/tmp",     "/var/folders", "/private/tmp",   "/private/var",       "/System/Library",
    "/Library/Keychains",         "/Library/Application Support",   "/etc/ssl"};
constexpr std::array<std::string_view, 6> kHomeRoots = {"/home",         "/root",         "/Users",
                                                        "/var/folders", "/private/Users", "/private/var/folders"};

bool too_broad(const fs::path& candidate) {
  for (auto p : kProtected)
    if (ascii_iequal(candidate.native(), p)) return true;
  if (normal_components(candidate).size() < 2) return true;
  const fs::path parent = candidate.parent_path();
  for (auto h : kHomeRoots)
    if (parent.native() == h) return true;
  auto parent_parts = normal_components(parent);
  if (!parent_parts.empty() && ascii_iequal(parent_parts.back(), "users")) return true;
  if (const char* home = std::getenv("HOME"); home != nullptr) {
    auto resolved = canonical_of(home);
    if (auto* h = std::get_if<fs::path>(&resolved); h && same_components(*h, candidate)) return true;
  }
  return false;
}

}  // namespace

WorkerPath resolve_worker_executable(const fs::path& path) {
  auto resolved = canonical_of(path);
  if (auto* e = std::get_if<int>(&resolved))
    return launch_failure("failed to resolve a perception worker executable", os_detail(*e));
  const auto& p = std::get<fs::path>(resolved);
  if (kind_of(p) != Kind::file) return launch_failure("a perception worker executable is not a file");
  return p;
}

WorkerPath resolve_worker_sandbox_dir(const fs::path& path) {
  auto resolved = canonical_of(path);
  if (auto* e = std::get_if<int>(&resolved))
    return launch_failure("failed to resolve a perception worker sandbox directory", os_detail(*e));
  const auto& p = std::get<fs::path>(resolved);
  if (kind_of(p) != Kind::directory) return launch_failure("a perception worker sandbox path is not a directory");
  return p;
}

WorkerPath resolve_worker_read_dir(const fs::path& path) {
  auto resolved = canonical_of(path);
  if (auto* e = std::get_if<int>(&resolved))
    return launch_failure("failed to resolve a perception worker path for the read sandbox", os_detail(*e));
  fs::path candidate = std::get<fs::path>(resolved);
  if (kind_of(candidate) != Kind::directory) {
    if (normal_components(candidate).empty())
      return launch_failure("a perception worker path has no directory for the read sandbox");
    candidate = candidate.parent_path();
  }
  if (too_broad(candidate))
    return launch_failure("a perception worker path resolves to a directory too broad to grant the worker");
  return candidate;
}

std::vector<fs::path> minimal_directory_set(std::vector<fs::path> dirs) {
  if (dirs.size() < 2) return dirs;
  std::sort(dirs.begin(), dirs.end());
  std::vector<fs::path> unique;
  for (auto& d : dirs)
    if (unique.empty() || !same_components(unique.back(), d)) unique.push_back(std::move(d));
  std::vector<fs::path> kept;
  for (auto& d : unique) {
    bool inside = std::any_of(kept.begin(), kept.end(), [&](const fs::path& k) { return component_prefix(k, d); });
    if (!inside) kept.push_back(std::move(d));
  }
  return kept;
}

contract::VisualParseError worker_launch_error(int os_error) {
  return launch_failure("failed to launch the contained perception worker", os_detail(os_error));
}

}  // namespace kiv::core
