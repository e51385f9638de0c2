#include "kiv/contract/visual.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "kiv/contract/cursor.hpp"
#include "kiv/contract/cursor_records.hpp"
#include "kiv/contract/display.hpp"
#include "kiv/contract/record_builder.hpp"

namespace kiv::contract {
namespace {

Json J(const char* text) { return Json::parse(text); }

Json with(Json base, const char* pointer, const Json& value) {
  base[Json::json_pointer(pointer)] = value;
  return base;
}
Json without(Json base, const char* pointer) {
  Json::json_pointer p(pointer);
  base[p.parent_pointer()].erase(p.back());
  return base;
}

template <class T>
std::string outcome(const Json& value) {
  auto r = read<T>(value);
  return r ? std::string("ok") : r.error();
}

template <class T>
std::string union_outcome(const Json& value) {
  T out;
  auto err = T::read_json(value, out);
  return err ? *err : "ok";
}

struct ReadCase {
  std::string (*reader)(const Json&);
  const char* input;
  const char* expected;  // "ok" or the reader's message
};

TEST(VisualRead, RequestMessages) {
  const auto in = outcome<ParseVisualRegionsInput>;
  const ReadCase cases[] = {
      {in, R"({"capture_id":"capture_x"})", "ok"},
      {in, R"({"capture_id":"capture_x","options":null})",
       "invalid type: null, expected struct ParseVisualRegionsOptions"},
      {in, R"({"capture_id":"x","extra":1})", "unknown field `extra`, expected `capture_id` or `options`"},
      {in, R"({"capture_id":"x","options":{"limit":1}})",
       "unknown field `limit`, expected one of `kinds`, `min_confidence`, `max_regions`"},
      {in, R"({"capture_id":"x","options":{"kinds":["box"]}})", "unknown variant `box`, expected `text` or `icon`"},
      {in, R"({"capture_id":"x","options":{"kinds":"text"}})", "invalid type: string \"text\", expected a sequence"},
      {in, R"({"capture_id":"x","options":{"max_regions":4294967295}})", "ok"},
      {in, R"({"capture_id":"x","options":{"max_regions":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {in, R"({"capture_id":"x","options":{"min_confidence":"high"}})", "invalid type: string \"high\", expected f64"},
      {in, R"({"options":{}})", "missing field `capture_id`"},
      {in, R"("x")", "invalid type: string \"x\", expected struct ParseVisualRegionsInput"},
      {in, R"([])", "invalid length 0, expected struct ParseVisualRegionsInput with 2 elements"},
      {in, R"(["x"])", "ok"},
      {in, R"(["x",{},1])", "invalid length 3, expected fewer elements in array"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.reader(J(c.input)), c.expected) << c.input;
}

TEST(VisualRead, ProvenanceAndTaggedUnionMessages) {
  const auto prov = outcome<VisualCaptureProvenance>;
  const auto source = union_outcome<VisualCaptureSource>;
  const auto space = union_outcome<VisualActionCoordinateSpace>;
  const ReadCase cases[] = {
      {prov, R"({})", "missing field `capture_id`"},
      {prov, R"(7)", "invalid type: integer `7`, expected struct VisualCaptureProvenance"},
      {prov, R"([])", "invalid length 0, expected struct VisualCaptureProvenance with 5 elements"},
      {outcome<VisualScreenshotReference>, R"(["r",1])",
       "invalid length 2, expected struct VisualScreenshotReference with 5 elements"},
      {outcome<VisualScreenshotReference>, R"(["r",1,1,"image/png"])", "ok"},
      {outcome<VisualScreenshotReference>, R"({"reference":"r","width":-1,"height":1,"mime_type":"image/png"})",
       "invalid value: integer `-1`, expected u32"},
      {source, R"({"kind":"window","pid":1,"window_id":2,"extra":true})", "ok"},
      {source, R"({"window_id":2,"pid":1,"kind":"window"})", "ok"},
      {source, R"({"pid":1})", "missing field `kind`"},
      {source, R"({"kind":5})", "invalid type: integer `5`, expected variant identifier"},
      {source, R"({"kind":"desktop"})", "unknown variant `desktop`, expected `window` or `primary_desktop`"},
      {source, R"({"kind":"Window","pid":1,"window_id":2})",
       "unknown variant `Window`, expected `window` or `primary_desktop`"},
      {source, R"({"kind":"window","pid":1})", "missing field `window_id`"},
      {source, R"({"kind":"window","pid":1,"window_id":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {source, R"({"kind":"primary_desktop","display_id":7})", "invalid type: integer `7`, expected a string"},
      {source, R"("window")", "invalid type: string \"window\", expected internally tagged enum VisualCaptureSource"},
      {source, R"([])", "missing field `kind`"},
      {source, R"(["window",1,2])", "ok"},
      {source, R"(["window",1])",
       "invalid length 1, expected struct variant VisualCaptureSource::Window with 2 elements"},
      {source, R"(["window",1,2,3])", "invalid length 3, expected 2 elements in sequence"},
      {source, R"(["primary_desktop"])",
       "invalid length 0, expected struct variant VisualCaptureSource::PrimaryDesktop with 1 element"},
      {source, R"(["primary_desktop","primary","x"])", "invalid length 2, expected 1 element in sequence"},
      {space, R"({"kind":"screenshot_pixels","m11":2})", "ok"},
      {space, R"({"m11":1})", "missing field `kind`"},
      {space, R"({"kind":"affine"})", "missing field `m11`"},
      {space, R"({"kind":"affine","m11":1,"m12":0,"m21":0,"m22":1,"tx":0,"ty":"0"})",
       "invalid type: string \"0\", expected f64"},
      {space, R"({"kind":"rotate"})", "unknown variant `rotate`, expected `screenshot_pixels` or `affine`"},
      {space, R"(["affine",1,0,0])",
       "invalid length 3, expected struct variant VisualActionCoordinateSpace::Affine with 6 elements"},
      {space, R"(null)", "invalid type: null, expected internally tagged enum VisualActionCoordinateSpace"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.reader(J(c.input)), c.expected) << c.input;
}

const Json kValidResult = J(R"({
  "schema": "kiv.visual_regions_v1",
  "capture": {
    "capture_id": "cap_1",
    "source": {"kind": "window", "pid": 42, "window_id": 7},
    "screenshot": {"reference": "sha:abc", "width": 100, "height": 50, "mime_type": "image/png"},
    "action_coordinate_space": {"kind": "screenshot_pixels"}
  },
  "parser": {"extension_id": "kiv-perception", "extension_version": "1.0", "model_id": "m", "model_version": "2"},
  "regions": [
    {"id": "a", "kind": "text", "bounds": {"x": 0, "y": 0, "width": 100, "height": 10}, "text": "File",
     "confidence": 0.9, "interactive": true},
    {"id": "b", "kind": "icon", "bounds": {"x": 5, "y": 20, "width": 10, "height": 10}, "label": "save",
     "confidence": 1, "interactive": true, "parent_id": "a", "group_id": "a", "reading_order": 2}
  ],
  "timing": {"duration_ms": 10}
})");

std::string check(const Json& value) { return check_parse_visual_regions_output(value).value_or("ok"); }

TEST(VisualResultCheck, ReadingMessagesComeFirst) {
  const struct {
    Json value;
    const char* expected;
  } cases[] = {
      {kValidResult, "ok"},
      {with(kValidResult, "/warnings", nullptr), "invalid type: null, expected a sequence"},
      {with(kValidResult, "/request_id", nullptr), "ok"},
      {with(kValidResult, "/regions/0/kind", "button"), "unknown variant `button`, expected `text` or `icon`"},
      {with(kValidResult, "/regions/1/kind", J(R"({"icon":null})")), "ok"},
      {with(kValidResult, "/regions/0/kind", J(R"({"icon":null,"text":null})")),
       "invalid value: map, expected map with a single key"},
      {with(kValidResult, "/regions/0/kind", 3), "invalid type: integer `3`, expected string or map"},
      {with(kValidResult, "/regions/0/kind", J(R"({"icon":1})")), "invalid type: integer `1`, expected unit"},
      {with(kValidResult, "/regions/1/reading_order", 4294967296ULL),
       "invalid value: integer `4294967296`, expected u32"},
      {with(kValidResult, "/regions/1/reading_order", -1), "invalid value: integer `-1`, expected u32"},
      {with(kValidResult, "/regions/0/interactive", "yes"), "invalid type: string \"yes\", expected a boolean"},
      {with(kValidResult, "/timing/duration_ms", -1), "invalid value: integer `-1`, expected u64"},
      {with(kValidResult, "/unknown", J(R"({"anything":[1]})")), "ok"},
      {without(kValidResult, "/timing"), "missing field `timing`"},
      {J("[]"), "invalid length 0, expected struct ParseVisualRegionsOutput with 7 elements"},
      {J("true"), "invalid type: boolean `true`, expected struct ParseVisualRegionsOutput"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.value), c.expected) << to_text(c.value);
}

TEST(VisualResultCheck, FirstViolationInCheckOrder) {
  const std::string hex64(64, 'A');
  const struct {
    Json value;
    const char* expected;
  } cases[] = {
      {with(kValidResult, "/regions", Json::array()), "ok"},
      {with(kValidResult, "/schema", "kiv.visual_regions_v1 "), "visual result schema is not kiv.visual_regions_v1"},
      // The provenance check runs before the region checks.
      {with(with(kValidResult, "/capture/capture_id", " \t"), "/regions/0/bounds/x", 1),
       "capture_id must not be empty"},
      {with(kValidResult, "/capture/capture_id", "\u3000"), "capture_id must not be empty"},
      {with(kValidResult, "/capture/source/pid", 0),
       "capture source must identify a positive window or the primary display"},
      {with(kValidResult, "/capture/source/window_id", 0),
       "capture source must identify a positive window or the primary display"},
      {with(kValidResult, "/capture/source", J(R"({"kind":"primary_desktop","display_id":"primary"})")), "ok"},
      {with(kValidResult, "/capture/source", J(R"({"kind":"primary_desktop","display_id":"Primary"})")),
       "capture source must identify a positive window or the primary display"},
      {with(kValidResult, "/capture/source", J(R"({"kind":"primary_desktop","display_id":"primary "})")),
       "capture source must identify a positive window or the primary display"},
      {with(kValidResult, "/capture/screenshot/reference", ""), "screenshot reference must not be empty"},
      {with(kValidResult, "/capture/screenshot/width", 0), "screenshot dimensions must be positive"},
      {with(kValidResult, "/capture/screenshot/mime_type", "image/PNG"), "screenshot mime_type must be image/png"},
      {with(kValidResult, "/capture/screenshot/sha256", hex64), "ok"},
      {with(kValidResult, "/capture/screenshot/sha256", std::string(63, 'a')),
       "screenshot sha256 must be a 64-character hex digest"},
      {with(kValidResult, "/capture/screenshot/sha256", std::string(63, 'a') + "g"),
       "screenshot sha256 must be a 64-character hex digest"},
      {with(kValidResult, "/capture/captured_at", "  "), "optional capture metadata must not be empty"},
      {with(kValidResult, "/capture/captured_at", "2024-01-01T00:00:00Z"), "ok"},
      // The transform is checked before captured_at.
      {with(with(kValidResult, "/capture/captured_at", ""), "/capture/action_coordinate_space",
            J(R"({"kind":"affine","m11":1,"m12":2,"m21":2,"m22":4,"tx":0,"ty":0})")),
       "action coordinate transform must be finite and invertible"},
      {with(with(kValidResult, "/parser/model_id", " "), "/request_id", " "),
       "parser and model identifiers and versions must not be empty"},
      {with(kValidResult, "/parser/backend", ""), "parser and model identifiers and versions must not be empty"},
      {with(kValidResult, "/parser/fixture_sha256", hex64), "ok"},
      {with(kValidResult, "/parser/fixture_sha256", std::string(63, '0')),
       "parser and model identifiers and versions must not be empty"},
      {with(kValidResult, "/request_id", "  "), "request_id must not be empty when present"},
      {with(kValidResult, "/warnings", J(R"([{"code":"slow","message":"m"},{"code":"x","message":" "}])")),
       "warning code and message must not be empty"},
      {with(kValidResult, "/warnings", J(R"([{"code":"slow","message":"m","detail":""}])")),
       "warning code and message must not be empty"},
      {with(kValidResult, "/timing", J(R"({"duration_ms":10,"preprocess_ms":4,"inference_ms":6})")), "ok"},
      {with(kValidResult, "/timing", J(R"({"duration_ms":10,"preprocess_ms":4,"inference_ms":7})")),
       "timing components must not exceed total duration"},
      {with(kValidResult, "/timing",
            J(R"({"duration_ms":18446744073709551615,"preprocess_ms":1,"inference_ms":18446744073709551615})")),
       "timing components must not exceed total duration"},
      // Ids are all checked before any other region rule.
      {with(with(kValidResult, "/regions/0/bounds/width", 0), "/regions/1/id", ""),
       "visual region id must not be empty"},
      {with(kValidResult, "/regions/1/id", "a"), "visual region ids must be unique within a result"},
      {with(with(kValidResult, "/regions/1/id", "a "), "/regions/1/parent_id", "a"), "ok"},
      {with(with(kValidResult, "/regions/0/bounds/width", 0), "/regions/0/confidence", 2),
       "visual region width and height must be positive"},
      {with(kValidResult, "/regions/0/bounds/width", 101), "visual region bounds exceed the screenshot"},
      {with(with(kValidResult, "/regions/0/bounds/x", 4294967295ULL), "/regions/0/bounds/width", 2),
       "visual region bounds exceed the screenshot"},
      {with(kValidResult, "/regions/1/bounds/y", 40), "ok"},
      {with(kValidResult, "/regions/1/bounds/y", 41), "visual region bounds exceed the screenshot"},
      {with(kValidResult, "/regions/0/confidence", 1.0000001), "region confidence must be finite and between 0 and 1"},
      {with(kValidResult, "/regions/0/confidence", 0), "ok"},
      {without(with(kValidResult, "/regions/0/label", "File"), "/regions/0/text"),
       "text and icon regions require matching content"},
      {with(kValidResult, "/regions/1/text", " "), "text and icon regions require matching content"},
      {with(kValidResult, "/regions/1/text", "save"), "ok"},
      {with(kValidResult, "/regions/1/parent_id", "b"), "a region cannot parent or group itself"},
      {with(kValidResult, "/regions/1/group_id", "b"), "a region cannot parent or group itself"},
      {with(kValidResult, "/regions/1/group_id", "zzz"), "parent_id and group_id must reference a result region"},
      {with(kValidResult, "/regions/0/parent_id", "b"), "parent_id references must not form a cycle"},
      {without(with(kValidResult, "/regions/0/group_id", "b"), "/regions/1/parent_id"), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.value), c.expected) << to_text(c.value);
}

TEST(VisualResultCheck, LongerParentChainsAndBuiltRecords) {
  auto out = read<ParseVisualRegionsOutput>(kValidResult);
  ASSERT_TRUE(out);
  VisualRegion c = out->regions[1];
  c.id = "c";
  c.parent_id = "b";
  out->regions.push_back(c);
  EXPECT_FALSE(validate_parse_visual_regions_output(*out));
  out->regions[0].parent_id = "c";  // a -> c -> b -> a
  EXPECT_EQ(validate_parse_visual_regions_output(*out), VisualContractViolation::region_parent_cycle);
}

TEST(VisualTransform, DeterminantMustExceedMachineEpsilon) {
  using A = VisualAffineTransform;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    A affine;
    bool valid;
  } cases[] = {
      {A{1, 0, 0, 1, 0, 0}, true},
      {A{0, 1, -1, 0, 1e6, -5}, true},
      {A{1e-9, 0, 0, 1e-9, 0, 0}, false},
      {A{1, 2, 2, 4, 0, 0}, false},
      {A{std::ldexp(1.0, -26), 0, 0, std::ldexp(1.0, -26), 0, 0}, false},  // det exactly 2^-52
      {A{std::ldexp(1.0, -26), 0, 0, std::ldexp(1.0, -25), 0, 0}, true},
      {A{1, 0, 0, 1, nan, 0}, false},
      {A{inf, 0, 0, 1, 0, 0}, false},
  };
  for (const auto& c : cases) {
    VisualActionCoordinateSpace space{c.affine};
    EXPECT_EQ(!validate_action_coordinate_space(space), c.valid) << c.affine.m11 << " " << c.affine.m22;
  }
  EXPECT_FALSE(validate_action_coordinate_space(VisualActionCoordinateSpace{}));
}

TEST(VisualWrite, TaggedUnionsLeadWithKindAndAbsentMembersAreLeftOut) {
  auto prov = read<VisualCaptureProvenance>(
      J(R"({"action_coordinate_space":{"ty":6,"kind":"affine","m11":1,"m12":2,"m21":3,"m22":4,"tx":5},)"
        R"("screenshot":{"mime_type":"image/png","reference":"r","width":1,"height":2},)"
        R"("source":{"display_id":"primary","kind":"primary_desktop"},"capture_id":"c"})"));
  ASSERT_TRUE(prov);
  EXPECT_EQ(
      to_text(to_json(*prov)),
      R"({"capture_id":"c","source":{"kind":"primary_desktop","display_id":"primary"},)"
      R"("screenshot":{"reference":"r","width":1,"height":2,"mime_type":"image/png"},)"
      R"("action_coordinate_space":{"kind":"affine","m11":1.0,"m12":2.0,"m21":3.0,"m22":4.0,"tx":5.0,"ty":6.0}})");
  auto back = read<VisualCaptureProvenance>(to_json(*prov));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *prov);

  VisualParseError error{VisualParseErrorCode::artifact_invalid, "parse_visual_regions arguments are invalid", false,
                         std::string(message(VisualContractViolation::kinds_invalid))};
  EXPECT_EQ(to_text(to_json(error)),
            R"({"code":"artifact_invalid","message":"parse_visual_regions arguments are invalid","retryable":false,)"
            R"("detail":"kinds must contain unique text or icon entries"})");
  error.detail.reset();
  EXPECT_EQ(to_text(to_json(error)),
            R"({"code":"artifact_invalid","message":"parse_visual_regions arguments are invalid","retryable":false})");

  auto result = read<ParseVisualRegionsOutput>(kValidResult);
  ASSERT_TRUE(result);
  const Json written = to_json(*result);
  EXPECT_FALSE(written.contains("warnings"));
  EXPECT_FALSE(written.contains("request_id"));
  EXPECT_EQ(to_text(written["regions"][0]),
            R"({"id":"a","kind":"text","bounds":{"x":0,"y":0,"width":100,"height":10},"text":"File",)"
            R"("confidence":0.9,"interactive":true})");
}

TEST(VisualRequestCheck, CaptureIdThenOptionsInOrder) {
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {R"({"capture_id":"c"})", "ok"},
      {R"({"capture_id":"   ","options":{"min_confidence":2,"max_regions":0,"kinds":[]}})",
       "capture_id must not be empty"},
      {R"({"capture_id":"c","options":{"min_confidence":-0.5}})", "min_confidence must be finite and between 0 and 1"},
      {R"({"capture_id":"c","options":{"min_confidence":1.5}})", "min_confidence must be finite and between 0 and 1"},
      {R"({"capture_id":"c","options":{"min_confidence":1.0000001}})",
       "min_confidence must be finite and between 0 and 1"},
      {R"({"capture_id":"c","options":{"min_confidence":0,"max_regions":1}})", "ok"},
      {R"({"capture_id":"c","options":{"min_confidence":1}})", "ok"},
      {R"({"capture_id":"c","options":{"max_regions":0,"kinds":[]}})", "max_regions must be positive"},
      {R"({"capture_id":"c","options":{"kinds":[]}})", "kinds must contain unique text or icon entries"},
      {R"({"capture_id":"c","options":{"kinds":["text","text"]}})", "kinds must contain unique text or icon entries"},
      {R"({"capture_id":"c","options":{"kinds":["text","icon","text"]}})",
       "kinds must contain unique text or icon entries"},
      {R"({"capture_id":"c","options":{"kinds":["icon","text"]}})", "ok"},
      {R"({"capture_id":"c","options":{"kinds":["text"]}})", "ok"},
  };
  for (const auto& c : cases) {
    auto input = read<ParseVisualRegionsInput>(J(c.input));
    ASSERT_TRUE(input) << c.input;
    auto v = check_parse_visual_regions_input(*input);
    EXPECT_EQ(v ? std::string(message(*v)) : "ok", c.expected) << c.input;
  }
  ParseVisualRegionsInput built{"c", {}};
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    built.options.min_confidence = bad;
    EXPECT_EQ(validate_parse_visual_regions_input(built), VisualContractViolation::min_confidence_invalid);
  }
}

TEST(VisualCodes, MessagesInCodeOrder) {
  EXPECT_EQ(message(VisualContractViolation{0}), "capture_id must not be empty");
  EXPECT_EQ(message(VisualContractViolation{8}), "min_confidence must be finite and between 0 and 1");
  EXPECT_EQ(message(VisualContractViolation{11}), "visual result schema is not kiv.visual_regions_v1");
  EXPECT_EQ(message(VisualContractViolation{24}), "request_id must not be empty when present");
  EXPECT_EQ(message(VisualContractViolation{25}), "visual parse error message and optional detail must not be empty");
  EXPECT_EQ(enum_desc<VisualParseErrorCode>().words.size(), 16u);
  EXPECT_EQ(word(VisualParseErrorCode::inference_failed), "inference_failed");
}

// ---------------------------------------------------------------------------
// Value checks and display texts shared with other records

TEST(ValueChecks, WhiteSpaceAndDigests) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\n\v\f\r"));
  EXPECT_TRUE(is_blank("\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000"));
  EXPECT_FALSE(is_blank("\u200b"));  // zero width space is not White_Space
  EXPECT_FALSE(is_blank(" x "));
  EXPECT_FALSE(is_blank("\xff"));
  EXPECT_EQ(trim_white_space("\u3000 a b\u00a0"), "a b");
  EXPECT_EQ(trim_white_space("\xe3\x80"), "\xe3\x80");  // a cut sequence is kept
  EXPECT_TRUE(is_sha256_hex(std::string(32, 'a') + std::string(32, 'F')));
  EXPECT_FALSE(is_sha256_hex(std::string(65, 'a')));
}

TEST(ValueChecks, MotionStyleNames) {
  const struct {
    const char* name;
    std::optional<CursorMotionStyle> style;
  } cases[] = {
      {"signature_arc", CursorMotionStyle::signature_arc},
      {"dc-signature-arc", CursorMotionStyle::signature_arc},
      {"spring_settle", CursorMotionStyle::spring_settle},
      {"dc-spring-settle", CursorMotionStyle::spring_settle},
      {"magnetic", CursorMotionStyle::magnetic},
      {"dc-magnetic", CursorMotionStyle::magnetic},
      {"comet_swoop", CursorMotionStyle::comet_swoop},
      {"dc-comet-swoop", CursorMotionStyle::comet_swoop},
      {"adaptive", CursorMotionStyle::adaptive},
      {"adaptive-auto", CursorMotionStyle::adaptive},
      {"classic", CursorMotionStyle::classic},
      {"dubins", CursorMotionStyle::classic},
      {"dubins-glide", CursorMotionStyle::classic},
      {"Signature_Arc", std::nullopt},
      {"dubins_glide", std::nullopt},
      {"signature_arc ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cursor_motion_style(c.name), c.style) << c.name;
}

TEST(DisplayTexts, CaptureScopeAndActionResultViolations) {
  EXPECT_EQ(display_text(CaptureScope::auto_), "auto");
  EXPECT_EQ(display_text(CaptureScope::window), "window");
  EXPECT_EQ(display_text(CaptureScope::desktop), "desktop");
  EXPECT_EQ(display_text(ActionResultViolation::confirmed_without_evidence), "confirmed effect requires evidence");
  EXPECT_EQ(display_text(ActionResultViolation::partial_without_delivered_count),
            "partial effect requires delivered_count");
  EXPECT_EQ(display_text(ActionResultViolation::refused_with_delivery), "refused effect cannot include delivery");
  EXPECT_EQ(display_text(ActionResultViolation::refused_with_evidence), "refused effect cannot include evidence");
  EXPECT_EQ(display_text(ActionResultViolation::error_without_refusal), "error is only reported with a refused effect");
}

}  // namespace
}  // namespace kiv::contract
