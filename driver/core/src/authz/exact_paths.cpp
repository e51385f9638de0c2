#include "kiv/core/authz/exact_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "authz/fs_util.hpp"
#include "kiv/core/pipeline/refusal.hpp"

namespace kiv::core {
namespace {

using authz_detail::lossy_utf8;

Unexpected<ToolResult> refuse(std::string_view message) { return unexpected(refused_result(kScopeInvalidCode, message)); }

std::string realpath_text(const std::string& path, bool& ok) {
  int err = 0;
  std::string c = authz_detail::canonical_path(path, err);
  ok = err == 0;
  return lossy_utf8(c);
}

bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

Expected<std::string_view, ToolResult> require_exact_path_field(const Json& args, std::string_view field) {
  if (args.is_object()) {
    auto it = args.find(field);
    if (it != args.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return std::string_view(it->get_ref<const std::string&>());
  }
  std::string message = "missing exact path field `";
  message += field;
  message += "`";
  return refuse(message);
}

Expected<std::string, ToolResult> expand_exact_path(std::string_view path) {
  std::string out(path);
  if (path == "~" || path.substr(0, 2) == "~/") {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return refuse("the home directory is unavailable");
    out = home;
    if (path.size() > 2) {
      if (out.empty() || out.back() != '/') out += '/';
      out += path.substr(2);
    }
  }
  if (out.empty() || out.front() != '/') {
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) return refuse("the current directory is unavailable");
    std::string joined = cwd;
    std::free(cwd);
    if (!out.empty()) {
      if (joined.back() != '/') joined += '/';
      joined += out;
    }
    out = std::move(joined);
  }
  return out;
}

Expected<std::string, ToolResult> validate_exact_directory_scope(std::string_view given) {
  auto path = expand_exact_path(given);
  if (!path) return unexpected(std::move(path).error());
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0) return refuse("the exact directory does not exist");
  if (!S_ISDIR(st.st_mode)) return refuse("the exact path must name a directory directly, not a link or file");
  bool ok = false;
  std::string canonical = realpath_text(*path, ok);
  if (!ok) return refuse("the exact directory could not be canonicalized");
  return canonical;
}

Expected<std::string, ToolResult> validate_output_path_scope(std::string_view given) {
  auto expanded = expand_exact_path(given);
  if (!expanded) return unexpected(std::move(expanded).error());
  std::string current = *expanded;
  struct stat st {};
  if (::stat(current.c_str(), &st) == 0) {
    bool ok = false;
    std::string canonical = realpath_text(current, ok);
    if (!ok) return refuse("the exact path could not be canonicalized");
    return canonical;
  }
  std::vector<std::string> missing;
  for (;;) {
    if (::stat(current.c_str(), &st) == 0) break;
    struct stat lst {};
    if (::lstat(current.c_str(), &lst) == 0) {
      if (S_ISLNK(lst.st_mode)) return refuse("the output path contains a broken symbolic link");
      return refuse("the output path contains an unavailable filesystem entry");
    }
    if (errno == ENOTDIR) return refuse("an ancestor of the output path is not a directory");
    if (errno != ENOENT) return refuse("the output path could not be inspected safely");
    // The last component must be a plain name; "." components and repeated
    // separators are skipped the way path parsing does.
    while (current.size() > 1 && current.back() == '/') current.pop_back();
    auto slash = current.rfind('/');
    std::string name = slash == std::string::npos ? current : current.substr(slash + 1);
    std::string parent = slash == std::string::npos ? std::string() : current.substr(0, slash == 0 ? 1 : slash);
    if (name == "." && !parent.empty()) {
      current = parent;
      continue;
    }
    if (!plain_name(name) || parent.empty() || current == "/") return refuse("the output path has no existing ancestor");
    missing.push_back(std::move(name));
    current = std::move(parent);
  }
  if (::stat(current.c_str(), &st) != 0) return refuse("the output ancestor is unavailable");
  if (!S_ISDIR(st.st_mode)) return refuse("the output path's deepest existing ancestor is not a directory");
  bool ok = false;
  std::string base = realpath_text(current, ok);
  if (!ok) return refuse("the output ancestor could not be canonicalized");
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!plain_name(*it)) return refuse("the output path contains an unsafe component");
    if (base.back() != '/') base += '/';
    base += lossy_utf8(*it);
  }
  return base;
}

Expected<std::string, ToolResult> validate_clipboard_path_scope(std::string_view path) {
  if (path.empty() || path.front() != '/') return refuse("clipboard file paths must be absolute");
  const std::string p(path);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return refuse("the exact clipboard path does not exist");
  if (!S_ISREG(st.st_mode)) return refuse("clipboard paths must name regular files directly, not links or directories");
  bool ok = false;
  std::string canonical = realpath_text(p, ok);
  if (!ok) return refuse("the clipboard path could not be canonicalized");
  return canonical;
}

Expected<std::string, ToolResult> validate_upload_path(const Json& item) {
  if (!item.is_string()) return refuse("every upload path must be a string");
  const std::string& p = item.get_ref<const std::string&>();
  if (p.empty() || p.front() != '/') return refuse("every upload path must be absolute");
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return refuse("an exact upload path does not exist");
  if (!S_ISREG(st.st_mode)) return refuse("upload paths must name regular files directly, not links or directories");
  bool ok = false;
  std::string canonical = realpath_text(p, ok);
  if (!ok) return refuse("an upload path could not be canonicalized");
  return canonical;
}

Expected<std::vector<std::string>, ToolResult> validate_scope_files(const Json& args) {
  const Json* files = nullptr;
  if (args.is_object()) {
    auto it = args.find("files");
    if (it != args.end()) files = &*it;
  }
  if (files == nullptr || !files->is_array() || files->empty() || files->size() > kMaxUploadPaths)
    return refuse("files must contain between 1 and 32 paths");
  std::vector<std::string> out;
  for (const auto& item : *files) {
    auto p = validate_upload_path(item);
    if (!p) return unexpected(std::move(p).error());
    out.push_back(std::move(*p));
  }
  return out;
}

int open_checked_path(const std::string& path, int flags, unsigned mode) {
  if (path.empty() || path.front() != '/') {
    errno = EINVAL;
    return -1;
  }
  int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  auto comps = authz_detail::path_components(path);
  if (comps.empty()) return dir;
  for (std::size_t i = 0; i < comps.size(); ++i) {
    std::string name(comps[i]);
    if (name == "..") {
      ::close(dir);
      errno = EINVAL;
      return -1;
    }
    bool last = i + 1 == comps.size();
    int next = last ? ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode)
                    : ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    ::close(dir);
    if (next < 0) {
      errno = err;
      return -1;
    }
    dir = next;
  }
  return dir;
}

}  // namespace kiv::core
