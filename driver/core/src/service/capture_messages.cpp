#include "kiv/core/service/capture_messages.hpp"

namespace kiv::core {

std::string_view capture_lookup_message(CaptureLookupError e) {
  switch (e) {
    case CaptureLookupError::Unknown: return "capture id is unknown";
    case CaptureLookupError::Expired: return "capture has expired";
    case CaptureLookupError::GenerationMismatch: return "capture belongs to another runtime or session generation";
    case CaptureLookupError::TargetMismatch: return "capture belongs to another target";
  }
  return "";
}

std::string_view capture_lookup_debug(CaptureLookupError e) {
  switch (e) {
    case CaptureLookupError::Unknown: return "Unknown";
    case CaptureLookupError::Expired: return "Expired";
    case CaptureLookupError::GenerationMismatch: return "GenerationMismatch";
    case CaptureLookupError::TargetMismatch: return "TargetMismatch";
  }
  return "";
}

std::string_view capture_point_message(const CaptureActionError& e) {
  switch (e.kind) {
    case CaptureActionError::Kind::Lookup: return capture_lookup_message(e.lookup);
    case CaptureActionError::Kind::InvalidScreenshotPoint:
      return "screenshot point must be finite and within the encoded capture";
    case CaptureActionError::Kind::InvalidMappedPoint: return "mapped action point is not finite";
    case CaptureActionError::Kind::NativeActionFrameMismatch:
      return "capture native action frame no longer matches the live target";
  }
  return "";
}

std::string capture_point_debug(const CaptureActionError& e) {
  switch (e.kind) {
    case CaptureActionError::Kind::Lookup: return "Lookup(" + std::string(capture_lookup_debug(e.lookup)) + ")";
    case CaptureActionError::Kind::InvalidScreenshotPoint: return "InvalidScreenshotPoint";
    case CaptureActionError::Kind::InvalidMappedPoint: return "InvalidMappedPoint";
    case CaptureActionError::Kind::NativeActionFrameMismatch: return "NativeActionFrameMismatch";
  }
  return "";
}

}  // namespace kiv::core
