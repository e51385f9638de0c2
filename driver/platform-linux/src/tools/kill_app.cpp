// kill_app: force-terminates one approved process instance with SIGKILL and
// confirms that it is gone.
//
// The signal goes through a pidfd opened before the instance is checked
// against the approved fingerprint, so a pid reused between the check and
// the signal cannot receive it. The driver never signals pid 1, itself, its
// own process group, or (running as root) another user's process.
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "kiv/core/pipeline/process_fingerprint.hpp"
#include "tools/linux_tools.hpp"
#include "tools/tool_frame.hpp"

namespace kiv::platform::tools {
namespace {

constexpr const char* kMissingPid = "kill_app: missing required integer field `pid`";

const ToolDescriptor& kill_app_definition() {
  static const ToolDescriptor d = [] {
    Json props = Json::object();
    props["pid"] = {{"type", "integer"}, {"description", "PID of the process to terminate."}};
    Json schema = Json::object();
    schema["type"] = "object";
    schema["required"] = Json::array({"pid"});
    schema["properties"] = std::move(props);
    schema["additionalProperties"] = false;
    return make_descriptor("kill_app",
                           "Force-terminate a process by pid (kill -9 equivalent on Linux). Use as escalation when "
                           "the cooperative close path failed to make the process exit. Unsaved state is lost "
                           "\xE2\x80\x94 prefer the cooperative path first.",
                           std::move(schema), Hints{false, true, true, false});
  }();
  return d;
}

struct StatSample {
  std::uint64_t start_time = 0;
  char state = '?';
  std::int64_t pgrp = 0;
};
enum class ReadKind { sample, not_found, failed };
struct StatRead {
  ReadKind kind = ReadKind::failed;
  StatSample sample;
  std::string error;
};

StatRead read_proc_stat_sample(std::int64_t pid) {
  StatRead r;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) {
    r.kind = errno == ENOENT || errno == ESRCH ? ReadKind::not_found : ReadKind::failed;
    r.error = std::strerror(errno);
    return r;
  }
  std::stringstream buf;
  buf << in.rdbuf();
  std::string text = buf.str();
  auto close = text.rfind(')');
  std::istringstream fields(close == std::string::npos ? std::string() : text.substr(close + 1));
  std::vector<std::string> f;
  for (std::string w; fields >> w;) f.push_back(w);
  if (f.size() < 20 || f[19].find_first_not_of("0123456789") != std::string::npos) {
    r.error = "malformed /proc stat";
    return r;
  }
  r.kind = ReadKind::sample;
  r.sample.state = f[0][0];
  r.sample.pgrp = std::strtoll(f[2].c_str(), nullptr, 10);
  r.sample.start_time = std::strtoull(f[19].c_str(), nullptr, 10);
  return r;
}

std::optional<std::uint32_t> process_real_uid(std::int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Uid:", 0) == 0) return static_cast<std::uint32_t>(std::strtoul(line.c_str() + 4, nullptr, 10));
  return std::nullopt;
}

// The instance behind the pid: start time and executable.
Expected<core::ProcessFingerprint, std::string> process_fingerprint_of(std::int64_t pid) {
  auto read = read_proc_stat_sample(pid);
  if (read.kind == ReadKind::not_found) return unexpected("process " + std::to_string(pid) + " does not exist");
  if (read.kind == ReadKind::failed) return unexpected("cannot read /proc/" + std::to_string(pid) + "/stat: " + read.error);
  core::ProcessFingerprint fp;
  fp.pid = pid;
  fp.start_time = read.sample.start_time;
  char buf[4096];
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf);
  if (n > 0) fp.executable = std::string(buf, static_cast<std::size_t>(n));
  return fp;
}

std::optional<std::int64_t> identity_pid(const Json& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("pid");
  if (it == args.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  std::int64_t pid = it->get<std::int64_t>();
  if (pid < 1) return std::nullopt;
  return pid;
}

Expected<std::optional<Json>, std::string> kill_app_identity(std::string_view capability, const Json& args) {
  if (capability != "process_control") return std::optional<Json>{};
  auto pid = identity_pid(args);
  if (!pid) return unexpected(std::string("kill_app requires a positive integer pid"));
  auto fp = process_fingerprint_of(*pid);
  if (!fp) return unexpected(fp.error());
  Json identity = Json::object();
  identity["kind"] = "process_instance";
  identity["fingerprint"] = core::process_fingerprint_to_json(*fp);
  return std::optional<Json>(std::move(identity));
}

ToolResult stale_scope_refusal(const std::string& message, std::string_view code = "protected_resource_scope_stale") {
  ToolResult r = core::error_result_from_string(message);
  Json s = Json::object();
  s["status"] = "refused";
  s["refusal"] = {{"code", code}, {"message", message}};
  r.set_structured(std::move(s));
  return r;
}

ToolResult termination_failure_result(std::int64_t pid, std::string_view code, const std::string& message) {
  ToolResult r = core::error_result_from_string(message);
  Json s = Json::object();
  s["status"] = "failed";
  s["pid"] = pid;
  s["terminated"] = false;
  s["code"] = code;
  s["message"] = message;
  if (code == "termination_unconfirmed") s["effect"] = "suspected_noop";
  r.set_structured(std::move(s));
  return r;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The whole signal step on the blocking pool: pidfd, identity check,
// safety checks, signal, watch.
ToolResult terminate(std::int64_t pid, const core::ProcessFingerprint& approved) {
  FileDescriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  if (pidfd.get() < 0 && errno == ESRCH)
    return termination_failure_result(
        pid, "process_not_found", "kill_app: pid " + std::to_string(pid) + " does not exist; no signal was sent.");
  auto before = read_proc_stat_sample(pid);
  if (before.kind == ReadKind::not_found)
    return termination_failure_result(
        pid, "process_not_found", "kill_app: pid " + std::to_string(pid) + " does not exist; no signal was sent.");
  if (before.kind == ReadKind::failed || pidfd.get() < 0)
    return termination_failure_result(pid, "process_identity_unavailable",
                                      "kill_app: cannot read /proc/" + std::to_string(pid) +
                                          "/stat to verify termination: " +
                                          (pidfd.get() < 0 ? std::string(std::strerror(errno)) : before.error) +
                                          "; no signal was sent.");
  // The pidfd is held: the instance read now is the one it refers to.
  if (!approved.start_time || *approved.start_time != before.sample.start_time)
    return stale_scope_refusal("the process identity changed at the termination boundary");
  std::optional<std::string> protected_reason;
  if (pid == 1) protected_reason = "pid 1 is the system's init process";
  else if (pid == ::getpid()) protected_reason = "it is the driver's own process";
  else if (pid == ::getpgrp() || before.sample.pgrp == ::getpgrp()) protected_reason = "it is in the driver's own process group";
  else if (::geteuid() == 0 && process_real_uid(pid).value_or(UINT32_MAX) != 0)
    protected_reason = "it belongs to another user and the driver runs as root";
  if (protected_reason)
    return termination_failure_result(pid, "signal_refused",
                                      "kill_app: pid " + std::to_string(pid) + " may not be signalled: " +
                                          *protected_reason + "; no signal was sent.");
  if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) != 0) {
    int e = errno;
    return termination_failure_result(
        pid, "signal_failed",
        "kill_app: kill(pid=" + std::to_string(pid) + ", SIGKILL) failed: " + std::strerror(e) + " (os error " +
            std::to_string(e) + "). The process may not exist, or the daemon lacks permission to signal it.");
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    auto now = read_proc_stat_sample(pid);
    std::optional<std::string> observation;
    if (now.kind == ReadKind::not_found) observation = "process_absent";
    else if (now.kind == ReadKind::sample && now.sample.start_time != before.sample.start_time) observation = "pid_reused";
    else if (now.kind == ReadKind::sample && (now.sample.state == 'Z' || now.sample.state == 'X')) observation = "zombie";
    if (observation) {
      Json s = Json::object();
      s["status"] = "terminated";
      s["effect"] = "confirmed";
      s["pid"] = pid;
      s["terminated"] = true;
      s["observation"] = *observation;
      return core::with_structured_content(
          core::text_result("\xE2\x9C\x85 Terminated pid " + std::to_string(pid) + " with SIGKILL (confirmed: " +
                            *observation + ")."),
          s);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      std::string reason = now.kind == ReadKind::failed
                               ? "/proc/" + std::to_string(pid) + "/stat became unreadable: " + now.error
                               : std::string("the same process was still alive 2000 ms later");
      return termination_failure_result(pid, "termination_unconfirmed",
                                        "kill_app: SIGKILL was accepted for pid " + std::to_string(pid) + ", but " +
                                            reason + ".");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

class KillAppTool final : public core::DriverTool {
 public:
  const ToolDescriptor& definition() const override { return kill_app_definition(); }

  Task<core::ResourceIdentity> protected_resource_identity(std::string_view capability, const Json& args) override {
    core::ResourceIdentity out;
    auto identity = kill_app_identity(capability, args);
    if (!identity) out.error = core::ResourceScopeError{std::nullopt, identity.error()};
    else if (*identity) out.identity = AnyJson(**identity);
    co_return out;
  }

  Task<ToolResult> call(const Json& args, const core::CallContext&) override {
    // Only an instance approved for this call is ever signalled.
    const Json* approved = nullptr;
    if (args.is_object())
      if (auto it = args.find("_protected_process_fingerprint"); it != args.end()) approved = &*it;
    if (approved == nullptr || approved->is_null())
      co_return stale_scope_refusal("kill_app: no approved process instance reached this call; no signal was sent.",
                                    "protected_resource_scope_missing");
    auto identity = kill_app_identity("process_control", args);
    if (!identity) co_return stale_scope_refusal(identity.error());
    Json current = Json(nullptr);
    if (*identity && (*identity)->is_object())
      if (auto f = (*identity)->find("fingerprint"); f != (*identity)->end()) current = *f;
    if (!json_equal(current, *approved))
      co_return stale_scope_refusal("the process identity changed at the termination boundary");
    auto fingerprint = core::read_process_fingerprint(*approved);
    if (!fingerprint) co_return stale_scope_refusal("the process identity changed at the termination boundary");

    auto it = args.find("pid");
    if (it == args.end() || !it->is_number_integer() ||
        (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
      co_return core::error_result_from_str(kMissingPid);
    const std::int64_t pid = it->get<std::int64_t>();
    if (pid < 1 || pid > 2147483647) co_return core::error_result_from_str("kill_app: `pid` must be a positive integer");

    std::string failure;
    auto job0 = [pid, fp = *fingerprint] { return terminate(pid, fp); };
    auto result = co_await run_blocking<ToolResult>(job0, &failure);
    if (!result) co_return core::error_result_from_string("Task error: " + failure);
    co_return std::move(*result);
  }
};

}  // namespace

std::shared_ptr<core::DriverTool> make_kill_app_tool(const ToolContext&) { return std::make_shared<KillAppTool>(); }

}  // namespace kiv::platform::tools
