// One started service process of the test desktop: spawned in a session of
// its own (so its pid is its process group and session id), with its output
// in a log file, and stopped by its group and session, never by name.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kiv::testing::detail {

using Clock = std::chrono::steady_clock;

struct ServiceSpec {
  std::string name;               // short name, used for the log file
  std::vector<std::string> argv;  // argv[0] is the program path
  std::vector<std::string> env;   // the child's whole environment, "KEY=VALUE"
  std::string log_path;           // stdout and stderr go here (appended)
  int stdin_fd = -1;              // -1: /dev/null
  std::vector<std::pair<int, int>> extra_fds;  // (child fd, parent fd)
  std::optional<uid_t> uid;       // drop to this user (and gid) before exec
  std::optional<gid_t> gid;
  std::string cwd;                // empty: keep
};

class Service {
 public:
  Service() = default;
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Forks and execs; false with `error` set when fork fails. A failed exec
  // shows as an early exit with the reason in the log.
  bool start(const ServiceSpec& spec, std::string* error);

  // True while the leader is neither reaped nor a zombie.
  bool alive();

  // SIGTERM to the group and every process of the session, then SIGKILL
  // after `grace`; returns when no process of the session is left.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

  // Sends a signal to the leader only.
  void signal(int sig) const;

  pid_t pid() const { return pid_; }
  const std::string& name() const { return name_; }
  const std::string& log_path() const { return log_path_; }
  // Exit description once the leader has ended ("exited with 1", "killed by signal 9").
  std::string exit_description();

 private:
  bool reap(bool block);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string name_;
  std::string log_path_;
};

// Live (not zombie) processes whose session id is `sid`.
std::vector<pid_t> session_members(pid_t sid);

// The process state letter from /proc/<pid>/stat, or 0 when it is gone.
char process_state(pid_t pid);

// Reads one line from `fd` (without the line feed) before `deadline`;
// nothing on end of file, error or time-out. `buffer` keeps what was read
// past the line.
std::optional<std::string> read_line(int fd, std::string& buffer, Clock::time_point deadline);

// The last `max_bytes` of a file, or a note that it cannot be read.
std::string tail_file(const std::string& path, std::size_t max_bytes = 4096);

}  // namespace kiv::testing::detail
