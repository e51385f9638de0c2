// Outcomes of one D-Bus exchange: the value, the D-Bus client's error, or
// timed out. A time-out is never folded into the error: each caller decides
// what it means.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace kiv::platform::dbus {

struct DbusError {
  std::string name;     // D-Bus error name, e.g. org.freedesktop.DBus.Error.UnknownObject
  std::string message;  // its human-readable message
  // The display text: "name: message", or the message alone without a name.
  std::string text() const { return name.empty() ? message : name + ": " + message; }
};

struct TimedOut {};

template <class T>
class Outcome {
 public:
  Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Outcome(DbusError error) : v_(std::in_place_index<1>, std::move(error)) {}
  Outcome(TimedOut) : v_(std::in_place_index<2>) {}

  bool ok() const { return v_.index() == 0; }
  bool failed() const { return v_.index() == 1; }
  bool timed_out() const { return v_.index() == 2; }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  const DbusError& error() const { assert(failed()); return std::get<1>(v_); }

  // The same outcome carrying another value type; only for a failure or a time-out.
  template <class U>
  Outcome<U> forward() const {
    if (failed()) return error();
    assert(timed_out());
    return TimedOut{};
  }

 private:
  std::variant<T, DbusError, TimedOut> v_;
};

// The error of an interface that an object does not implement; nothing is
// sent for it. `iface` is the short name, e.g. "Action".
inline DbusError missing_interface_error(const std::string& iface) {
  return {"org.a11y.atspi.Error.MissingInterface", "the object does not implement " + iface};
}

}  // namespace kiv::platform::dbus
