#include "compositor/kwin_helper.hpp"

#include <cmath>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>
#include <sdbus-c++/sdbus-c++.h>

#include "atspi/native/bus_probe.hpp"
#include "capture/kwin_capture.hpp"

namespace kiv::platform::compositor {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

const char* const kHelperName = "org.kiv.KWinTarget";
const char* const kHelperPath = "/org/kiv/KWinTarget";

std::chrono::microseconds time_left(Clock::time_point deadline) {
  return std::max(std::chrono::microseconds(1),
                  std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()));
}

std::string without_braces(const std::string& text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && (text[begin] == '{' || text[begin] == '}')) ++begin;
  while (end > begin && (text[end - 1] == '{' || text[end - 1] == '}')) --end;
  return text.substr(begin, end - begin);
}

// The D-Bus client's connect waits without limit: the bus is probed first.
Expected<std::unique_ptr<sdbus::IConnection>, std::string> session_connection(Clock::time_point deadline) {
  const auto address = dbus::session_bus_address();
  if (!address) return unexpected(std::string("no session bus"));
  const auto probe = dbus::probe_bus(*address, deadline);
  if (probe.kind != dbus::ProbeOutcome::Kind::answered)
    return unexpected("session bus unreachable: " + probe.detail);
  try {
    return sdbus::createSessionBusConnectionWithAddress(*address);
  } catch (const sdbus::Error& e) {
    return unexpected(e.getName() + ": " + e.getMessage());
  }
}

std::optional<std::uint64_t> unsigned_integer(const json& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  return value.get<std::uint64_t>();
}

// A finite number within [low, high] before rounding, rounded half away from zero.
std::optional<double> rounded(const json& value, double low, double high) {
  if (!value.is_number()) return std::nullopt;
  const double v = value.get<double>();
  if (!std::isfinite(v) || v < low || v > high) return std::nullopt;
  return std::round(v);
}

std::optional<KwinHelperWindow> parse_window(const json& object, std::set<std::uint64_t>& tokens, int& actives) {
  if (!object.is_object()) return std::nullopt;
  auto field = [&](const char* key) -> const json& {
    static const json missing;
    auto it = object.find(key);
    return it == object.end() ? missing : *it;
  };
  KwinHelperWindow w;
  const auto token = unsigned_integer(field("token"));
  if (!token || *token == 0 || !tokens.insert(*token).second) return std::nullopt;
  w.token = *token;
  if (!field("active").is_boolean()) return std::nullopt;
  w.active = field("active").get<bool>();
  if (w.active && actives++ != 0) return std::nullopt;
  const auto pid = unsigned_integer(field("pid"));
  if (!pid || *pid > 4294967295ull) return std::nullopt;
  w.pid = static_cast<std::uint32_t>(*pid);
  if (field("title").is_string()) w.title = field("title").get<std::string>();
  if (field("app_id").is_string()) w.app_id = field("app_id").get<std::string>();
  for (auto [key, slot] : {std::pair{"x", &w.x}, std::pair{"y", &w.y}}) {
    const auto v = rounded(field(key), -2147483648.0, 2147483647.0);
    if (!v) return std::nullopt;
    // Rounding 2147483646.5 gives 2147483647: still in range.
    *slot = static_cast<std::int32_t>(std::clamp(*v, -2147483648.0, 2147483647.0));
  }
  for (auto [key, slot] : {std::pair{"w", &w.w}, std::pair{"h", &w.h}}) {
    const auto v = rounded(field(key), 0.0, 4294967295.0);
    if (!v) return std::nullopt;
    *slot = static_cast<std::uint32_t>(std::clamp(*v, 0.0, 4294967295.0));
  }
  if (!field("minimized").is_boolean()) return std::nullopt;
  w.minimized = field("minimized").get<bool>();
  const auto stacking = unsigned_integer(field("stacking"));
  if (!stacking) return std::nullopt;
  w.stacking = *stacking;
  return w;
}

}  // namespace

std::string kwin_registry_poisoned_error() { return "KWin id registry poisoned"; }

std::optional<std::uint64_t> KwinIdRegistry::intern(const std::string& uuid) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::nullopt;
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i] == uuid) return kKwinIdBase + i;
  if (entries_.size() >= kKwinIdSpan) return std::nullopt;
  try {
    entries_.push_back(uuid);
  } catch (...) {
    poisoned_ = true;  // the list may be half-grown: nothing read from it is trusted again
    return std::nullopt;
  }
  return kKwinIdBase + entries_.size() - 1;
}

Expected<std::optional<std::string>, std::string> KwinIdRegistry::entry(std::uint64_t window) const {
  std::lock_guard lock(mutex_);
  if (poisoned_) return unexpected(kwin_registry_poisoned_error());
  if (window < kKwinIdBase || window - kKwinIdBase >= entries_.size()) return std::optional<std::string>();
  return std::optional<std::string>(entries_[window - kKwinIdBase]);
}

Expected<std::optional<std::uint64_t>, std::string> KwinIdRegistry::find(const std::string& uuid) const {
  std::lock_guard lock(mutex_);
  if (poisoned_) return unexpected(kwin_registry_poisoned_error());
  const std::string wanted = without_braces(uuid);
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (without_braces(entries_[i]) == wanted) return std::optional<std::uint64_t>(kKwinIdBase + i);
  return std::optional<std::uint64_t>();
}

void KwinIdRegistry::reset() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  poisoned_ = false;
}

KwinIdRegistry& kwin_id_registry() {
  static KwinIdRegistry registry;
  return registry;
}

void poison_kwin_id_registry_for_tests(KwinIdRegistry& registry) {
  std::lock_guard lock(registry.mutex_);
  registry.poisoned_ = true;
}

std::optional<KwinHelperOwner> resolve_kwin_helper_owner() {
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  auto connection = session_connection(deadline);
  if (!connection) return std::nullopt;
  try {
    auto bus = sdbus::createProxy(**connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    std::string owner;
    bus->callMethod("GetNameOwner")
        .onInterface("org.freedesktop.DBus")
        .withTimeout(time_left(deadline))
        .withArguments(std::string(kHelperName))
        .storeResultsTo(owner);
    if (owner.empty() || owner[0] != ':') return std::nullopt;
    // The helper runs inside KWin: its name must sit on KWin's own
    // connection, which must be this user's trusted kwin_wayland.
    auto kwin = capture::resolve_trusted_kwin_owner(**connection, deadline);
    if (!kwin || *kwin != owner) return std::nullopt;
    auto helper = sdbus::createProxy(**connection, owner, kHelperPath);
    std::uint32_t version = 0;
    helper->callMethod("GetVersion")
        .onInterface(kHelperName)
        .withTimeout(time_left(deadline))
        .storeResultsTo(version);
    return KwinHelperOwner{owner, version};
  } catch (const sdbus::Error&) {
    return std::nullopt;
  }
}

Expected<std::string, std::string> kwin_helper_call(const std::string& owner, const std::string& method,
                                                    std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  auto connection = session_connection(deadline);
  if (!connection) return unexpected(connection.error());
  try {
    auto helper = sdbus::createProxy(**connection, owner, kHelperPath);
    std::string reply;
    helper->callMethod(method).onInterface(kHelperName).withTimeout(time_left(deadline)).storeResultsTo(reply);
    return reply;
  } catch (const sdbus::Error& e) {
    return unexpected(e.getName() + ": " + e.getMessage());
  }
}

std::optional<std::vector<KwinHelperWindow>> parse_kwin_helper_windows(const std::string& text) {
  const json reply = json::parse(text, nullptr, false);
  if (!reply.is_array()) return std::nullopt;
  std::set<std::uint64_t> tokens;
  int actives = 0;
  std::vector<KwinHelperWindow> windows;
  for (const auto& object : reply) {
    auto window = parse_window(object, tokens, actives);
    if (!window) return std::nullopt;
    windows.push_back(std::move(*window));
  }
  return windows;
}

std::optional<std::vector<KwinHelperWindow>> kwin_helper_windows(const std::string& owner) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto reply = kwin_helper_call(owner, "GetWindows");
    if (!reply) continue;
    if (auto windows = parse_kwin_helper_windows(*reply)) return windows;
  }
  return std::nullopt;
}

}  // namespace kiv::platform::compositor
