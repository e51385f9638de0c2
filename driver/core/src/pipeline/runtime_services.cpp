#include "kiv/core/pipeline/runtime_services.hpp"

#include <algorithm>
#include <cstdio>

#include "kiv/core/pipeline/consent.hpp"
#include "kiv/core/pipeline/recording.hpp"
#include "text.hpp"

namespace kiv::core {

std::optional<ElementToken> parse_element_token(std::string_view text) {
  if (text.size() < 11 || text[0] != 's' || text[9] != ':') return std::nullopt;
  std::uint32_t key = 0;
  for (std::size_t i = 1; i <= 8; ++i) {
    char c = text[i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    key = (key << 4) | static_cast<std::uint32_t>(d);
  }
  auto index_text = text.substr(10);
  if (index_text.empty() || index_text.front() == '+' || index_text.front() == '-') return std::nullopt;
  auto index = text::parse_u64(index_text);
  if (!index) return std::nullopt;
  return ElementToken{key, *index};
}

std::string snapshot_id_text(std::uint32_t key) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "s%08x", key);
  return buf;
}

void RevisionStore::record_read(WindowRef window, std::uint64_t revision, std::string snapshot_id) {
  std::lock_guard lock(mu_);
  auto& e = windows_[window];
  e.revision = revision;
  if (snapshot_id.empty()) return;
  if (std::find(e.snapshot_ids.begin(), e.snapshot_ids.end(), snapshot_id) == e.snapshot_ids.end()) {
    // The recent reads of a window are enough to find it by snapshot id.
    if (e.snapshot_ids.size() >= 8) e.snapshot_ids.erase(e.snapshot_ids.begin());
    e.snapshot_ids.push_back(std::move(snapshot_id));
  }
}

std::optional<std::uint64_t> RevisionStore::revision(WindowRef window) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(window);
  if (it == windows_.end()) return std::nullopt;
  return it->second.revision;
}

std::optional<WindowRef> RevisionStore::window_of_snapshot(std::string_view snapshot_id) {
  std::lock_guard lock(mu_);
  for (const auto& [window, e] : windows_)
    if (std::find(e.snapshot_ids.begin(), e.snapshot_ids.end(), snapshot_id) != e.snapshot_ids.end()) return window;
  return std::nullopt;
}

void ConsentService::revoke_protected_grants(const ConsentCaller&, std::string_view, const Json&) {}

Task<ConsentResult> request_consent(ConsentService* service, const ConsentDescriptor& descriptor,
                                    const ConsentCaller& caller) {
  if (service == nullptr) co_return AuthorizationOutcome{AuthorizationOutcome::Kind::no_provider, {}, {}};
  auto result = co_await service->request_protected_consent(descriptor, caller);
  co_return result;
}

bool is_input_action_tool(std::string_view t) {
  return t == "click" || t == "drag" || t == "scroll" || t == "hotkey" || t == "type_text" || t == "press_key" ||
         t == "move_cursor";
}

}  // namespace kiv::core
