// The display and debug forms of the capture registry's outcomes: what a
// tool writes when it turns a capture error into the text of an error
// result. The identifier form and the registry itself are in
// capture_registry.hpp.
#pragma once

#include <string>
#include <string_view>

#include "kiv/core/pipeline/capture_registry.hpp"

namespace kiv::core {

// The error of reading a capture identifier from text.
inline constexpr std::string_view kCaptureIdInvalidFormat = "capture id has an invalid format";

// "capture id is unknown", "capture has expired", "capture belongs to
// another runtime or session generation", "capture belongs to another
// target".
std::string_view capture_lookup_message(CaptureLookupError e);
// The variant name: "Unknown", "Expired", ...
std::string_view capture_lookup_debug(CaptureLookupError e);

// A point error shows its lookup kind's message for Lookup, else its own.
std::string_view capture_point_message(const CaptureActionError& e);
// "Lookup(Expired)", "InvalidScreenshotPoint", ...
std::string capture_point_debug(const CaptureActionError& e);

}  // namespace kiv::core
