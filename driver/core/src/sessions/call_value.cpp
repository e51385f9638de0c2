#include "kiv/core/sessions/call_value.hpp"

#include <utility>

namespace kiv::core {

namespace {
thread_local CallValue tl_call_value;
}  // namespace

CallValue current_call_value() { return tl_call_value; }

CallValueScope::CallValueScope(CallValue value) : previous_(std::exchange(tl_call_value, std::move(value))) {}

CallValueScope::~CallValueScope() { tl_call_value = std::move(previous_); }

}  // namespace kiv::core
