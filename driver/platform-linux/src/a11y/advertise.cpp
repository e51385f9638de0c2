#include "a11y/advertise.hpp"

#include <pthread.h>

#include <sdbus-c++/sdbus-c++.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "atspi/native/connection.hpp"
#include "atspi/native/dbus.hpp"
#include "kiv/platform/accessibility.hpp"
#include "proc/text.hpp"

namespace kiv::platform::a11y {

namespace {

// Advertising has no limit of its own; the D-Bus default bounds each exchange.
constexpr auto kExchangeLimit = std::chrono::seconds(25);

bool read_status_flag(dbus::Bus& bus, const std::string& property) {
  auto call = bus.new_call("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get");
  if (!call) return false;
  try {
    *call << std::string("org.a11y.Status") << property;
    auto reply = bus.call(*call, kExchangeLimit);
    if (!reply.ok()) return false;
    sdbus::Variant v;
    reply.value() >> v;
    return v.containsValueOfType<bool>() && v.get<bool>();
  } catch (const sdbus::Error&) {
    return false;
  }
}

Result<Done> set_status_flag(dbus::Bus& bus, const std::string& property) {
  auto call = bus.new_call("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set");
  if (!call) return fail(call.error().text());
  try {
    *call << std::string("org.a11y.Status") << property << sdbus::Variant(true);
  } catch (const sdbus::Error& e) {
    return fail(e.getName() + ": " + e.getMessage());
  }
  auto reply = bus.call(*call, kExchangeLimit);
  if (reply.timed_out()) return fail("setting " + property + " timed out");
  if (reply.failed()) return fail(reply.error().text());
  return Done{};
}

std::optional<std::string> environment(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

A11yAdvertiseMode default_advertise_mode(const std::optional<std::string>& desktop) {
  if (!desktop) return A11yAdvertiseMode::all;
  bool gnome = false, cosmic = false;
  std::size_t pos = 0;
  const std::string& d = *desktop;
  while (pos <= d.size()) {
    auto end = d.find_first_of(":;", pos);
    std::string piece = proc::ascii_lower(proc::trim(d.substr(pos, end == std::string::npos ? std::string::npos : end - pos)));
    if (piece == "cinnamon" || piece == "x-cinnamon") return A11yAdvertiseMode::none;
    gnome = gnome || piece == "gnome";
    cosmic = cosmic || piece == "cosmic";
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  if (gnome || cosmic) return A11yAdvertiseMode::is_enabled_only;
  return A11yAdvertiseMode::all;
}

A11yAdvertiseMode advertise_mode_from(const std::function<std::optional<std::string>(const char*)>& getenv) {
  if (getenv("KIV_DRIVER_RS_DISABLE_A11Y_ADVERTISE")) return A11yAdvertiseMode::none;
  if (auto mode = getenv("KIV_DRIVER_RS_A11Y_ADVERTISE_MODE"); mode && proc::valid_utf8(*mode)) {
    std::string m = proc::ascii_lower(proc::trim(*mode));
    if (m == "all") return A11yAdvertiseMode::all;
    if (m == "is_enabled_only") return A11yAdvertiseMode::is_enabled_only;
    if (m == "none") return A11yAdvertiseMode::none;
  }
  std::optional<std::string> desktop;
  for (const char* name : {"XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION"}) {
    if (auto v = getenv(name); v && proc::valid_utf8(*v)) {
      desktop = v;
      break;
    }
  }
  return default_advertise_mode(desktop);
}

Result<Done> advertise_accessibility_on_bus(A11yAdvertiseMode mode) {
  auto bus = dbus::Bus::connect_session();
  if (!bus) return fail(bus.error().text());
  if (mode == A11yAdvertiseMode::all && !read_status_flag(**bus, "ScreenReaderEnabled")) {
    if (auto set = set_status_flag(**bus, "ScreenReaderEnabled"); !set) return set;
  }
  if (!read_status_flag(**bus, "IsEnabled")) {
    if (auto set = set_status_flag(**bus, "IsEnabled"); !set) return set;
  }
  return Done{};
}

Result<Done> advertise_accessibility(A11yAdvertiseMode mode) { return advertise_accessibility_on_bus(mode); }

}  // namespace kiv::platform::a11y

namespace kiv::platform {

void run_atspi_event_listener(const std::function<void(std::optional<Error>)>& report) {
  atspi::warm_up_atspi_connection(report);
}

std::optional<Error> start_atspi_listener(std::chrono::milliseconds wait) {
  const char* no_bridge = std::getenv("NO_AT_BRIDGE");
  if (no_bridge != nullptr && std::string(no_bridge) == "1") return std::nullopt;
  auto promise = std::make_shared<std::promise<std::optional<Error>>>();
  auto future = promise->get_future();
  try {
    std::thread listener([promise] {
      pthread_setname_np(pthread_self(), "kiv-atspi-listener");
      bool reported = false;
      run_atspi_event_listener([&](std::optional<Error> outcome) {
        if (!reported) promise->set_value(std::move(outcome));
        reported = true;
      });
      if (!reported) promise->set_value(Error("AT-SPI listener initialization thread panicked"));
    });
    listener.detach();
  } catch (const std::system_error& e) {
    return Error(e.what());
  }
  if (future.wait_for(wait) != std::future_status::ready) {
    return Error("AT-SPI listener initialization did not complete within " + std::to_string(wait.count()) +
                 " ms; continuing in the background");
  }
  return future.get();
}

void start_accessibility_advertise() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto mode = a11y::advertise_mode_from(a11y::environment);
    if (mode == a11y::A11yAdvertiseMode::none) return;
    try {
      std::thread advertiser([mode] {
        pthread_setname_np(pthread_self(), "kiv-a11y-advertise");
        (void)a11y::advertise_accessibility(mode);  // failures are not reported
      });
      advertiser.join();
    } catch (const std::system_error&) {
    }
  });
}

}  // namespace kiv::platform
