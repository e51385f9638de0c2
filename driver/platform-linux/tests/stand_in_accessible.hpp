// A stand-in accessible object on the accessibility bus, for behaviours a
// real toolkit never shows on demand: a DoAction that is never answered or
// answered false or with an error, action names that cannot be read, an
// application that answers one call and not the next. Real applications are
// tested against the GTK fixture; this only fills those gaps.
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "atspi/native/connection.hpp"

namespace kiv::platform::test {

struct StandInConfig {
  std::string role = "push button";
  std::vector<std::string> interfaces = {"org.a11y.atspi.Accessible", "org.a11y.atspi.Action"};
  // Action names; "!" makes GetName of that index fail.
  std::vector<std::string> actions = {"click"};
  bool nactions_unanswered = false;
  enum class DoAction { accept, decline, error, never } do_action = DoAction::accept;
  // Value interface (when listed in `interfaces`).
  double current = 0, minimum = 0, maximum = 100, increment = 1;
  bool increment_fails = false;
  bool maximum_fails = false;
};

class StandInAccessible {
 public:
  StandInAccessible(const std::string& bus_address, StandInConfig config) : config_(std::move(config)) {
    connection_ = sdbus::createSessionBusConnectionWithAddress(bus_address);
    object_ = sdbus::createObject(*connection_, "/org/kiv/standin");
    const char* acc = "org.a11y.atspi.Accessible";
    const char* act = "org.a11y.atspi.Action";
    const char* val = "org.a11y.atspi.Value";
    object_->registerMethod("GetRoleName").onInterface(acc).implementedAs([this] { return config_.role; });
    object_->registerMethod("GetInterfaces").onInterface(acc).implementedAs([this] { return config_.interfaces; });
    object_->registerMethod("GetChildren").onInterface(acc).implementedAs([] {
      return std::vector<sdbus::Struct<std::string, sdbus::ObjectPath>>{};
    });
    object_->registerProperty("Name").onInterface(acc).withGetter([] { return std::string("stand-in"); });
    object_->registerProperty("NActions").onInterface(act).withGetter([this] {
      if (config_.nactions_unanswered) throw sdbus::Error("org.kiv.Test.Unanswered", "not answered");
      return static_cast<std::int32_t>(config_.actions.size());
    });
    object_->registerMethod("GetName").onInterface(act).implementedAs([this](std::int32_t i) {
      if (i < 0 || static_cast<std::size_t>(i) >= config_.actions.size() || config_.actions[i] == "!") {
        throw sdbus::Error("org.a11y.atspi.Error.Failed", "no such action");
      }
      return config_.actions[static_cast<std::size_t>(i)];
    });
    object_->registerMethod("DoAction").onInterface(act).implementedAs(
        [this](sdbus::Result<bool>&& result, std::int32_t index) {
          std::lock_guard lock(mutex_);
          invoked_.push_back(index);
          switch (config_.do_action) {
            case StandInConfig::DoAction::accept: result.returnResults(true); break;
            case StandInConfig::DoAction::decline: result.returnResults(false); break;
            case StandInConfig::DoAction::error:
              result.returnError(sdbus::Error("org.freedesktop.DBus.Error.UnknownObject", "element vanished"));
              break;
            case StandInConfig::DoAction::never: unanswered_.push_back(std::move(result)); break;
          }
        });
    object_->registerProperty("CurrentValue")
        .onInterface(val)
        .withGetter([this] {
          std::lock_guard lock(mutex_);
          return config_.current;
        })
        .withSetter([this](const double& v) {
          std::lock_guard lock(mutex_);
          config_.current = v;
          written_.push_back(v);
        });
    object_->registerProperty("MinimumValue").onInterface(val).withGetter([this] { return config_.minimum; });
    object_->registerProperty("MaximumValue").onInterface(val).withGetter([this] {
      if (config_.maximum_fails) throw sdbus::Error("org.a11y.atspi.Error.Failed", "no maximum");
      return config_.maximum;
    });
    object_->registerProperty("MinimumIncrement").onInterface(val).withGetter([this] {
      if (config_.increment_fails) throw sdbus::Error("org.a11y.atspi.Error.Failed", "no increment");
      return config_.increment;
    });
    object_->finishRegistration();
    connection_->enterEventLoopAsync();
  }

  ~StandInAccessible() {
    connection_->leaveEventLoop();
    object_.reset();
  }

  atspi::AtspiObjectRef ref() const { return {connection_->getUniqueName(), "/org/kiv/standin"}; }

  std::vector<std::int32_t> invoked() {
    std::lock_guard lock(mutex_);
    return invoked_;
  }
  std::vector<double> written() {
    std::lock_guard lock(mutex_);
    return written_;
  }

 private:
  StandInConfig config_;
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IObject> object_;
  std::mutex mutex_;
  std::vector<std::int32_t> invoked_;
  std::vector<double> written_;
  std::vector<sdbus::Result<bool>> unanswered_;
};

}  // namespace kiv::platform::test
