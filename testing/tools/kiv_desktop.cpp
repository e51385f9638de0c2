// kiv_desktop: the test desktop from the shell (desktop.sh calls it).
//
//   kiv_desktop serve [OPTIONS] --env-file FILE [--ready-fifo FIFO]
//       starts the desktop, writes FILE (shell "export" lines), writes
//       "ready" or "failed" to FIFO, then waits for SIGTERM/SIGINT/SIGHUP and
//       stops everything it started.
//   kiv_desktop run [OPTIONS] -- COMMAND [ARGS...]
//       starts the desktop, runs COMMAND with its variables, stops the
//       desktop and exits with COMMAND's status.
//
// OPTIONS: --sway (headless sway too), --sway-fixture (and the fixture
// application on it), --no-fixture (no fixture application on X11),
// --session x11|wayland (which session's variables are exported; x11).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "kiv/testing/desktop.hpp"

namespace {

using kiv::testing::Component;
using kiv::testing::Components;
using kiv::testing::Desktop;
using kiv::testing::Session;

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::vector<std::pair<std::string, std::string>> variables(const Desktop& desk, Session session) {
  auto env = desk.environment(session);
  auto add = [&env](const char* k, const std::string& v) {
    if (!v.empty() && v != "0") env.emplace_back(k, v);
  };
  add("KIV_DESKTOP_ROOT", desk.root_dir());
  add("KIV_FIXTURE_PID", std::to_string(desk.fixture_pid()));
  add("KIV_FIXTURE_XID", std::to_string(desk.fixture_xid()));
  add("KIV_SWAY_WAYLAND_DISPLAY", desk.wayland_display());
  add("KIV_SWAYSOCK", desk.swaysock());
  add("KIV_SWAY_FIXTURE_PID", std::to_string(desk.sway_fixture_pid()));
  return env;
}

int usage() {
  std::cerr << "usage: kiv_desktop serve [--sway] [--sway-fixture] [--no-fixture] [--session x11|wayland] "
               "--env-file FILE [--ready-fifo FIFO]\n"
               "       kiv_desktop run [--sway] [--sway-fixture] [--no-fixture] [--session x11|wayland] -- COMMAND...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string mode = argv[1];
  Components want = Component::x11 | Component::atspi | Component::fixture;
  bool fixture = true;
  Session session = Session::x11;
  std::string env_file, ready_fifo;
  std::vector<std::string> command;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--sway") want = want | Component::sway;
    else if (a == "--sway-fixture") want = want | Component::sway_fixture;
    else if (a == "--no-fixture") fixture = false;
    else if (a == "--session" && i + 1 < argc) session = std::string(argv[++i]) == "wayland" ? Session::wayland : Session::x11;
    else if (a == "--env-file" && i + 1 < argc) env_file = argv[++i];
    else if (a == "--ready-fifo" && i + 1 < argc) ready_fifo = argv[++i];
    else if (a == "--") {
      for (++i; i < argc; ++i) command.emplace_back(argv[i]);
    } else return usage();
  }
  if (!fixture) want.bits &= ~static_cast<unsigned>(Component::fixture);
  if ((mode == "serve" && env_file.empty()) || (mode == "run" && command.empty()) ||
      (mode != "serve" && mode != "run")) {
    return usage();
  }

  // Signals are taken with sigwait; the services unblock them for themselves.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop_signals, s);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  int fifo = -1;
  if (!ready_fifo.empty()) fifo = ::open(ready_fifo.c_str(), O_WRONLY | O_CLOEXEC);
  auto report = [&fifo](const char* word) {
    if (fifo >= 0) {
      std::string line = std::string(word) + "\n";
      (void)!::write(fifo, line.data(), line.size());
      ::close(fifo);
      fifo = -1;
    }
  };

  Desktop desk;
  auto started = desk.require(want);
  if (!started) {
    std::cerr << "kiv_desktop: " << started.message() << "\n";
    report("failed");
    return 1;
  }
  auto vars = variables(desk, session);

  if (mode == "serve") {
    std::string tmp = env_file + ".tmp";
    {
      std::ofstream out(tmp);
      for (const auto& [k, v] : vars) out << "export " << k << "=" << shell_quote(v) << "\n";
    }
    std::rename(tmp.c_str(), env_file.c_str());
    report("ready");
    int sig = 0;
    sigwait(&stop_signals, &sig);
    desk.stop();
    return 0;
  }

  pid_t child = ::fork();
  if (child == 0) {
    pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
    for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
    if (session == Session::x11) ::unsetenv("WAYLAND_DISPLAY");
    else ::unsetenv("DISPLAY");
    std::vector<char*> args;
    for (auto& c : command) args.push_back(c.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    std::perror("kiv_desktop: exec");
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  desk.stop();
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
