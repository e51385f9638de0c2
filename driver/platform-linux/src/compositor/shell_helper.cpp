#include "compositor/shell_helper.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sdbus-c++/sdbus-c++.h>

#include <map>
#include <mutex>

#include "atspi/native/dbus.hpp"
#include "proc/process.hpp"

namespace kiv::platform::compositor {

namespace {

constexpr const char* kHelper = "org.kiv.DuzUrazi";
constexpr const char* kHelperPath = "/org/kiv/DuzUrazi";
constexpr const char* kShell = "org.gnome.Shell";

// The transport's one session-bus connection, made again after it broke.
std::shared_ptr<dbus::Bus> session_bus() {
  static std::mutex mutex;
  static std::shared_ptr<dbus::Bus> bus;
  std::lock_guard lock(mutex);
  if (!bus || bus->closed()) {
    auto made = dbus::Bus::connect_session();
    bus = made ? *made : nullptr;
  }
  return bus;
}

template <class T, class... Args>
std::optional<T> call(const std::string& dest, const std::string& path, const std::string& iface,
                      const std::string& member, Clock::time_point deadline, const Args&... args) {
  auto bus = session_bus();
  if (!bus) return std::nullopt;
  auto msg = bus->new_call(dest, path, iface, member);
  if (!msg) return std::nullopt;
  try {
    ((*msg << args), ...);
  } catch (const sdbus::Error&) {
    return std::nullopt;
  }
  auto value = dbus::reply_value<T>(bus->call(*msg, deadline - Clock::now()));
  if (!value.ok()) return std::nullopt;
  return std::move(value).value();
}

std::optional<std::uint32_t> daemon_u32(const std::string& member, const std::string& owner, Clock::time_point deadline) {
  return call<std::uint32_t>("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", member, deadline,
                             owner);
}

bool unique(const std::optional<std::string>& owner) { return owner && !owner->empty() && (*owner)[0] == ':'; }

struct FileId {
  dev_t dev;
  ino_t ino;
};

std::optional<FileId> fd_identity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// Minimum helper API version of the versioned calls.
const std::map<std::string, std::uint32_t>& required_versions() {
  static const std::map<std::string, std::uint32_t> v = {{"GetRects", 4}};
  return v;
}

}  // namespace

std::optional<std::string> session_bus_name_owner(const std::string& name, Clock::time_point deadline) {
  auto owner = call<std::string>("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "GetNameOwner", deadline, name);
  if (!owner || owner->empty()) return std::nullopt;
  return owner;
}

bool gnome_shell_process_proven(std::uint32_t pid) {
  auto comm = proc::process_comm_name(pid);
  if (!comm || *comm != "gnome-shell") return false;
  char buf[4096];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return false;
  std::string exe(buf, static_cast<std::size_t>(n));
  auto slash = exe.rfind('/');
  if ((slash == std::string::npos ? exe : exe.substr(slash + 1)) != "gnome-shell") return false;
  struct stat st {};
  if (::stat(link.c_str(), &st) != 0) return false;
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::optional<ShellHelperAttestation> attest_shell_helper(Clock::time_point deadline, bool want_version) {
  auto owner = session_bus_name_owner(kHelper, deadline);
  if (!unique(owner)) return std::nullopt;
  auto shell = session_bus_name_owner(kShell, deadline);
  if (!unique(shell) || *shell != *owner) return std::nullopt;
  auto pid = daemon_u32("GetConnectionUnixProcessID", *owner, deadline);
  if (!pid) return std::nullopt;
  auto uid = daemon_u32("GetConnectionUnixUser", *owner, deadline);
  struct stat self {};
  std::uint32_t expected_uid = ::stat("/proc/self", &self) == 0 ? self.st_uid : 4294967295u;
  if (!uid || *uid != expected_uid) return std::nullopt;
  int dir = ::open(("/proc/" + std::to_string(*pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{dir};
  auto pinned = fd_identity(dir);
  if (!pinned || !gnome_shell_process_proven(*pid)) return std::nullopt;
  ShellHelperAttestation result{*owner, std::nullopt};
  if (want_version) {
    result.api_version = call<std::uint32_t>(*owner, kHelperPath, kHelper, "GetVersion", deadline);
  }
  if (session_bus_name_owner(kHelper, deadline) != owner || session_bus_name_owner(kShell, deadline) != owner) {
    return std::nullopt;
  }
  if (daemon_u32("GetConnectionUnixProcessID", *owner, deadline) != pid ||
      daemon_u32("GetConnectionUnixUser", *owner, deadline) != uid) {
    return std::nullopt;
  }
  if (!gnome_shell_process_proven(*pid)) return std::nullopt;
  struct stat now {};
  if (::stat(("/proc/" + std::to_string(*pid)).c_str(), &now) != 0 || now.st_dev != pinned->dev ||
      now.st_ino != pinned->ino) {
    return std::nullopt;
  }
  return result;
}

Result<std::string> call_shell_helper_versioned(const std::string& method, Clock::time_point deadline) {
  auto required = required_versions().find(method);
  auto attested = attest_shell_helper(deadline, required != required_versions().end());
  if (!attested) return fail("the verified GNOME Shell helper API is unavailable");
  if (required != required_versions().end() &&
      (!attested->api_version || *attested->api_version < required->second)) {
    return fail("the verified GNOME Shell helper API is unavailable");
  }
  auto reply = call<std::string>(attested->owner, kHelperPath, kHelper, method, deadline);
  if (!reply) return fail("the GNOME Shell helper did not answer " + method);
  return *reply;
}

Result<std::string> call_shell_helper_with_text(const std::string& method, const std::string& argument,
                                                Clock::time_point deadline) {
  auto attested = attest_shell_helper(deadline, false);
  if (!attested) return fail("the verified GNOME Shell helper API is unavailable");
  auto reply = call<std::string>(attested->owner, kHelperPath, kHelper, method, deadline, argument);
  if (!reply) return fail("the GNOME Shell helper did not answer " + method);
  return *reply;
}

std::optional<std::string> capture_shell_window_preview(const ShellHelperAttestation& helper, const std::string& window,
                                                        const std::string& pid, const std::string& max_dimension,
                                                        Clock::time_point deadline) {
  auto bus = session_bus();
  if (!bus) return std::nullopt;
  auto msg = bus->new_call(helper.owner, kHelperPath, kHelper, "CaptureWindowPreview");
  if (!msg) return std::nullopt;
  try {
    *msg << window << pid << max_dimension;
    auto reply = bus->call(*msg, deadline - Clock::now());
    if (!reply.ok()) return std::nullopt;
    std::string png;
    std::uint32_t w = 0, h = 0;
    reply.value() >> png >> w >> h;
    return "('" + png + "', uint32 " + std::to_string(w) + ", uint32 " + std::to_string(h) + ")";
  } catch (const sdbus::Error&) {
    return std::nullopt;
  }
}

std::optional<std::string> shell_helper_call(const ShellHelperAttestation& helper, const std::string& method,
                                             const std::vector<std::string>& args, Clock::time_point deadline) {
  auto bus = session_bus();
  if (!bus) return std::nullopt;
  auto msg = bus->new_call(helper.owner, kHelperPath, kHelper, method);
  if (!msg) return std::nullopt;
  try {
    for (const auto& a : args) *msg << a;
    auto reply = bus->call(*msg, deadline - Clock::now());
    if (!reply.ok()) return std::nullopt;
    std::string text;
    reply.value() >> text;
    return text;
  } catch (const sdbus::Error&) {
    return std::nullopt;
  }
}

std::optional<std::string> shell_helper_rects(const ShellHelperAttestation& helper, Clock::time_point deadline) {
  return call<std::string>(helper.owner, kHelperPath, kHelper, "GetRects", deadline);
}

Result<std::vector<ShellWindowRect>> parse_window_rects(const std::string& json, std::optional<std::uint32_t> pid) {
  try {
    auto list = nlohmann::json::parse(json);
    if (!list.is_array()) return fail("GetRects reply is not a list");
    std::vector<ShellWindowRect> out;
    for (const auto& item : list) {
      ShellWindowRect r;
      r.id = item.at("id").get<std::uint64_t>();
      if (auto p = item.find("pid"); p != item.end() && !p->is_null()) r.pid = p->get<std::uint32_t>();
      if (pid && r.pid != pid) continue;
      r.x = item.value("x", 0);
      r.y = item.value("y", 0);
      r.width = item.value("w", 0u);
      r.height = item.value("h", 0u);
      r.title = item.value("title", std::string());
      if (auto f = item.find("focused"); f != item.end() && f->is_boolean()) r.focused = f->get<bool>();
      out.push_back(std::move(r));
    }
    return out;
  } catch (const std::exception& e) {
    return fail(std::string("unreadable GetRects reply: ") + e.what());
  }
}

}  // namespace kiv::platform::compositor
