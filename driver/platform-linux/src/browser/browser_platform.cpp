#include "browser/browser_platform.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "browser/browser_proc.hpp"
#include "browser/existing_profile.hpp"
#include "browser/setup_ui.hpp"
#include "browser/window_authority.hpp"
#include "kiv/core/sessions/blocking.hpp"
#include "tools/launch.hpp"

namespace kiv::platform::browser {

namespace {

using core::BrowserRefusalCode;
using core::Task;

// The owner and write-bit check of one path and every folder above it, by
// each one's own metadata (links are not followed and fail the check).
bool root_owned_chain(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  for (;;) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) return false;
    if (!p.has_relative_path()) return true;
    p = p.parent_path();
  }
}

std::string spawn_error_text(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

class LinuxLaunchedBrowser final : public core::LaunchedBrowser {
 public:
  LinuxLaunchedBrowser(pid_t pid, int read_fd, int write_fd) : pid_(pid), read_fd_(read_fd), write_fd_(write_fd) {}
  ~LinuxLaunchedBrowser() override {
    if (read_fd_ >= 0) ::close(read_fd_);
    if (write_fd_ >= 0) ::close(write_fd_);
    std::lock_guard lock(mutex_);
    if (!reaped_) {
      // Never leave a child behind: the handle is its only owner.
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }
  TryWait try_wait() override {
    std::lock_guard lock(mutex_);
    if (reaped_) return Exited{status_text_};
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return Running{};
    if (r < 0) return WaitError{std::strerror(errno)};
    reaped_ = true;
    status_text_ = describe(status);
    return Exited{status_text_};
  }
  void kill() override {
    std::lock_guard lock(mutex_);
    if (reaped_) return;
    // Spawned as its own group's leader; unreaped, its pid names no one else.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }
  void wait() override {
    std::lock_guard lock(mutex_);
    if (reaped_) return;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
      reaped_ = true;
      status_text_ = describe(status);
    }
  }
  std::optional<std::string> run_with_browser_token(const std::function<void()>& operation) override {
    operation();
    return std::nullopt;
  }
  int take_devtools_read_fd() override { return std::exchange(read_fd_, -1); }
  int take_devtools_write_fd() override { return std::exchange(write_fd_, -1); }

 private:
  static std::string describe(int status) {
    if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
  }
  std::mutex mutex_;
  pid_t pid_;
  int read_fd_;
  int write_fd_;
  bool reaped_ = false;
  std::string status_text_;
};

// A descriptor moved above the range the child's fixed descriptors use.
int high_fd(int fd) {
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return moved;
}

}  // namespace

std::vector<std::string> isolated_browser_environment(const std::vector<std::string>& overrides) {
  auto env = tools::cleaned_child_environment(false);
  auto overridden = [&](std::string_view entry) {
    auto name = entry.substr(0, entry.find('='));
    if (name == "SSH_AUTH_SOCK") return true;
    for (const auto& o : overrides)
      if (std::string_view(o).substr(0, o.find('=')) == name) return true;
    return false;
  };
  env.erase(std::remove_if(env.begin(), env.end(), [&](const std::string& e) { return overridden(e); }), env.end());
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

namespace {

core::BrowserResult<std::shared_ptr<core::LaunchedBrowser>> spawn_browser(const core::BrowserLaunchCommand& cmd) {
  auto fail = [](std::string text) {
    return core::BrowserRefusal(BrowserRefusalCode::browser_route_unavailable,
                                "could not launch an isolated browser process: " + text);
  };
  int to_browser[2], from_browser[2];
  if (::pipe2(to_browser, O_CLOEXEC) != 0) return fail(spawn_error_text(errno));
  if (::pipe2(from_browser, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(to_browser[0]);
    ::close(to_browser[1]);
    return fail(spawn_error_text(e));
  }
  int child_in = high_fd(to_browser[0]), driver_out = high_fd(to_browser[1]);
  int driver_in = high_fd(from_browser[0]), child_out = high_fd(from_browser[1]);
  auto close_all = [&] {
    for (int fd : {child_in, driver_out, driver_in, child_out})
      if (fd >= 0) ::close(fd);
  };
  if (child_in < 0 || driver_out < 0 || driver_in < 0 || child_out < 0) {
    int e = errno;
    close_all();
    return fail(spawn_error_text(e));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (!cmd.inherit_stderr) posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_adddup2(&actions, child_in, 3);
  posix_spawn_file_actions_adddup2(&actions, child_out, 4);
  posix_spawn_file_actions_addclosefrom_np(&actions, 5);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_s{cmd.program};
  argv_s.insert(argv_s.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_s = isolated_browser_environment(cmd.environment);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, cmd.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(child_in);
  ::close(child_out);
  if (rc != 0) {
    ::close(driver_in);
    ::close(driver_out);
    return fail(spawn_error_text(rc));
  }
  return std::shared_ptr<core::LaunchedBrowser>(std::make_shared<LinuxLaunchedBrowser>(pid, driver_in, driver_out));
}

template <class T>
Task<core::BrowserResult<T>> on_blocking_pool(std::function<core::BrowserResult<T>()> work, std::string failure_prefix) {
  auto out = std::make_shared<std::optional<core::BrowserResult<T>>>();
  std::function<void()> job = [out, work = std::move(work)] { out->emplace(work()); };
  auto error = co_await core::run_on_blocking_pool(std::move(job));
  if (error || !*out)
    co_return core::BrowserRefusal(BrowserRefusalCode::browser_route_unavailable,
                                   failure_prefix + error.value_or("the job did not run"));
  co_return std::move(**out);
}

class LinuxBrowserPlatform final : public core::BrowserPlatform {
 public:
  explicit LinuxBrowserPlatform(LinuxBrowserPlatformOptions options)
      : options_(std::move(options)),
        cursors_(std::make_shared<BrowserCursorSync>(options_.session_registered, options_.cursor_overlay)) {}

  core::BrowserResult<std::string> installed_browser_executable() override {
    for (const auto& candidate : options_.candidates)
      if (!untrusted_executable_reason(candidate)) return candidate;
    return core::BrowserRefusal(
        BrowserRefusalCode::browser_route_unavailable,
        "no root-owned, non-writable system Chromium executable is available for isolated launch");
  }

  core::BrowserResult<std::string> trusted_browser_executable(const std::string& path) override {
    if (auto reason = untrusted_executable_reason(path))
      return core::BrowserRefusal(BrowserRefusalCode::browser_route_unavailable,
                                  "the requested browser executable is not a root-owned, non-writable system "
                                  "installation (" + *reason + "); refusing to launch it");
    return path;
  }

  std::optional<std::string> forced_extension_policy_file(const std::string& executable) override {
    return forced_extension_policy_in(executable, options_.policy_root);
  }

  core::BrowserResult<std::shared_ptr<core::LaunchedBrowser>> launch_isolated_browser(
      core::BrowserLaunchCommand command, const std::string&) override {
    return spawn_browser(command);
  }

  std::optional<std::string> trusted_input_route_note() override {
    return "Chromium's trusted CDP Input route activates its standalone browser window on Linux";
  }

  Task<core::BrowserResult<core::BrowserProcessIdentity>> browser_process_identity(std::uint64_t pid) override {
    if (pid > 0xffffffffULL)
      co_return core::BrowserRefusal(BrowserRefusalCode::browser_wrong_target_refused,
                                     "pid " + std::to_string(pid) + " is outside the Linux process-id range");
    std::function<core::BrowserResult<core::BrowserProcessIdentity>()> work = [pid, root = options_.proc_root] {
      return read_browser_process_identity(pid, root);
    };
    auto out = co_await on_blocking_pool(std::move(work), "browser identity task failed: ");
    if (auto* r = core::refusal_of(out); r && r->message.rfind("browser identity task failed", 0) == 0)
      co_return core::BrowserRefusal(BrowserRefusalCode::browser_binding_stale,
                                     "browser process " + std::to_string(pid) + " is no longer available");
    co_return out;
  }

  Task<core::BrowserResult<std::optional<core::OwnedEndpoint>>> find_owned_endpoint(std::uint64_t pid) override {
    std::function<core::BrowserResult<std::optional<core::OwnedEndpoint>>()> work =
        [pid, root = options_.proc_root]() -> core::BrowserResult<std::optional<core::OwnedEndpoint>> {
      auto ports = listening_loopback_ports(pid, root);
      if (auto* r = core::refusal_of(ports)) return *r;
      for (auto port : std::get<std::vector<std::uint16_t>>(ports)) {
        if (auto url = probe_json_version(port)) {
          core::OwnedEndpoint e;
          e.browser_ws_url = *url;
          e.port = port;
          e.owner_pid = pid;
          e.proof = "/proc socket inode owner";
          return std::optional<core::OwnedEndpoint>(e);
        }
      }
      return std::optional<core::OwnedEndpoint>();
    };
    auto out = co_await on_blocking_pool(std::move(work), "listener inspection task failed: ");
    co_return out;
  }

  Task<core::BrowserResult<std::optional<core::OwnedEndpoint>>> inspect_debugging_listener(std::uint64_t pid) override {
    std::function<core::BrowserResult<std::optional<core::OwnedEndpoint>>()> work =
        [pid, root = options_.proc_root]() -> core::BrowserResult<std::optional<core::OwnedEndpoint>> {
      auto from_file = prove_port_file_endpoint(pid, root);
      if (auto* r = core::refusal_of(from_file)) return *r;
      if (std::get<std::optional<core::OwnedEndpoint>>(from_file)) return from_file;
      auto ports = listening_loopback_ports(pid, root);
      if (auto* r = core::refusal_of(ports)) return *r;
      std::vector<core::OwnedEndpoint> answered;
      for (auto port : std::get<std::vector<std::uint16_t>>(ports)) {
        if (auto url = probe_json_version(port)) {
          core::OwnedEndpoint e;
          e.browser_ws_url = *url;
          e.port = port;
          e.owner_pid = pid;
          e.proof = "/proc owner plus /json/version";
          answered.push_back(std::move(e));
        }
      }
      if (answered.size() > 1)
        return core::BrowserRefusal(BrowserRefusalCode::browser_binding_ambiguous,
                                    "multiple browser-level DevTools endpoints are owned by the approved process");
      if (answered.empty()) return std::optional<core::OwnedEndpoint>();
      return std::optional<core::OwnedEndpoint>(answered.front());
    };
    auto out = co_await on_blocking_pool(std::move(work), "listener inspection task failed: ");
    co_return out;
  }

  Task<core::BrowserResult<core::OwnedEndpoint>> prove_endpoint_owner(std::uint64_t pid, std::string url) override {
    std::function<core::BrowserResult<core::OwnedEndpoint>()> work =
        [pid, url, root = options_.proc_root]() -> core::BrowserResult<core::OwnedEndpoint> {
      auto port = loopback_devtools_port(url);
      if (!port)
        return core::BrowserRefusal(BrowserRefusalCode::browser_endpoint_owner_mismatch,
                                    "the approved existing-profile endpoint is not loopback-only");
      auto from_file = prove_port_file_endpoint(pid, root);
      if (auto* r = core::refusal_of(from_file)) return *r;
      if (auto& e = std::get<std::optional<core::OwnedEndpoint>>(from_file)) {
        if (e->browser_ws_url == url) return *e;
        return core::BrowserRefusal(BrowserRefusalCode::browser_endpoint_owner_mismatch,
                                    "the browser's exact DevTools endpoint changed after approval");
      }
      auto ports = listening_loopback_ports(pid, root);
      if (auto* r = core::refusal_of(ports)) return *r;
      const auto& list = std::get<std::vector<std::uint16_t>>(ports);
      if (std::find(list.begin(), list.end(), *port) == list.end())
        return core::BrowserRefusal(BrowserRefusalCode::browser_endpoint_owner_mismatch,
                                    "the existing-profile endpoint is not owned by the approved browser process");
      core::OwnedEndpoint e;
      e.browser_ws_url = url;
      e.port = *port;
      e.owner_pid = pid;
      e.proof = "/proc owner of exact approved endpoint";
      return e;
    };
    auto out = co_await on_blocking_pool(std::move(work), "listener inspection task failed: ");
    co_return out;
  }

  std::optional<core::BrowserRefusal> start_existing_profile_cleanup(core::SetupTarget target) override {
    return existing_profile_cleanup(desktop(), target);
  }

  Task<core::BrowserResult<core::WindowOwnerProof>> prove_window_owner(std::uint64_t pid,
                                                                       std::uint64_t window_id) override {
    std::function<core::BrowserResult<core::WindowOwnerProof>()> work = [pid, window_id] {
      return prove_browser_window(pid, window_id);
    };
    auto out = co_await on_blocking_pool(std::move(work), "could not prove the browser window owner: ");
    co_return out;
  }

  Task<core::BrowserResult<core::WindowCardinality>> browser_window_cardinality(std::uint64_t pid,
                                                                               std::uint64_t window_id) override {
    std::function<core::BrowserResult<core::WindowCardinality>()> work = [pid, window_id] {
      return browser_window_count(pid, window_id);
    };
    auto out = co_await on_blocking_pool(std::move(work), "could not count the browser's windows: ");
    co_return out;
  }

  Task<void> sync_browser_overlay(core::BrowserOverlaySync request) override {
    // The glide waits for the cursor, so it runs off the shared run-time.
    auto cursors = cursors_;
    std::function<core::BrowserResult<bool>()> work = [cursors, request]() -> core::BrowserResult<bool> {
      cursors->sync(request);
      return true;
    };
    (void)co_await on_blocking_pool(std::move(work), "");
    co_return;
  }

  Task<core::BrowserResult<core::BrowserSetupRecord>> setup_existing_profile(core::SetupTarget target) override {
    const SetupRecipe* recipe = setup_recipe_for(target.product);
    const std::string name = recipe ? recipe->display_name : "the browser";
    ExistingProfileOptions options{options_.proc_root, options_.discovery_wait};
    auto desk = desktop();
    std::function<core::BrowserResult<core::BrowserSetupRecord>()> work = [desk, options, target] {
      return run_existing_profile_setup(desk, options, target);
    };
    std::string prefix = "could not inspect " + name + "'s remote-debugging setup UI: ";
    auto out = co_await on_blocking_pool(std::move(work), std::move(prefix));
    co_return out;
  }

  Task<core::BrowserResult<bool>> commit_browser_setup_cleanup(core::SetupTarget target) override {
    auto desk = desktop();
    std::function<core::BrowserResult<bool>()> work = [desk, target] { return commit_existing_profile_setup(desk, target); };
    auto out = co_await on_blocking_pool(std::move(work), "could not commit exact browser setup cleanup: ");
    co_return out;
  }

  Task<core::BrowserRefusal> roll_back_browser_setup(core::SetupTarget target, core::BrowserRefusal refusal) override {
    auto desk = desktop();
    std::function<core::BrowserResult<bool>()> work;
    auto slot = std::make_shared<core::BrowserRefusal>(refusal);
    work = [desk, target, slot]() -> core::BrowserResult<bool> {
      *slot = roll_back_existing_profile_setup(desk, target, *slot);
      return true;
    };
    auto ran = co_await on_blocking_pool(std::move(work), "could not roll back exact browser setup: ");
    if (auto* r = core::refusal_of(ran)) co_return *r;
    co_return *slot;
  }

  Task<core::BrowserResult<bool>> close_abandoned_consent_prompt(std::uint64_t pid, std::uint64_t window_id) override {
    auto desk = desktop();
    std::function<core::BrowserResult<bool>()> work = [desk, pid, window_id] {
      return close_abandoned_prompt(desk, pid, window_id);
    };
    auto out = co_await on_blocking_pool(std::move(work), "could not close the abandoned browser consent prompt: ");
    co_return out;
  }

  Task<core::BrowserResult<bool>> attempt_native_consent_action(std::shared_ptr<std::atomic<bool>> dispatched,
                                                                std::uint64_t pid, std::uint64_t window_id,
                                                                core::ConsentPromptMode) override {
    auto desk = desktop();
    ExistingProfileOptions options{options_.proc_root, options_.discovery_wait};
    std::function<core::BrowserResult<bool>()> work = [desk, options, dispatched, pid, window_id] {
      return native_consent_action(desk, options, dispatched, pid, window_id);
    };
    auto out = co_await on_blocking_pool(std::move(work), "could not dispatch the exact browser consent action: ");
    co_return out;
  }

  Task<core::BrowserResult<core::ProcessFingerprint>> process_fingerprint_of(std::uint64_t pid) override {
    std::function<core::BrowserResult<core::ProcessFingerprint>()> work = [pid, root = options_.proc_root] {
      return read_browser_fingerprint(pid, root);
    };
    auto out = co_await on_blocking_pool(std::move(work), "process fingerprint task failed: ");
    co_return out;
  }

  Task<core::BrowserResult<core::PrepareOutcome>> reuse_owned_endpoint(const core::PrepareBrowserRequest& request) override {
    if (!request.pid)
      co_return core::BrowserRefusal(BrowserRefusalCode::browser_requires_setup,
                                     "pid-free isolated launch is handled by shared core");
    if (*request.pid < 0 || *request.pid > 0xffffffffLL)
      co_return core::BrowserRefusal(BrowserRefusalCode::browser_wrong_target_refused,
                                     "pid " + std::to_string(*request.pid) + " is outside the Linux process-id range");
    const auto pid = static_cast<std::uint64_t>(*request.pid);
    auto found = co_await find_owned_endpoint(pid);
    if (auto* r = core::refusal_of(found)) co_return std::move(*r);
    auto& endpoint = std::get<std::optional<core::OwnedEndpoint>>(found);
    if (!endpoint)
      co_return core::BrowserRefusal(BrowserRefusalCode::browser_requires_setup,
                                     "No owned endpoint is available. Acting setup is handled by shared core only for "
                                     "a verified driver-owned isolated profile.");
    core::PrepareOutcome out;
    out.action = core::PrepareAction::already_prepared;
    out.message = "An owned loopback DevTools endpoint is already available.";
    out.endpoint = core::EndpointOwnership{core::EndpointOwnershipMethod::listening_socket_pid,
                                           static_cast<std::int64_t>(endpoint->owner_pid), std::nullopt, endpoint->proof};
    out.endpoint_url = endpoint->browser_ws_url;
    out.endpoint_port = endpoint->port;
    out.prepared_pid = static_cast<std::int64_t>(pid);
    co_return out;
  }

 private:
  SetupDesktop desktop() const { return options_.desktop ? *options_.desktop : default_setup_desktop(); }
  LinuxBrowserPlatformOptions options_;
  std::shared_ptr<BrowserCursorSync> cursors_;
};

}  // namespace

std::optional<std::string> untrusted_executable_reason(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "it does not exist";
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return "its path cannot be resolved";
  auto given = std::filesystem::path(path).lexically_normal();
  if (!std::equal(canonical.begin(), canonical.end(), given.begin(), given.end())) return "a link lies on its path";
  if (!root_owned_chain(given)) return "it or a folder above it is not owned by root or is writable by others";
  if ((st.st_mode & 0111) == 0) return "it is not executable";
  return std::nullopt;
}

bool policy_forces_extensions(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  if (auto it = j.find("ExtensionInstallForcelist"); it != j.end() && it->is_array()) {
    for (const auto& v : *it) {
      if (!v.is_string()) continue;
      auto s = v.get<std::string>();
      if (s.find_first_not_of(" \t\r\n\f\v") != std::string::npos) return true;
    }
  }
  if (auto it = j.find("ExtensionSettings"); it != j.end()) {
    nlohmann::json settings = *it;
    if (settings.is_string()) settings = nlohmann::json::parse(settings.get<std::string>(), nullptr, false);
    if (settings.is_object()) {
      for (auto m = settings.begin(); m != settings.end(); ++m) {
        if (m.key() == "*" || !m->is_object()) continue;
        auto mode = m->find("installation_mode");
        if (mode != m->end() && mode->is_string() &&
            (*mode == "force_installed" || *mode == "normal_installed"))
          return true;
      }
    }
  }
  return false;
}

std::optional<std::string> forced_extension_policy_in(const std::string& executable, const std::string& policy_root) {
  const char* dir = nullptr;
  switch (browser_product_from_text(executable)) {
    case core::BrowserProduct::google_chrome: dir = "/etc/opt/chrome/policies/managed"; break;
    case core::BrowserProduct::chromium:
      dir = std::filesystem::path(executable).filename() == "chromium-browser" ? "/etc/chromium-browser/policies/managed"
                                                                               : "/etc/chromium/policies/managed";
      break;
    case core::BrowserProduct::microsoft_edge: dir = "/etc/opt/edge/policies/managed"; break;
    case core::BrowserProduct::brave: dir = "/etc/brave/policies/managed"; break;
    default: return std::nullopt;
  }
  const std::string full = policy_root + dir;
  std::vector<std::string> names;
  DIR* d = ::opendir(full.c_str());
  if (d == nullptr) return std::nullopt;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0) names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string path = full + "/" + name;
    if (path.empty() || path[0] != '/' || !root_owned_chain(path)) continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::ifstream in(path, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    if (!in.good() && !in.eof()) continue;
    if (policy_forces_extensions(buf.str())) return path;
  }
  return std::nullopt;
}

std::shared_ptr<core::BrowserPlatform> make_linux_browser_platform(LinuxBrowserPlatformOptions options) {
  return std::make_shared<LinuxBrowserPlatform>(std::move(options));
}

}  // namespace kiv::platform::browser
