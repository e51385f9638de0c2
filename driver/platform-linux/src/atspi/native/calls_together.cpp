#include "atspi/native/calls_together.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "atspi/native/deadline.hpp"

namespace kiv::platform::atspi {

struct CallsTogether::State {
  struct Slot {
    std::optional<dbus::Outcome<sdbus::MethodReply>> reply;
    Clock::time_point deadline;
  };
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Slot> slots;
};

CallsTogether::CallsTogether(std::shared_ptr<dbus::Bus> bus)
    : bus_(std::move(bus)), state_(std::make_shared<State>()) {}

// Answers that come after the wait ended find no state and are dropped.
CallsTogether::~CallsTogether() = default;

std::size_t CallsTogether::settled(dbus::Outcome<sdbus::MethodReply> outcome) {
  std::lock_guard lock(state_->mutex);
  state_->slots.push_back({std::move(outcome), Clock::now()});
  return state_->slots.size() - 1;
}

std::size_t CallsTogether::dispatch(sdbus::MethodCall& call) {
  const auto budget = current_call_budget();
  if (budget <= Clock::duration::zero()) return settled(dbus::TimedOut{});
  std::size_t index = 0;
  {
    std::lock_guard lock(state_->mutex);
    state_->slots.push_back({std::nullopt, Clock::now() + budget});
    index = state_->slots.size() - 1;
  }
  std::weak_ptr<State> weak = state_;
  bus_->call_async(call, budget, [weak, index](dbus::Outcome<sdbus::MethodReply> reply) {
    auto state = weak.lock();
    if (!state) return;
    std::lock_guard lock(state->mutex);
    state->slots[index].reply.emplace(std::move(reply));
    state->cv.notify_all();
  });
  return index;
}

std::size_t CallsTogether::send_property(const AtspiObjectRef& ref, const std::string& interface,
                                         const std::string& property) {
  return send(ref, "org.freedesktop.DBus.Properties", "Get", interface, property);
}

dbus::Outcome<sdbus::MethodReply> CallsTogether::answer(std::size_t i) {
  std::unique_lock lock(state_->mutex);
  if (i >= state_->slots.size()) return dbus::DbusError{"", "no such call was sent"};
  const auto deadline = state_->slots[i].deadline;
  state_->cv.wait_until(lock, deadline, [&] { return state_->slots[i].reply.has_value(); });
  auto& slot = state_->slots[i];
  if (!slot.reply) return dbus::TimedOut{};
  auto out = std::move(*slot.reply);
  slot.reply.reset();
  slot.reply.emplace(dbus::DbusError{"", "the answer was already taken"});
  return out;
}

}  // namespace kiv::platform::atspi
