#include "browser/consent_connection.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "browser/browser_proc.hpp"

namespace kiv::platform::browser {

std::optional<std::string> other_pending_devtools_connection(std::uint16_t port, int driver_socket_fd,
                                                             const std::string& proc_root) {
  struct stat st {};
  if (::fstat(driver_socket_fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return "the driver's own connection is not open";
  const std::uint64_t own = st.st_ino;
  int ours = 0, others = 0;
  for (const auto& row : read_tcp_rows(proc_root)) {
    // Client ends of connections to the endpoint: established (01) or
    // still connecting (02). Closed ones (time-wait, inode 0) approve
    // nothing.
    if (row.remote_port != port || !is_loopback_hex(row.remote_address)) continue;
    if (row.state != "01" && row.state != "02") continue;
    if (row.inode == own) ++ours;
    else ++others;
  }
  if (others > 0)
    return std::to_string(others) + " other connection" + (others == 1 ? " is" : "s are") +
           " waiting on the browser's DevTools endpoint";
  if (ours != 1) return "the driver's own connection to the browser's DevTools endpoint was not found";
  return std::nullopt;
}

}  // namespace kiv::platform::browser

namespace kiv::platform::browser {

std::optional<std::string> other_pending_devtools_connection_in_process(std::uint16_t port,
                                                                        const std::string& proc_root) {
  auto own = socket_inodes_of({static_cast<std::uint32_t>(::getpid())}, proc_root);
  int ours = 0, others = 0;
  for (const auto& row : read_tcp_rows(proc_root)) {
    if (row.remote_port != port || !is_loopback_hex(row.remote_address)) continue;
    if (row.state != "01" && row.state != "02") continue;
    if (std::find(own.begin(), own.end(), row.inode) != own.end()) ++ours;
    else ++others;
  }
  if (others > 0)
    return std::to_string(others) + " other connection" + (others == 1 ? " is" : "s are") +
           " waiting on the browser's DevTools endpoint";
  if (ours != 1) return "the driver's own connection to the browser's DevTools endpoint was not found";
  return std::nullopt;
}

}  // namespace kiv::platform::browser
