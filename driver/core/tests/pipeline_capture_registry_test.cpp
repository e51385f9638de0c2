// Capture identifiers, registration, lookup, expiry and action-point
// resolution of the capture registry.
#include <png.h>

#include <limits>

#include "kiv/core/pipeline/capture_registry.hpp"
#include "pipeline_test_support.hpp"

namespace kiv::core {
namespace {

using namespace testing;

std::vector<std::uint8_t> png(std::uint32_t w, std::uint32_t h) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_GRAY;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h, 0x80);
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
  out.resize(size);
  return out;
}

struct StepClock final : CaptureClock {
  CaptureInstant now() const override { return t; }
  CaptureInstant t{100, 0};
};

class Captures : public ::testing::Test {
 protected:
  void make(CaptureRegistryConfig config = {}) {
    config.clock = clock;
    auto created = CaptureRegistry::create(std::move(config));
    ASSERT_TRUE(created);
    registry = *created;
  }
  std::string reg(const char* session = "s", CaptureTarget target = window(), std::uint32_t w = 8, std::uint32_t h = 6,
                  CaptureTransform t = {}) {
    auto id = registry->register_capture(Json{{"_session_id", session}}, png(w, h), target, w, h, 16, 12, t);
    EXPECT_TRUE(id);
    return id ? *id : std::string();
  }
  std::string lookup_code(const std::string& id, const char* session = "s") {
    auto s = registry->enter_session_call(session);
    auto e = registry->lookup(*parse_capture_id(id), *s);
    return e ? "ok" : std::string(capture_lookup_code(e.error()));
  }
  static CaptureTarget window() { return {CaptureTarget::Kind::window, 7, 9}; }
  CaptureRegistryError reg_error(std::vector<std::uint8_t> bytes, CaptureTarget target, std::uint32_t w, std::uint32_t h,
                                 CaptureTransform t = {}, std::uint32_t nw = 16) {
    auto r = registry->register_capture(Json{{"_session_id", "s"}}, std::move(bytes), target, w, h, nw, 12, t);
    EXPECT_FALSE(r);
    return r ? CaptureRegistryError::InvalidConfig : std::get<CaptureRegistryError>(r.error());
  }

  std::shared_ptr<StepClock> clock = std::make_shared<StepClock>();
  std::shared_ptr<CaptureRegistry> registry;
};

TEST(CaptureIds, TextForm) {
  std::string base = "capture_00112233445566778899aabbccddeeff_000000000000002a";
  auto id = parse_capture_id(base);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->sequence, 42u);
  EXPECT_EQ(format_capture_id(*id), base);
  EXPECT_TRUE(parse_capture_id("capture_00112233445566778899AABBCCDDEEFF_000000000000002A"));
  EXPECT_FALSE(parse_capture_id("capture_0011223344556677889aabbccddeeff_0000000000000002a"));
  EXPECT_FALSE(parse_capture_id("capture_g0112233445566778899aabbccddeeff_000000000000002a"));
  EXPECT_FALSE(parse_capture_id("capture_"));
  EXPECT_FALSE(parse_capture_id(base + "0"));
}

TEST_F(Captures, SessionGenerationsOwnTheirCaptures) {
  make();
  auto id = reg();
  EXPECT_EQ(id.substr(41), "0000000000000000");
  EXPECT_EQ(lookup_code(id), "ok");
  EXPECT_EQ(lookup_code(id, "other"), "capture_generation_mismatch");
  registry->advance_session_generation("s");
  EXPECT_EQ(lookup_code(id), "capture_generation_mismatch");
}

TEST_F(Captures, EndingASessionDropsItsCurrentCaptures) {
  make();
  auto earlier = reg("s");
  registry->advance_session_generation("s");
  auto current = reg("s"), other = reg("o"), larger = reg("s", window(), 64, 48);
  const std::uint64_t kept_bytes = 2 * png(8, 6).size();

  registry->end_session_captures("s");
  EXPECT_EQ(lookup_code(current), "capture_not_found");
  EXPECT_EQ(lookup_code(larger), "capture_not_found");
  EXPECT_EQ(lookup_code(other, "o"), "ok");
  EXPECT_EQ(registry->live_count(), 2u);  // the earlier generation's capture waits for its expiry
  EXPECT_EQ(registry->total_bytes(), kept_bytes);
  EXPECT_EQ(registry->enter_session_call("s")->generation, 3u);
  registry->end_session_captures(" ");
  EXPECT_EQ(registry->live_count(), 2u);

  // The registry's own instance takes every capture with it; another
  // instance's token takes none.
  cancel_queued_calls_of_instance(*registry, registry->instance_number() + 1);
  EXPECT_EQ(registry->live_count(), 2u);
  cancel_queued_calls_of_instance(*registry, registry->instance_number());
  EXPECT_EQ(registry->live_count(), 0u);
  EXPECT_EQ(registry->total_bytes(), 0u);
  EXPECT_EQ(lookup_code(earlier), "capture_not_found");
}

TEST_F(Captures, ExpiryAndItsBoundedMemory) {
  CaptureRegistryConfig config;
  config.max_entries = 2;
  make(config);
  auto a = reg(), b = reg(), c = reg();  // a is evicted by c
  EXPECT_EQ(lookup_code(a), "capture_not_found");
  clock->t.seconds += 60;  // expiry equals now
  EXPECT_EQ(lookup_code(b), "capture_expired");
  EXPECT_EQ(lookup_code(b), "capture_expired");
  EXPECT_EQ(lookup_code(c), "capture_expired");
  auto d = reg();
  clock->t.seconds += 60;
  reg();  // purges d, which was never looked up; the memory keeps the two latest
  EXPECT_EQ(lookup_code(d), "capture_expired");
  EXPECT_EQ(lookup_code(b), "capture_not_found");
}

TEST_F(Captures, RegistrationChecks) {
  CaptureRegistryConfig config;
  auto small = png(8, 6);
  config.max_total_bytes = small.size();
  make(config);
  auto bigger = png(256, 256);
  ASSERT_GT(bigger.size(), small.size());
  EXPECT_EQ(reg_error(bigger, window(), 256, 256), CaptureRegistryError::CaptureTooLarge);
  auto fits = registry->register_capture(Json{{"_session_id", "s"}}, small, window(), 8, 6, 16, 12, {});
  EXPECT_TRUE(fits);

  make();
  EXPECT_EQ(reg_error(png(8, 6), {CaptureTarget::Kind::window, 0, 9}, 8, 6), CaptureRegistryError::InvalidTarget);
  EXPECT_TRUE(registry->register_capture(Json{{"_session_id", "s"}}, png(8, 6), {}, 8, 6, 16, 12, {}));
  EXPECT_EQ(reg_error(png(8, 7), window(), 8, 6), CaptureRegistryError::InvalidEncodedDimensions);
  EXPECT_EQ(reg_error({1, 2, 3}, window(), 8, 6), CaptureRegistryError::InvalidPng);
  EXPECT_EQ(reg_error(png(16385, 1), window(), 16385, 1), CaptureRegistryError::PngDecodeLimitExceeded);
  EXPECT_TRUE(registry->register_capture(Json{{"_session_id", "s"}}, png(16384, 1), window(), 16384, 1, 16, 12, {}));
  EXPECT_EQ(reg_error(png(8, 6), window(), 8, 6, {}, 0), CaptureRegistryError::InvalidNativeActionDimensions);
  auto no_session = registry->register_capture(Json::object(), png(8, 6), window(), 8, 6, 16, 12, {});
  EXPECT_EQ(std::get<CaptureRegistryError>(no_session.error()), CaptureRegistryError::InvalidBinding);

  constexpr double kMax = std::numeric_limits<double>::max();
  CaptureTransform wide{kMax, 0, 0, 1, kMax, 0};
  EXPECT_TRUE(registry->register_capture(Json{{"_session_id", "s"}}, png(1, 4), window(), 1, 4, 16, 12, wide));
  EXPECT_EQ(reg_error(png(2, 4), window(), 2, 4, wide), CaptureRegistryError::InvalidTransformExtent);
  EXPECT_EQ(capture_registry_error_text(CaptureRegistryError::InvalidTransformExtent),
            "screenshot-to-action transform is not finite across the encoded image extent");

  CaptureRegistryConfig zero;
  zero.max_entries = 0;
  EXPECT_EQ(CaptureRegistry::create(zero).error(), CaptureRegistryError::InvalidConfig);
}

TEST_F(Captures, ScreenLockRefusesCaptures) {
  CaptureRegistryConfig config;
  config.screen_lock_check = [] {
    return std::optional<std::string>(
        "screen_locked: the session screensaver reports itself active, so nothing was sent or captured");
  };
  make(config);
  auto r = registry->register_capture(Json{{"_session_id", "s"}}, png(8, 6), window(), 8, 6, 16, 12, {});
  EXPECT_EQ(std::get<std::string>(r.error()).substr(0, 13), "screen_locked");
}

TEST_F(Captures, ResolvingActionPoints) {
  make();
  CaptureTransform scale{2, 0, 0, 2, 0, 0};
  auto id = *parse_capture_id(reg("s", window(), 8, 6, scale));
  auto session = *registry->enter_session_call("s");
  auto resolve = [&](double x, double y, CaptureTarget target = window(), std::uint32_t nw = 16, bool consume = false) {
    return registry->resolve(ResolveCaptureRequest{target, session, id, nw, 12, x, y, consume});
  };
  EXPECT_EQ(capture_action_code(resolve(8, 1).error()), "capture_coordinate_invalid");
  auto ok = resolve(7.5, -0.0);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->x, 15.0);
  EXPECT_EQ(capture_action_code(resolve(1, 1, {CaptureTarget::Kind::window, 7, 10}).error()), "capture_target_mismatch");
  EXPECT_EQ(capture_action_code(resolve(1, 1, window(), 17).error()), "capture_frame_mismatch");
  EXPECT_TRUE(resolve(1, 1, window(), 16, true));
  EXPECT_EQ(capture_action_code(resolve(1, 1).error()), "capture_not_found");
}

TEST(CaptureScale, PureScalesOfTheCapturePaths) {
  auto t = capture_scale_transform(800, 600, 1600, 1200);
  EXPECT_EQ(t->m11, 2.0);
  EXPECT_EQ(t->m22, 2.0);
  EXPECT_EQ(capture_scale_transform(0, 600, 1, 1).error(), "capture has an empty encoded frame: 0x600");
  EXPECT_EQ(capture_scale_transform(800, 600, 0, 1200).error(), "screenshot-to-action transform is invalid");
}

TEST_F(Captures, BindingCheckOfClickArguments) {
  make();
  auto id = reg();
  EXPECT_EQ(check_capture_binding(*registry, J(R"({"capture_id":5})")), std::nullopt);
  EXPECT_EQ(check_capture_binding(*registry, J(R"({"capture_id":"nope"})")), "capture_id_invalid");
  EXPECT_EQ(check_capture_binding(*registry, Json{{"capture_id", id}}), "capture_binding_failed");
  EXPECT_EQ(check_capture_binding(*registry, Json{{"capture_id", id}, {"_session_id", "  "}}), "capture_binding_failed");
  EXPECT_EQ(check_capture_binding(*registry, Json{{"capture_id", id}, {"_session_id", "s"}}), std::nullopt);
  EXPECT_EQ(check_capture_binding(*registry, Json{{"capture_id", id}, {"_session_id", "t"}}), "capture_generation_mismatch");
}

}  // namespace
}  // namespace kiv::core
