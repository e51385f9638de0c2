// Calls to one application sent one right behind the other, each without
// waiting for the answer of the one before: they cost about one round trip
// together instead of one each. The application reads them from one
// connection in the order sent and answers them in that order, so a read
// sent behind a write sees the write. Each call takes the current call
// budget when it is sent (what is left of the operation deadline, at most
// 3 s) and sends nothing when none is left.
//
//   CallsTogether calls(bus);
//   auto role = calls.send(ref, "org.a11y.atspi.Accessible", "GetRoleName");
//   auto state = calls.send(ref, "org.a11y.atspi.Accessible", "GetState");
//   auto name = calls.value<std::string>(role);   // waits for that answer
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <cstddef>
#include <memory>
#include <string>

#include "atspi/native/connection.hpp"
#include "atspi/native/outcome.hpp"

namespace kiv::platform::atspi {

class CallsTogether {
 public:
  explicit CallsTogether(std::shared_ptr<dbus::Bus> bus);
  ~CallsTogether();
  CallsTogether(const CallsTogether&) = delete;
  CallsTogether& operator=(const CallsTogether&) = delete;

  // Sends one call now; its number for the answer.
  template <class... Args>
  std::size_t send(const AtspiObjectRef& ref, const std::string& interface, const char* member, const Args&... args) {
    auto call = bus_->new_call(ref.bus_name, ref.path, interface, member);
    if (!call) return settled(call.error());
    try {
      ((*call << args), ...);
    } catch (const sdbus::Error& e) {
      return settled(dbus::from_sdbus(e));
    }
    return dispatch(*call);
  }
  // Properties.Get of one property.
  std::size_t send_property(const AtspiObjectRef& ref, const std::string& interface, const std::string& property);

  // The answer of call `i`, waited for until that call's budget ends.
  dbus::Outcome<sdbus::MethodReply> answer(std::size_t i);

  // The answer read as T.
  template <class T>
  dbus::Outcome<T> value(std::size_t i) {
    return dbus::reply_value<T>(answer(i));
  }
  // The answer of a send_property read as T.
  template <class T>
  dbus::Outcome<T> property(std::size_t i) {
    return dbus::variant_value<T>(value<sdbus::Variant>(i));
  }

  struct State;

 private:
  std::size_t dispatch(sdbus::MethodCall& call);
  std::size_t settled(dbus::Outcome<sdbus::MethodReply> outcome);

  std::shared_ptr<dbus::Bus> bus_;
  std::shared_ptr<State> state_;
};

}  // namespace kiv::platform::atspi
