// The one error type of every SDK operation: ten kinds with fixed display
// texts that hosts match on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::sdk {

// How far an interrupted action got.
enum class ActionCompletion { NotStarted, Completed, Unknown };
std::string_view completion_name(ActionCompletion c);

struct SdkError {
  enum class Kind : std::uint8_t {
    configuration,      // "invalid SDK configuration: {}"
    invalid_arguments,  // "invalid arguments for {}: {}"
    transport,          // "daemon transport error on {}: {}"
    invalid_response,   // "invalid daemon response: {}"
    tool_failure,       // "{} failed: {}" (the exit code is not shown)
    shut_down,          // "the Kiv Driver SDK has been shut down"
    runtime_exists,     // "runtime_already_exists: one direct Kiv Driver runtime is already active in this process"
    private_worker,     // "private worker error: {}"
    remote,             // "remote Driver error: {}"
    interrupted,        // "driver action was interrupted ({}): {}"
  };
  Kind kind = Kind::configuration;
  std::string message;
  // invalid_arguments: the tool; transport: the endpoint; tool_failure: the
  // operation.
  std::string subject;
  // tool_failure: the exit code as decimal text, empty when none.
  std::string exit_code;
  // interrupted: how far the action got.
  ActionCompletion completion = ActionCompletion::Unknown;

  static SdkError configuration(std::string message);
  static SdkError invalid_arguments(std::string tool, std::string message);
  static SdkError transport(std::string endpoint, std::string message);
  static SdkError invalid_response(std::string message);
  static SdkError tool_failure(std::string operation, std::string message, std::string exit_code);
  static SdkError shut_down();
  static SdkError runtime_exists();
  static SdkError private_worker(std::string message);
  static SdkError remote(std::string message);
  static SdkError interrupted(ActionCompletion completion, std::string message);

  // The display text of the kind with its fields.
  std::string display() const;
  bool operator==(const SdkError&) const = default;
};

}  // namespace kiv::sdk
