#include "kiv/core/service/portal_probe.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace kiv::core {

namespace {

Expected<bool, std::string> ask_name_has_owner(std::chrono::milliseconds limit) {
  std::unique_ptr<sdbus::IConnection> connection;
  try {
    connection = sdbus::createSessionBusConnection();
  } catch (const sdbus::Error& e) {
    return unexpected("xdg-desktop-portal session bus unreachable: " + e.getMessage());
  }
  std::unique_ptr<sdbus::IProxy> bus;
  try {
    bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  } catch (const sdbus::Error& e) {
    return unexpected("dbus proxy creation failed: " + e.getMessage());
  }
  try {
    bool owned = false;
    bus->callMethod("NameHasOwner")
        .onInterface("org.freedesktop.DBus")
        .withTimeout(limit)
        .withArguments(std::string("org.freedesktop.portal.Desktop"))
        .storeResultsTo(owned);
    return owned;
  } catch (const sdbus::Error& e) {
    return unexpected("name_has_owner failed: " + e.getMessage());
  }
}

}  // namespace

Expected<bool, std::string> portal_available(std::chrono::milliseconds limit) {
  const std::string timed_out = "xdg-desktop-portal availability probe timed out";
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Expected<bool, std::string>> answer;
  };
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, limit] {
      Expected<bool, std::string> answer = unexpected(std::string("xdg-desktop-portal availability probe failed"));
      try {
        answer = ask_name_has_owner(limit);
      } catch (const std::exception& e) {
        answer = unexpected("xdg-desktop-portal availability probe failed: " + std::string(e.what()));
      }
      std::lock_guard lock(shared->mu);
      shared->answer = std::move(answer);
      shared->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return unexpected("xdg-desktop-portal availability probe could not start: " + std::string(e.what()));
  }
  std::unique_lock lock(shared->mu);
  if (!shared->cv.wait_for(lock, limit, [&] { return shared->answer.has_value(); })) return unexpected(timed_out);
  return std::move(*shared->answer);
}

}  // namespace kiv::core
