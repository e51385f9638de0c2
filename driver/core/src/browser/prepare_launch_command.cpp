// The command an isolated browser is launched with, built only after the
// profile is proven driver-owned once more.
//
// The browser speaks DevTools over the pipe on its descriptors 3 and 4 and
// opens no port: a loopback port can be reached by every local user, who
// could then drive the browser. HOME and the XDG folders point into the
// profile so the browser (and its crash handler, which outlives a killed
// process group) writes nothing into the person's own folders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "kiv/core/browser/prepare.hpp"

namespace kiv::core {

namespace {

bool env_is_one(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool wayland_only_session() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return type != nullptr && ascii_iequals(type, "wayland") && std::getenv("WAYLAND_DISPLAY") != nullptr &&
         std::getenv("DISPLAY") == nullptr;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto ia = a.begin(), ib = b.begin();
  for (;;) {
    // Empty components come from repeated or trailing separators.
    while (ia != a.end() && ia->empty()) ++ia;
    while (ib != b.end() && ib->empty()) ++ib;
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (*ia != *ib) return false;
    ++ia;
    ++ib;
  }
}

// Makes HOME and its folders inside the profile, through descriptors that
// never follow a link.
std::optional<std::string> make_home(const std::string& profile_path) {
  int dir = ::open(profile_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return std::string(std::strerror(errno));
  std::optional<std::string> error;
  if (::mkdirat(dir, ".kiv-home", 0700) != 0 && errno != EEXIST) error = std::strerror(errno);
  int home = error ? -1 : ::openat(dir, ".kiv-home", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (!error && home < 0) error = std::strerror(errno);
  if (home >= 0) {
    struct stat st {};
    if (::fstat(home, &st) != 0 || st.st_uid != ::geteuid()) error = "the home folder is not the driver's own";
    for (const char* sub : {".config", ".cache", ".local"})
      if (!error && ::mkdirat(home, sub, 0700) != 0 && errno != EEXIST) error = std::strerror(errno);
    ::close(home);
  }
  ::close(dir);
  return error;
}

}  // namespace

BrowserResult<BrowserLaunchCommand> isolated_launch_command(const std::string& executable, const std::string& root,
                                                            const IsolatedProfile& profile, bool policy_managed) {
  const std::filesystem::path path(profile.path);
  auto parent = path.has_relative_path() ? path.parent_path() : std::filesystem::path();
  // A trailing separator leaves an empty file name; the directory is then
  // the part before it.
  if (!path.empty() && !path.has_filename()) parent = path.parent_path().parent_path();
  if (parent.empty() || !same_path(parent, root) || !read_profile_marker(profile.path, profile.marker))
    return BrowserRefusal(BrowserRefusalCode::browser_route_unavailable,
                          "refusing to launch a browser on a profile that is not proven driver-owned; attach to the "
                          "user's own browser with strategy=existing_profile instead");
  if (auto error = make_home(profile.path))
    return BrowserRefusal(BrowserRefusalCode::browser_route_unavailable,
                          "could not prepare the isolated browser's home folder: " + *error);

  BrowserLaunchCommand cmd;
  cmd.program = executable;
  cmd.args = {"--remote-debugging-pipe", "--user-data-dir=" + profile.path, "--no-first-run",
              "--no-default-browser-check", "--disable-default-apps"};
  if (!policy_managed) {
    cmd.args.emplace_back("--disable-background-networking");
    cmd.args.emplace_back("--disable-component-update");
    cmd.args.emplace_back("--disable-extensions");
  }
  cmd.args.emplace_back("--password-store=basic");
  if (wayland_only_session()) cmd.args.emplace_back("--ozone-platform=wayland");
  if (env_is_one("KIV_DRIVER_BROWSER_NO_SANDBOX") || env_is_one("KIV_E2E_BROWSER_NO_SANDBOX"))
    cmd.args.emplace_back("--no-sandbox");
  else if (env_is_one("KIV_DRIVER_BROWSER_NO_SECCOMP_SANDBOX"))
    cmd.args.emplace_back("--disable-seccomp-filter-sandbox");
  cmd.inherit_stderr = std::getenv("KIV_E2E_BROWSER_STDERR") != nullptr;
  cmd.args.emplace_back("about:blank");

  const std::string home = isolated_browser_home(profile.path);
  cmd.environment = {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config", "XDG_CACHE_HOME=" + home + "/.cache",
                     "XDG_DATA_HOME=" + home + "/.local/share", "XDG_STATE_HOME=" + home + "/.local/state"};
  return cmd;
}

}  // namespace kiv::core
