#include <gtest/gtest.h>

#include "kiv/core/service/capture_messages.hpp"

namespace kiv::core {
namespace {

TEST(CaptureIdentifier, TextFormRoundTrips) {
  CaptureId id;
  id.instance.fill(0xab);
  id.sequence = 1;
  const std::string text = format_capture_id(id);
  EXPECT_EQ(text, "capture_abababababababababababababababab_0000000000000001");
  EXPECT_EQ(text.size(), 57u);
  EXPECT_EQ(parse_capture_id(text), id);
  std::string upper = text;
  for (std::size_t i = 8; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  EXPECT_EQ(parse_capture_id(upper), id);
}

TEST(CaptureIdentifier, MalformedTextsAreInvalidFormat) {
  const std::string good = "capture_abababababababababababababababab_0000000000000001";
  std::vector<std::string> bad = {
      "Capture_abababababababababababababababab_0000000000000001",
      good.substr(0, 56),
      good + "0",
      "capture_ababababababababababababababab_a_0000000000000001",   // underscore after 30
      "capture_abababababababababababababababa_b0000000000000001",   // after 31
      "capture_abababababababababababababababab0_000000000000001",   // after 33
      "capture_abababababababababababababababag_0000000000000001",
      " " + good.substr(1),
  };
  for (const auto& b : bad) EXPECT_EQ(parse_capture_id(b), std::nullopt) << b;
  EXPECT_EQ(kCaptureIdInvalidFormat, "capture id has an invalid format");
}

TEST(CaptureMessages, DisplayAndDebugForms) {
  using K = CaptureActionError::Kind;
  struct Case {
    CaptureActionError e;
    const char* message;
    const char* debug;
  } cases[] = {
      {{K::Lookup, CaptureLookupError::Unknown}, "capture id is unknown", "Lookup(Unknown)"},
      {{K::Lookup, CaptureLookupError::Expired}, "capture has expired", "Lookup(Expired)"},
      {{K::Lookup, CaptureLookupError::GenerationMismatch}, "capture belongs to another runtime or session generation",
       "Lookup(GenerationMismatch)"},
      {{K::Lookup, CaptureLookupError::TargetMismatch}, "capture belongs to another target", "Lookup(TargetMismatch)"},
      {{K::InvalidScreenshotPoint, {}}, "screenshot point must be finite and within the encoded capture",
       "InvalidScreenshotPoint"},
      {{K::InvalidMappedPoint, {}}, "mapped action point is not finite", "InvalidMappedPoint"},
      {{K::NativeActionFrameMismatch, {}}, "capture native action frame no longer matches the live target",
       "NativeActionFrameMismatch"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capture_point_message(c.e), c.message);
    EXPECT_EQ(capture_point_debug(c.e), c.debug);
  }
  EXPECT_EQ(capture_lookup_message(CaptureLookupError::Expired), "capture has expired");
  EXPECT_EQ(capture_registry_error_text(CaptureRegistryError::PngDecodeLimitExceeded),
            "PNG dimensions or decoded allocation exceed registry limits");
  EXPECT_EQ(capture_lookup_code(CaptureLookupError::Unknown), "capture_not_found");
}

}  // namespace
}  // namespace kiv::core
