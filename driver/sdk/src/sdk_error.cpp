#include "kiv/sdk/sdk_error.hpp"

namespace kiv::sdk {

std::string_view completion_name(ActionCompletion c) {
  switch (c) {
    case ActionCompletion::NotStarted: return "NotStarted";
    case ActionCompletion::Completed: return "Completed";
    case ActionCompletion::Unknown: return "Unknown";
  }
  return "Unknown";
}

namespace {
SdkError make(SdkError::Kind kind, std::string message = {}, std::string subject = {}, std::string exit_code = {}) {
  SdkError e;
  e.kind = kind;
  e.message = std::move(message);
  e.subject = std::move(subject);
  e.exit_code = std::move(exit_code);
  return e;
}
}  // namespace

SdkError SdkError::configuration(std::string message) { return make(Kind::configuration, std::move(message)); }
SdkError SdkError::invalid_arguments(std::string tool, std::string message) {
  return make(Kind::invalid_arguments, std::move(message), std::move(tool));
}
SdkError SdkError::transport(std::string endpoint, std::string message) {
  return make(Kind::transport, std::move(message), std::move(endpoint));
}
SdkError SdkError::invalid_response(std::string message) { return make(Kind::invalid_response, std::move(message)); }
SdkError SdkError::tool_failure(std::string operation, std::string message, std::string exit_code) {
  return make(Kind::tool_failure, std::move(message), std::move(operation), std::move(exit_code));
}
SdkError SdkError::shut_down() { return make(Kind::shut_down); }
SdkError SdkError::runtime_exists() { return make(Kind::runtime_exists); }
SdkError SdkError::private_worker(std::string message) { return make(Kind::private_worker, std::move(message)); }
SdkError SdkError::remote(std::string message) { return make(Kind::remote, std::move(message)); }
SdkError SdkError::interrupted(ActionCompletion completion, std::string message) {
  SdkError e = make(Kind::interrupted, std::move(message));
  e.completion = completion;
  return e;
}

std::string SdkError::display() const {
  switch (kind) {
    case Kind::configuration: return "invalid SDK configuration: " + message;
    case Kind::invalid_arguments: return "invalid arguments for " + subject + ": " + message;
    case Kind::transport: return "daemon transport error on " + subject + ": " + message;
    case Kind::invalid_response: return "invalid daemon response: " + message;
    case Kind::tool_failure: return subject + " failed: " + message;
    case Kind::shut_down: return "the Kiv Driver SDK has been shut down";
    case Kind::runtime_exists:
      return "runtime_already_exists: one direct Kiv Driver runtime is already active in this process";
    case Kind::private_worker: return "private worker error: " + message;
    case Kind::remote: return "remote Driver error: " + message;
    case Kind::interrupted:
      return "driver action was interrupted (" + std::string(completion_name(completion)) + "): " + message;
  }
  return message;
}

}  // namespace kiv::sdk
