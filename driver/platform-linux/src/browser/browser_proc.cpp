#include "browser/browser_proc.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace kiv::platform::browser {

namespace {

using core::BrowserRefusalCode;

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return buf.str();
}

std::optional<std::string> read_link(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

std::vector<std::string> split_nul(const std::string& bytes) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= bytes.size()) {
    auto end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    if (end > start) out.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> parse_u64(std::string_view s, int base = 10) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    if (v > (UINT64_MAX - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  return v;
}

BrowserRefusal gone(std::uint64_t pid) {
  return BrowserRefusal(BrowserRefusalCode::browser_binding_stale,
                        "browser process " + std::to_string(pid) + " is no longer available");
}

bool has_token(const std::vector<std::string>& tokens, std::string_view t) {
  return std::find(tokens.begin(), tokens.end(), t) != tokens.end();
}

std::string proc_path(const std::string& root, std::uint64_t pid, const char* leaf) {
  return root + "/" + std::to_string(pid) + "/" + leaf;
}

}  // namespace

std::vector<std::string> browser_name_tokens(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      cur.push_back(c);
    } else if (c >= 'A' && c <= 'Z') {
      cur.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

BrowserProduct browser_product_from_text(std::string_view text) {
  auto t = browser_name_tokens(text);
  if (has_token(t, "google") && has_token(t, "chrome")) return BrowserProduct::google_chrome;
  if (has_token(t, "msedge")) return BrowserProduct::microsoft_edge;
  if (has_token(t, "microsoft") && has_token(t, "edge")) return BrowserProduct::microsoft_edge;
  if (has_token(t, "chromium")) return BrowserProduct::chromium;
  if (has_token(t, "brave")) return BrowserProduct::brave;
  if (has_token(t, "vivaldi")) return BrowserProduct::vivaldi;
  if (has_token(t, "opera")) return BrowserProduct::opera;
  if (has_token(t, "electron")) return BrowserProduct::electron;
  if (has_token(t, "firefox")) return BrowserProduct::firefox;
  return BrowserProduct::other;
}

bool chromium_family_token(std::string_view text) {
  static constexpr std::string_view kTokens[] = {"arc",    "edge",    "brave",   "opera",    "chrome",  "msedge",
                                                 "yandex", "vivaldi", "thorium", "iridium", "chromium", "electron"};
  for (const auto& t : browser_name_tokens(text))
    for (auto k : kTokens)
      if (t == k) return true;
  return false;
}

bool has_electron_layout(const std::string& executable) {
  std::filesystem::path p(executable);
  if (!p.has_parent_path()) return false;
  auto dir = p.parent_path();
  for (auto rel : {"resources/app.asar", "resources/app/package.json", "resources/default_app.asar"}) {
    struct stat st {};
    if (::stat((dir / rel).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  }
  return false;
}

std::vector<ProcessEntry> list_processes(const std::string& proc_root) {
  std::vector<ProcessEntry> out;
  DIR* d = ::opendir(proc_root.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (!all_digits(name)) continue;
    auto pid = parse_u64(name);
    if (!pid || *pid > 0xffffffffULL) continue;
    auto status = read_file(proc_root + "/" + std::string(name) + "/status");
    if (!status) continue;
    std::optional<std::string> state, pname;
    std::istringstream lines(*status);
    for (std::string line; std::getline(lines, line);) {
      if (!state && line.rfind("State:", 0) == 0) {
        auto v = trim(line.substr(6));
        if (!v.empty()) state = v;
      } else if (!pname && line.rfind("Name:", 0) == 0) {
        pname = trim(line.substr(5));
      }
    }
    if (!state || (*state)[0] == 'X' || (*state)[0] == 'Z') continue;
    ProcessEntry entry;
    entry.pid = static_cast<std::uint32_t>(*pid);
    entry.name = pname.value_or("");
    if (auto cmd = read_file(proc_root + "/" + std::string(name) + "/cmdline")) {
      auto nul = cmd->find('\0');
      entry.argv0 = trim(cmd->substr(0, nul));
    }
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return out;
}

BrowserResult<core::BrowserProcessIdentity> read_browser_process_identity(std::uint64_t pid,
                                                                         const std::string& proc_root) {
  if (pid > 0xffffffffULL)
    return BrowserRefusal(BrowserRefusalCode::browser_wrong_target_refused,
                          "pid " + std::to_string(pid) + " is outside the Linux process-id range");
  auto processes = list_processes(proc_root);
  auto it = std::find_if(processes.begin(), processes.end(), [&](const auto& e) { return e.pid == pid; });
  if (it == processes.end()) return gone(pid);
  auto exe = read_link(proc_path(proc_root, pid, "exe"));
  const bool electron = exe && has_electron_layout(*exe);
  const std::string text = exe && !exe->empty() ? *exe : it->name;
  core::BrowserProcessIdentity id;
  id.process_name = it->name;
  id.chromium_family = electron || chromium_family_token(text);
  const bool firefox = has_token(browser_name_tokens(text), "firefox");
  id.product = electron ? BrowserProduct::electron : browser_product_from_text(text);
  id.recognized_browser = id.chromium_family || firefox;
  id.engine = id.chromium_family ? core::BrowserEngineFamily::chromium
              : firefox          ? core::BrowserEngineFamily::gecko
                                 : core::BrowserEngineFamily::unknown;
  bool child = false;
  if (auto cmd = read_file(proc_path(proc_root, pid, "cmdline"))) {
    auto args = split_nul(*cmd);
    // Chromium's child processes rewrite their title: the whole command line
    // becomes one NUL-ended text with spaces between the arguments.
    if (args.size() == 1 && args[0].find(' ') != std::string::npos) {
      std::istringstream words(args[0]);
      args.clear();
      for (std::string w; words >> w;) args.push_back(w);
    }
    for (const auto& a : args)
      if (a.rfind("--type=", 0) == 0 && a.size() > 7) child = true;
  }
  if (child) id.role = core::BrowserProcessRole::browser_child;
  else if (id.product == BrowserProduct::firefox || id.product == BrowserProduct::safari ||
           id.product == BrowserProduct::other)
    id.role = core::BrowserProcessRole::unrecognized;
  else if (id.product == BrowserProduct::electron) id.role = core::BrowserProcessRole::electron_app;
  else id.role = core::BrowserProcessRole::browser_main;
  return id;
}

BrowserResult<std::optional<std::string>> browser_user_data_dir(std::uint64_t pid, const std::string& proc_root) {
  auto cmd = read_file(proc_path(proc_root, pid, "cmdline"));
  if (!cmd) return gone(pid);
  auto args = split_nul(*cmd);
  std::vector<std::filesystem::path> values;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string prefix = "--user-data-dir=";
    if (args[i].rfind(prefix, 0) == 0 && args[i].size() > prefix.size()) values.emplace_back(args[i].substr(prefix.size()));
    else if (args[i] == "--user-data-dir" && i + 1 < args.size()) values.emplace_back(args[i + 1]);
  }
  std::set<std::string> distinct;
  for (const auto& v : values) {
    std::string norm;
    for (const auto& part : v) {
      auto s = part.string();
      if (s.empty()) continue;
      if (!norm.empty() && norm != "/") norm += "/";
      norm += s;
    }
    distinct.insert(norm);
  }
  std::string dir;
  if (distinct.size() > 1)
    return BrowserRefusal(BrowserRefusalCode::browser_binding_ambiguous,
                          "browser process has multiple distinct --user-data-dir arguments");
  if (distinct.size() == 1) {
    dir = *distinct.begin();
  } else {
    auto exe = read_link(proc_path(proc_root, pid, "exe"));
    if (!exe) return std::optional<std::string>();
    const char* sub = nullptr;
    switch (browser_product_from_text(*exe)) {
      case BrowserProduct::google_chrome: sub = "google-chrome"; break;
      case BrowserProduct::chromium: sub = "chromium"; break;
      case BrowserProduct::microsoft_edge: sub = "microsoft-edge"; break;
      case BrowserProduct::brave: sub = "BraveSoftware/Brave-Browser"; break;
      default: return std::optional<std::string>();
    }
    auto env = split_nul(read_file(proc_path(proc_root, pid, "environ")).value_or(""));
    std::optional<std::string> config;
    for (const auto& e : env)
      if (e.rfind("XDG_CONFIG_HOME=", 0) == 0) {
        if (e.size() > 16) config = e.substr(16);
        break;
      }
    if (!config) {
      for (const auto& e : env)
        if (e.rfind("HOME=", 0) == 0) {
          if (e.size() > 5) config = e.substr(5) + "/.config";
          break;
        }
    }
    if (!config) {
      const char* home = std::getenv("HOME");
      if (home == nullptr) return std::optional<std::string>();
      config = std::string(home) + "/.config";
    }
    dir = (std::filesystem::path(*config) / sub).string();
  }
  if (dir.empty() || dir[0] != '/') {
    auto cwd = read_link(proc_path(proc_root, pid, "cwd"));
    if (!cwd)
      return BrowserRefusal(BrowserRefusalCode::browser_binding_stale,
                            "browser process " + std::to_string(pid) + " working directory is unavailable");
    dir = (std::filesystem::path(*cwd) / dir).string();
  }
  return std::optional<std::string>(dir);
}

BrowserResult<core::ProcessFingerprint> read_browser_fingerprint(std::uint64_t pid, const std::string& proc_root) {
  auto stat = read_file(proc_path(proc_root, pid, "stat"));
  if (!stat) return gone(pid);
  auto close = stat->rfind(')');
  std::optional<std::uint64_t> start;
  if (close != std::string::npos) {
    std::istringstream fields(stat->substr(close + 1));
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    // Field 22 overall is the 20th after the command name.
    if (f.size() >= 20) start = parse_u64(f[19]);
  }
  if (!start)
    return BrowserRefusal(BrowserRefusalCode::browser_route_unavailable,
                          "could not parse process start time for pid " + std::to_string(pid));
  core::ProcessFingerprint fp;
  fp.pid = static_cast<std::int64_t>(pid);
  fp.start_time = start;
  fp.executable = read_link(proc_path(proc_root, pid, "exe"));
  return fp;
}

std::vector<std::uint32_t> process_tree(std::uint32_t root, const std::string& proc_root) {
  std::map<std::int64_t, std::vector<std::int64_t>> children;
  if (DIR* d = ::opendir(proc_root.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view name(e->d_name);
      if (!all_digits(name)) continue;
      auto status = read_file(proc_root + "/" + std::string(name) + "/status");
      if (!status) continue;
      std::istringstream lines(*status);
      for (std::string line; std::getline(lines, line);) {
        if (line.rfind("PPid:", 0) != 0) continue;
        auto ppid = parse_u64(trim(line.substr(5)));
        auto self = parse_u64(name);
        if (ppid && self) children[static_cast<std::int64_t>(*ppid)].push_back(static_cast<std::int64_t>(*self));
        break;
      }
    }
    ::closedir(d);
  }
  std::vector<std::uint32_t> out;
  std::unordered_set<std::int64_t> seen{root};
  std::deque<std::int64_t> queue{root};
  while (!queue.empty()) {
    auto id = queue.front();
    queue.pop_front();
    out.push_back(static_cast<std::uint32_t>(id));
    for (auto c : children[id])
      if (seen.insert(c).second) queue.push_back(c);
  }
  return out;
}

std::vector<std::uint64_t> socket_inodes_of(const std::vector<std::uint32_t>& pids, const std::string& proc_root) {
  std::vector<std::uint64_t> out;
  for (auto pid : pids) {
    const std::string dir = proc_root + "/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      auto target = read_link(dir + "/" + e->d_name);
      if (!target || target->size() < 10 || target->rfind("socket:[", 0) != 0 || target->back() != ']') continue;
      if (auto inode = parse_u64(std::string_view(*target).substr(8, target->size() - 9))) out.push_back(*inode);
    }
    ::closedir(d);
  }
  return out;
}

bool is_loopback_hex(std::string_view address) {
  return address == "0100007F" || address == "00000000000000000000000001000000";
}

std::vector<TcpRow> read_tcp_rows(const std::string& proc_root) {
  std::vector<TcpRow> out;
  for (const char* leaf : {"/net/tcp", "/net/tcp6"}) {
    auto text = read_file(proc_root + leaf);
    if (!text) continue;
    std::istringstream lines(*text);
    std::string line;
    std::getline(lines, line);  // the column header
    while (std::getline(lines, line)) {
      std::istringstream fs(line);
      std::vector<std::string> f;
      for (std::string w; fs >> w;) f.push_back(w);
      if (f.size() < 10) continue;
      auto split = [](const std::string& s, std::string* addr, std::uint16_t* port) {
        auto colon = s.find(':');
        if (colon == std::string::npos) return false;
        auto p = parse_u64(std::string_view(s).substr(colon + 1), 16);
        if (!p || *p > 0xffff) return false;
        *addr = s.substr(0, colon);
        *port = static_cast<std::uint16_t>(*p);
        return true;
      };
      TcpRow row;
      if (!split(f[1], &row.local_address, &row.local_port)) continue;
      if (!split(f[2], &row.remote_address, &row.remote_port)) continue;
      row.state = f[3];
      auto inode = parse_u64(f[9]);
      if (!inode) continue;
      row.inode = *inode;
      out.push_back(std::move(row));
    }
  }
  return out;
}

BrowserResult<std::vector<std::uint16_t>> listening_loopback_ports(std::uint64_t pid, const std::string& proc_root) {
  struct stat st {};
  if (pid > 0xffffffffULL || ::stat((proc_root + "/" + std::to_string(pid)).c_str(), &st) != 0) return gone(pid);
  auto tree = process_tree(static_cast<std::uint32_t>(pid), proc_root);
  auto inodes = socket_inodes_of(tree, proc_root);
  std::unordered_set<std::uint64_t> owned(inodes.begin(), inodes.end());
  std::set<std::uint16_t> ports;
  for (const auto& row : read_tcp_rows(proc_root))
    if (row.state == "0A" && is_loopback_hex(row.local_address) && owned.count(row.inode)) ports.insert(row.local_port);
  return std::vector<std::uint16_t>(ports.begin(), ports.end());
}

std::optional<PortFile> parse_devtools_active_port(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = trim(text.substr(start, end - start));
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  if (lines.size() != 2) return std::nullopt;
  auto port = parse_u64(lines[0]);
  if (!port || *port > 65535 || lines[0].find_first_not_of("+0123456789") != std::string::npos) return std::nullopt;
  const std::string prefix = "/devtools/browser/";
  const auto& path = lines[1];
  if (path.size() <= prefix.size() || path.rfind(prefix, 0) != 0) return std::nullopt;
  if (has_non_token_char(path.substr(prefix.size()))) return std::nullopt;
  return PortFile{static_cast<std::uint16_t>(*port), path};
}

bool has_non_token_char(std::string_view text) {
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return true;
  return false;
}

std::optional<std::uint16_t> loopback_devtools_port(std::string_view url) {
  for (std::string_view prefix : {"ws://127.0.0.1:", "ws://localhost:", "ws://[::1]:"}) {
    if (url.substr(0, prefix.size()) != prefix) continue;
    auto rest = url.substr(prefix.size());
    auto digits = rest.substr(0, rest.find('/'));
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || !all_digits(digits)) continue;
    // Leading zeros are allowed; the value must fit a port.
    auto first = digits.find_first_not_of('0');
    auto significant = first == std::string_view::npos ? std::string_view("0") : digits.substr(first);
    if (significant.size() > 5) continue;
    auto v = parse_u64(significant);
    if (!v || *v > 65535) continue;
    return static_cast<std::uint16_t>(*v);
  }
  return std::nullopt;
}

std::optional<std::string> probe_json_version(std::uint16_t port) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  auto remaining_ms = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return ms < 0 ? 0 : static_cast<int>(ms);
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return std::nullopt;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, remaining_ms()) != 1) return std::nullopt;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return std::nullopt;
  }
  const std::string request = "GET /json/version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  std::size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, remaining_ms()) != 1) return std::nullopt;
      continue;
    }
    return std::nullopt;
  }
  std::string buffer;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ms = remaining_ms();
    if (ms == 0 || ::poll(&p, 1, ms) != 1) return std::nullopt;
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    if (buffer.size() > 262144) return std::nullopt;
    auto head_end = buffer.find("\r\n\r\n");
    if (head_end == std::string::npos) continue;
    std::optional<std::uint64_t> length;
    std::istringstream lines(buffer.substr(0, head_end));
    for (std::string line; std::getline(lines, line);) {
      auto colon = line.find(':');
      if (colon != 14) continue;
      std::string key = line.substr(0, 14);
      for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (key == "content-length") length = parse_u64(trim(line.substr(15)));
    }
    if (length && buffer.size() >= head_end + 4 + *length) break;
  }
  auto head_end = buffer.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::nullopt;
  auto body = nlohmann::json::parse(buffer.substr(head_end + 4), nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  auto it = body.find("webSocketDebuggerUrl");
  if (it == body.end() || !it->is_string()) return std::nullopt;
  auto url = it->get<std::string>();
  if (loopback_devtools_port(url) != port) return std::nullopt;
  return url;
}

BrowserResult<std::optional<core::OwnedEndpoint>> prove_port_file_endpoint(std::uint64_t pid,
                                                                          const std::string& proc_root) {
  auto dir = browser_user_data_dir(pid, proc_root);
  if (auto* r = core::refusal_of(dir)) return *r;
  const auto& path = std::get<std::optional<std::string>>(dir);
  if (!path) return std::optional<core::OwnedEndpoint>();
  std::ifstream in(*path + "/DevToolsActivePort", std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::optional<core::OwnedEndpoint>();
    return BrowserRefusal(BrowserRefusalCode::browser_route_unavailable,
                          std::string("could not read the browser's DevToolsActivePort file: ") + std::strerror(errno));
  }
  std::stringstream buf;
  buf << in.rdbuf();
  auto file = parse_devtools_active_port(buf.str());
  if (!file)
    return BrowserRefusal(BrowserRefusalCode::browser_endpoint_owner_mismatch,
                          "the browser's DevToolsActivePort file did not contain one exact browser endpoint");
  auto ports = listening_loopback_ports(pid, proc_root);
  if (auto* r = core::refusal_of(ports)) return *r;
  const auto& list = std::get<std::vector<std::uint16_t>>(ports);
  if (std::find(list.begin(), list.end(), file->port) == list.end()) return std::optional<core::OwnedEndpoint>();
  core::OwnedEndpoint e;
  e.browser_ws_url = "ws://127.0.0.1:" + std::to_string(file->port) + file->path;
  e.port = file->port;
  e.owner_pid = pid;
  e.proof = "exact /proc argv profile port file plus loopback socket inode owner";
  return std::optional<core::OwnedEndpoint>(e);
}

}  // namespace kiv::platform::browser
