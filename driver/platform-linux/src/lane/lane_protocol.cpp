#include "lane/lane_protocol.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "compositor/hyprland_lanes.hpp"
#include "compositor/hyprland_lock.hpp"
#include "compositor/peer.hpp"
#include "input/key_names.hpp"
#include "kiv/core/pipeline/session_registry.hpp"
#include "proc/text.hpp"
#include "session/action_scope.hpp"

namespace kiv::platform::lane {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kPacketLimit = 2048;

bool cancelled(const CancelFlag& flag) { return flag && flag->load(); }

Clock::time_point exchange_deadline() { return session::action_deadline_after(std::chrono::seconds(3)); }

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The action this thread runs for was cancelled (its step ran out of time or
// its caller gave up): the lane stops as it does for its own cancel flag.
bool action_cancelled() {
  auto context = session::current_action_context();
  return context && context->cancelled();
}

// The wait under every send and receive: the call's cancel, its action's
// cancel, session end and deadline are noticed within one 25 ms slice.
LaneResult<LaneOk> wait_socket(const IsolatedInputConnection& lane, short events, Clock::time_point deadline) {
  auto registry = core::process_session_registry();
  auto ending = [&] {
    return !lane.session_label.empty() &&
           registry->session_label_state(lane.session_label) == core::SessionLabelState::ending;
  };
  auto stopped = [&] { return cancelled(lane.cancel) || action_cancelled(); };
  for (;;) {
    if (stopped()) return kiv::unexpected(action_cancelled_error());
    if (ending()) return kiv::unexpected(route_error("Hyprland input session ending; dispatch effect is unknown"));
    auto now = Clock::now();
    if (now >= deadline) return kiv::unexpected(route_error("Hyprland input timeout; dispatch effect is unknown"));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    int slice = static_cast<int>(std::max<long long>(1, std::min<long long>(25, left)));
    pollfd p{lane.fd, events, 0};
    int n = ::poll(&p, 1, slice);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kiv::unexpected(route_error(errno_text("poll")));
    }
    if (n == 0) continue;
    if (stopped()) return kiv::unexpected(action_cancelled_error());
    if (ending()) return kiv::unexpected(route_error("Hyprland input session ending; dispatch effect is unknown"));
    if (p.revents & (POLLERR | POLLNVAL)) return kiv::unexpected(route_error("Hyprland input connection failed"));
    if (p.revents & events) return LaneOk{};
    return kiv::unexpected(route_error("Hyprland input disconnected"));
  }
}

// Writes one packet. The cancel flag is read again under its lock right
// before the write, so no packet follows a cancel; an input command (`input`)
// also passes the action's send gate. Either refusal sends nothing and is an
// `ActionCancelled`.
LaneResult<LaneOk> send_packet(const IsolatedInputConnection& lane, const std::string& packet,
                               Clock::time_point deadline, bool input = false) {
  if (packet.size() > kPacketLimit) return kiv::unexpected(route_error("invalid input packet"));
  for (unsigned char c : packet) {
    if (c >= 0x80) return kiv::unexpected(route_error("invalid input packet"));
  }
  for (;;) {
    auto ready = wait_socket(lane, POLLOUT, deadline);
    if (!ready) return ready;
    std::optional<session::SendPermit> permit;
    if (input) {
      auto granted = session::acquire_send_permit();
      if (!granted) return kiv::unexpected(action_cancelled_error());
      permit.emplace(std::move(*granted));
    }
    ssize_t n = -1;
    int error = 0;
    auto write = [&] {
      n = ::send(lane.fd, packet.data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      error = errno;
    };
    if (lane.cancel) {
      if (!lane.cancel->write_unless_cancelled(write)) return kiv::unexpected(action_cancelled_error());
    } else {
      write();
    }
    permit.reset();
    if (n < 0) {
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) continue;
      errno = error;
      return kiv::unexpected(route_error(errno_text("send")));
    }
    if (static_cast<std::size_t>(n) != packet.size()) return kiv::unexpected(route_error("partial input packet"));
    return LaneOk{};
  }
}

LaneResult<Json> receive_reply(const IsolatedInputConnection& lane, Clock::time_point deadline) {
  char buffer[kPacketLimit];
  for (;;) {
    auto ready = wait_socket(lane, POLLIN, deadline);
    if (!ready) return kiv::unexpected(ready.error());
    ssize_t n = ::recv(lane.fd, buffer, sizeof buffer, MSG_TRUNC | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return kiv::unexpected(route_error(errno_text("recv")));
    }
    if (n == 0 || static_cast<std::size_t>(n) > sizeof buffer)
      return kiv::unexpected(route_error("closed or oversized input reply"));
    Json reply;
    try {
      reply = Json::parse(std::string(buffer, static_cast<std::size_t>(n)));
    } catch (const std::exception& e) {
      return kiv::unexpected(route_error(std::string("unreadable input reply: ") + e.what()));
    }
    if (!reply.is_object()) return kiv::unexpected(route_error("missing protocol result"));
    auto ok = reply.find("ok");
    if (ok == reply.end() || !ok->is_boolean()) return kiv::unexpected(route_error("missing protocol result"));
    if (ok->get<bool>()) return reply;
    auto code = reply.find("code");
    auto detail = reply.find("detail");
    if (code != reply.end() && code->is_string() && detail != reply.end() && detail->is_string()) return reply;
    return kiv::unexpected(route_error("malformed refusal"));
  }
}

// A non-blocking connect: a plug-in whose backlog is full answers EAGAIN and
// is asked again in 25 ms slices, so the call's cancel and deadline hold here
// as in every other wait.
LaneResult<LaneOk> connect_lane_socket(const IsolatedInputConnection& lane, const sockaddr_un& addr) {
  const auto deadline = exchange_deadline();
  for (;;) {
    if (cancelled(lane.cancel) || action_cancelled()) return kiv::unexpected(action_cancelled_error());
    if (::connect(lane.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return LaneOk{};
    if (errno == EINTR) continue;
    if (errno == EINPROGRESS) {
      auto ready = wait_socket(lane, POLLOUT, deadline);
      if (!ready) return ready;
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(lane.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err == 0) return LaneOk{};
      errno = err;
      return kiv::unexpected(route_error(errno_text("connect")));
    }
    if (errno != EAGAIN) return kiv::unexpected(route_error(errno_text("connect")));
    const auto now = Clock::now();
    if (now >= deadline) return kiv::unexpected(route_error("connect: isolated input lane is not accepting"));
    std::this_thread::sleep_until(std::min(deadline, now + std::chrono::milliseconds(25)));
  }
}

LaneResult<Json> request(const IsolatedInputConnection& lane, const std::string& packet) {
  auto deadline = exchange_deadline();
  if (auto sent = send_packet(lane, packet, deadline); !sent) return kiv::unexpected(sent.error());
  return receive_reply(lane, deadline);
}

kiv::Expected<std::string, std::string> hex_field(const Json& reply, const char* name) {
  auto it = reply.find(name);
  if (it == reply.end() || !it->is_string()) return kiv::unexpected(std::string("missing protocol hex field"));
  const auto& s = it->get_ref<const std::string&>();
  bool valid = s.size() == 32;
  for (char c : s) valid = valid && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!valid) return kiv::unexpected("invalid " + std::string(name));
  return s;
}

std::optional<std::uint64_t> unsigned_field(const Json& reply, const char* name) {
  auto it = reply.find(name);
  if (it == reply.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

unsigned action_bit(IsolatedInputAction::Kind kind) {
  using K = IsolatedInputAction::Kind;
  switch (kind) {
    case K::activate: return 16;
    case K::key: case K::key_chord: return 2;
    case K::click: return 1;
    case K::scroll: return 4;
    case K::drag: return 8;
    case K::hover: return 32;
  }
  return 0;
}

std::string hex_address(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string mode_word(bool foreground) { return foreground ? "foreground" : "background"; }

LaneResult<Json> await_acknowledgement(IsolatedInputConnection& lane, const std::string& command, bool drag,
                                       CompletionSignal& completion, bool foreground) {
  auto deadline = exchange_deadline();
  if (auto sent = send_packet(lane, command, deadline, true); !sent) {
    if (sent.error().kind == RouteError::Kind::action_cancelled) return kiv::unexpected(sent.error());
    return kiv::unexpected(dispatch_unknown_error(sent.error().text(), 0));
  }
  auto first = receive_reply(lane, deadline);
  if (!first) return kiv::unexpected(dispatch_unknown_error(first.error().text(), 0));
  Json reply = std::move(*first);
  bool started = false;
  if (reply.value("ok", false) && reply.contains("phase") && reply["phase"] == "started") {
    if (!drag) return kiv::unexpected(dispatch_unknown_error("unexpected input start acknowledgement", 0));
    started = true;
    if (completion) {
      completion->set_value();
      completion.reset();
    }
    auto second = receive_reply(lane, exchange_deadline());
    if (!second) return kiv::unexpected(dispatch_unknown_error(second.error().text(), 1));
    reply = std::move(*second);
  }
  const bool ok = reply.value("ok", false);
  if (foreground && !ok && reply.value("code", std::string()) == "foreground_partial_unknown") {
    auto word = [&](const char* key) -> std::optional<std::string> {
      auto it = reply.find(key);
      if (it == reply.end() || !it->is_string()) return std::nullopt;
      const auto& s = it->get_ref<const std::string&>();
      if (s.empty() || s.size() > 64) return std::nullopt;
      for (char c : s) {
        if (!((c >= 'a' && c <= 'z') || c == '_')) return std::nullopt;
      }
      return s;
    };
    auto detail = word("detail"), unavailable = word("unavailable");
    std::string suffix;
    if (detail && unavailable) suffix = " (" + *detail + "; unavailable: " + *unavailable + ")";
    else if (detail) suffix = " (" + *detail + ")";
    else if (unavailable) suffix = " (unavailable: " + *unavailable + ")";
    return kiv::unexpected(
        dispatch_unknown_error("foreground activation or input may have started" + suffix, started ? 1 : 0));
  }
  if (ok) {
    const std::string route = foreground ? "primary_foreground" : "synthetic_events";
    if (reply.value("effect", std::string()) != "unverifiable" || reply.value("route", std::string()) != route)
      return kiv::unexpected(dispatch_unknown_error("invalid action acknowledgement", started ? 1 : 0));
    return reply;
  }
  if (started) {
    reply["effect"] = "partial";
    reply["delivery"] = Json{{"mode", mode_word(foreground)}, {"delivered_count", 1}};
  }
  return reply;
}

LaneResult<Json> exchange_action(IsolatedInputConnection& lane, const IsolatedInputAction& action,
                                 CompletionSignal completion, bool foreground) {
  using K = IsolatedInputAction::Kind;
  if (cancelled(lane.cancel) || action_cancelled()) return kiv::unexpected(action_cancelled_error());
  if (!lane.claimed_lane) return kiv::unexpected(route_error("isolated input lane is not claimed"));
  if (foreground && (lane.test_protocol || !lane.foreground_target))
    return kiv::unexpected(
        route_error("Hyprland foreground input is unavailable; no fallback or downgrade is permitted"));
  if (foreground && action.kind == K::hover) return kiv::unexpected(route_error("hover is background input only"));
  if (!foreground && action.kind == K::activate)
    return kiv::unexpected(route_error("action requires foreground input"));
  if (!foreground && action.kind == K::hover && !lane.hover)
    return Json{{"ok", false}, {"code", "hover_unsupported"}, {"detail", "hover_unsupported"}};
  const RouteMode wanted = foreground ? RouteMode::foreground : RouteMode::background;
  if (lane.route == RouteMode::unset) lane.route = wanted;
  else if (lane.route != wanted) return kiv::unexpected(route_error("input route is immutable"));
  if (!foreground) {
    if (auto peer = verify_input_plugin_peer(lane.fd); !peer) return kiv::unexpected(peer.error());
  }
  std::string line = std::string(foreground ? "FOREGROUND_TARGET" : "TARGET") + " " + std::to_string(lane.pid) + " " +
                     hex_address(lane.window);
  if (foreground || !lane.test_protocol) line += " " + std::to_string(action_bit(action.kind));
  auto target = request(lane, line);
  if (!target) return kiv::unexpected(target.error());
  if (!target->value("ok", false)) return std::move(*target);
  if (foreground && target->value("route", std::string()) != "primary_foreground")
    return kiv::unexpected(route_error("foreground target route mismatch"));
  auto token = hex_field(*target, "target");
  if (!token) return kiv::unexpected(route_error(token.error()));
  auto revision = unsigned_field(*target, "revision");
  if (!revision) return kiv::unexpected(route_error("missing target revision"));
  auto number = [&](const char* key) -> std::optional<double> {
    auto it = target->find(key);
    if (it == target->end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  auto width = number("width");
  if (!width) return kiv::unexpected(route_error("missing target width"));
  auto height = number("height");
  if (!height) return kiv::unexpected(route_error("missing target height"));
  if (!std::isfinite(*width) || !std::isfinite(*height) || *width <= 0 || *height <= 0)
    return kiv::unexpected(route_error("invalid target geometry"));
  if (lane.sequence == UINT64_MAX) return kiv::unexpected(route_error("sequence exhausted"));
  ++lane.sequence;
  auto command = format_input_command(action, lane.sequence, *token, *revision, *width, *height);
  if (!command) return kiv::unexpected(route_error(command.error()));
  auto outcome = await_acknowledgement(lane, *command, action.kind == K::drag, completion, foreground);
  if (outcome && !outcome->value("ok", false) && lane.test_protocol) {
    (*outcome)["epoch"] = lane.epoch;
    (*outcome)["challenge"] = lane.challenge;
    (*outcome)["target"] = *token;
    (*outcome)["revision"] = *revision;
  }
  return outcome;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::string RouteError::text() const {
  switch (kind) {
    case Kind::lane_busy: return "both isolated input lanes are in use; end an owning session first";
    case Kind::action_cancelled: return "Hyprland input invocation cancelled";
    case Kind::dispatch_unknown: return detail + "; final input delivery is unknown";
    case Kind::other: return detail;
  }
  return detail;
}
RouteError lane_busy_error() { return RouteError{RouteError::Kind::lane_busy, "", 0}; }
RouteError action_cancelled_error() { return RouteError{RouteError::Kind::action_cancelled, "", 0}; }
RouteError dispatch_unknown_error(std::string detail, std::uint32_t phases) {
  return RouteError{RouteError::Kind::dispatch_unknown, std::move(detail), phases};
}
RouteError route_error(std::string text) { return RouteError{RouteError::Kind::other, std::move(text), 0}; }

IsolatedInputConnection::IsolatedInputConnection(IsolatedInputConnection&& o) noexcept { *this = std::move(o); }
IsolatedInputConnection& IsolatedInputConnection::operator=(IsolatedInputConnection&& o) noexcept {
  if (this != &o) {
    close_fd(fd);
    claimed_lane = o.claimed_lane;
    socket_path = std::move(o.socket_path);
    session_label = std::move(o.session_label);
    pid = o.pid;
    window = o.window;
    test_protocol = o.test_protocol;
    route = o.route;
    fd = o.fd;
    o.fd = -1;
    cancel = std::move(o.cancel);
    epoch = std::move(o.epoch);
    challenge = std::move(o.challenge);
    sequence = o.sequence;
    foreground_target = o.foreground_target;
    hover = o.hover;
  }
  return *this;
}
IsolatedInputConnection::~IsolatedInputConnection() { close_fd(fd); }

// One reading of the switch and the socket names for the whole driver: the
// compositor layer's.
bool isolated_input_test_protocol() { return compositor::isolated_input_test_protocol(); }

kiv::Expected<std::string, std::string> isolated_input_socket_path(unsigned lane) {
  auto path = compositor::isolated_input_socket_path(lane);
  if (!path) return kiv::unexpected(path.error().message());
  return *path;
}

LaneResult<LaneOk> verify_input_plugin_peer(int lane_fd) {
  const auto failed = [] { return kiv::unexpected(route_error("could not verify same-user compositor peer")); };
  auto deadline = exchange_deadline();
  auto display_path = compositor::wayland_display_path();
  if (!display_path) return failed();
  auto display = compositor::connect_unix(*display_path, deadline, "Wayland display");
  if (!display) return kiv::unexpected(route_error(display.error().message()));
  auto ipc_path = isolated_input_socket_path(0);
  if (!ipc_path) return kiv::unexpected(route_error(ipc_path.error()));
  // Hyprland's own IPC socket sits beside the lane sockets.
  const std::string ipc_socket = ipc_path->substr(0, ipc_path->rfind('/')) + "/.socket.sock";
  auto ipc = compositor::connect_unix(ipc_socket, deadline, "Hyprland IPC");
  if (!ipc) return kiv::unexpected(route_error(ipc.error().message()));
  auto display_pid = compositor::same_user_peer(display->fd());
  auto ipc_pid = compositor::same_user_peer(ipc->fd());
  if (!display_pid || !ipc_pid) return failed();
  if (*display_pid != *ipc_pid)
    return kiv::unexpected(route_error("the Hyprland socket and WAYLAND_DISPLAY name different compositor processes"));
  auto lane_pid = compositor::same_user_peer(lane_fd);
  if (!lane_pid) return failed();
  if (*lane_pid != *display_pid)
    return kiv::unexpected(route_error("input plugin and Wayland name different compositor processes"));
  return LaneOk{};
}

LaneResult<IsolatedInputConnection> connect_isolated_input_lane(const std::string& label, std::uint32_t pid,
                                                                std::uint64_t window, CancelFlag cancel) {
  for (unsigned lane = 0; lane < 2; ++lane) {
    auto path = isolated_input_socket_path(lane);
    if (!path) return kiv::unexpected(route_error(path.error()));
    if (cancelled(cancel)) return kiv::unexpected(action_cancelled_error());
    sockaddr_un addr{};
    if (path->size() >= sizeof addr.sun_path) return kiv::unexpected(route_error("path must be shorter than SUN_LEN"));
    IsolatedInputConnection c;
    c.fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (c.fd < 0) return kiv::unexpected(route_error(errno_text("socket")));
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path->c_str(), path->size() + 1);
    c.socket_path = *path;
    c.session_label = label;
    c.pid = pid;
    c.window = window;
    c.cancel = cancel;
    c.test_protocol = isolated_input_test_protocol();
    if (auto connected = connect_lane_socket(c, addr); !connected) return kiv::unexpected(connected.error());
    if (auto peer = verify_input_plugin_peer(c.fd); !peer) return kiv::unexpected(peer.error());
    auto hello = request(c, "HELLO");
    if (!hello) return kiv::unexpected(hello.error());
    auto protocol = unsigned_field(*hello, "protocol");
    if (!hello->value("ok", false) || !protocol || *protocol != (c.test_protocol ? 0u : 3u))
      return kiv::unexpected(route_error("isolated input protocol mismatch; no downgrade is permitted"));
    auto epoch = hex_field(*hello, "epoch");
    if (!epoch) return kiv::unexpected(route_error(epoch.error()));
    c.epoch = *epoch;
    if (c.test_protocol) {
      auto challenge = hex_field(*hello, "challenge");
      if (!challenge) return kiv::unexpected(route_error(challenge.error()));
      c.challenge = *challenge;
    } else {
      if (hello->contains("challenge"))
        return kiv::unexpected(route_error("production input unexpectedly requires a signer"));
      auto flag = [&](const char* key) {
        auto it = hello->find(key);
        return it != hello->end() && it->is_boolean() && it->get<bool>();
      };
      c.foreground_target = flag("foreground_target");
      c.hover = flag("hover");
    }
    auto claim = request(c, "CLAIM");
    if (!claim) return kiv::unexpected(claim.error());
    if (!claim->value("ok", false)) {
      if (claim->value("code", std::string()) == "lane_busy" && claim->value("detail", std::string()) == "lane_busy")
        continue;  // the socket closes with `c`
      return kiv::unexpected(route_error("isolated input lane claim refused: " + claim->dump()));
    }
    auto claimed = unsigned_field(*claim, "lane");
    if (!claimed || *claimed != lane) return kiv::unexpected(route_error("invalid isolated input lane claim"));
    c.claimed_lane = lane;
    return c;
  }
  return kiv::unexpected(lane_busy_error());
}

LaneResult<Json> send_isolated_input_actions(IsolatedInputConnection& connection,
                                             const std::vector<IsolatedInputAction>& actions,
                                             CompletionSignal completion, bool foreground, bool sequence) {
  if (!connection.claimed_lane) return kiv::unexpected(route_error("missing claimed input lane"));
  if (foreground) {
    if (auto peer = verify_input_plugin_peer(connection.fd); !peer) return kiv::unexpected(peer.error());
  }
  LaneResult<Json> outcome = Json::object();
  if (!sequence) {
    if (actions.empty()) return kiv::unexpected(route_error("missing input action"));
    outcome = exchange_action(connection, actions.front(), std::move(completion), foreground);
  } else {
    completion.reset();
    auto delivery = [&](std::size_t n) {
      return Json{{"mode", mode_word(foreground)}, {"delivered_count", n}};
    };
    std::size_t i = 0;
    for (; i < actions.size(); ++i) {
      // The pause between steps ends early when the action is cancelled.
      if (i > 0) session::sleep_within_action(std::chrono::milliseconds(25));
      auto one = exchange_action(connection, actions[i], nullptr, foreground);
      if (one && !one->value("ok", false)) {
        (*one)["effect"] = i > 0 ? "partial" : "none";
        (*one)["delivery"] = delivery(i);
        outcome = std::move(*one);
        break;
      }
      if (!one) {
        const RouteError& e = one.error();
        if (e.kind == RouteError::Kind::dispatch_unknown) {
          outcome = kiv::unexpected(dispatch_unknown_error(e.detail, e.acknowledged_phases + static_cast<std::uint32_t>(i)));
        } else if (i == 0) {
          outcome = kiv::unexpected(e);
        } else {
          const bool scroll = actions.front().kind == IsolatedInputAction::Kind::scroll;
          outcome = Json{{"ok", false},
                         {"code", scroll ? "scroll_interrupted" : "text_interrupted"},
                         {"detail", e.text()},
                         {"effect", "partial"},
                         {"delivery", delivery(i)}};
        }
        break;
      }
    }
    if (i == actions.size()) {
      outcome = Json{{"ok", true},
                     {"effect", "unverifiable"},
                     {"route", foreground ? "primary_foreground" : "synthetic_events"},
                     {"delivery", delivery(actions.size())}};
    }
  }
  if (!outcome) {
    close_fd(connection.fd);
    connection.claimed_lane.reset();
    return outcome;
  }
  Json& reply = *outcome;
  if (!reply.value("ok", false)) {
    static const char* kDropping[] = {"desktop_changed",   "plugin_disabled",    "plugin_shutdown",
                                      "text_interrupted", "scroll_interrupted", "generation_exhausted"};
    bool drop = reply.value("effect", std::string()) == "partial";
    const std::string code = reply.value("code", std::string());
    for (const char* c : kDropping) drop = drop || code == c;
    const auto lane_number = *connection.claimed_lane;
    if (drop) {
      close_fd(connection.fd);
      connection.claimed_lane.reset();
    }
    reply["lane"] = lane_number;
    auto names_unavailable = [&](const char* key) {
      auto it = reply.find(key);
      return it != reply.end() && it->is_string() &&
             (*it == "session_unavailable" || *it == "foreground_session_unavailable");
    };
    if (names_unavailable("code") || names_unavailable("detail") || names_unavailable("reason")) {
      // The plug-in's own word, else Hyprland is asked (a failed question
      // leaves the refusal unexplained).
      auto it = reply.find("unavailable");
      const std::string why = it != reply.end() && it->is_string() ? it->get<std::string>()
                                                                   : compositor::hyprland_lock_reason().value_or("");
      if (why == "session_locked") {
        reply["session_locked"] = true;
        reply["hint"] =
            "The Hyprland session is locked, so input is refused until the person unlocks it. Typed browser tools "
            "with input_route dom_event do not need input focus.";
      } else if (why == "compositor_dpms_off") {
        reply["display_asleep"] = true;
        reply["hint"] =
            "The display is powered off (DPMS standby), so Hyprland input is refused until it is on. Typed browser "
            "tools (browser_navigate, browser_type, browser_click with input_route dom_event) and accessibility "
            "actions do not need the display.";
      }
    }
  } else {
    reply["lane"] = *connection.claimed_lane;
  }
  return outcome;
}

std::string protocol_number(double v) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return "0";
  return std::string(buf, r.ptr);
}

kiv::Expected<std::string, std::string> format_input_command(const IsolatedInputAction& action, std::uint64_t sequence,
                                                             const std::string& target, std::uint64_t revision,
                                                             double width, double height) {
  using K = IsolatedInputAction::Kind;
  using Fail = kiv::Unexpected<std::string>;
  const std::string prefix = std::to_string(sequence) + " " + target + " " + std::to_string(revision);
  auto inside = [&](double x, double y) {
    return std::isfinite(x) && std::isfinite(y) && x >= 0 && x < width && y >= 0 && y < height;
  };
  const Fail outside = kiv::unexpected(std::string("input point outside attested logical target geometry"));
  const auto xy = [](double x, double y) { return protocol_number(x) + " " + protocol_number(y); };
  switch (action.kind) {
    case K::activate: return "ACTIVATE " + prefix;
    case K::key: {
      if (action.code < 1 || action.code > 57) return kiv::unexpected(std::string("unsupported text key"));
      return "KEY " + prefix + " " + std::to_string(action.code) + " " + std::to_string(action.shift ? 1 : 0);
    }
    case K::click: {
      const double x = action.x.value_or(NAN), y = action.y.value_or(NAN);
      if (!inside(x, y)) return outside;
      if (action.count < 1 || action.count > 2)
        return kiv::unexpected(std::string("isolated input supports only single or double clicks"));
      static constexpr unsigned kCodes[] = {0, 272, 274, 273};
      if (action.button < 1 || action.button > 3) return kiv::unexpected(std::string("unsupported click button"));
      return "CLICK " + prefix + " " + xy(x, y) + " " + std::to_string(kCodes[action.button]) + " " +
             std::to_string(action.count);
    }
    case K::key_chord: {
      auto code = input::linux_keycode_for_name(action.name);
      if (!code) return kiv::unexpected(std::string("key has no evdev mapping; Unicode text is unsupported"));
      unsigned bits = 0;
      for (const auto& m : action.modifiers) {
        std::string lower;
        for (char c : m) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower == "shift") bits |= 1;
        else if (lower == "ctrl" || lower == "control") bits |= 2;
        else if (lower == "alt" || lower == "option") bits |= 4;
        else if (lower == "meta" || lower == "super" || lower == "cmd" || lower == "command" || lower == "win") bits |= 8;
        else return kiv::unexpected(std::string("unsupported modifier"));
      }
      return "KEY " + prefix + " " + std::to_string(*code) + " " + std::to_string(bits);
    }
    case K::scroll: {
      const double x = action.x.value_or(width / 2), y = action.y.value_or(height / 2);
      if (!inside(x, y)) return outside;
      if (action.amount < 1 || action.amount > 100) return kiv::unexpected(std::string("unsupported scroll amount"));
      int axis = 0, sign = 0;
      if (action.direction == "up") axis = 0, sign = -1;
      else if (action.direction == "down") axis = 0, sign = 1;
      else if (action.direction == "left") axis = 1, sign = -1;
      else if (action.direction == "right") axis = 1, sign = 1;
      else return kiv::unexpected(std::string("unsupported scroll direction"));
      return "SCROLL " + prefix + " " + xy(x, y) + " " + std::to_string(axis) + " " +
             std::to_string(static_cast<std::int64_t>(action.amount) * sign * 10);
    }
    case K::drag: {
      const double x = action.x.value_or(NAN), y = action.y.value_or(NAN);
      if (!inside(x, y) || !inside(action.to_x, action.to_y)) return outside;
      if (action.duration_ms < 50 || action.duration_ms > 2000)
        return kiv::unexpected(std::string("isolated drag duration must be 50\xE2\x80\x93" "2000 ms"));
      return "DRAG " + prefix + " " + xy(x, y) + " " + xy(action.to_x, action.to_y) + " " +
             std::to_string(action.duration_ms);
    }
    case K::hover: {
      const double x = action.x.value_or(NAN), y = action.y.value_or(NAN);
      if (!inside(x, y)) return outside;
      return "HOVER " + prefix + " " + xy(x, y);
    }
  }
  return kiv::unexpected(std::string("unsupported input action"));
}

}  // namespace kiv::platform::lane
