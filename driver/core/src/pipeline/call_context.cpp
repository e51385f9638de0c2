#include "kiv/core/pipeline/call_context.hpp"

namespace kiv::core {
namespace {
thread_local std::optional<std::string> thread_connection;
}

std::optional<std::string> current_call_connection(const CallContext* context) {
  if (context != nullptr && context->scope) return context->scope->connection;
  return thread_connection;
}

void set_thread_call_connection(std::optional<std::string> connection) { thread_connection = std::move(connection); }

}  // namespace kiv::core
