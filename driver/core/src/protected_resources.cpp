#include "kiv/core/protected_resources.hpp"

#include <nlohmann/json.hpp>

#include "kiv/core/authz/file_transfer_scope.hpp"
#include "kiv/core/driver_core.hpp"

namespace kiv::core {

Task<ConsentResult> request_consent(DriverCore& core, const ConsentDescriptor& descriptor, const ConsentCaller& caller) {
  auto result = co_await request_consent(core.consent.get(), descriptor, caller);
  co_return result;
}

Task<std::optional<ToolResult>> authorize_file_transfer(DriverCore& core, std::string_view tool, Json& args,
                                                        const ConsentCaller& caller) {
  RecordingStore* recording = core.recording.get();
  RecordingDirSource recording_dir = [recording]() -> std::optional<std::string> {
    return recording ? recording->current_recording_dir() : std::nullopt;
  };
  auto refusal = co_await authorize_file_transfer_scope(tool, args, recording_dir, core.consent.get(), caller);
  co_return refusal;
}

}  // namespace kiv::core
