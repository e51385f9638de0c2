#include "lane/isolated_lane.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "compositor/hyprland.hpp"
#include "compositor/hyprland_lanes.hpp"
#include "proc/text.hpp"
#include "session/action_scope.hpp"
#include "session/wayland_session.hpp"

namespace kiv::platform::lane {
namespace {

namespace fs = std::filesystem;

struct Slot {
  std::mutex mutex;
  // Set when a call failed abnormally while it held the lock: the connection
  // may be half-way through an exchange, so it is never used again.
  bool poisoned = false;
  std::optional<IsolatedInputConnection> connection;
};

struct Pool {
  std::mutex mutex;
  bool poisoned = false;
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> slots;
};

// Runs `on_throw` when the scope is left by an exception (the holder of a
// lock failed half-way).
template <class F>
class OnThrow {
 public:
  explicit OnThrow(F on_throw) : on_throw_(std::move(on_throw)), exceptions_(std::uncaught_exceptions()) {}
  ~OnThrow() {
    if (std::uncaught_exceptions() > exceptions_) on_throw_();
  }
  OnThrow(const OnThrow&) = delete;
  OnThrow& operator=(const OnThrow&) = delete;

 private:
  F on_throw_;
  int exceptions_;
};

Pool& pool() {
  static Pool* p = new Pool;  // process-wide, never destroyed (blocking threads may outlive main)
  return *p;
}

bool hung_up(int fd) {
  if (fd < 0) return true;
  pollfd p{fd, static_cast<short>(POLLRDHUP), 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0;
}

// Idle slots (only the pool holds them, nobody has them locked) whose
// connection is missing or hung up.
void evict_dead(Pool& p) {
  for (auto it = p.slots.begin(); it != p.slots.end();) {
    auto& slot = it->second;
    bool remove = false;
    if (slot.use_count() == 1) {
      std::unique_lock lock(slot->mutex, std::try_to_lock);
      if (lock.owns_lock() && !slot->poisoned) remove = !slot->connection || hung_up(slot->connection->fd);
    }
    it = remove ? p.slots.erase(it) : std::next(it);
  }
}

std::optional<std::string> home_directory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 512);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr)
    return std::nullopt;
  return std::string(found->pw_dir);
}

bool paths_equal(const std::string& a, const std::string& b) {
  return fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
}

std::string trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

bool hyprland_input_plugin_enabled() { return compositor::hyprland_input_plugin_enabled(); }

std::optional<std::string> admission_list_path() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string dir;
  if (config != nullptr && config[0] == '/') {
    dir = config;
  } else {
    auto home = home_directory();
    if (!home) return std::nullopt;
    dir = *home + "/.config";
  }
  return dir + "/kiv-driver/hyprland-apps.txt";
}

std::vector<std::string> read_admission_list(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text(65536, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (!proc::valid_utf8(text)) return {};
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = trim(std::string_view(text).substr(start, end - start));
    if (!line.empty() && line[0] == '/') {
      char resolved[PATH_MAX];
      if (::realpath(line.c_str(), resolved) != nullptr) out.emplace_back(resolved);
    }
    start = end + 1;
  }
  return out;
}

Json qualification_refusal(const std::string& code) {
  return Json{{"ok", false}, {"code", code}, {"detail", code}};
}

Qualification qualify_background_client(std::uint32_t pid, const std::optional<ClientFacts>& client,
                                        const std::vector<IsolatedInputAction>& actions) {
  auto refuse = [](const char* code) { return Qualification{Qualification::Kind::refused, code}; };
  if (!client) return refuse("target_unavailable");
  const auto list_path = admission_list_path();
  if (client->pid < 0 || static_cast<std::uint32_t>(client->pid) != pid) return refuse("target_unavailable");
  if (!client->xwayland) return refuse("client_unattested");
  if (*client->xwayland) return refuse("client_xwayland");
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  if (!maps) return refuse("target_unavailable");
  bool keyboard = false;
  for (const auto& a : actions) keyboard = keyboard || a.keyboard();
  if (!keyboard) return Qualification{};
  bool qt6 = false;
  std::string line;
  while (std::getline(maps, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!proc::valid_utf8(line)) break;
    auto slash = line.rfind('/');
    const std::string_view name = slash == std::string::npos ? std::string_view(line)
                                                             : std::string_view(line).substr(slash + 1);
    if (name.rfind("libQt6Gui.so", 0) == 0) {
      qt6 = true;
      break;
    }
  }
  if (!qt6) return Qualification{};
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec || !list_path) return refuse("client_drops_background_keys");
  for (const auto& entry : read_admission_list(*list_path)) {
    if (paths_equal(entry, exe.string())) return Qualification{Qualification::Kind::admitted_by_user, {}};
  }
  return refuse("client_drops_background_keys");
}

LaneResult<Json> send_isolated_input(LaneCall call) {
  // Dropped unfired on every way out before the send step takes it.
  CompletionSignal completion = std::move(call.completion);
  if (call.cancel && call.cancel->load()) return kiv::unexpected(action_cancelled_error());
  if (!hyprland_input_plugin_enabled()) return kiv::unexpected(route_error("Hyprland isolated input is unavailable"));
  if (call.pid == 0 || call.window == 0)
    return kiv::unexpected(route_error("exact pid and window address required"));
  if (!call.session) return kiv::unexpected(route_error("authenticated lifecycle required"));
  bool admitted_by_user = false;
  if (call.foreground) {
    if (isolated_input_test_protocol())
      return kiv::unexpected(
          route_error("foreground input requires production protocol; no downgrade is permitted"));
  } else if (!isolated_input_test_protocol()) {
    std::optional<ClientFacts> facts;
    if (auto c = compositor::hyprland_client_by_address(call.window)) facts = ClientFacts{c->pid, c->xwayland};
    auto q = qualify_background_client(call.pid, facts, call.actions);
    if (q.kind == Qualification::Kind::refused) return qualification_refusal(q.code);
    admitted_by_user = q.kind == Qualification::Kind::admitted_by_user;
  }
  const std::string& label = *call.session;
  if (label.empty() || label == "default") return kiv::unexpected(route_error("authenticated lifecycle required"));
  // The qualification asks Hyprland, which may take a while.
  if (call.cancel && call.cancel->load()) return kiv::unexpected(action_cancelled_error());

  std::shared_ptr<Slot> slot;
  {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    if (p.poisoned) return kiv::unexpected(route_error("input pool poisoned"));
    OnThrow poison([&p] { p.poisoned = true; });
    if (auto it = p.slots.find(label); it != p.slots.end()) {
      slot = it->second;
    } else {
      if (!p.slots.empty()) evict_dead(p);
      if (p.slots.size() >= 2) return kiv::unexpected(lane_busy_error());
      slot = std::make_shared<Slot>();
      p.slots.emplace(label, slot);
    }
  }

  std::unique_lock slot_lock(slot->mutex, std::try_to_lock);
  while (!slot_lock.owns_lock()) {
    if (auto context = session::current_action_context(); context && (context->cancelled() || context->expired()))
      return kiv::unexpected(route_error(session::foreground_timeout_error().message()));
    std::this_thread::sleep_until(session::action_deadline_after(std::chrono::milliseconds(25)));
    if (call.cancel && call.cancel->load()) return kiv::unexpected(action_cancelled_error());
    slot_lock.try_lock();
  }
  if (slot->poisoned) return kiv::unexpected(route_error("input connection poisoned"));
  // A failed exchange may have left a reply unread: the connection is closed
  // (which also frees the plug-in's lane) and the slot refuses from now on.
  OnThrow poison([&slot] {
    slot->poisoned = true;
    slot->connection.reset();
  });
  if (call.cancel && call.cancel->load()) return kiv::unexpected(action_cancelled_error());
  auto& kept = slot->connection;
  if (kept && hung_up(kept->fd)) kept.reset();
  if (kept && !kept->claimed_lane) return kiv::unexpected(route_error("missing claimed input lane"));
  if (kept) {
    auto path = isolated_input_socket_path(*kept->claimed_lane);
    if (!path) return kiv::unexpected(route_error(path.error()));
    const auto wanted = call.foreground ? RouteMode::foreground : RouteMode::background;
    const bool reuse = kept->pid == call.pid && kept->window == call.window && paths_equal(*path, kept->socket_path) &&
                       kept->test_protocol == isolated_input_test_protocol() &&
                       (kept->route == RouteMode::unset || kept->route == wanted);
    if (!reuse) kept.reset();
  }
  if (!kept) {
    auto connected = connect_isolated_input_lane(label, call.pid, call.window, call.cancel);
    if (!connected) return kiv::unexpected(connected.error());
    kept.emplace(std::move(*connected));
  }
  kept->cancel = call.cancel;
  auto reply = send_isolated_input_actions(*kept, call.actions, std::move(completion), call.foreground, call.sequence);
  // A lane that the exchange gave up on is not kept.
  if (kept->fd < 0) kept.reset();
  if (reply && admitted_by_user && reply->is_object()) (*reply)["admission"] = "user";
  return reply;
}

LaneResult<Json> send_isolated_input_action(std::optional<std::string> session, std::uint32_t pid,
                                            std::uint64_t window, IsolatedInputAction action,
                                            CompletionSignal completion, CancelFlag cancel, bool foreground) {
  LaneCall call;
  call.session = std::move(session);
  call.pid = pid;
  call.window = window;
  call.actions.push_back(std::move(action));
  call.completion = std::move(completion);
  call.cancel = std::move(cancel);
  call.foreground = foreground;
  return send_isolated_input(std::move(call));
}

LaneResult<Json> send_isolated_scroll(std::optional<std::string> session, std::uint32_t pid, std::uint64_t window,
                                      std::vector<IsolatedInputAction> steps, CancelFlag cancel, bool foreground) {
  if (steps.empty()) return kiv::unexpected(route_error("scroll requires wheel actions"));
  for (const auto& s : steps) {
    if (s.kind != IsolatedInputAction::Kind::scroll) return kiv::unexpected(route_error("scroll requires wheel actions"));
  }
  LaneCall call;
  call.session = std::move(session);
  call.pid = pid;
  call.window = window;
  call.sequence = steps.size() > 1;
  call.actions = std::move(steps);
  call.cancel = std::move(cancel);
  call.foreground = foreground;
  return send_isolated_input(std::move(call));
}

std::size_t isolated_lane_slots() {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  return p.slots.size();
}

}  // namespace kiv::platform::lane
