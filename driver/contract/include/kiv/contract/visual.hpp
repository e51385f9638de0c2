// Records of parse_visual_regions: the request, the echoed capture
// provenance with its coordinate transform, the parse result and the typed
// failure, with the invariant checks that the schemas cannot express.
//
// Reading a record never runs the invariant checks; call the validate_*
// functions (or check_parse_visual_regions_output for a JSON result) after
// reading. Every violation leaves the system as its fixed message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/contract/record.hpp"

namespace kiv::contract {

enum class VisualRegionKind { text, icon };
KIV_ENUM(VisualRegionKind, "text", "icon")

enum class VisualParseErrorCode {
  not_installed,
  capture_not_found,
  capture_expired,
  capture_stale,
  capture_generation_mismatch,
  unsupported_target,
  unsupported_platform,
  incompatible_protocol,
  invalid_frame,
  worker_launch_failed,
  worker_crashed,
  worker_cancelled,
  timeout,
  resource_limit_exceeded,
  artifact_invalid,
  inference_failed,
};
KIV_ENUM_DOC(VisualParseErrorCode, "Stable machine-readable failures for capture lookup and visual parsing.",
             "not_installed", "capture_not_found", "capture_expired", "capture_stale", "capture_generation_mismatch",
             "unsupported_target", "unsupported_platform", "incompatible_protocol", "invalid_frame",
             "worker_launch_failed", "worker_crashed", "worker_cancelled", "timeout", "resource_limit_exceeded",
             "artifact_invalid", "inference_failed")

// The broken rules of the visual records, in code order (code = value).
enum class VisualContractViolation : std::uint8_t {
  capture_id_empty,
  capture_source_invalid,
  screenshot_reference_empty,
  screenshot_dimensions_invalid,
  screenshot_mime_type_invalid,
  screenshot_sha256_invalid,
  capture_metadata_empty,
  action_transform_invalid,
  min_confidence_invalid,
  max_regions_invalid,
  kinds_invalid,
  result_schema_invalid,
  region_size_invalid,
  region_bounds_exceed_screenshot,
  region_confidence_invalid,
  region_id_empty,
  region_ids_not_unique,
  region_content_mismatch,
  region_reference_unknown,
  region_self_reference,
  region_parent_cycle,
  parser_identity_invalid,
  warning_empty,
  timing_exceeds_duration,
  request_id_empty,
  parse_error_text_empty,
};
using VisualValidationError = VisualContractViolation;

// The fixed message of a violation.
std::string_view message(VisualContractViolation violation);

inline constexpr std::string_view kVisualRegionsSchemaId = "kiv.visual_regions_v1";

// Parse controls; every member may be absent.
struct ParseVisualRegionsOptions {
  std::optional<std::vector<VisualRegionKind>> kinds;
  std::optional<double> min_confidence;
  std::optional<std::uint32_t> max_regions;
  KIV_RECORD(ParseVisualRegionsOptions);
};

// The arguments of parse_visual_regions. Unknown members are refused, and so
// is an explicit null for `options`.
struct ParseVisualRegionsInput {
  std::string capture_id;
  ParseVisualRegionsOptions options;
  KIV_RECORD(ParseVisualRegionsInput);
};

// The members of the two capture sources (below).
struct VisualWindowSource {
  std::uint32_t pid = 0;
  std::uint64_t window_id = 0;
  KIV_RECORD(VisualWindowSource);
};
struct VisualPrimaryDesktopSource {
  std::string display_id;
  KIV_RECORD(VisualPrimaryDesktopSource);
};

// The screen content that produced a capture: one window or the primary
// desktop. Travels as one object tagged by `kind`.
struct VisualCaptureSource {
  using Window = VisualWindowSource;
  using PrimaryDesktop = VisualPrimaryDesktopSource;
  std::variant<Window, PrimaryDesktop> value;

  static ReadError read_json(const Json& json, VisualCaptureSource& out);
  static void write_json(const VisualCaptureSource& in, Json& out);
  static Json json_schema(SchemaGen& gen);
  friend bool operator==(const VisualCaptureSource&, const VisualCaptureSource&) = default;
};

// How a pixel of the encoded screenshot maps to action coordinates:
//   action_x = m11 * px + m12 * py + tx
//   action_y = m21 * px + m22 * py + ty
// `screenshot_pixels` is the identity.
struct VisualScreenshotPixels {
  friend bool operator==(const VisualScreenshotPixels&, const VisualScreenshotPixels&) = default;
};
struct VisualAffineTransform {
  double m11 = 1, m12 = 0, m21 = 0, m22 = 1, tx = 0, ty = 0;
  KIV_RECORD(VisualAffineTransform);
};
struct VisualActionCoordinateSpace {
  using ScreenshotPixels = VisualScreenshotPixels;
  using Affine = VisualAffineTransform;
  std::variant<ScreenshotPixels, Affine> value;

  static ReadError read_json(const Json& json, VisualActionCoordinateSpace& out);
  static void write_json(const VisualActionCoordinateSpace& in, Json& out);
  static Json json_schema(SchemaGen& gen);
  friend bool operator==(const VisualActionCoordinateSpace&, const VisualActionCoordinateSpace&) = default;
};

struct VisualScreenshotReference {
  std::string reference;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string mime_type;
  std::optional<std::string> sha256;
  KIV_RECORD(VisualScreenshotReference);
};

struct VisualCaptureProvenance {
  std::string capture_id;
  VisualCaptureSource source;
  VisualScreenshotReference screenshot;
  VisualActionCoordinateSpace action_coordinate_space;
  std::optional<std::string> captured_at;
  KIV_RECORD(VisualCaptureProvenance);
};

struct VisualParserMetadata {
  std::string extension_id;
  std::string extension_version;
  std::string model_id;
  std::string model_version;
  std::optional<std::string> runtime;
  std::optional<std::string> backend;
  std::optional<std::string> model_source_revision;
  std::optional<std::string> model_manifest_sha256;
  std::optional<std::string> onnx_runtime_version;
  std::optional<std::string> onnx_runtime_library_sha256;
  std::optional<std::string> fixture_sha256;
  KIV_RECORD(VisualParserMetadata);
};

// Half-open pixel-edge box [x, x + width) x [y, y + height) in the encoded
// screenshot, origin top-left. Never scaled.
struct VisualRegionBounds {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  KIV_RECORD(VisualRegionBounds);
};

struct VisualRegion {
  std::string id;
  VisualRegionKind kind = VisualRegionKind::text;
  VisualRegionBounds bounds;
  std::optional<std::string> text;
  std::optional<std::string> label;
  double confidence = 0;
  bool interactive = false;
  std::optional<std::string> parent_id;
  std::optional<std::string> group_id;
  std::optional<std::uint32_t> reading_order;
  KIV_RECORD(VisualRegion);
};
// The perception worker sends its regions with the same fields, names and
// reading rules, already in source screenshot pixels.
using WorkerRegion = VisualRegion;

struct VisualParseWarning {
  std::string code;
  std::string message;
  std::optional<std::string> detail;
  KIV_RECORD(VisualParseWarning);
};

struct VisualParseTiming {
  std::uint64_t duration_ms = 0;
  std::optional<std::uint64_t> preprocess_ms;
  std::optional<std::uint64_t> inference_ms;
  KIV_RECORD(VisualParseTiming);
};

struct ParseVisualRegionsOutput {
  std::string schema;
  VisualCaptureProvenance capture;
  VisualParserMetadata parser;
  std::vector<VisualRegion> regions;
  std::vector<VisualParseWarning> warnings;
  VisualParseTiming timing;
  std::optional<std::string> request_id;
  KIV_RECORD(ParseVisualRegionsOutput);
};

// The typed failure of a visual parse. `retryable` is chosen where the
// failure is raised, not derived from the code.
struct VisualParseError {
  VisualParseErrorCode code = VisualParseErrorCode::not_installed;
  std::string message;
  bool retryable = false;
  std::optional<std::string> detail;
  KIV_RECORD(VisualParseError);
};

// Request invariants (capture id, min_confidence, max_regions, kinds), run
// by the parse tool after reading its arguments.
std::optional<VisualContractViolation> validate_parse_visual_regions_input(const ParseVisualRegionsInput& input);
inline std::optional<VisualContractViolation> check_parse_visual_regions_input(const ParseVisualRegionsInput& input) {
  return validate_parse_visual_regions_input(input);
}
std::optional<VisualContractViolation> validate_action_coordinate_space(const VisualActionCoordinateSpace& space);
std::optional<VisualContractViolation> validate_capture_provenance(const VisualCaptureProvenance& capture);
std::optional<VisualContractViolation> validate_parse_visual_regions_output(const ParseVisualRegionsOutput& output);

// The typed-output check of parse_visual_regions: the reader's message, or
// the first violation's message, or nothing.
ReadError check_parse_visual_regions_output(const Json& value);

}  // namespace kiv::contract
