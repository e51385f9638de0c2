// One bounded method call on an element's interface, for the element
// operations' writes (SetTextContents, InsertText, SelectChild): it takes
// what is left of the operation deadline, at most 3 s, and sends nothing
// when nothing is left.
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include "atspi/native/bounded.hpp"
#include "atspi/native/deadline.hpp"

namespace kiv::platform::element {

template <class T, class... Args>
atspi::Outcome<T> bounded_member_call(const atspi::InterfaceProxy& p, const char* member, const Args&... args) {
  auto budget = atspi::current_call_budget();
  if (budget <= atspi::Clock::duration::zero()) return atspi::TimedOut{};
  auto call = p.bus->new_call(p.ref.bus_name, p.ref.path, p.interface, member);
  if (!call) return call.error();
  try {
    ((*call << args), ...);
  } catch (const sdbus::Error& e) {
    return dbus::from_sdbus(e);
  }
  return dbus::reply_value<T>(p.bus->call(*call, budget));
}

}  // namespace kiv::platform::element
