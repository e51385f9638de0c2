// KWin windows as the driver knows them: the process-wide registry of KWin's
// window uuids behind the driver's KWin window ids, and the client of the
// driver's target helper script inside KWin (org.kiv.KWinTarget on the
// session bus). The helper is believed only when its bus name is held on
// KWin's own connection (the owner of org.kde.KWin) and that connection
// belongs to this user's trusted kwin_wayland process.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kiv/contract/expected.hpp"

namespace kiv::platform::compositor {

// Window id of registry entry i: kKwinIdBase + i, i below kKwinIdSpan.
inline constexpr std::uint64_t kKwinIdBase = 0xE0000000ull;
inline constexpr std::uint64_t kKwinIdSpan = 0x10000000ull;

// "KWin id registry poisoned": the registry's lock was left by a holder that
// failed part-way, so its entries can no longer be trusted.
std::string kwin_registry_poisoned_error();

class KwinIdRegistry {
 public:
  // The id for `uuid`, added at the end when new; none when the registry is
  // poisoned or its id space is used up.
  std::optional<std::uint64_t> intern(const std::string& uuid);
  // The uuid behind `window`: none when out of range; the poisoned error.
  Expected<std::optional<std::string>, std::string> entry(std::uint64_t window) const;
  // The id of the first entry equal to `uuid`, surrounding braces ignored
  // on both sides; the poisoned error.
  Expected<std::optional<std::uint64_t>, std::string> find(const std::string& uuid) const;
  // Drops every entry and the poisoned mark (a new KWin connection).
  void reset();

 private:
  friend void poison_kwin_id_registry_for_tests(KwinIdRegistry&);
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
  bool poisoned_ = false;
};

KwinIdRegistry& kwin_id_registry();
void poison_kwin_id_registry_for_tests(KwinIdRegistry& registry);

// The verified helper: the unique bus name it answers on and the protocol
// it reports (2 carries the input gate).
struct KwinHelperOwner {
  std::string owner;
  std::uint32_t version = 0;
};
// None when no helper answers, or its owner is not KWin's own trusted
// connection. Every call asks the bus again.
std::optional<KwinHelperOwner> resolve_kwin_helper_owner();

// One method of the helper without arguments, asked at the owner's unique
// name; its one-string reply or the D-Bus error. Bounded by `limit`.
Expected<std::string, std::string> kwin_helper_call(const std::string& owner, const std::string& method,
                                                    std::chrono::milliseconds limit = std::chrono::seconds(3));

// One window of a GetWindows reply.
struct KwinHelperWindow {
  std::string title, app_id;
  std::uint64_t token = 0;  // the helper's window id, unique within a reply
  std::uint64_t stacking = 0;
  std::uint32_t pid = 0;
  std::int32_t x = 0, y = 0;
  std::uint32_t w = 0, h = 0;
  bool active = false, minimized = false;
};

// A whole GetWindows reply: a JSON array of window objects. One object that
// fails its checks (a zero or repeated token, a second active window, a
// number out of range) spoils the reply: none.
std::optional<std::vector<KwinHelperWindow>> parse_kwin_helper_windows(const std::string& text);

// The helper's windows, asked at the owner: three tries 50 ms apart, each
// bounded; none when none of them gives a readable list.
std::optional<std::vector<KwinHelperWindow>> kwin_helper_windows(const std::string& owner);

}  // namespace kiv::platform::compositor
