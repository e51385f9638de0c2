#include "tools/launch.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "proc/text.hpp"
#include "tools/desktop_entries.hpp"
#include "tools/tool_frame.hpp"
#include "tools/x11_ops.hpp"

extern char** environ;

namespace kiv::platform::tools {
namespace {

using Clock = std::chrono::steady_clock;

// What a desktop program needs to find its session, its user and its
// language; nothing of the driver's own (its switches, preloads, secrets).
bool kept_variable(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "PATH", "HOME", "USER", "LOGNAME", "SHELL", "LANG", "LANGUAGE", "TZ", "TERM", "DISPLAY", "XAUTHORITY",
      "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "SWAYSOCK", "NIRI_SOCKET",
      "HYPRLAND_INSTANCE_SIGNATURE", "DESKTOP_SESSION", "GDK_BACKEND", "QT_QPA_PLATFORM", "GSETTINGS_BACKEND",
      "GTK_THEME", "PULSE_SERVER", "PIPEWIRE_RUNTIME_DIR", "SSH_AUTH_SOCK"};
  for (auto n : kNames)
    if (name == n) return true;
  return name.rfind("LC_", 0) == 0 || name.rfind("XDG_", 0) == 0;
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // A session of its own: the program outlives the driver and never
    // shares its process group.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

Expected<pid_t, std::string> spawn_child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  if (argv.empty() || argv[0].empty()) return unexpected(std::string(std::strerror(ENOENT)));
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  SpawnSetup setup;
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), envp.data());
  if (rc != 0) return unexpected(std::string(std::strerror(rc)) + " (os error " + std::to_string(rc) + ")");
  return pid;
}

// Children whose reaper thread could not be started; collected by the next
// hand-over.
std::mutex g_unreaped_mu;
std::vector<pid_t> g_unreaped;

void* reap_thread(void* arg) {
  const auto pid = static_cast<pid_t>(reinterpret_cast<std::intptr_t>(arg));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return nullptr;
}

void hand_to_reaper(pid_t pid) {
  {
    std::lock_guard lock(g_unreaped_mu);
    std::erase_if(g_unreaped, [](pid_t p) { return ::waitpid(p, nullptr, WNOHANG) != 0; });
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 0x10000);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, reap_thread, reinterpret_cast<void*>(static_cast<std::intptr_t>(pid)));
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::lock_guard lock(g_unreaped_mu);
    g_unreaped.push_back(pid);
    return;
  }
  std::string name = "kiv-reap-" + std::to_string(pid);
  pthread_setname_np(thread, name.substr(0, 15).c_str());
}

std::optional<std::string> observe_xdg_open(pid_t pid) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(500);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      std::string err = std::strerror(errno);
      hand_to_reaper(pid);
      return "could not observe xdg-open: " + err;
    }
    if (r == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
      if (WIFEXITED(status)) return "xdg-open failed (exit status: " + std::to_string(WEXITSTATUS(status)) + ")";
      return "xdg-open failed (signal: " + std::to_string(WTERMSIG(status)) + ")";
    }
    if (Clock::now() >= deadline) {
      hand_to_reaper(pid);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Expected<pid_t, std::string> start_xdg_open(const std::string& target) {
  return spawn_child({"xdg-open", target}, cleaned_child_environment(false));
}

// The arguments of a launch target: an existing program file as one
// argument (a path with spaces stays whole), else the command line read by
// the Exec rules.
Expected<std::vector<std::string>, std::string> target_arguments(const std::string& target) {
  struct stat st {};
  if (!target.empty() && target.find('/') != std::string::npos && ::stat(target.c_str(), &st) == 0 &&
      S_ISREG(st.st_mode) && ::access(target.c_str(), X_OK) == 0)
    return std::vector<std::string>{target};
  auto argv = parse_exec_command(target);
  if (!argv) return unexpected(argv.error());
  if (argv->empty()) return unexpected(std::string("empty command"));
  return argv;
}

std::optional<std::uint32_t> parent_pid(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  std::stringstream buf;
  buf << in.rdbuf();
  std::string text = buf.str();
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string state, ppid;
  if (!(fields >> state >> ppid)) return std::nullopt;
  try {
    unsigned long v = std::stoul(ppid);
    if (v > 0xffffffffu || ppid.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  } catch (...) {
    return std::nullopt;
  }
}

bool descends_from(std::uint32_t pid, std::uint32_t ancestor) {
  for (int reads = 0; reads < 32; ++reads) {
    auto parent = parent_pid(pid);
    if (!parent) return false;
    if (*parent == ancestor) return true;
    if (*parent <= 1) return false;
    pid = *parent;
  }
  return false;
}

bool process_exited(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return true;
  std::stringstream buf;
  buf << in.rdbuf();
  std::string text = buf.str();
  auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 1));
  std::string state;
  if (!(fields >> state)) return false;
  return state == "Z" || state == "X";
}

}  // namespace

std::vector<std::string> cleaned_child_environment(bool accessibility) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq);
    if (accessibility && (name == "ACCESSIBILITY_ENABLED" || name == "NO_AT_BRIDGE")) continue;
    if (kept_variable(name)) env.emplace_back(entry);
  }
  if (accessibility) {
    env.emplace_back("ACCESSIBILITY_ENABLED=1");
    env.emplace_back("NO_AT_BRIDGE=0");
  }
  return env;
}

Expected<pid_t, std::string> spawn_with_accessibility(std::vector<std::string> argv,
                                                      const std::vector<std::string>& extra) {
  if (argv.empty()) return unexpected(std::string(std::strerror(ENOENT)));
  for (const auto& a : extra) argv.push_back(a);
  std::string program = proc::ascii_lower(argv[0].substr(argv[0].find_last_of('/') + 1));
  if (program.empty()) program = proc::ascii_lower(argv[0]);
  static constexpr std::string_view kBrowserWords[] = {"chrome", "chromium", "electron", "brave", "edge"};
  const bool browser = std::any_of(std::begin(kBrowserWords), std::end(kBrowserWords),
                                   [&](std::string_view w) { return program.find(w) != std::string::npos; });
  if (browser && std::find(argv.begin() + 1, argv.end(), "--force-renderer-accessibility") == argv.end())
    argv.push_back("--force-renderer-accessibility");
  auto pid = spawn_child(argv, cleaned_child_environment(true));
  if (!pid) return pid;
  hand_to_reaper(*pid);
  return pid;
}

Expected<LaunchOutcome, std::string> run_launch(const LaunchRequest& request) {
  if (!request.urls.empty()) {
    std::vector<pid_t> openers;
    for (const auto& url : request.urls) {
      auto pid = start_xdg_open(url);
      if (!pid) {
        for (pid_t p : openers) hand_to_reaper(p);
        return unexpected(pid.error());
      }
      openers.push_back(*pid);
    }
    for (std::size_t i = 0; i < openers.size(); ++i) {
      if (auto reason = observe_xdg_open(openers[i])) {
        for (std::size_t j = i + 1; j < openers.size(); ++j) hand_to_reaper(openers[j]);
        return unexpected("could not open '" + request.urls[i] + "': " + *reason);
      }
    }
    LaunchOutcome out;
    out.message = "Opened " + std::to_string(request.urls.size()) + " URL(s) via xdg-open.";
    out.launch_key = "xdg-open";
    return out;
  }
  const std::string target = request.launch_path ? *request.launch_path : request.name.value_or("");
  if (auto argv = target_arguments(target)) {
    if (auto pid = spawn_with_accessibility(std::move(*argv), request.additional_arguments)) {
      LaunchOutcome out;
      out.message = "\xE2\x9C\x85 Launched " + target + " (pid " + std::to_string(*pid) + ") in background.";
      out.launched = true;
      out.pid = static_cast<std::uint32_t>(*pid);
      out.launch_key = target;
      return out;
    }
  }
  if (auto app = match_installed_app(target, read_installed_apps())) {
    auto argv = parse_exec_command(app->launch_path);
    Expected<pid_t, std::string> pid = argv ? spawn_with_accessibility(std::move(*argv), request.additional_arguments)
                                            : Expected<pid_t, std::string>(unexpected(argv.error()));
    if (!pid)
      return unexpected("'" + target + "' matched installed app '" + app->name + "' but its launcher `" +
                        app->launch_path + "` failed to start: " + pid.error());
    LaunchOutcome out;
    out.message = "\xE2\x9C\x85 Launched " + app->name + " (`" + app->launch_path + "`, pid " + std::to_string(*pid) +
                  ") in background \xE2\x80\x94 resolved '" + target + "' via its desktop entry.";
    out.launched = true;
    out.pid = static_cast<std::uint32_t>(*pid);
    out.launch_key = app->name + std::string(1, '\0') + target + std::string(1, '\0') + app->launch_path;
    return out;
  }
  struct stat st {};
  if (target.find("://") != std::string::npos || (!target.empty() && ::stat(target.c_str(), &st) == 0)) {
    auto pid = start_xdg_open(target);
    if (!pid) return unexpected(pid.error());
    if (auto reason = observe_xdg_open(*pid)) return unexpected("could not open '" + target + "': " + *reason);
    LaunchOutcome out;
    out.message = "Opened '" + target + "' via xdg-open.";
    out.launch_key = target;
    return out;
  }
  return unexpected("'" + target +
                    "' is not an executable on PATH and matches no installed .desktop application. Call list_apps and "
                    "round-trip its launch_path.");
}

std::string launch_match_key(std::string_view piece) {
  std::vector<std::string> words;
  {
    std::istringstream in(proc::ascii_lower(piece));
    std::string w;
    while (in >> w) words.push_back(w);
  }
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "env" || words[i].find('=') != std::string::npos) continue;
    const std::string& cmd = words[i];
    if (cmd.substr(cmd.find_last_of('/') + 1) == "flatpak" && i + 1 < words.size() && words[i + 1] == "run")
      for (std::size_t j = i + 2; j < words.size(); ++j)
        if (words[j].rfind('-', 0) != 0) return words[j];
    return cmd;
  }
  return {};
}

bool launch_key_matches(const std::string& launch_key, std::string_view app_name) {
  if (app_name.empty()) return false;
  const std::string w = proc::ascii_lower(app_name);
  const std::string short_name = w.substr(w.find_last_of('.') == std::string::npos ? 0 : w.find_last_of('.') + 1);
  std::size_t pos = 0;
  while (pos <= launch_key.size()) {
    std::size_t end = launch_key.find('\0', pos);
    if (end == std::string::npos) end = launch_key.size();
    std::string piece = launch_key.substr(pos, end - pos);
    pos = end + 1;
    if (proc::trim(piece).empty()) continue;
    std::string key = launch_match_key(piece);
    if (key.empty()) continue;
    std::string stem = key.substr(key.find_last_of('/') == std::string::npos ? 0 : key.find_last_of('/') + 1);
    while (stem.size() >= 8 && stem.compare(stem.size() - 8, 8, ".desktop") == 0) stem.resize(stem.size() - 8);
    std::string short_stem =
        stem.substr(stem.find_last_of('.') == std::string::npos ? 0 : stem.find_last_of('.') + 1);
    if (w == stem) return true;
    if (!short_stem.empty() && (short_name == short_stem || w.find(short_stem) != std::string::npos)) return true;
    if (!short_name.empty() && short_stem.find(short_name) != std::string::npos) return true;
  }
  return false;
}

LaunchWindowOutcome wait_for_launch_window(const std::string& launch_key, const std::set<std::uint64_t>& baseline,
                                           std::uint32_t started, LaunchWaitLimits limits) {
  const auto start = Clock::now();
  for (;;) {
    auto windows = list_session_windows(std::nullopt);
    LaunchWindowOutcome out;
    out.owner_pid = started;
    for (const auto& w : windows)
      if (w.pid == started && !is_splash_window(w.window_id)) out.windows.push_back(w);
    if (!out.windows.empty()) return out;
    auto candidate = [&](const session::SessionWindow& w) {
      return w.pid && (baseline.empty() || !baseline.count(w.window_id)) && !is_splash_window(w.window_id);
    };
    for (const auto& w : windows) {
      if (!candidate(w) || !descends_from(*w.pid, started)) continue;
      for (const auto& o : windows)
        if (o.pid == w.pid && candidate(o)) out.windows.push_back(o);
      out.owner_pid = *w.pid;
      out.handed_off = true;
      return out;
    }
    std::optional<std::uint32_t> matched_pid;
    for (const auto& w : windows) {
      if (!candidate(w) || !launch_key_matches(launch_key, w.app_name)) continue;
      if (!matched_pid) matched_pid = *w.pid;
      if (w.pid == matched_pid) out.windows.push_back(w);
    }
    if (matched_pid) {
      out.owner_pid = *matched_pid;
      out.handed_off = true;
      return out;
    }
    const bool exited = process_exited(started);
    if (Clock::now() - start >= (exited ? limits.exited : limits.running)) {
      out.running = !exited;
      out.handed_off = exited;
      return out;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace kiv::platform::tools
