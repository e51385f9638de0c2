#include "compositor/inject_socket.hpp"

#include <cstdlib>
#include <sstream>
#include <thread>

#include "compositor/peer.hpp"
#include "proc/text.hpp"
#include "session/action_deadline.hpp"

namespace kiv::platform::compositor {

namespace {

std::optional<std::string> socket_path() {
  const char* v = std::getenv("KIV_INJECT_SOCKET");
  if (v == nullptr || *v == '\0' || !proc::valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

}  // namespace

Result<bool> check_inject_handshake(const std::string& line) {
  std::string t = proc::trim(line);
  if (t == "kiv-inject v1") return true;
  if (t.rfind("err", 0) == 0) {
    std::string reason = proc::trim(t.substr(3));
    return fail("kiv-compositor rejected the v1 handshake:" + (reason.empty() ? "" : " " + reason));
  }
  return fail("kiv-compositor protocol mismatch: expected " + quoted("kiv-inject v1") + ", got " + quoted(t));
}

Result<std::vector<std::string>> inject_socket_exchange(const std::vector<std::string>& commands,
                                                        const std::function<bool(const std::string&)>& keep_going) {
  auto path = socket_path();
  if (!path) return fail("KIV_INJECT_SOCKET not set");
  auto connect_deadline = session::action_deadline_after(std::chrono::seconds(3));
  Socket sock;
  for (;;) {
    auto s = connect_unix(*path, Clock::time_point::max(), "kiv-compositor");
    if (s) {
      sock = std::move(*s);
      break;
    }
    if (Clock::now() >= connect_deadline) return fail("could not connect to inject socket " + *path);
    auto pause = std::min(Clock::now() + std::chrono::milliseconds(50), connect_deadline);
    std::this_thread::sleep_until(pause);
  }
  auto deadline = session::action_deadline_after(std::chrono::seconds(5));
  auto display_path = wayland_display_path();
  auto inject_pid = same_user_peer(sock.fd());
  if (!inject_pid || !display_path) return fail("could not verify same-user compositor peer");
  {
    auto display = connect_unix(*display_path, deadline, "kiv-compositor");
    if (!display) return fail("could not verify same-user compositor peer");
    auto display_pid = same_user_peer(display->fd());
    if (!display_pid) return fail("could not verify same-user compositor peer");
    if (*display_pid != *inject_pid) {
      return fail("KIV_INJECT_SOCKET and WAYLAND_DISPLAY name different compositor processes");
    }
  }
  auto exchange = [&](const std::string& line) -> Result<std::string> {
    if (!write_all(sock.fd(), line + "\n", deadline)) return fail("kiv-compositor write failed");
    if (Clock::now() >= deadline) return fail("kiv-compositor did not respond within the timeout");
    auto reply = read_line(sock.fd(), deadline);
    if (!reply) {
      return fail(Clock::now() >= deadline ? "kiv-compositor did not respond within the timeout"
                                           : "kiv-compositor closed the connection before responding");
    }
    return *reply + "\n";
  };
  auto hello = exchange("kiv-inject v1");
  if (!hello) return fail(hello.error());
  if (auto ok = check_inject_handshake(*hello); !ok) return fail(ok.error());
  std::vector<std::string> replies;
  for (const auto& command : commands) {
    auto reply = exchange(command);
    if (!reply) return fail(reply.error());
    replies.push_back(*reply);
    // A refused line ends the batch: nothing after it is sent.
    if (keep_going && !keep_going(*reply)) break;
  }
  return replies;
}

Result<CompositorGeometry> parse_geometry_reply(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> tokens;
  for (std::string t; in >> t;) tokens.push_back(t);
  std::string trimmed = proc::trim(line);
  if (tokens.empty() || tokens[0] != "geometry" || (tokens.size() != 5 && tokens.size() != 7)) {
    if (trimmed.rfind("err", 0) == 0) return fail("kiv-compositor geometry query failed: " + proc::trim(trimmed.substr(3)));
    return fail("unexpected kiv-compositor geometry response: " + quoted(trimmed));
  }
  auto number = [](const std::string& t, bool allow_sign) -> std::optional<long long> {
    std::size_t i = 0;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || (allow_sign && t[i] == '-'))) {
      neg = t[i] == '-';
      ++i;
    }
    if (i == t.size()) return std::nullopt;
    long long v = 0;
    for (; i < t.size(); ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
      if (v > 0xffffffffLL) return std::nullopt;
    }
    return neg ? -v : v;
  };
  CompositorGeometry g;
  if (tokens.size() == 7) {
    auto w = number(tokens[5], false);
    auto h = number(tokens[6], false);
    if (!w || !h) return fail("unexpected kiv-compositor geometry response: " + quoted(trimmed));
    if (*w == 0 || *h == 0) return fail("kiv-compositor reported an empty window geometry");
    g.size = std::make_pair(static_cast<std::uint32_t>(*w), static_cast<std::uint32_t>(*h));
  }
  std::int32_t* fields[] = {&g.origin_x, &g.origin_y, &g.x, &g.y};
  for (int i = 0; i < 4; ++i) {
    auto v = number(tokens[static_cast<std::size_t>(i) + 1], true);
    if (!v || *v > 0x7fffffffLL || *v < -0x80000000LL) {
      return fail("unexpected kiv-compositor geometry response: " + quoted(trimmed));
    }
    *fields[i] = static_cast<std::int32_t>(*v);
  }
  return g;
}

std::optional<Result<CompositorGeometry>> compositor_window_geometry(std::uint32_t pid) {
  if (!socket_path() || pid == 0) return std::nullopt;
  auto replies = inject_socket_exchange({"g " + std::to_string(pid)});
  if (!replies || replies->empty()) return std::nullopt;
  return parse_geometry_reply(replies->front());
}

}  // namespace kiv::platform::compositor
