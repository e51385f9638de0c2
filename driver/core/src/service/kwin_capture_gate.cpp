#include "kiv/core/service/kwin_capture_gate.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "kiv/core/service/driver_config.hpp"
#include "text.hpp"

namespace kiv::core {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Reads a small regular file (never a pipe or device, which could block).
std::optional<std::string> read_small_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || ec) return std::nullopt;
  const auto size = fs::file_size(path, ec);
  if (ec || size > 64 * 1024) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// The permission store's answer, asked on a thread of its own because the
// D-Bus client's connect cannot be given a deadline. A store still silent
// at the limit leaves the thread behind; it ends when the bus answers or
// closes, and its answer is dropped.
bool ask_permission_store() {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<bool> denies;
  };
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared] {
      bool denies = false;
      std::unique_ptr<sdbus::IConnection> connection;
      try {
        connection = sdbus::createSessionBusConnection();
      } catch (const std::exception&) {
        // No session bus: no permission store, so nothing is denied.
      }
      if (connection) {
        try {
          auto store = sdbus::createProxy(*connection, "org.freedesktop.impl.portal.PermissionStore",
                                          "/org/freedesktop/impl/portal/PermissionStore");
          std::map<std::string, std::vector<std::string>> permissions;
          sdbus::Variant data;
          store->callMethod("Lookup")
              .onInterface("org.freedesktop.impl.portal.PermissionStore")
              .withTimeout(kPortalDenialLimit)
              .withArguments(std::string("screenshot"), std::string("screenshot"))
              .storeResultsTo(permissions, data);
          auto entry = permissions.find("");
          denies = entry != permissions.end() && !entry->second.empty() && entry->second.front() == "no";
        } catch (const sdbus::Error& e) {
          const std::string name = e.getName();
          denies = name != "org.freedesktop.DBus.Error.ServiceUnknown" &&
                   name != "org.freedesktop.DBus.Error.NameHasNoOwner" && name != "org.freedesktop.portal.Error.NotFound";
        } catch (const std::exception&) {
          denies = true;
        }
      }
      std::lock_guard lock(shared->mu);
      shared->denies = denies;
      shared->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return true;
  }
  std::unique_lock lock(shared->mu);
  // A store that does not answer in time counts as denying.
  if (!shared->cv.wait_for(lock, kPortalDenialLimit, [&] { return shared->denies.has_value(); })) return true;
  return *shared->denies;
}

}  // namespace

KwinCaptureMode kwin_capture_mode() {
  const auto config = driver_config_path();
  if (!config) return KwinCaptureMode::off;
  const auto content = read_small_file(fs::path(*config).parent_path() / "kwin-window-capture");
  if (!content) return KwinCaptureMode::off;
  const auto word = text::trim(*content);
  if (word == "on") return KwinCaptureMode::on;
  if (word == "override-portal-deny") return KwinCaptureMode::override_portal_deny;
  return KwinCaptureMode::off;
}

bool xdg_desktop_kde_state() {
  const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
  if (desktops == nullptr) return true;
  const std::string_view all = desktops;
  if (!text::valid_utf8(all) || text::trim(all).empty()) return true;
  std::size_t start = 0;
  while (true) {
    const auto end = all.find(':', start);
    if (text::equals_ignore_ascii_case(text::trim(all.substr(start, end - start)), "kde")) return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

bool portal_denies_screenshots() {
  static std::mutex mutex;
  static std::optional<std::pair<Clock::time_point, bool>> cached;
  std::lock_guard lock(mutex);
  if (cached && Clock::now() - cached->first < std::chrono::seconds(1)) return cached->second;
  const bool denies = ask_permission_store();
  cached = std::pair{Clock::now(), denies};
  return denies;
}

}  // namespace kiv::core
