#include "focus/compositor_sway.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "compositor/sway_ipc.hpp"

namespace kiv::platform::focus {

namespace {

constexpr std::uint32_t kRunCommand = 0;
constexpr std::uint32_t kGetConfig = 9;
constexpr std::chrono::milliseconds kDefaultTransactionTimeout{200};
constexpr auto kPollPeriod = std::chrono::milliseconds(10);

// Parses JSON refusing a key given twice in one object.
nlohmann::json parse_strict(const std::string& text) {
  std::vector<std::set<std::string>> keys;
  auto callback = [&keys](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) keys.emplace_back();
    if (event == E::object_end && !keys.empty()) keys.pop_back();
    if (event == E::key && !keys.empty() && !keys.back().insert(parsed.get<std::string>()).second)
      throw std::runtime_error("duplicate key " + parsed.get<std::string>());
    return true;
  };
  return nlohmann::json::parse(text, callback);
}

}  // namespace

std::optional<std::string> sway_command_reply_problem(const std::string& command, const std::string& payload) {
  nlohmann::json reply;
  try {
    reply = parse_strict(payload);
  } catch (const std::exception& e) {
    return std::string("invalid Sway command reply: ") + e.what();
  }
  if (!reply.is_array()) return std::string("invalid Sway command reply: not an array");
  for (const auto& outcome : reply) {
    if (!outcome.is_object()) return std::string("invalid Sway command reply: an entry is not an object");
    auto success = outcome.find("success");
    if (success == outcome.end() || !success->is_boolean())
      return std::string("invalid Sway command reply: missing boolean `success`");
    auto error = outcome.find("error");
    if (error != outcome.end() && !error->is_null() && !error->is_string())
      return std::string("invalid Sway command reply: `error` is not text");
  }
  if (reply.empty()) return "Sway ran no command for `" + command + "`";
  for (const auto& outcome : reply) {
    if (outcome["success"].get<bool>()) continue;
    auto error = outcome.find("error");
    const std::string reason = error != outcome.end() && error->is_string() ? error->get<std::string>()
                                                                             : std::string("no reason given");
    return "Sway refused `" + command + "`: " + reason;
  }
  return std::nullopt;
}

std::chrono::milliseconds sway_transaction_timeout(const std::string& get_config_reply) {
  std::string text;
  try {
    text = nlohmann::json::parse(get_config_reply).at("config").get<std::string>();
  } catch (const std::exception&) {
    return kDefaultTransactionTimeout;
  }
  std::istringstream lines(text);
  std::string line;
  auto timeout = kDefaultTransactionTimeout;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string key;
    long long ms = -1;
    // Sway takes the last setting; a malformed one it refuses keeps the last good one.
    if (words >> key && key == "txn_timeout" && words >> ms && ms > 0 && ms <= 60'000)
      timeout = std::chrono::milliseconds(ms);
  }
  return timeout;
}

std::chrono::milliseconds sway_layout_shown_bound(compositor::Clock::time_point deadline) {
  // The configuration is read once per process: reloading it is rare and a
  // stale value only changes how long the pointer waits.
  static std::mutex mutex;
  static std::optional<std::chrono::milliseconds> known;
  std::lock_guard lock(mutex);
  if (!known) {
    auto reply = compositor::sway_ipc_request(kGetConfig, "", deadline);
    if (!reply) return 2 * kDefaultTransactionTimeout;
    known = sway_transaction_timeout(*reply);
  }
  return 2 * *known;
}

Result<std::optional<SwayFocusedWindow>> sway_window_records(compositor::Clock::time_point deadline) {
  auto windows = compositor::sway_windows(deadline);
  if (!windows) return fail(windows.error());
  for (const auto& w : *windows) {
    if (w.focused && w.pid > 0 && w.id >= 0)
      return std::optional<SwayFocusedWindow>(SwayFocusedWindow{w.pid, static_cast<std::uint64_t>(w.id)});
  }
  return std::optional<SwayFocusedWindow>();
}

Result<Done> sway_focus_container(std::int32_t pid, std::uint64_t con_id, compositor::Clock::time_point deadline) {
  const std::string command = "[con_id=" + std::to_string(con_id) + "] focus";
  const std::string refused = "Sway refused to focus exact container " + std::to_string(con_id) + ": ";
  auto reply = compositor::sway_ipc_request(kRunCommand, command, deadline);
  if (!reply) return fail(refused + reply.error().message());
  if (auto problem = sway_command_reply_problem(command, *reply)) return fail(refused + *problem);
  // A read error, no focused window or another one only means "not yet".
  const SwayFocusedWindow wanted{pid, con_id};
  for (;;) {
    auto focused = sway_window_records(deadline);
    if (focused && *focused && **focused == wanted && compositor::Clock::now() < deadline) return Done{};
    if (compositor::Clock::now() + kPollPeriod >= deadline) break;
    std::this_thread::sleep_for(kPollPeriod);
  }
  return fail("Sway did not confirm focus on exact container " + std::to_string(con_id));
}

}  // namespace kiv::platform::focus
