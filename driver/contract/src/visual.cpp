#include "kiv/contract/visual.hpp"

#include <cfloat>
#include <cmath>
#include <set>
#include <unordered_map>

#include "kiv/contract/display.hpp"
#include "kiv/contract/field_schemas.hpp"
#include "kiv/contract/record_builder.hpp"

namespace kiv::contract {

std::string_view message(VisualContractViolation violation) {
  static constexpr std::string_view kMessages[] = {
      "capture_id must not be empty",
      "capture source must identify a positive window or the primary display",
      "screenshot reference must not be empty",
      "screenshot dimensions must be positive",
      "screenshot mime_type must be image/png",
      "screenshot sha256 must be a 64-character hex digest",
      "optional capture metadata must not be empty",
      "action coordinate transform must be finite and invertible",
      "min_confidence must be finite and between 0 and 1",
      "max_regions must be positive",
      "kinds must contain unique text or icon entries",
      "visual result schema is not kiv.visual_regions_v1",
      "visual region width and height must be positive",
      "visual region bounds exceed the screenshot",
      "region confidence must be finite and between 0 and 1",
      "visual region id must not be empty",
      "visual region ids must be unique within a result",
      "text and icon regions require matching content",
      "parent_id and group_id must reference a result region",
      "a region cannot parent or group itself",
      "parent_id references must not form a cycle",
      "parser and model identifiers and versions must not be empty",
      "warning code and message must not be empty",
      "timing components must not exceed total duration",
      "request_id must not be empty when present",
      "visual parse error message and optional detail must not be empty",
  };
  return kMessages[static_cast<std::size_t>(violation)];
}

// ---- Tagged unions ----

namespace {

// One variant of a union tagged by `kind`: its tag, the record describing
// its members (none for a variant without members) and its positional name.
struct TaggedVariant {
  std::string_view tag;
  const RecordDesc* body;
  std::string_view positional;  // "struct variant Union::Variant with N elements"
};

std::string elements_in_sequence(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

// Finds the variant named by `kind` (looked up wherever it stands in an
// object, first in an array). `index` receives the variant's position.
ReadError read_tag(const Json& json, std::string_view union_name, const std::vector<TaggedVariant>& variants,
                   std::size_t& index) {
  const Json* tag = nullptr;
  if (json.is_object()) {
    if (auto it = json.find("kind"); it != json.end()) tag = &*it;
  } else if (json.is_array()) {
    if (!json.empty()) tag = &json[0];
  } else {
    return invalid_type(json, "internally tagged enum " + std::string(union_name));
  }
  if (!tag) return missing_field("kind");
  if (!tag->is_string()) return invalid_type(*tag, "variant identifier");
  const auto& word = tag->get_ref<const std::string&>();
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    names.push_back(variants[i].tag);
    if (variants[i].tag == word) {
      index = i;
      return std::nullopt;
    }
  }
  return unknown_variant(word, names);
}

// Reads the members of the chosen variant: from the same object (the tag
// and unknown members are skipped), or from the array values after the tag.
ReadError read_variant_body(const Json& json, const TaggedVariant& variant, void* record) {
  const std::size_t members = variant.body ? variant.body->fields.size() : 0;
  if (json.is_object()) return variant.body ? variant.body->read(json, record) : std::nullopt;
  const std::size_t given = json.size() - 1;
  for (std::size_t i = 0; i < members; ++i) {
    if (i >= given) return "invalid length " + std::to_string(i) + ", expected " + std::string(variant.positional);
    if (auto err = variant.body->fields[i].read(json[i + 1], record)) return err;
  }
  if (given > members) return "invalid length " + std::to_string(given) + ", expected " + elements_in_sequence(members);
  return std::nullopt;
}

void write_tagged(const TaggedVariant& variant, const void* record, Json& out) {
  out = Json::object();
  out["kind"] = std::string(variant.tag);
  if (!variant.body) return;
  Json body;
  variant.body->write(record, body);
  for (auto& [key, value] : body.items()) out[key] = std::move(value);
}

// {"oneOf": [...]} of the variants in declaration order; each variant is its
// members' object schema with the `kind` constant added after them and
// "kind" first among the required keys.
Json tagged_schema(SchemaGen& gen, const char* union_name, const std::vector<TaggedVariant>& variants) {
  auto build = [&] {
    Json alternatives = Json::array();
    for (const auto& v : variants) {
      Json s = v.body ? v.body->object_schema(gen) : Json{{"type", "null"}};
      s["type"] = "object";
      if (!s.contains("properties")) s["properties"] = Json::object();
      s["properties"]["kind"] = Json{{"type", "string"}, {"const", std::string(v.tag)}};
      Json required = Json::array({"kind"});
      if (auto r = s.find("required"); r != s.end())
        for (const auto& k : *r) required.push_back(k);
      s["required"] = std::move(required);
      alternatives.push_back(std::move(s));
    }
    return Json{{"oneOf", std::move(alternatives)}};
  };
  if (gen.settings().inline_subschemas) return build();
  if (!gen.defs().contains(union_name)) gen.defs()[union_name] = build();
  return Json{{"$ref", std::string("#/$defs/") + union_name}};
}

const std::vector<TaggedVariant>& source_variants() {
  static const std::vector<TaggedVariant> v = {
      {"window", &VisualWindowSource::describe(), "struct variant VisualCaptureSource::Window with 2 elements"},
      {"primary_desktop", &VisualPrimaryDesktopSource::describe(),
       "struct variant VisualCaptureSource::PrimaryDesktop with 1 element"},
  };
  return v;
}

const std::vector<TaggedVariant>& space_variants() {
  static const std::vector<TaggedVariant> v = {
      {"screenshot_pixels", nullptr, "struct variant VisualActionCoordinateSpace::ScreenshotPixels with 0 elements"},
      {"affine", &VisualAffineTransform::describe(),
       "struct variant VisualActionCoordinateSpace::Affine with 6 elements"},
  };
  return v;
}

}  // namespace

const RecordDesc& VisualWindowSource::describe() {
  using R = VisualWindowSource;
  static const RecordDesc d =
      RecordBuilder<R>("VisualWindowSource").req<&R::pid>("pid").req<&R::window_id>("window_id").build();
  return d;
}

const RecordDesc& VisualPrimaryDesktopSource::describe() {
  using R = VisualPrimaryDesktopSource;
  static const RecordDesc d = RecordBuilder<R>("VisualPrimaryDesktopSource")
                                  .req<&R::display_id>("display_id", {.schema = primary_display_schema})
                                  .build();
  return d;
}

ReadError VisualCaptureSource::read_json(const Json& json, VisualCaptureSource& out) {
  const auto& variants = source_variants();
  std::size_t index = 0;
  if (auto err = read_tag(json, "VisualCaptureSource", variants, index)) return err;
  if (index == 0) {
    Window w;
    if (auto err = read_variant_body(json, variants[0], &w)) return err;
    out.value = w;
  } else {
    PrimaryDesktop p;
    if (auto err = read_variant_body(json, variants[1], &p)) return err;
    out.value = std::move(p);
  }
  return std::nullopt;
}

void VisualCaptureSource::write_json(const VisualCaptureSource& in, Json& out) {
  const auto& variants = source_variants();
  if (const auto* w = std::get_if<Window>(&in.value))
    write_tagged(variants[0], w, out);
  else
    write_tagged(variants[1], &std::get<PrimaryDesktop>(in.value), out);
}

Json VisualCaptureSource::json_schema(SchemaGen& gen) {
  return tagged_schema(gen, "VisualCaptureSource", source_variants());
}

const RecordDesc& VisualAffineTransform::describe() {
  using R = VisualAffineTransform;
  static const RecordDesc d = RecordBuilder<R>("VisualAffineTransform")
                                  .req<&R::m11>("m11")
                                  .req<&R::m12>("m12")
                                  .req<&R::m21>("m21")
                                  .req<&R::m22>("m22")
                                  .req<&R::tx>("tx")
                                  .req<&R::ty>("ty")
                                  .build();
  return d;
}

ReadError VisualActionCoordinateSpace::read_json(const Json& json, VisualActionCoordinateSpace& out) {
  const auto& variants = space_variants();
  std::size_t index = 0;
  if (auto err = read_tag(json, "VisualActionCoordinateSpace", variants, index)) return err;
  if (index == 0) {
    if (auto err = read_variant_body(json, variants[0], nullptr)) return err;
    out.value = ScreenshotPixels{};
  } else {
    Affine a;
    if (auto err = read_variant_body(json, variants[1], &a)) return err;
    out.value = a;
  }
  return std::nullopt;
}

void VisualActionCoordinateSpace::write_json(const VisualActionCoordinateSpace& in, Json& out) {
  const auto& variants = space_variants();
  if (const auto* a = std::get_if<Affine>(&in.value))
    write_tagged(variants[1], a, out);
  else
    write_tagged(variants[0], nullptr, out);
}

Json VisualActionCoordinateSpace::json_schema(SchemaGen& gen) {
  return tagged_schema(gen, "VisualActionCoordinateSpace", space_variants());
}

// ---- Records ----

const RecordDesc& ParseVisualRegionsOptions::describe() {
  using R = ParseVisualRegionsOptions;
  static const RecordDesc d =
      RecordBuilder<R>("ParseVisualRegionsOptions")
          .doc("Optional, model-neutral controls for one bounded parse.")
          .deny_unknown()
          .dflt<&R::kinds>("kinds", {.doc = "Region kinds to return (`text`, `icon`). Omit for all kinds.",
                                     .schema = region_kinds_schema,
                                     .omit_default = true})
          .dflt<&R::min_confidence>("min_confidence", {.doc = "Drop regions below this confidence (0 to 1).",
                                                       .schema = confidence_schema,
                                                       .omit_default = true})
          .dflt<&R::max_regions>(
              "max_regions",
              {.doc = "Return at most this many regions.", .schema = positive_integer_schema, .omit_default = true})
          .build();
  return d;
}

const RecordDesc& ParseVisualRegionsInput::describe() {
  using R = ParseVisualRegionsInput;
  static const RecordDesc d =
      RecordBuilder<R>("ParseVisualRegionsInput")
          .doc(
              "Parse one immutable screenshot capture. Pass the `capture_id` returned by\n"
              "`get_window_state` or `get_desktop_state`; the Driver capture registry\n"
              "resolves it to the exact pixels and action-coordinate transform.")
          .deny_unknown()
          .req<&R::capture_id>(
              "capture_id", {.doc = "`capture_id` of a screenshot returned by get_window_state or get_desktop_state.",
                             .schema = nonempty_string_schema})
          .dflt<&R::options>("options")
          .build();
  return d;
}

const RecordDesc& VisualScreenshotReference::describe() {
  using R = VisualScreenshotReference;
  static const RecordDesc d = RecordBuilder<R>("VisualScreenshotReference")
                                  .req<&R::reference>("reference")
                                  .req<&R::width>("width", {.schema = positive_integer_schema})
                                  .req<&R::height>("height", {.schema = positive_integer_schema})
                                  .req<&R::mime_type>("mime_type", {.schema = png_mime_schema})
                                  .dflt<&R::sha256>("sha256", {.omit_default = true})
                                  .build();
  return d;
}

const RecordDesc& VisualCaptureProvenance::describe() {
  using R = VisualCaptureProvenance;
  static const RecordDesc d = RecordBuilder<R>("VisualCaptureProvenance")
                                  .req<&R::capture_id>("capture_id")
                                  .req<&R::source>("source")
                                  .req<&R::screenshot>("screenshot")
                                  .req<&R::action_coordinate_space>("action_coordinate_space")
                                  .dflt<&R::captured_at>("captured_at", {.omit_default = true})
                                  .build();
  return d;
}

const RecordDesc& VisualParserMetadata::describe() {
  using R = VisualParserMetadata;
  static const RecordDesc d =
      RecordBuilder<R>("VisualParserMetadata")
          .doc("Identity of the extension and model that produced a result.")
          .req<&R::extension_id>("extension_id")
          .req<&R::extension_version>("extension_version")
          .req<&R::model_id>("model_id")
          .req<&R::model_version>("model_version")
          .dflt<&R::runtime>("runtime", {.omit_default = true})
          .dflt<&R::backend>("backend", {.omit_default = true})
          .dflt<&R::model_source_revision>("model_source_revision", {.omit_default = true})
          .dflt<&R::model_manifest_sha256>("model_manifest_sha256", {.omit_default = true})
          .dflt<&R::onnx_runtime_version>("onnx_runtime_version", {.omit_default = true})
          .dflt<&R::onnx_runtime_library_sha256>("onnx_runtime_library_sha256", {.omit_default = true})
          .dflt<&R::fixture_sha256>("fixture_sha256", {.omit_default = true})
          .build();
  return d;
}

const RecordDesc& VisualRegionBounds::describe() {
  using R = VisualRegionBounds;
  static const RecordDesc d = RecordBuilder<R>("VisualRegionBounds")
                                  .req<&R::x>("x", {.schema = pixel_integer_schema})
                                  .req<&R::y>("y", {.schema = pixel_integer_schema})
                                  .req<&R::width>("width", {.schema = positive_integer_schema})
                                  .req<&R::height>("height", {.schema = positive_integer_schema})
                                  .build();
  return d;
}

const RecordDesc& VisualRegion::describe() {
  using R = VisualRegion;
  static const RecordDesc d = RecordBuilder<R>("VisualRegion")
                                  .doc("One parser-observed region in the exact source screenshot pixel space.")
                                  .req<&R::id>("id", {.doc = "Stable identifier unique within this parse result."})
                                  .req<&R::kind>("kind")
                                  .req<&R::bounds>("bounds")
                                  .dflt<&R::text>("text", {.omit_default = true})
                                  .dflt<&R::label>("label", {.omit_default = true})
                                  .req<&R::confidence>("confidence", {.schema = confidence_schema})
                                  .req<&R::interactive>("interactive")
                                  .dflt<&R::parent_id>("parent_id", {.omit_default = true})
                                  .dflt<&R::group_id>("group_id", {.omit_default = true})
                                  .dflt<&R::reading_order>("reading_order", {.omit_default = true})
                                  .build();
  return d;
}

const RecordDesc& VisualParseWarning::describe() {
  using R = VisualParseWarning;
  static const RecordDesc d = RecordBuilder<R>("VisualParseWarning")
                                  .req<&R::code>("code")
                                  .req<&R::message>("message")
                                  .dflt<&R::detail>("detail", {.omit_default = true})
                                  .build();
  return d;
}

const RecordDesc& VisualParseTiming::describe() {
  using R = VisualParseTiming;
  static const RecordDesc d = RecordBuilder<R>("VisualParseTiming")
                                  .req<&R::duration_ms>("duration_ms")
                                  .dflt<&R::preprocess_ms>("preprocess_ms", {.omit_default = true})
                                  .dflt<&R::inference_ms>("inference_ms", {.omit_default = true})
                                  .build();
  return d;
}

const RecordDesc& ParseVisualRegionsOutput::describe() {
  using R = ParseVisualRegionsOutput;
  static const RecordDesc d = RecordBuilder<R>("ParseVisualRegionsOutput")
                                  .req<&R::schema>("schema", {.schema = visual_regions_schema})
                                  .req<&R::capture>("capture")
                                  .req<&R::parser>("parser")
                                  .req<&R::regions>("regions")
                                  .dflt<&R::warnings>("warnings", {.omit_default = true})
                                  .req<&R::timing>("timing")
                                  .dflt<&R::request_id>("request_id", {.omit_default = true})
                                  .build();
  return d;
}

const RecordDesc& VisualParseError::describe() {
  using R = VisualParseError;
  static const RecordDesc d = RecordBuilder<R>("VisualParseError")
                                  .req<&R::code>("code")
                                  .req<&R::message>("message")
                                  .req<&R::retryable>("retryable")
                                  .dflt<&R::detail>("detail", {.omit_default = true})
                                  .build();
  return d;
}

// ---- Invariants ----

std::optional<VisualContractViolation> validate_parse_visual_regions_input(const ParseVisualRegionsInput& input) {
  using V = VisualContractViolation;
  if (is_blank(input.capture_id)) return V::capture_id_empty;
  const auto& o = input.options;
  if (o.min_confidence && !(std::isfinite(*o.min_confidence) && *o.min_confidence >= 0 && *o.min_confidence <= 1))
    return V::min_confidence_invalid;
  if (o.max_regions && *o.max_regions == 0) return V::max_regions_invalid;
  if (o.kinds) {
    const auto& k = *o.kinds;
    if (k.empty() || k.size() > 2 || (k.size() == 2 && k[0] == k[1])) return V::kinds_invalid;
  }
  return std::nullopt;
}

std::optional<VisualContractViolation> validate_action_coordinate_space(const VisualActionCoordinateSpace& space) {
  const auto* a = std::get_if<VisualActionCoordinateSpace::Affine>(&space.value);
  if (!a) return std::nullopt;
  for (double c : {a->m11, a->m12, a->m21, a->m22, a->tx, a->ty})
    if (!std::isfinite(c)) return VisualContractViolation::action_transform_invalid;
  // One fused step over the once-rounded cross product.
  const double cross = a->m12 * a->m21;
  const double det = std::fma(a->m11, a->m22, -cross);
  if (!(std::fabs(det) > DBL_EPSILON)) return VisualContractViolation::action_transform_invalid;
  return std::nullopt;
}

std::optional<VisualContractViolation> validate_capture_provenance(const VisualCaptureProvenance& c) {
  using V = VisualContractViolation;
  if (is_blank(c.capture_id)) return V::capture_id_empty;
  if (const auto* w = std::get_if<VisualCaptureSource::Window>(&c.source.value)) {
    if (w->pid == 0 || w->window_id == 0) return V::capture_source_invalid;
  } else if (std::get<VisualCaptureSource::PrimaryDesktop>(c.source.value).display_id != "primary") {
    return V::capture_source_invalid;
  }
  const auto& s = c.screenshot;
  if (is_blank(s.reference)) return V::screenshot_reference_empty;
  if (s.width == 0 || s.height == 0) return V::screenshot_dimensions_invalid;
  if (s.mime_type != "image/png") return V::screenshot_mime_type_invalid;
  if (s.sha256 && !is_sha256_hex(*s.sha256)) return V::screenshot_sha256_invalid;
  if (auto v = validate_action_coordinate_space(c.action_coordinate_space)) return v;
  if (c.captured_at && is_blank(*c.captured_at)) return V::capture_metadata_empty;
  return std::nullopt;
}

namespace {

bool blank_if_present(const std::optional<std::string>& text) { return text && is_blank(*text); }
bool bad_digest_if_present(const std::optional<std::string>& text) { return text && !is_sha256_hex(*text); }

std::optional<VisualContractViolation> check_region(const VisualRegion& r, const VisualScreenshotReference& shot,
                                                    const std::set<std::string_view>& ids) {
  using V = VisualContractViolation;
  const auto& b = r.bounds;
  if (b.width == 0 || b.height == 0) return V::region_size_invalid;
  const std::uint64_t right = std::uint64_t{b.x} + b.width;
  const std::uint64_t bottom = std::uint64_t{b.y} + b.height;
  if (right > UINT32_MAX || bottom > UINT32_MAX || right > shot.width || bottom > shot.height)
    return V::region_bounds_exceed_screenshot;
  if (!(std::isfinite(r.confidence) && r.confidence >= 0 && r.confidence <= 1)) return V::region_confidence_invalid;
  if (blank_if_present(r.text) || blank_if_present(r.label)) return V::region_content_mismatch;
  if (r.kind == VisualRegionKind::text && !r.text) return V::region_content_mismatch;
  if (r.kind == VisualRegionKind::icon && !r.label) return V::region_content_mismatch;
  for (const auto* ref : {&r.parent_id, &r.group_id}) {
    if (!*ref) continue;
    if (**ref == r.id) return V::region_self_reference;
    if (!ids.count(**ref)) return V::region_reference_unknown;
  }
  return std::nullopt;
}

}  // namespace

std::optional<VisualContractViolation> validate_parse_visual_regions_output(const ParseVisualRegionsOutput& out) {
  using V = VisualContractViolation;
  if (out.schema != kVisualRegionsSchemaId) return V::result_schema_invalid;
  if (auto v = validate_capture_provenance(out.capture)) return v;

  const auto& p = out.parser;
  if (is_blank(p.extension_id) || is_blank(p.extension_version) || is_blank(p.model_id) || is_blank(p.model_version) ||
      blank_if_present(p.runtime) || blank_if_present(p.backend) || blank_if_present(p.model_source_revision) ||
      blank_if_present(p.onnx_runtime_version) || bad_digest_if_present(p.model_manifest_sha256) ||
      bad_digest_if_present(p.onnx_runtime_library_sha256) || bad_digest_if_present(p.fixture_sha256))
    return V::parser_identity_invalid;

  if (blank_if_present(out.request_id)) return V::request_id_empty;
  for (const auto& w : out.warnings)
    if (is_blank(w.code) || is_blank(w.message) || blank_if_present(w.detail)) return V::warning_empty;

  const auto& t = out.timing;
  const std::uint64_t pre = t.preprocess_ms.value_or(0);
  const std::uint64_t inf = t.inference_ms.value_or(0);
  if (pre > UINT64_MAX - inf || pre + inf > t.duration_ms) return V::timing_exceeds_duration;

  for (const auto& r : out.regions)
    if (is_blank(r.id)) return V::region_id_empty;
  std::set<std::string_view> ids;
  for (const auto& r : out.regions) ids.insert(r.id);
  if (ids.size() != out.regions.size()) return V::region_ids_not_unique;

  for (const auto& r : out.regions)
    if (auto v = check_region(r, out.capture.screenshot, ids)) return v;

  // Ids are unique here, so each id names exactly one region.
  std::unordered_map<std::string_view, const VisualRegion*> by_id;
  for (const auto& r : out.regions) by_id.emplace(r.id, &r);
  for (const auto& r : out.regions) {
    std::set<std::string_view> visited{r.id};
    const VisualRegion* cur = &r;
    while (cur->parent_id) {
      if (!visited.insert(*cur->parent_id).second) return V::region_parent_cycle;
      cur = by_id.at(*cur->parent_id);
    }
  }
  return std::nullopt;
}

ReadError check_parse_visual_regions_output(const Json& value) {
  auto result = read<ParseVisualRegionsOutput>(value);
  if (!result) return std::move(result).error();
  if (auto v = validate_parse_visual_regions_output(*result)) return std::string(message(*v));
  return std::nullopt;
}

}  // namespace kiv::contract
