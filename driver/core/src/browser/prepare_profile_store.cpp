// The driver-owned profile store: where isolated profiles live, how the root
// and each profile are made and restricted to this user, the ownership
// marker, and removal that never follows a link.
//
// The root and the profiles are examined and restricted through descriptors
// opened without following links, so a link planted in their place is
// refused instead of having its target's mode changed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include <nlohmann/json.hpp>

#include "kiv/core/browser/prepare.hpp"

namespace kiv::core {

namespace {

constexpr BrowserRefusalCode kUnavailable = BrowserRefusalCode::browser_route_unavailable;

BrowserRefusal unavailable(std::string message) { return BrowserRefusal(kUnavailable, std::move(message)); }
std::string os_error(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

// An owned descriptor.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string random_uuid_v4() {
  std::random_device rd;
  unsigned char b[16];
  for (auto& c : b) c = static_cast<unsigned char>(rd());
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 15]);
  }
  return out;
}

bool is_empty_dir(int dirfd, int* error) {
  int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) {
    *error = errno;
    return false;
  }
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    *error = errno;
    ::close(dup);
    return false;
  }
  bool empty = true;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    empty = false;
    break;
  }
  *error = errno;
  ::closedir(d);
  return empty;
}

// Removes everything below the directory open at `dirfd`; links are
// removed, never followed.
bool remove_children(int dirfd) {
  int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return false;
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return false;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  bool ok = true;
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      Fd child(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child.fd >= 0) ok = remove_children(child.fd) && ok;
      if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) ok = false;
    } else if (::unlinkat(dirfd, name.c_str(), 0) != 0) {
      ok = false;
    }
  }
  return ok;
}

}  // namespace

std::optional<BrowserRefusal> validate_profile_request(const PrepareProfile& profile) {
  const auto code = BrowserRefusalCode::browser_consent_required;
  if (profile.mode == ProfileMode::isolated_new && profile.name)
    return BrowserRefusal(code, "profile.name is not valid with mode=isolated_new");
  if (profile.mode == ProfileMode::isolated_named) {
    if (!profile.name) return BrowserRefusal(code, "profile.name is required with mode=isolated_named");
    const auto& n = *profile.name;
    bool ok = !n.empty() && n.size() <= 64;
    for (char c : n)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
        ok = false;
    if (!ok) return BrowserRefusal(code, "profile.name must be 1-64 ASCII letters, digits, '-' or '_'");
  }
  return std::nullopt;
}

BrowserResult<std::string> driver_profile_root() {
  if (const char* root = std::getenv("KIV_DRIVER_BROWSER_PROFILE_ROOT")) return std::string(root);
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/')
    return (std::filesystem::path(state) / "kiv-driver" / "browser-profiles").string();
  if (const char* home = std::getenv("HOME"))
    return (std::filesystem::path(home) / ".local" / "state" / "kiv-driver" / "browser-profiles").string();
  return unavailable("could not resolve the current user's driver-owned profile directory");
}

std::string profile_marker_text(const ProfileMarker& marker) {
  Json j = Json::object();
  j["schema"] = marker.schema;
  j["mode"] = marker.mode == ProfileMode::isolated_new ? "isolated_new" : "isolated_named";
  if (marker.name) j["name"] = *marker.name;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

std::optional<BrowserRefusal> write_marker_at(int dirfd, const ProfileMarker& marker) {
  Fd file(::openat(dirfd, kProfileMarkerFile, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (file.fd < 0) return unavailable("could not create the isolated profile ownership marker: " + os_error(errno));
  const std::string text = profile_marker_text(marker);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(file.fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return unavailable("could not persist the isolated profile ownership marker: " + os_error(errno));
    done += static_cast<std::size_t>(n);
  }
  int r;
  do {
    r = ::fsync(file.fd);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return unavailable("could not persist the isolated profile ownership marker: " + os_error(errno));
  return std::nullopt;
}

}  // namespace

std::optional<BrowserRefusal> write_profile_marker(const std::string& dir, const ProfileMarker& marker) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (d.fd < 0) return unavailable("could not create the isolated profile ownership marker: " + os_error(errno));
  return write_marker_at(d.fd, marker);
}

BrowserResult<IsolatedProfile> create_or_reuse_isolated_profile(const PrepareProfile& profile,
                                                                const std::string& root) {
  if (auto refused = validate_profile_request(profile)) return *refused;
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) {
    // create_directories reports an existing link to a directory as success;
    // an error here is a real failure to make the folders.
    return unavailable("could not create the driver-owned profile root: " + ec.message());
  }
  // The root is opened without following a link and must be a directory of
  // this user before its mode is changed, through the same descriptor.
  Fd rootfd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (rootfd.fd < 0) {
    int e = errno;
    if (e == ELOOP || e == ENOTDIR) return unavailable("the driver-owned profile root is not a real directory");
    return unavailable("could not inspect the driver-owned profile root: " + os_error(e));
  }
  struct stat st {};
  if (::fstat(rootfd.fd, &st) != 0) return unavailable("could not inspect the driver-owned profile root: " + os_error(errno));
  if (!S_ISDIR(st.st_mode)) return unavailable("the driver-owned profile root is not a real directory");
  if (st.st_uid != ::geteuid()) return unavailable("the driver-owned profile root is not owned by the current user");
  if (::fchmod(rootfd.fd, 0700) != 0) return unavailable("could not restrict the driver-owned profile root: " + os_error(errno));

  IsolatedProfile out;
  const std::string name =
      profile.mode == ProfileMode::isolated_new ? "isolated-" + random_uuid_v4() : *profile.name;
  out.path = (std::filesystem::path(root) / name).string();
  out.marker.mode = profile.mode;
  out.marker.name = profile.mode == ProfileMode::isolated_named ? profile.name : std::nullopt;
  out.ephemeral = profile.mode == ProfileMode::isolated_new;

  struct stat existing {};
  if (::fstatat(rootfd.fd, name.c_str(), &existing, 0) == 0) {
    if (profile.mode == ProfileMode::isolated_named && read_profile_marker(out.path, out.marker)) {
      out.created = false;
      return out;
    }
    return unavailable("the requested profile directory exists but is not proven driver-owned");
  }

  if (::mkdirat(rootfd.fd, name.c_str(), 0777) != 0)
    return unavailable("could not create an isolated browser profile: " + os_error(errno));
  Fd dir(::openat(rootfd.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0 || ::fchmod(dir.fd, 0700) != 0) {
    int e = errno;
    ::unlinkat(rootfd.fd, name.c_str(), AT_REMOVEDIR);
    return unavailable("could not restrict the isolated browser profile: " + os_error(e));
  }
  int list_error = 0;
  bool empty = is_empty_dir(dir.fd, &list_error);
  if (list_error != 0) return unavailable("could not verify the isolated browser profile: " + os_error(list_error));
  if (!empty) return unavailable("new isolated browser profile was not empty");
  if (auto refused = write_marker_at(dir.fd, out.marker)) {
    // Succeeds only while the directory is still empty.
    ::unlinkat(rootfd.fd, name.c_str(), AT_REMOVEDIR);
    return *refused;
  }
  out.created = true;
  return out;
}

bool remove_tree_nofollow(const std::string& path) {
  std::filesystem::path p(path);
  auto parent = p.parent_path();
  auto name = p.filename().string();
  if (name.empty() || name == "." || name == "..") return false;
  Fd parentfd(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parentfd.fd < 0) return false;
  struct stat st {};
  if (::fstatat(parentfd.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(parentfd.fd, name.c_str(), 0) == 0;
  Fd dir(::openat(parentfd.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0) return false;
  bool ok = remove_children(dir.fd);
  return ::unlinkat(parentfd.fd, name.c_str(), AT_REMOVEDIR) == 0 && ok;
}

void remove_ephemeral_profile(const IsolatedProfile& profile) {
  if (!profile.ephemeral) return;
  if (read_profile_marker(profile.path, profile.marker)) remove_tree_nofollow(profile.path);
}

std::string isolated_browser_home(const std::string& profile_path) {
  return (std::filesystem::path(profile_path) / ".kiv-home").string();
}

}  // namespace kiv::core
