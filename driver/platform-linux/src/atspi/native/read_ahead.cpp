#include "atspi/native/read_ahead.hpp"

#include <algorithm>

#include <sdbus-c++/sdbus-c++.h>

#include "atspi/native/bounded.hpp"

namespace kiv::platform::atspi {

namespace {

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

thread_local ReadAhead* t_current = nullptr;

}  // namespace

std::string call_key(const std::string& destination, const std::string& path, const std::string& interface,
                     const std::string& member, const std::string& arguments) {
  std::string key;
  key.reserve(destination.size() + path.size() + interface.size() + member.size() + arguments.size() + 4);
  key += destination;
  key += '\n';
  key += path;
  key += '\n';
  key += interface;
  key += '\n';
  key += member;
  key += '\n';
  key += arguments;
  return key;
}

struct ReadAhead::State {
  struct Slot {
    std::optional<dbus::Outcome<sdbus::MethodReply>> reply;
  };
  std::shared_ptr<dbus::Bus> bus;
  std::uint64_t threshold = 2048;
  std::mutex mutex;
  std::condition_variable cv;
  std::unordered_map<std::string, Slot> slots;
  std::uint64_t hits = 0;
  bool stopped = false;
};

namespace {

using Then = std::function<void(sdbus::MethodReply&)>;

// Sends one call and files its answer under its key; `then` may read the
// answer (on the dispatch thread) to send follow-up reads; the answer is
// rewound before it is kept.
void send(const std::shared_ptr<ReadAhead::State>& s, const AtspiObjectRef& ref, const std::string& iface,
          const std::string& member, const std::string& args_key,
          const std::function<void(sdbus::MethodCall&)>& write_args, Then then = {}) {
  std::string key = call_key(ref.bus_name, ref.path, iface, member, args_key);
  {
    std::lock_guard lock(s->mutex);
    if (s->stopped || s->slots.count(key)) return;
    s->slots.emplace(key, ReadAhead::State::Slot{});
  }
  auto call = s->bus->new_call(ref.bus_name, ref.path, iface, member);
  auto fail = [&](dbus::DbusError e) {
    std::lock_guard lock(s->mutex);
    s->slots[key].reply.emplace(std::move(e));
    s->cv.notify_all();
  };
  if (!call) return fail(call.error());
  try {
    if (write_args) write_args(*call);
  } catch (const sdbus::Error& e) {
    return fail(dbus::from_sdbus(e));
  }
  std::weak_ptr<ReadAhead::State> weak = s;
  s->bus->call_async(*call, current_call_budget(),
                     [weak, key, then = std::move(then)](dbus::Outcome<sdbus::MethodReply> reply) mutable {
                       auto st = weak.lock();
                       if (!st) return;
                       if (reply.ok() && then) {
                         try {
                           then(reply.value());
                         } catch (const sdbus::Error&) {
                         }
                         try {
                           reply.value().rewind(true);
                         } catch (const sdbus::Error&) {
                         }
                       }
                       std::lock_guard lock(st->mutex);
                       auto it = st->slots.find(key);
                       if (it == st->slots.end()) return;
                       it->second.reply.emplace(std::move(reply));
                       st->cv.notify_all();
                     });
}

void send_property(const std::shared_ptr<ReadAhead::State>& s, const AtspiObjectRef& ref, const std::string& iface,
                   const std::string& property, Then then = {}) {
  send(
      s, ref, kProperties, "Get", key_argument(iface) + key_argument(property),
      [iface, property](sdbus::MethodCall& c) { c << iface << property; }, std::move(then));
}

template <class T>
std::optional<T> peek_variant(sdbus::MethodReply& reply) {
  sdbus::Variant v;
  reply >> v;
  return v.get<T>();
}

void send_text(const std::shared_ptr<ReadAhead::State>& s, const AtspiObjectRef& ref) {
  send_property(s, ref, "org.a11y.atspi.Text", "CharacterCount", [s, ref](sdbus::MethodReply& r) {
    auto n = peek_variant<std::int32_t>(r).value_or(0);
    if (n < 1) return;
    std::int32_t start = 0, end = std::min<std::int32_t>(n, 4096);
    send(s, ref, "org.a11y.atspi.Text", "GetText", key_argument(start) + key_argument(end),
         [start, end](sdbus::MethodCall& c) { c << start << end; });
  });
}

void send_interface_reads(const std::shared_ptr<ReadAhead::State>& s, const AtspiObjectRef& ref,
                          const InterfaceSet& set, bool with_description) {
  if (set.has(Iface::action)) {
    send_property(s, ref, "org.a11y.atspi.Action", "NActions", [s, ref](sdbus::MethodReply& r) {
      auto n = peek_variant<std::int32_t>(r).value_or(0);
      for (std::int32_t i = 0; i < n && i < 64; ++i) {
        send(s, ref, "org.a11y.atspi.Action", "GetName", key_argument(i), [i](sdbus::MethodCall& c) { c << i; });
      }
    });
  }
  if (set.has(Iface::value)) send_property(s, ref, "org.a11y.atspi.Value", "CurrentValue");
  // Editable fields read their text for their value; other elements only
  // when they have no name (sent once the name is in).
  if (set.has(Iface::text) && set.has(Iface::editable_text)) send_text(s, ref);
  if (with_description &&
      (set.has(Iface::action) || set.has(Iface::value) || set.has(Iface::editable_text))) {
    send_property(s, ref, kAccessible, "Description");
  }
}

void send_element(const std::shared_ptr<ReadAhead::State>& s, const AtspiObjectRef& ref) {
  send(s, ref, kAccessible, "GetInterfaces", "", {}, [s, ref](sdbus::MethodReply& reply) {
    std::vector<std::string> names;
    reply >> names;
    send_interface_reads(s, ref, InterfaceSet::from_names(names), true);
  });
  send(s, ref, kAccessible, "GetRoleName", "", {});
  send_property(s, ref, kAccessible, "Name", [s, ref](sdbus::MethodReply& reply) {
    auto name = peek_variant<std::string>(reply).value_or("x");
    if (name.find_first_not_of(" \t\n\r\f\v") == std::string::npos) send_text(s, ref);
  });
  send(s, ref, kAccessible, "GetState", "", {});
  send_property(s, ref, kAccessible, "ChildCount", [s, ref](sdbus::MethodReply& reply) {
    auto n = peek_variant<std::int32_t>(reply).value_or(0);
    if (n >= 1 && static_cast<std::uint64_t>(n) <= s->threshold) send(s, ref, kAccessible, "GetChildren", "", {});
  });
}

// Menus and combo boxes fill their children when opened, and containers
// that manage their descendants leave them out of the cache: those are read
// live. Others are answered from the cache when it holds every child.
bool children_are_stable(const ReadAhead::CachedItem& c) {
  constexpr unsigned kManagesDescendants = 31;
  if ((c.states >> kManagesDescendants) & 1u) return false;
  switch (c.role) {
    case 8:   // check menu item
    case 11:  // combo box
    case 33:  // menu
    case 34:  // menu bar
    case 35:  // menu item
    case 41:  // popup menu
    case 45:  // radio menu item
    case 59:  // tear off menu item
      return false;
    default:
      return c.child_count >= 0;
  }
}

}  // namespace

std::optional<std::vector<AtspiObjectRef>> complete_children(std::vector<std::pair<std::int32_t, AtspiObjectRef>> kids,
                                                             std::int32_t child_count) {
  if (child_count < 0 || kids.size() != static_cast<std::size_t>(child_count)) return std::nullopt;
  std::sort(kids.begin(), kids.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<AtspiObjectRef> out;
  out.reserve(kids.size());
  for (std::size_t i = 0; i < kids.size(); ++i) {
    if (kids[i].first != static_cast<std::int32_t>(i)) return std::nullopt;
    out.push_back(std::move(kids[i].second));
  }
  return out;
}

ReadAhead::ReadAhead(std::shared_ptr<dbus::Bus> bus, std::uint64_t threshold) : state_(std::make_shared<State>()) {
  state_->bus = std::move(bus);
  state_->threshold = threshold;
}

ReadAhead::~ReadAhead() {
  std::unordered_map<std::string, State::Slot> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    dropped.swap(state_->slots);
  }
  // The unread replies go only now, without the state lock: releasing a reply
  // takes the bus connection's lock, which the bus thread holds while it
  // hands replies in under the state lock.
}

void ReadAhead::element(const AtspiObjectRef& ref) {
  if (!sent_.insert(ref).second) return;
  if (!dbus::valid_bus_name(ref.bus_name) || !dbus::valid_object_path(ref.path)) return;
  if (current_call_budget() <= Clock::duration::zero()) return;
  const CachedItem* cached = item(ref);
  if (!cached) return send_element(state_, ref);
  // The cache answered the rest; send what it does not hold.
  auto set = InterfaceSet::from_names(cached->interfaces);
  if (!known_role_name(ref)) send(state_, ref, kAccessible, "GetRoleName", "", {});
  if (!cached->children) {
    auto s = state_;
    send_property(s, ref, kAccessible, "ChildCount", [s, ref](sdbus::MethodReply& reply) {
      auto n = peek_variant<std::int32_t>(reply).value_or(0);
      if (n >= 1 && static_cast<std::uint64_t>(n) <= s->threshold) send(s, ref, kAccessible, "GetChildren", "", {});
    });
  }
  send_interface_reads(state_, ref, set, false);
  bool blank = cached->name.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
  if (set.has(Iface::text) && (set.has(Iface::editable_text) || blank)) send_text(state_, ref);
}

void ReadAhead::prefetch_cache(const std::string& app_bus_name) {
  using Ref = sdbus::Struct<std::string, sdbus::ObjectPath>;
  using Item = sdbus::Struct<Ref, Ref, Ref, std::int32_t, std::int32_t, std::vector<std::string>, std::string,
                             std::uint32_t, std::string, std::vector<std::uint32_t>>;
  auto budget = current_call_budget();
  if (budget <= Clock::duration::zero()) return;
  auto call = state_->bus->new_call(app_bus_name, "/org/a11y/atspi/cache", "org.a11y.atspi.Cache", "GetItems");
  if (!call) return;
  auto reply = state_->bus->call(*call, budget);
  if (!reply.ok()) return;
  try {
    std::vector<Item> items;
    reply.value() >> items;
    // Children by parent, with each child's index in its parent.
    std::map<AtspiObjectRef, std::vector<std::pair<std::int32_t, AtspiObjectRef>>> by_parent;
    for (auto& it : items) {
      const Ref& r = std::get<0>(it);
      const Ref& parent = std::get<2>(it);
      AtspiObjectRef self{std::get<0>(r), std::get<1>(r)};
      by_parent[AtspiObjectRef{std::get<0>(parent), std::get<1>(parent)}].emplace_back(std::get<3>(it), self);
      CachedItem c;
      c.child_count = std::get<4>(it);
      c.interfaces = std::move(std::get<5>(it));
      c.name = std::move(std::get<6>(it));
      c.role = std::get<7>(it);
      c.description = std::move(std::get<8>(it));
      const auto& st = std::get<9>(it);
      if (!st.empty()) c.states = st[0];
      if (st.size() > 1) c.states |= static_cast<std::uint64_t>(st[1]) << 32;
      items_[std::move(self)] = std::move(c);
    }
    for (auto& [ref, c] : items_) {
      if (!children_are_stable(c)) continue;
      auto it = by_parent.find(ref);
      std::vector<std::pair<std::int32_t, AtspiObjectRef>> kids;
      if (it != by_parent.end()) kids = std::move(it->second);
      c.children = complete_children(std::move(kids), c.child_count);
    }
  } catch (const sdbus::Error&) {
    items_.clear();
  }
}

const ReadAhead::CachedItem* ReadAhead::item(const AtspiObjectRef& ref) const {
  auto it = items_.find(ref);
  return it == items_.end() ? nullptr : &it->second;
}

std::optional<dbus::Outcome<sdbus::MethodReply>> ReadAhead::take(const std::string& key, Clock::time_point deadline) {
  std::unique_lock lock(state_->mutex);
  auto it = state_->slots.find(key);
  if (it == state_->slots.end()) return std::nullopt;
  state_->cv.wait_until(lock, deadline, [&] {
    auto i = state_->slots.find(key);
    return i == state_->slots.end() || i->second.reply.has_value();
  });
  it = state_->slots.find(key);
  if (it == state_->slots.end()) return std::nullopt;
  if (!it->second.reply) return dbus::Outcome<sdbus::MethodReply>(dbus::TimedOut{});
  auto out = std::move(*it->second.reply);
  state_->slots.erase(it);
  ++state_->hits;
  return out;
}

std::optional<std::string> ReadAhead::known_role_name(const AtspiObjectRef& ref) const {
  const CachedItem* c = item(ref);
  if (!c || c->role == 0) return std::nullopt;
  auto it = roles_.find(c->role);
  if (it == roles_.end() || it->second.conflict || it->second.agreeing < 2) return std::nullopt;
  return it->second.name;
}

void ReadAhead::learn_role_name(const AtspiObjectRef& ref, const std::string& name) {
  const CachedItem* c = item(ref);
  if (!c || c->role == 0) return;
  auto& learned = roles_[c->role];
  if (learned.agreeing == 0) learned.name = name;
  if (learned.name == name) ++learned.agreeing;
  else learned.conflict = true;
}

std::uint64_t ReadAhead::hits() const {
  std::lock_guard lock(state_->mutex);
  return state_->hits;
}

ReadAhead* current_read_ahead() { return t_current; }

ReadAheadScope::ReadAheadScope(ReadAhead* r) : outer_(t_current) { t_current = r; }
ReadAheadScope::~ReadAheadScope() { t_current = outer_; }

}  // namespace kiv::platform::atspi
