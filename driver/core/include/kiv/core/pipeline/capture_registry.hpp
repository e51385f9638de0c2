// The capture registry: screenshots kept for a minute under a capture
// identifier, so that later calls of the same session generation can refer
// to exactly those pixels (the perception worker parses them; clicks map a
// point in them to native action coordinates).
//
// Registration proves the PNG, the session and the transform before anything
// is stored and keeps the registry within its count and byte limits by
// evicting the oldest captures. A capture expires after its lifetime; an
// expired identifier is remembered (as many as the registry holds captures)
// so that it reads "capture_expired" rather than "capture_not_found".
// One mutex guards the state; decoding and hashing run outside it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/contract/expected.hpp"
#include "kiv/contract/json.hpp"

namespace kiv::core {

struct CaptureId {
  std::array<std::uint8_t, 16> instance{};
  std::uint64_t sequence = 0;
  auto operator<=>(const CaptureId&) const = default;
};
// "capture_" + 32 hexadecimal digits + "_" + 16 hexadecimal digits.
std::optional<CaptureId> parse_capture_id(std::string_view text);
std::string format_capture_id(const CaptureId& id);

// A registry clock reading: seconds and nanoseconds.
struct CaptureInstant {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
  auto operator<=>(const CaptureInstant&) const = default;
};
class CaptureClock {
 public:
  virtual ~CaptureClock() = default;
  virtual CaptureInstant now() const = 0;
};
// Monotonic time since the clock was made.
std::shared_ptr<CaptureClock> monotonic_capture_clock();

struct CaptureTarget {
  enum class Kind { window, desktop } kind = Kind::desktop;
  std::uint32_t pid = 0;
  std::uint64_t window_id = 0;
  bool operator==(const CaptureTarget& o) const {
    return kind == o.kind && (kind == Kind::desktop || (pid == o.pid && window_id == o.window_id));
  }
};

// Screenshot pixels to native action coordinates:
// X = m11·x + m12·y + tx, Y = m21·x + m22·y + ty.
struct CaptureTransform {
  double m11 = 1, m12 = 0, m21 = 0, m22 = 1, tx = 0, ty = 0;
};

// The pure scale a window or desktop capture registers with: native size over
// encoded size on each axis. An empty encoded side gives "capture has an
// empty encoded frame: {w}x{h}"; scales that are not finite, or whose product
// is not finite and above 2^-52, give the InvalidTransform text.
Expected<CaptureTransform, std::string> capture_scale_transform(std::uint32_t encoded_width,
                                                                 std::uint32_t encoded_height,
                                                                 std::uint32_t native_width,
                                                                 std::uint32_t native_height);

// The session a capture belongs to: label, registry instance, generation.
struct CaptureSession {
  std::shared_ptr<const std::string> label;
  std::uint64_t instance = 0;
  std::uint64_t generation = 0;
};

struct CaptureEntry {
  CaptureTarget target;
  CaptureInstant registered;
  CaptureInstant expires;
  std::shared_ptr<const std::vector<std::uint8_t>> png;
  CaptureSession session;
  CaptureId id;
  std::array<std::uint8_t, 32> sha256{};
  std::uint32_t encoded_width = 0;
  std::uint32_t encoded_height = 0;
  std::uint32_t native_width = 0;
  std::uint32_t native_height = 0;
  CaptureTransform transform;
};

enum class CaptureLookupError { Unknown, Expired, GenerationMismatch, TargetMismatch };
// "capture_not_found", "capture_expired", "capture_generation_mismatch", "capture_target_mismatch"
std::string_view capture_lookup_code(CaptureLookupError e);

enum class CaptureRegistryError {
  InvalidConfig,
  InvalidBinding,
  InvalidTarget,
  InvalidEncodedDimensions,
  InvalidNativeActionDimensions,
  InvalidTransform,
  InvalidTransformExtent,
  InvalidPng,
  PngDecodeLimitExceeded,
  CaptureTooLarge,
  IdExhausted,
  ExpiryOverflow,
};
std::string_view capture_registry_error_text(CaptureRegistryError e);
std::string_view capture_registry_error_name(CaptureRegistryError e);

struct CaptureRegistryConfig {
  std::chrono::nanoseconds ttl = std::chrono::seconds(60);
  std::uint64_t max_entries = 32;
  std::uint64_t max_total_bytes = 67108864;
  std::uint64_t max_decoded_bytes = 536870912;
  std::uint32_t max_width = 16384;
  std::uint32_t max_height = 16384;
  std::shared_ptr<CaptureClock> clock;  // default: monotonic
  // The session's screen-lock check for a capture: none, or its refusal.
  std::function<std::optional<std::string>()> screen_lock_check;
};

struct ResolvedCaptureAction {
  CaptureTarget target;
  CaptureId id;
  double x = 0;
  double y = 0;
  std::uint32_t native_width = 0;
  std::uint32_t native_height = 0;
  std::array<std::uint8_t, 32> sha256{};
};

struct CaptureActionError {
  enum class Kind { Lookup, InvalidScreenshotPoint, InvalidMappedPoint, NativeActionFrameMismatch } kind = Kind::Lookup;
  CaptureLookupError lookup = CaptureLookupError::Unknown;
};
// The code text a tool result carries.
std::string_view capture_action_code(const CaptureActionError& e);

struct ResolveCaptureRequest {
  CaptureTarget target;
  CaptureSession session;
  CaptureId id;
  std::uint32_t native_width = 0;
  std::uint32_t native_height = 0;
  double x = 0;
  double y = 0;
  bool consume = false;
};

// A registration failure: a registry error, or the screen-lock refusal.
using CaptureRegisterError = std::variant<CaptureRegistryError, std::string>;

class CaptureRegistry {
 public:
  static Expected<std::shared_ptr<CaptureRegistry>, CaptureRegistryError> create(CaptureRegistryConfig config);
  // Cancels its own queued calls before the rest of it goes.
  ~CaptureRegistry();
  CaptureRegistry(const CaptureRegistry&) = delete;
  CaptureRegistry& operator=(const CaptureRegistry&) = delete;

  std::uint64_t instance_number() const { return instance_number_; }
  const std::array<std::uint8_t, 16>& instance_identity() const { return identity_; }

  // The session of a label: its current generation (1 for a label not seen
  // before). None for a blank label.
  std::optional<CaptureSession> enter_session_call(std::string_view label);
  // The call's session from its `_session_id` argument.
  std::optional<CaptureSession> session_of_args(const Json& args);
  // Starts a new generation for a label: its older captures stop answering.
  void advance_session_generation(std::string_view label);
  // The consent flow's advance: with a binding taken earlier, moves the
  // session to the next generation only while the registry instance and the
  // session's generation are still the binding's (staying at the largest
  // value once reached).
  void advance_session_generation(const CaptureSession& binding);
  // Ends a label's current calls when its session changes state: takes the
  // label's binding, removes the captures registered under exactly that
  // binding (oldest first) and moves the label to its next generation,
  // unless another change already moved it. Nothing for a blank label.
  void end_session_captures(std::string_view label);

  Expected<CaptureEntry, CaptureLookupError> lookup(const CaptureId& id, const CaptureSession& session);
  Expected<std::string, CaptureRegisterError> register_capture(const Json& args, std::vector<std::uint8_t> png,
                                                               CaptureTarget target, std::uint32_t encoded_width,
                                                               std::uint32_t encoded_height, std::uint32_t native_width,
                                                               std::uint32_t native_height, CaptureTransform transform);
  Expected<ResolvedCaptureAction, CaptureActionError> resolve(const ResolveCaptureRequest& request);

  std::size_t live_count();
  std::uint64_t total_bytes();

  friend void cancel_queued_calls_of_instance(CaptureRegistry& registry, std::uint64_t instance_token);

 private:
  CaptureRegistry() = default;
  struct State {
    std::map<CaptureId, CaptureEntry> live;
    std::deque<CaptureId> order;
    std::uint64_t total = 0;
    std::set<CaptureId> expired;
    std::deque<CaptureId> expired_order;
    std::uint64_t next_sequence = 0;
  };
  // The ids of the live captures that match, oldest first.
  static std::vector<CaptureId> live_ids_where(const State& s, const std::function<bool(const CaptureEntry&)>& match);
  void remove_captures_where(const std::function<bool(const CaptureEntry&)>& match);
  void remove_entry(State& s, const CaptureId& id);
  void remember_expired(State& s, const CaptureId& id);
  void purge_expired(State& s, CaptureInstant now);

  CaptureRegistryConfig config_;
  std::array<std::uint8_t, 16> identity_{};
  std::uint64_t instance_number_ = 0;
  std::mutex mu_;
  State state_;
  std::mutex sessions_mu_;
  std::map<std::string, std::uint64_t, std::less<>> generations_;
};

// Removes every stored capture registered under that registry instance,
// oldest first; the registry's byte total drops by each one's size.
void cancel_queued_calls_of_instance(CaptureRegistry& registry, std::uint64_t instance_token);

// Nothing, or the code of a click's capture_id that cannot be used:
// "capture_id_invalid", "capture_binding_failed" or a lookup code.
std::optional<std::string> check_capture_binding(CaptureRegistry& registry, const Json& args);

}  // namespace kiv::core
