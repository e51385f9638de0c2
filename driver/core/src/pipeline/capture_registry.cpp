#include "kiv/core/pipeline/capture_registry.hpp"

#include <atomic>
#include <cmath>
#include <limits>
#include <random>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <png.h>

#include "text.hpp"

namespace kiv::core {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class MonotonicCaptureClock final : public CaptureClock {
 public:
  CaptureInstant now() const override {
    auto d = std::chrono::steady_clock::now() - start_;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    if (ns < 0) ns = 0;
    return {static_cast<std::uint64_t>(ns / 1000000000), static_cast<std::uint32_t>(ns % 1000000000)};
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

std::atomic<std::uint64_t>& instance_counter() {
  static std::atomic<std::uint64_t> counter{1};
  return counter;
}

std::optional<CaptureInstant> add(CaptureInstant t, std::chrono::nanoseconds d) {
  auto total = d.count();
  std::uint64_t secs = static_cast<std::uint64_t>(total / 1000000000);
  std::uint64_t nanos = static_cast<std::uint64_t>(total % 1000000000) + t.nanos;
  if (nanos >= 1000000000) {
    nanos -= 1000000000;
    if (secs == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    ++secs;
  }
  if (t.seconds > std::numeric_limits<std::uint64_t>::max() - secs) return std::nullopt;
  return CaptureInstant{t.seconds + secs, static_cast<std::uint32_t>(nanos)};
}

// Whether a capture's session is exactly the caller's: same label, registry
// instance and generation.
bool same_session(const CaptureSession& a, const CaptureSession& b) {
  return a.label && b.label && *a.label == *b.label && a.instance == b.instance && a.generation == b.generation;
}

std::pair<double, double> map_point(const CaptureTransform& m, double x, double y) {
  return {std::fma(m.m11, x, std::fma(m.m12, y, m.tx)), std::fma(m.m21, x, std::fma(m.m22, y, m.ty))};
}

}  // namespace

std::optional<CaptureId> parse_capture_id(std::string_view text) {
  constexpr std::string_view kPrefix = "capture_";
  if (text.size() < kPrefix.size() || text.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  auto sep = text.find('_', kPrefix.size());
  if (sep != kPrefix.size() + 32 || text.size() != 57) return std::nullopt;
  CaptureId id;
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hex_digit(text[kPrefix.size() + 2 * i]);
    int lo = hex_digit(text[kPrefix.size() + 2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id.instance[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  for (std::size_t i = 41; i < 57; ++i) {
    int d = hex_digit(text[i]);
    if (d < 0) return std::nullopt;
    id.sequence = (id.sequence << 4) | static_cast<std::uint64_t>(d);
  }
  return id;
}

std::string format_capture_id(const CaptureId& id) {
  static const char* digits = "0123456789abcdef";
  std::string out = "capture_" + text::hex_lower(id.instance.data(), id.instance.size()) + "_";
  for (int shift = 60; shift >= 0; shift -= 4) out += digits[(id.sequence >> shift) & 15];
  return out;
}

Expected<CaptureTransform, std::string> capture_scale_transform(std::uint32_t encoded_width,
                                                                 std::uint32_t encoded_height,
                                                                 std::uint32_t native_width,
                                                                 std::uint32_t native_height) {
  if (encoded_width == 0 || encoded_height == 0)
    return unexpected("capture has an empty encoded frame: " + std::to_string(encoded_width) + "x" +
                      std::to_string(encoded_height));
  double sx = static_cast<double>(native_width) / encoded_width;
  double sy = static_cast<double>(native_height) / encoded_height;
  double product = sx * sy;
  if (!std::isfinite(sx) || !std::isfinite(sy) || !std::isfinite(product) || !(product > 0x1p-52))
    return unexpected(std::string(capture_registry_error_text(CaptureRegistryError::InvalidTransform)));
  return CaptureTransform{sx, 0, 0, sy, 0, 0};
}

std::shared_ptr<CaptureClock> monotonic_capture_clock() { return std::make_shared<MonotonicCaptureClock>(); }

std::string_view capture_lookup_code(CaptureLookupError e) {
  switch (e) {
    case CaptureLookupError::Unknown: return "capture_not_found";
    case CaptureLookupError::Expired: return "capture_expired";
    case CaptureLookupError::GenerationMismatch: return "capture_generation_mismatch";
    case CaptureLookupError::TargetMismatch: return "capture_target_mismatch";
  }
  return "capture_not_found";
}

std::string_view capture_registry_error_text(CaptureRegistryError e) {
  switch (e) {
    case CaptureRegistryError::InvalidConfig: return "capture registry limits and ttl must be non-zero";
    case CaptureRegistryError::InvalidBinding: return "capture binding is invalid";
    case CaptureRegistryError::InvalidTarget: return "capture target is invalid";
    case CaptureRegistryError::InvalidEncodedDimensions:
      return "encoded screenshot dimensions are invalid or do not match the PNG";
    case CaptureRegistryError::InvalidNativeActionDimensions: return "native action dimensions are invalid";
    case CaptureRegistryError::InvalidTransform: return "screenshot-to-action transform is invalid";
    case CaptureRegistryError::InvalidTransformExtent:
      return "screenshot-to-action transform is not finite across the encoded image extent";
    case CaptureRegistryError::InvalidPng: return "capture bytes are not a valid PNG";
    case CaptureRegistryError::PngDecodeLimitExceeded: return "PNG dimensions or decoded allocation exceed registry limits";
    case CaptureRegistryError::CaptureTooLarge: return "capture exceeds the registry byte limit";
    case CaptureRegistryError::IdExhausted: return "capture id space is exhausted";
    case CaptureRegistryError::ExpiryOverflow: return "capture expiry cannot be represented";
  }
  return "";
}

std::string_view capture_registry_error_name(CaptureRegistryError e) {
  static constexpr std::string_view kNames[] = {
      "InvalidConfig",  "InvalidBinding",         "InvalidTarget",   "InvalidEncodedDimensions",
      "InvalidNativeActionDimensions", "InvalidTransform", "InvalidTransformExtent", "InvalidPng",
      "PngDecodeLimitExceeded", "CaptureTooLarge", "IdExhausted", "ExpiryOverflow"};
  return kNames[static_cast<int>(e)];
}

std::string_view capture_action_code(const CaptureActionError& e) {
  switch (e.kind) {
    case CaptureActionError::Kind::Lookup: return capture_lookup_code(e.lookup);
    case CaptureActionError::Kind::InvalidScreenshotPoint:
    case CaptureActionError::Kind::InvalidMappedPoint: return "capture_coordinate_invalid";
    case CaptureActionError::Kind::NativeActionFrameMismatch: return "capture_frame_mismatch";
  }
  return "";
}

Expected<std::shared_ptr<CaptureRegistry>, CaptureRegistryError> CaptureRegistry::create(CaptureRegistryConfig config) {
  if (config.ttl.count() <= 0 || config.max_entries == 0 || config.max_total_bytes == 0 ||
      config.max_decoded_bytes == 0 || config.max_width == 0 || config.max_height == 0)
    return unexpected(CaptureRegistryError::InvalidConfig);
  auto& counter = instance_counter();
  std::uint64_t number = counter.load();
  do {
    if (number == 0 || number == std::numeric_limits<std::uint64_t>::max())
      return unexpected(CaptureRegistryError::IdExhausted);
  } while (!counter.compare_exchange_weak(number, number + 1));
  std::shared_ptr<CaptureRegistry> registry(new CaptureRegistry());
  if (!config.clock) config.clock = monotonic_capture_clock();
  registry->config_ = std::move(config);
  registry->instance_number_ = number;
  std::random_device rd;
  for (auto& b : registry->identity_) b = static_cast<std::uint8_t>(rd());
  return registry;
}

std::optional<CaptureSession> CaptureRegistry::enter_session_call(std::string_view label) {
  if (text::trim(label).empty() || instance_number_ == 0) return std::nullopt;
  std::lock_guard lock(sessions_mu_);
  auto it = generations_.find(label);
  if (it == generations_.end()) it = generations_.emplace(std::string(label), 1).first;
  if (it->second == 0) return std::nullopt;
  return CaptureSession{std::make_shared<const std::string>(label), instance_number_, it->second};
}

std::optional<CaptureSession> CaptureRegistry::session_of_args(const Json& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("_session_id");
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return enter_session_call(it->get_ref<const std::string&>());
}

void CaptureRegistry::advance_session_generation(std::string_view label) {
  std::lock_guard lock(sessions_mu_);
  auto it = generations_.find(label);
  if (it == generations_.end()) generations_.emplace(std::string(label), 2);
  else ++it->second;
}

void CaptureRegistry::advance_session_generation(const CaptureSession& binding) {
  if (!binding.label || binding.instance != instance_number_) return;
  std::lock_guard lock(sessions_mu_);
  auto it = generations_.find(*binding.label);
  if (it == generations_.end()) it = generations_.emplace(*binding.label, binding.generation).first;
  if (it->second == binding.generation && it->second != UINT64_MAX) ++it->second;
}

void CaptureRegistry::end_session_captures(std::string_view label) {
  auto binding = enter_session_call(label);
  if (!binding) return;
  remove_captures_where([&](const CaptureEntry& e) { return same_session(e.session, *binding); });
  advance_session_generation(*binding);
}

CaptureRegistry::~CaptureRegistry() { cancel_queued_calls_of_instance(*this, instance_number_); }

void cancel_queued_calls_of_instance(CaptureRegistry& registry, std::uint64_t instance_token) {
  registry.remove_captures_where([&](const CaptureEntry& e) { return e.session.instance == instance_token; });
}

void CaptureRegistry::remove_entry(State& s, const CaptureId& id) {
  auto it = s.live.find(id);
  if (it != s.live.end()) {
    auto size = it->second.png ? it->second.png->size() : 0;
    s.total = s.total > size ? s.total - size : 0;
    s.live.erase(it);
  }
  for (auto o = s.order.begin(); o != s.order.end(); ++o) {
    if (*o == id) {
      s.order.erase(o);
      break;
    }
  }
}

void CaptureRegistry::remember_expired(State& s, const CaptureId& id) {
  if (s.expired.insert(id).second) s.expired_order.push_back(id);
  while (s.expired_order.size() > config_.max_entries) {
    s.expired.erase(s.expired_order.front());
    s.expired_order.pop_front();
  }
}

std::vector<CaptureId> CaptureRegistry::live_ids_where(const State& s,
                                                       const std::function<bool(const CaptureEntry&)>& match) {
  std::vector<CaptureId> out;
  for (const auto& id : s.order) {
    auto it = s.live.find(id);
    if (it != s.live.end() && match(it->second)) out.push_back(id);
  }
  return out;
}

void CaptureRegistry::remove_captures_where(const std::function<bool(const CaptureEntry&)>& match) {
  std::lock_guard lock(mu_);
  for (const auto& id : live_ids_where(state_, match)) remove_entry(state_, id);
}

void CaptureRegistry::purge_expired(State& s, CaptureInstant now) {
  for (const auto& id : live_ids_where(s, [&](const CaptureEntry& e) { return !(e.expires > now); })) {
    remove_entry(s, id);
    remember_expired(s, id);
  }
}

Expected<CaptureEntry, CaptureLookupError> CaptureRegistry::lookup(const CaptureId& id, const CaptureSession& session) {
  auto now = config_.clock->now();
  std::lock_guard lock(mu_);
  auto it = state_.live.find(id);
  if (it != state_.live.end()) {
    if (!(it->second.expires > now)) {
      remove_entry(state_, id);
      remember_expired(state_, id);
      return unexpected(CaptureLookupError::Expired);
    }
    if (!same_session(it->second.session, session)) return unexpected(CaptureLookupError::GenerationMismatch);
    return it->second;
  }
  if (state_.expired.count(id)) return unexpected(CaptureLookupError::Expired);
  return unexpected(CaptureLookupError::Unknown);
}

Expected<std::string, CaptureRegisterError> CaptureRegistry::register_capture(
    const Json& args, std::vector<std::uint8_t> png, CaptureTarget target, std::uint32_t encoded_width,
    std::uint32_t encoded_height, std::uint32_t native_width, std::uint32_t native_height, CaptureTransform transform) {
  using E = CaptureRegistryError;
  auto fail = [](E e) { return unexpected(CaptureRegisterError(e)); };
  if (config_.screen_lock_check)
    if (auto refusal = config_.screen_lock_check()) return unexpected(CaptureRegisterError(*refusal));
  auto session = session_of_args(args);
  if (!session) return fail(E::InvalidBinding);
  if (native_width == 0 || native_height == 0) return fail(E::InvalidNativeActionDimensions);
  if (!session->label || text::trim(*session->label).empty() || session->generation == 0 || session->instance == 0)
    return fail(E::InvalidBinding);
  if (target.kind == CaptureTarget::Kind::window && (target.pid == 0 || target.window_id == 0)) return fail(E::InvalidTarget);
  if (png.size() > config_.max_total_bytes) return fail(E::CaptureTooLarge);

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    png_image_free(&image);
    return fail(E::InvalidPng);
  }
  if (image.width > config_.max_width || image.height > config_.max_height) {
    png_image_free(&image);
    return fail(E::PngDecodeLimitExceeded);
  }
  if (image.width != encoded_width || image.height != encoded_height) {
    png_image_free(&image);
    return fail(E::InvalidEncodedDimensions);
  }
  std::uint64_t w = image.width, h = image.height;
  unsigned __int128 decoded = static_cast<unsigned __int128>(w) * h * PNG_IMAGE_PIXEL_SIZE(image.format);
  if (decoded > config_.max_decoded_bytes) {
    png_image_free(&image);
    return fail(E::PngDecodeLimitExceeded);
  }
  double last_x = w == 0 ? 0.0 : static_cast<double>(w - 1);
  double last_y = h == 0 ? 0.0 : static_cast<double>(h - 1);
  for (auto [cx, cy] : {std::pair{0.0, 0.0}, std::pair{last_x, 0.0}, std::pair{0.0, last_y}, std::pair{last_x, last_y}}) {
    auto [X, Y] = map_point(transform, cx, cy);
    if (!std::isfinite(X) || !std::isfinite(Y)) {
      png_image_free(&image);
      return fail(E::InvalidTransformExtent);
    }
  }
  {
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
      png_image_free(&image);
      return fail(E::InvalidPng);
    }
  }
  png_image_free(&image);

  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(png));
  std::array<std::uint8_t, 32> digest{};
  unsigned int digest_len = 0;
  EVP_Digest(bytes->data(), bytes->size(), digest.data(), &digest_len, EVP_sha256(), nullptr);

  auto registered = config_.clock->now();
  auto expires = add(registered, config_.ttl);
  if (!expires) return fail(E::ExpiryOverflow);

  std::lock_guard lock(mu_);
  purge_expired(state_, registered);
  if (state_.next_sequence == std::numeric_limits<std::uint64_t>::max()) return fail(E::IdExhausted);
  auto needed = [&] {
    std::uint64_t size = bytes->size();
    std::uint64_t sum = state_.total > std::numeric_limits<std::uint64_t>::max() - size
                            ? std::numeric_limits<std::uint64_t>::max()
                            : state_.total + size;
    return state_.live.size() >= config_.max_entries || sum > config_.max_total_bytes;
  };
  while (!state_.order.empty() && needed()) remove_entry(state_, state_.order.front());
  CaptureId id{identity_, state_.next_sequence++};
  state_.total += bytes->size();
  state_.order.push_back(id);
  CaptureEntry entry;
  entry.target = target;
  entry.registered = registered;
  entry.expires = *expires;
  entry.png = std::move(bytes);
  entry.session = *session;
  entry.id = id;
  entry.sha256 = digest;
  entry.encoded_width = encoded_width;
  entry.encoded_height = encoded_height;
  entry.native_width = native_width;
  entry.native_height = native_height;
  entry.transform = transform;
  state_.live.emplace(id, std::move(entry));
  return format_capture_id(id);
}

Expected<ResolvedCaptureAction, CaptureActionError> CaptureRegistry::resolve(const ResolveCaptureRequest& r) {
  using K = CaptureActionError::Kind;
  auto now = config_.clock->now();
  std::lock_guard lock(mu_);
  auto it = state_.live.find(r.id);
  if (it == state_.live.end()) {
    return unexpected(CaptureActionError{
        K::Lookup, state_.expired.count(r.id) ? CaptureLookupError::Expired : CaptureLookupError::Unknown});
  }
  if (!(it->second.expires > now)) {
    remove_entry(state_, r.id);
    remember_expired(state_, r.id);
    return unexpected(CaptureActionError{K::Lookup, CaptureLookupError::Expired});
  }
  const CaptureEntry& e = it->second;
  if (!same_session(e.session, r.session))
    return unexpected(CaptureActionError{K::Lookup, CaptureLookupError::GenerationMismatch});
  if (!(e.target == r.target)) return unexpected(CaptureActionError{K::Lookup, CaptureLookupError::TargetMismatch});
  if (e.native_width != r.native_width || e.native_height != r.native_height)
    return unexpected(CaptureActionError{K::NativeActionFrameMismatch, {}});
  if (!std::isfinite(r.x) || !std::isfinite(r.y) || r.x < 0 || r.y < 0 || r.x >= e.encoded_width ||
      r.y >= e.encoded_height)
    return unexpected(CaptureActionError{K::InvalidScreenshotPoint, {}});
  auto [X, Y] = map_point(e.transform, r.x, r.y);
  if (!std::isfinite(X) || !std::isfinite(Y)) return unexpected(CaptureActionError{K::InvalidMappedPoint, {}});
  ResolvedCaptureAction out{e.target, e.id, X, Y, e.native_width, e.native_height, e.sha256};
  if (r.consume) remove_entry(state_, r.id);
  return out;
}

std::size_t CaptureRegistry::live_count() {
  std::lock_guard lock(mu_);
  return state_.live.size();
}

std::uint64_t CaptureRegistry::total_bytes() {
  std::lock_guard lock(mu_);
  return state_.total;
}

std::optional<std::string> check_capture_binding(CaptureRegistry& registry, const Json& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("capture_id");
  if (it == args.end() || !it->is_string()) return std::nullopt;
  auto id = parse_capture_id(it->get_ref<const std::string&>());
  if (!id) return std::string("capture_id_invalid");
  auto session = registry.session_of_args(args);
  if (!session) return std::string("capture_binding_failed");
  auto entry = registry.lookup(*id, *session);
  if (!entry) return std::string(capture_lookup_code(entry.error()));
  return std::nullopt;
}

}  // namespace kiv::core
