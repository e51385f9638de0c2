// What the Linux browser platform learns about a browser from /proc alone:
// which product a process is, which profile it uses, its fingerprint, and
// which loopback ports its process tree listens on; and the /json/version
// probe of one loopback port. All blocking; asynchronous callers run them on
// the blocking pool. `proc_root` is "/proc" outside tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/core/browser/prepare.hpp"

namespace kiv::platform::browser {

using core::BrowserProduct;
using core::BrowserRefusal;
template <class T>
using BrowserResult = core::BrowserResult<T>;

// Lower-cased ASCII tokens: maximal runs of ASCII letters and digits.
std::vector<std::string> browser_name_tokens(std::string_view text);
BrowserProduct browser_product_from_text(std::string_view text);
bool chromium_family_token(std::string_view text);
bool has_electron_layout(const std::string& executable);

struct ProcessEntry {
  std::string name;
  std::string argv0;
  std::uint32_t pid = 0;
};
std::vector<ProcessEntry> list_processes(const std::string& proc_root = "/proc");

BrowserResult<core::BrowserProcessIdentity> read_browser_process_identity(std::uint64_t pid,
                                                                         const std::string& proc_root = "/proc");

// The profile directory of a running browser; none when it cannot be told.
BrowserResult<std::optional<std::string>> browser_user_data_dir(std::uint64_t pid,
                                                                const std::string& proc_root = "/proc");

BrowserResult<core::ProcessFingerprint> read_browser_fingerprint(std::uint64_t pid,
                                                                 const std::string& proc_root = "/proc");

// The loopback TCP ports (127.0.0.1 or ::1, listening) whose sockets the
// process or one of its descendants holds; ascending, no duplicates.
BrowserResult<std::vector<std::uint16_t>> listening_loopback_ports(std::uint64_t pid,
                                                                   const std::string& proc_root = "/proc");

// One row of /proc/net/tcp{,6} as (local address hex, port, state hex,
// remote address hex, remote port, inode).
struct TcpRow {
  std::string local_address;
  std::uint16_t local_port = 0;
  std::string state;
  std::string remote_address;
  std::uint16_t remote_port = 0;
  std::uint64_t inode = 0;
};
std::vector<TcpRow> read_tcp_rows(const std::string& proc_root = "/proc");
bool is_loopback_hex(std::string_view address);

// The socket inodes the processes hold open.
std::vector<std::uint64_t> socket_inodes_of(const std::vector<std::uint32_t>& pids,
                                            const std::string& proc_root = "/proc");
// The process and all its descendants.
std::vector<std::uint32_t> process_tree(std::uint32_t root, const std::string& proc_root = "/proc");

// The DevToolsActivePort content: two non-blank lines, a port and a
// /devtools/browser/<id> path. None when malformed.
struct PortFile {
  std::uint16_t port = 0;
  std::string path;
};
std::optional<PortFile> parse_devtools_active_port(std::string_view text);

// GET /json/version on 127.0.0.1:<port> within 2 s; the browser WebSocket URL
// when it is a loopback DevTools URL on that same port.
std::optional<std::string> probe_json_version(std::uint16_t port);

// The loopback DevTools port of a ws:// URL on 127.0.0.1, localhost or [::1].
std::optional<std::uint16_t> loopback_devtools_port(std::string_view url);
// True when the text holds a character other than an ASCII letter or digit,
// "-" or "_" (a browser endpoint id must not).
bool has_non_token_char(std::string_view text);

// An endpoint proven by the profile's DevToolsActivePort file and a socket of
// the process tree listening on its port; none when either is missing.
BrowserResult<std::optional<core::OwnedEndpoint>> prove_port_file_endpoint(std::uint64_t pid,
                                                                          const std::string& proc_root = "/proc");

}  // namespace kiv::platform::browser
