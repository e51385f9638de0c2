// The exact process a call is about, in the form consent records and
// kill_app compare: its fingerprint as kill_app attests it and, where the
// installed applications are known, its application identity.
#pragma once

#include <cstdint>
#include <optional>

#include "kiv/contract/json.hpp"
#include "kiv/core/pipeline/driver_tool.hpp"
#include "kiv/core/pipeline/process_fingerprint.hpp"

namespace kiv::core {

struct DriverCore;
struct CallContext;

// kill_app's attestation of a pid; none on any failure.
Task<std::optional<ProcessFingerprint>> attested_process_fingerprint(DriverCore& core, std::int64_t pid);

// Adds `fingerprint`, `bundle_id` and `launch_path` of the process to a
// consent descriptor (the window's owner when the platform names it).
Task<void> complete_process_target(DriverCore& core, Json& consent_args, std::int64_t pid, const CallContext& context);

}  // namespace kiv::core
