#include "kiv/core/authz/permission_config.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "authz/digest.hpp"
#include "authz/fs_util.hpp"
#include "kiv/core/authz/capability_manifest.hpp"
#include "kiv/core/gate/permission_policy.hpp"
#include "text.hpp"

namespace kiv::core {
namespace {

using authz_detail::lossy_utf8;

std::optional<std::string_view> raw_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

bool valid_utf8(std::string_view s) { return lossy_utf8(s) == s; }

bool has_rego_extension(std::string_view name) {
  if (name == "..") return false;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return text::equals_ignore_ascii_case(name.substr(dot + 1), "rego");
}

Expected<std::string, int> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(errno);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return unexpected(err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

std::string_view file_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool flag_text_enabled(std::string_view raw) {
  if (!valid_utf8(raw)) return false;
  std::string v = text::ascii_lower(text::trim(raw));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

bool env_flag_enabled(const char* name) {
  auto v = raw_env(name);
  return v && flag_text_enabled(*v);
}

Expected<PermissionMode, std::string> permission_mode_from_values(std::optional<std::string_view> value,
                                                                  bool bypass) {
  PermissionMode mode = PermissionMode::standard;
  if (value) {
    if (*value == "standard") mode = PermissionMode::standard;
    else if (*value == "bounded" || *value == "autonomous") mode = PermissionMode::bounded;
    else if (*value == "unrestricted" || *value == "yolo") mode = PermissionMode::unrestricted;
    else
      return unexpected("unknown permission mode '" + std::string(*value) +
                        "'; expected standard, bounded, or unrestricted");
  }
  if (mode == PermissionMode::unrestricted && !bypass)
    return unexpected(
        std::string("permission mode unrestricted requires --dangerously-bypass-approvals at trusted daemon startup"));
  if (mode != PermissionMode::unrestricted && bypass)
    return unexpected(
        std::string("--dangerously-bypass-approvals cannot be combined with a non-unrestricted --permission-mode"));
  return mode;
}

Expected<PermissionMode, std::string> permission_mode_from_env() {
  auto value = raw_env("KIV_DRIVER_PERMISSION_MODE");
  if (value && !valid_utf8(*value)) value.reset();
  return permission_mode_from_values(value, env_flag_enabled("KIV_DRIVER_DANGEROUSLY_BYPASS_APPROVALS"));
}

Expected<std::string, std::string> policy_digest(std::string_view path_view) {
  const std::string path(path_view);
  std::vector<std::string> files;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    files.push_back(path);
  } else {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return unexpected("failed to read policy directory " + lossy_utf8(path));
    std::string prefix = path;
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    for (;;) {
      errno = 0;
      dirent* e = ::readdir(dir);
      if (e == nullptr) {
        if (errno != 0) {
          ::closedir(dir);
          return unexpected("failed to read an entry in policy directory " + lossy_utf8(path));
        }
        break;
      }
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string full = prefix + std::string(name);
      struct stat est {};
      if (::stat(full.c_str(), &est) != 0) continue;
      if (S_ISREG(est.st_mode) && has_rego_extension(name)) files.push_back(std::move(full));
    }
    ::closedir(dir);
    std::sort(files.begin(), files.end());
  }
  authz_detail::Sha256 h;
  h.update(std::string_view("kiv-driver-policy-v1\0", 21));
  for (const auto& f : files) {
    std::string_view name = file_name(f);
    if (name.empty() || name == "/" || !valid_utf8(name)) name = "policy";
    auto content = read_file(f);
    if (!content) return unexpected("failed to hash policy " + lossy_utf8(f));
    h.update_u64_be(name.size());
    h.update(name);
    h.update_u64_be(content->size());
    h.update(*content);
  }
  return h.hex();
}

Expected<std::optional<ConfiguredPolicy>, std::string> load_configured_policy(const char* variable) {
  auto value = raw_env(variable);
  if (!value) return std::optional<ConfiguredPolicy>{};
  const std::string path(*value);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return unexpected("configured permission policy path does not exist: " + lossy_utf8(path));
  auto first = policy_digest(path);
  if (!first) return unexpected(first.error());
  auto loaded = load_permission_policy(path);
  if (!loaded) return unexpected(loaded.error().message);
  auto second = policy_digest(path);
  if (!second) return unexpected(second.error());
  if (*first != *second)
    return unexpected("configured permission policy changed while it was being loaded: " + lossy_utf8(path));
  ConfiguredPolicy out;
  out.digest = std::move(*first);
  out.policy = std::make_shared<const ToolPolicy>(std::move(*loaded));
  return std::optional<ConfiguredPolicy>(std::move(out));
}

Expected<std::optional<std::string>, std::string> capability_manifest_path(std::optional<std::string_view> current,
                                                                          std::optional<std::string_view> deprecated) {
  if (current && deprecated && *current != *deprecated)
    return unexpected(std::string(
        "KIV_DRIVER_CAPABILITY_MANIFEST_FILE conflicts with deprecated KIV_DRIVER_SESSION_POLICY_FILE"));
  if (current) return std::optional<std::string>(std::string(*current));
  if (deprecated) return std::optional<std::string>(std::string(*deprecated));
  return std::optional<std::string>{};
}

Expected<std::shared_ptr<const LoadedCapabilityManifest>, std::string> capability_manifest_from_env() {
  auto path = capability_manifest_path(raw_env("KIV_DRIVER_CAPABILITY_MANIFEST_FILE"),
                                       raw_env("KIV_DRIVER_SESSION_POLICY_FILE"));
  if (!path) return unexpected(path.error());
  if (!*path) return std::shared_ptr<const LoadedCapabilityManifest>{};
  return load_capability_manifest(**path);
}

const Expected<PermissionMode, std::string>& configured_permission_mode() {
  static const Expected<PermissionMode, std::string> value = permission_mode_from_env();
  return value;
}

const Expected<std::optional<ConfiguredPolicy>, std::string>& configured_user_policy() {
  static const Expected<std::optional<ConfiguredPolicy>, std::string> value =
      load_configured_policy("KIV_DRIVER_POLICY_FILE");
  return value;
}

const Expected<std::optional<ConfiguredPolicy>, std::string>& configured_managed_policy() {
  static const Expected<std::optional<ConfiguredPolicy>, std::string> value =
      load_configured_policy("KIV_DRIVER_MANAGED_POLICY_FILE");
  return value;
}

const Expected<std::shared_ptr<const LoadedCapabilityManifest>, std::string>& configured_capability_manifest() {
  static const Expected<std::shared_ptr<const LoadedCapabilityManifest>, std::string> value =
      capability_manifest_from_env();
  return value;
}

std::optional<std::string> configured_policy_digest(
    const Expected<std::optional<ConfiguredPolicy>, std::string>& source) {
  if (!source || !*source) return std::nullopt;
  return (*source)->digest;
}

}  // namespace kiv::core
