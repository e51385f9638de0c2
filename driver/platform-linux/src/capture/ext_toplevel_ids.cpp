#include "capture/ext_toplevel_ids.hpp"

#include <wayland-client.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string_view>

#include "ext-foreign-toplevel-list-v1-client-protocol.h"
#include "wayland/roundtrip.hpp"

namespace kiv::platform::capture {
namespace {

constexpr std::uint32_t kFirstNumber = 0xF0000000u;
constexpr std::uint32_t kLastNumber = 0xFFFFFFFEu;

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::uint32_t> ids_by_identifier;
  std::map<std::uint32_t, std::string> identifiers_by_id;
  std::uint32_t next_number = kFirstNumber;
  bool numbers_left = true;
};

Registry& registry() {
  static Registry r;  // thread-safe first use
  return r;
}

// ---- one listing -------------------------------------------------------------

struct Fields {
  std::optional<std::string> identifier, title, app_id;
};

struct ListState {
  ext_foreign_toplevel_list_v1* list = nullptr;
  bool source_manager_seen = false, copy_capture_seen = false;
  // Keyed by the handles' protocol ids: the order the compositor announced
  // them, so ids are given in that order.
  std::map<std::uint32_t, Fields> pending;
  std::map<std::uint32_t, ExtToplevel> committed;
  std::vector<ext_foreign_toplevel_handle_v1*> handles;  // live handles, destroyed once

  ~ListState() {
    for (auto* h : handles) ext_foreign_toplevel_handle_v1_destroy(h);
    if (list) ext_foreign_toplevel_list_v1_destroy(list);
  }
};

std::uint32_t key(ext_foreign_toplevel_handle_v1* h) { return wl_proxy_get_id(reinterpret_cast<wl_proxy*>(h)); }

void on_closed(void* data, ext_foreign_toplevel_handle_v1* h) {
  auto* s = static_cast<ListState*>(data);
  s->pending.erase(key(h));
  s->committed.erase(key(h));
  std::erase(s->handles, h);
  ext_foreign_toplevel_handle_v1_destroy(h);
}
void on_done(void* data, ext_foreign_toplevel_handle_v1* h) {
  auto* s = static_cast<ListState*>(data);
  auto& out = s->committed[key(h)];
  if (auto it = s->pending.find(key(h)); it != s->pending.end()) {
    if (it->second.identifier) out.identifier = *it->second.identifier;
    if (it->second.title) out.title = *it->second.title;
    if (it->second.app_id) out.app_id = *it->second.app_id;
    s->pending.erase(it);
  }
}
void on_title(void* data, ext_foreign_toplevel_handle_v1* h, const char* t) {
  static_cast<ListState*>(data)->pending[key(h)].title = t ? t : "";
}
void on_app_id(void* data, ext_foreign_toplevel_handle_v1* h, const char* t) {
  static_cast<ListState*>(data)->pending[key(h)].app_id = t ? t : "";
}
void on_identifier(void* data, ext_foreign_toplevel_handle_v1* h, const char* t) {
  static_cast<ListState*>(data)->pending[key(h)].identifier = t ? t : "";
}
const ext_foreign_toplevel_handle_v1_listener kHandleListener = {on_closed, on_done, on_title, on_app_id,
                                                                  on_identifier};

void on_toplevel(void* data, ext_foreign_toplevel_list_v1*, ext_foreign_toplevel_handle_v1* h) {
  auto* s = static_cast<ListState*>(data);
  s->handles.push_back(h);
  ext_foreign_toplevel_handle_v1_add_listener(h, &kHandleListener, s);
}
void on_finished(void*, ext_foreign_toplevel_list_v1*) {}
const ext_foreign_toplevel_list_v1_listener kListListener = {on_toplevel, on_finished};

void on_global(void* data, wl_registry* reg, std::uint32_t name, const char* interface, std::uint32_t) {
  auto* s = static_cast<ListState*>(data);
  const std::string_view i = interface;
  if (i == "ext_foreign_toplevel_image_capture_source_manager_v1") s->source_manager_seen = true;
  else if (i == "ext_image_copy_capture_manager_v1") s->copy_capture_seen = true;
  else if (i == "ext_foreign_toplevel_list_v1") {
    if (s->list) ext_foreign_toplevel_list_v1_destroy(s->list);
    s->list = static_cast<ext_foreign_toplevel_list_v1*>(
        wl_registry_bind(reg, name, &ext_foreign_toplevel_list_v1_interface, 1));
    ext_foreign_toplevel_list_v1_add_listener(s->list, &kListListener, s);
  }
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener = {on_global, on_global_remove};

}  // namespace

Expected<std::uint64_t, std::string> assign_ext_toplevel_id(const std::string& identifier) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.ids_by_identifier.find(identifier); it != r.ids_by_identifier.end()) {
    auto back = r.identifiers_by_id.find(it->second);
    if (back == r.identifiers_by_id.end() || back->second != identifier)
      return unexpected("ext toplevel id registry collision for identifier " + identifier);
    return kExtToplevelIdBase + it->second;
  }
  if (!r.numbers_left) return unexpected(std::string("ext toplevel numeric id space exhausted"));
  std::uint32_t n = r.next_number;
  const std::uint32_t last = n == 0xFFFFFFFFu ? 0xFFFFFFFFu : kLastNumber;
  while (r.identifiers_by_id.contains(n)) {
    if (n >= last) return unexpected(std::string("ext toplevel numeric id space exhausted"));
    ++n;
  }
  r.numbers_left = n < kLastNumber;
  r.next_number = n + 1;
  r.ids_by_identifier[identifier] = n;
  r.identifiers_by_id[n] = identifier;
  return kExtToplevelIdBase + n;
}

std::optional<std::string> ext_toplevel_identifier_for_id(std::uint64_t window_id) {
  if ((window_id >> 32) != (kExtToplevelIdBase >> 32)) return std::nullopt;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.identifiers_by_id.find(static_cast<std::uint32_t>(window_id));
  if (it == r.identifiers_by_id.end()) return std::nullopt;
  return it->second;
}

Expected<std::optional<std::vector<ExtToplevel>>, std::string> list_ext_toplevels(
    bool capture_ready_only, std::optional<std::chrono::steady_clock::time_point> deadline) {
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) return unexpected(std::string("could not connect to the Wayland display"));
  struct Owned {
    wl_display* display;
    wl_event_queue* queue = nullptr;
    wl_registry* reg = nullptr;
    ~Owned() {
      if (reg) wl_registry_destroy(reg);
      if (queue) wl_event_queue_destroy(queue);
      wl_display_disconnect(display);
    }
  } owned{display};
  // Every step is bounded: one second at most when the caller gave no deadline.
  const auto step = [&] {
    return deadline.value_or(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  };
  owned.queue = wl_display_create_queue(display);
  std::optional<std::vector<ExtToplevel>> answer;
  {
    ListState state;  // its proxies go before the queue
    auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), owned.queue);
    owned.reg = wl_display_get_registry(wrapper);
    wl_proxy_wrapper_destroy(wrapper);
    wl_registry_add_listener(owned.reg, &kRegistryListener, &state);
    if (auto r = wayland::wayland_roundtrip(display, owned.queue, step()); !r) return unexpected(r.error().message);
    if (!state.list) return unexpected(std::string("compositor does not expose ext_foreign_toplevel_list_v1"));
    if (capture_ready_only && !(state.source_manager_seen && state.copy_capture_seen))
      return std::optional<std::vector<ExtToplevel>>{};
    for (int i = 0; i < 3; ++i)
      if (auto r = wayland::wayland_roundtrip(display, owned.queue, step()); !r) return unexpected(r.error().message);
    std::vector<ExtToplevel> kept;
    for (auto& [proxy_id, t] : state.committed) {
      if (t.identifier.empty()) continue;
      auto id = assign_ext_toplevel_id(t.identifier);
      if (!id) return unexpected(id.error());
      t.window_id = *id;
      kept.push_back(t);
    }
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.window_id < b.window_id; });
    answer = std::move(kept);
  }
  wl_display_flush(display);
  return answer;
}

namespace testing_only {
void set_next_ext_number(std::uint32_t next) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.next_number = next;
  r.numbers_left = next <= kLastNumber;
}
}  // namespace testing_only

std::vector<session::SessionWindow> join_ext_toplevels_with_accessibility(
    const std::vector<ExtToplevel>& toplevels, const std::vector<session::SessionWindow>& accessibility, bool strict) {
  std::vector<bool> used(accessibility.size(), false);
  auto count_in = [&](auto key, const std::string& value) {
    std::size_t n = 0;
    for (const auto& t : toplevels) n += key(t) == value;
    return n;
  };
  std::vector<session::SessionWindow> out;
  for (const auto& t : toplevels) {
    std::optional<std::size_t> match;
    if (strict) {
      // The title, when no other toplevel has it and exactly one
      // accessibility window does.
      if (!t.title.empty() && count_in([](const ExtToplevel& x) { return x.title; }, t.title) == 1) {
        std::optional<std::size_t> first;
        std::size_t same = 0;
        for (std::size_t i = 0; i < accessibility.size(); ++i)
          if (accessibility[i].title == t.title && same++ == 0) first = i;
        if (same == 1 && !used[*first]) match = first;
      }
      // Else the application id, on the same terms.
      if (!match && !t.app_id.empty() && count_in([](const ExtToplevel& x) { return x.app_id; }, t.app_id) == 1) {
        std::optional<std::size_t> only;
        std::size_t same = 0;
        for (std::size_t i = 0; i < accessibility.size(); ++i)
          if (accessibility[i].app_name == t.app_id && same++ == 0) only = i;
        if (same == 1 && !used[*only]) match = only;
      }
    } else {
      if (!t.title.empty())
        for (std::size_t i = 0; i < accessibility.size() && !match; ++i)
          if (!used[i] && accessibility[i].title == t.title) match = i;
      if (!match && !t.app_id.empty()) {
        std::optional<std::size_t> only;
        std::size_t same = 0;
        for (std::size_t i = 0; i < accessibility.size(); ++i)
          if (!used[i] && accessibility[i].app_name == t.app_id && same++ == 0) only = i;
        if (same == 1) match = only;
      }
    }
    session::SessionWindow rec;
    rec.window_id = t.window_id;
    rec.app_name = t.app_id;
    rec.title = t.title;
    rec.is_on_screen = true;
    if (match) {
      const auto& w = accessibility[*match];
      used[*match] = true;
      rec.z_index = w.z_index;
      if (rec.app_name.empty()) rec.app_name = w.app_name;
      if (rec.title.empty()) rec.title = w.title;
      rec.pid = w.pid;
      rec.x = w.x;
      rec.y = w.y;
      rec.width = w.width;
      rec.height = w.height;
      rec.is_on_screen = w.is_on_screen;
    }
    out.push_back(std::move(rec));
  }
  for (std::size_t i = 0; i < accessibility.size(); ++i)
    if (!used[i]) out.push_back(accessibility[i]);
  return out;
}

}  // namespace kiv::platform::capture
