#include "input/keymap.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include <sys/socket.h>

#include "input/key_names.hpp"
#include "session/action_scope.hpp"

namespace kiv::platform::input {

namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kReservedKeycode = 248;

// A Busy modifier map (one of its keys is held down) is asked again this
// often; taking a borrowed keycode out again may wait this long for the key's
// release to arrive, also after the action's deadline.
constexpr auto kBusyRetry = 10ms;
constexpr auto kLeaveBound = 2s;

constexpr std::uint8_t kRowShift = 0, kRowLock = 1, kRowControl = 2, kRowMod1 = 3, kRowMod2 = 4, kRowMod4 = 6,
                       kRowMod5 = 7;

xcb_void_cookie_t change_mapping(const x11::XConnection& conn, std::uint8_t keycode, std::uint8_t per,
                                 const std::uint32_t* keysyms) {
  return xcb_change_keyboard_mapping_checked(conn.get(), 1, keycode, per, keysyms);
}

ModifierMap without_keycode(ModifierMap map, std::uint8_t keycode) {
  for (auto& row : map.rows) row.erase(std::remove(row.begin(), row.end(), keycode), row.end());
  return map;
}

// SetModifierMapping, asked again while the server answers Busy, until `until`.
Result<Done> set_modifier_map(const x11::XConnection& conn, const ModifierMap& map, session::Clock::time_point until,
                              std::uint8_t keycode) {
  std::size_t width = 1;
  for (const auto& row : map.rows) width = std::max(width, row.size());
  std::vector<xcb_keycode_t> flat(width * ModifierMap::kRows, 0);
  for (std::size_t r = 0; r < ModifierMap::kRows; ++r)
    std::copy(map.rows[r].begin(), map.rows[r].end(), flat.begin() + static_cast<std::ptrdiff_t>(r * width));
  for (;;) {
    auto set = conn.reply(xcb_set_modifier_mapping(conn.get(), static_cast<std::uint8_t>(width), flat.data()),
                          xcb_set_modifier_mapping_reply, "SetModifierMapping");
    if (!set) return fail(set.error());
    if ((*set)->status == XCB_MAPPING_STATUS_SUCCESS) return Done{};
    if ((*set)->status != XCB_MAPPING_STATUS_BUSY)
      return fail("the X server refused keycode " + std::to_string(keycode) + " in its modifier map");
    const auto now = session::Clock::now();
    if (now >= until)
      return fail("the X server's modifier map stayed busy (a modifier key is held down), so keycode " +
                  std::to_string(keycode) + " could not be placed in it");
    std::this_thread::sleep_until(std::min(now + kBusyRetry, until));
  }
}

// The keycodes this process has lent to live borrows, by X server. The server
// is named by the address its socket answers on, so two connections to one
// display share their entries and two displays never do.
struct Lent {
  std::string server;
  std::uint8_t keycode = 0;
  // An action borrows and gives back on its own thread.
  std::thread::id borrower;
};

std::mutex& lent_mutex() {
  static std::mutex m;
  return m;
}

std::vector<Lent>& lent_keycodes() {
  static std::vector<Lent> lent;
  return lent;
}

std::string server_of(const x11::XConnection& conn) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(conn.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  return std::string(reinterpret_cast<const char*>(&addr), std::min<std::size_t>(len, sizeof addr));
}

// Caller holds lent_mutex(). With `others_only`, the keycodes lent to other
// threads' actions.
std::vector<std::uint8_t> lent_on_locked(const std::string& server, bool others_only = false) {
  std::vector<std::uint8_t> out;
  const auto self = std::this_thread::get_id();
  for (const auto& l : lent_keycodes())
    if (l.server == server && !(others_only && l.borrower == self)) out.push_back(l.keycode);
  return out;
}

void give_back_lent(const std::string& server, std::uint8_t keycode) {
  std::lock_guard lock(lent_mutex());
  auto& lent = lent_keycodes();
  auto it = std::find_if(lent.begin(), lent.end(),
                         [&](const Lent& l) { return l.server == server && l.keycode == keycode; });
  if (it != lent.end()) lent.erase(it);
}

// Keycodes in a modifier row, except those in `joining_row` alone.
std::vector<std::uint8_t> in_modifier_rows(const ModifierMap& map, std::optional<std::uint8_t> joining_row) {
  std::vector<std::uint8_t> out;
  for (std::uint8_t r = 0; r < ModifierMap::kRows; ++r) {
    for (auto keycode : map.rows[r]) {
      if (joining_row && r == *joining_row) continue;
      if (std::find(out.begin(), out.end(), keycode) == out.end()) out.push_back(keycode);
    }
  }
  return out;
}

Result<RemappedKey> borrow_keysym(const x11::XConnection& conn, KeyboardMapping& mapping, std::uint32_t keysym,
                                  std::string_view name, const ModifierMap* known_map,
                                  std::optional<std::uint8_t> joining_row) {
  auto wrap = [&](const std::string& cause) {
    return fail("Keysym 0x" + keysym_hex(keysym) + " not in keyboard map for key '" + std::string(name) +
                "' and no spare keycode could be remapped: " + cause);
  };
  if (mapping.keysyms_per_keycode == 0) return wrap("empty keyboard mapping; cannot remap keysym 0x" + keysym_hex(keysym));
  if (auto found = mapping.find(keysym)) return RemappedKey{found->first, std::nullopt};
  std::optional<ModifierMap> read_map;
  if (known_map == nullptr) {
    auto map = read_modifier_map(conn);
    if (!map) return wrap(map.error().message());
    read_map = std::move(*map);
    known_map = &*read_map;
  }
  std::vector<std::uint8_t> closed = in_modifier_rows(*known_map, joining_row);
  const std::string server = server_of(conn);
  std::optional<std::uint8_t> spare;
  {
    // Chosen and claimed in one step, so two borrows never get one keycode.
    std::lock_guard lock(lent_mutex());
    for (auto k : lent_on_locked(server)) closed.push_back(k);
    spare = find_spare_keycode(mapping, closed);
    if (spare) lent_keycodes().push_back({server, *spare, std::this_thread::get_id()});
  }
  if (!spare) return wrap("no spare keycode available to remap keysym 0x" + keysym_hex(keysym));
  // The keyboard map is changed only for keys that may still be sent.
  auto permit = session::acquire_send_permit();
  if (!permit) {
    give_back_lent(server, *spare);
    return fail(permit.error());
  }

  std::uint8_t per = mapping.keysyms_per_keycode;
  std::size_t row = static_cast<std::size_t>(*spare - KeyboardMapping::kFirstKeycode);
  std::vector<std::uint32_t> saved(mapping.keysyms.begin() + static_cast<std::ptrdiff_t>(row * per),
                                   mapping.keysyms.begin() + static_cast<std::ptrdiff_t>((row + 1) * per));
  std::vector<std::uint32_t> bound(per, keysym);
  // The record exists before the request goes out, so a half-applied change
  // is undone, and the claim given back, on every path.
  RemapRecord record(&conn, *spare, per, std::move(saved), server);
  if (auto sent = conn.check(change_mapping(conn, *spare, per, bound.data()), "ChangeKeyboardMapping"); !sent) {
    return wrap(sent.error().message());
  }
  (void)conn.sync();
  std::copy(bound.begin(), bound.end(), mapping.keysyms.begin() + static_cast<std::ptrdiff_t>(row * per));
  return RemappedKey{*spare, std::move(record)};
}

}  // namespace

bool ModifierMap::holds(std::uint8_t row, std::uint8_t keycode) const {
  return row < kRows && std::find(rows[row].begin(), rows[row].end(), keycode) != rows[row].end();
}

Result<ModifierMap> read_modifier_map(const x11::XConnection& conn) {
  auto r = conn.reply(xcb_get_modifier_mapping(conn.get()), xcb_get_modifier_mapping_reply, "GetModifierMapping");
  if (!r) return fail(r.error());
  const std::size_t width = (*r)->keycodes_per_modifier;
  const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(r->get());
  const auto n = static_cast<std::size_t>(std::max(xcb_get_modifier_mapping_keycodes_length(r->get()), 0));
  ModifierMap map;
  if (width == 0) return map;
  for (std::size_t i = 0; i < n && i / width < ModifierMap::kRows; ++i) {
    if (codes[i] != 0) map.rows[i / width].push_back(codes[i]);
  }
  return map;
}

std::optional<std::uint8_t> modifier_row_for(std::uint32_t keysym, const KeyboardMapping& mapping,
                                             const ModifierMap& map, std::uint8_t except) {
  struct Kind {
    std::uint32_t first, second;
    std::uint8_t row;
    bool fixed;
  };
  static constexpr Kind kKinds[] = {
      {0xFFE1, 0xFFE2, kRowShift, true},      // Shift_L, Shift_R
      {0xFFE5, 0xFFE6, kRowLock, true},       // Caps_Lock, Shift_Lock
      {0xFFE3, 0xFFE4, kRowControl, true},    // Control_L, Control_R
      {0xFFE9, 0xFFEA, kRowMod1, false},      // Alt_L, Alt_R
      {0xFFE7, 0xFFE8, kRowMod1, false},      // Meta_L, Meta_R
      {0xFFEB, 0xFFEC, kRowMod4, false},      // Super_L, Super_R
      {0xFFED, 0xFFEE, kRowMod4, false},      // Hyper_L, Hyper_R
      {0xFF7F, 0xFF7F, kRowMod2, false},      // Num_Lock
      {0xFE03, 0xFE03, kRowMod5, false},      // ISO_Level3_Shift
      {0xFF7E, 0xFF7E, kRowMod5, false},      // Mode_switch
  };
  const Kind* kind = nullptr;
  for (const auto& k : kKinds) {
    if (keysym == k.first || keysym == k.second) kind = &k;
  }
  if (kind == nullptr) return std::nullopt;
  if (kind->fixed) return kind->row;
  // Toolkits find Alt, Super and the others by the row their keys are in;
  // a borrowed key must set the same bit as the person's own.
  for (std::uint8_t row = kRowMod1; row < ModifierMap::kRows; ++row) {
    for (auto keycode : map.rows[row]) {
      if (keycode == except || keycode < KeyboardMapping::kFirstKeycode) continue;
      const std::size_t at = keycode - KeyboardMapping::kFirstKeycode;
      if (at >= mapping.rows()) continue;
      for (std::size_t col = 0; col < mapping.keysyms_per_keycode; ++col) {
        const auto sym = mapping.at(at, col);
        if (sym != 0 && (sym == kind->first || sym == kind->second)) return row;
      }
    }
  }
  return kind->row;
}

std::optional<std::pair<std::uint8_t, std::size_t>> KeyboardMapping::find(std::uint32_t keysym,
                                                                           std::size_t columns) const {
  std::size_t width = columns == 0 ? keysyms_per_keycode : std::min<std::size_t>(columns, keysyms_per_keycode);
  for (std::size_t row = 0; row < rows(); ++row) {
    for (std::size_t col = 0; col < width; ++col) {
      if (at(row, col) == keysym) return std::make_pair(static_cast<std::uint8_t>(row + kFirstKeycode), col);
    }
  }
  return std::nullopt;
}

Result<KeyboardMapping> read_keyboard_mapping(const x11::XConnection& conn) {
  auto r = conn.reply(xcb_get_keyboard_mapping(conn.get(), KeyboardMapping::kFirstKeycode, 248),
                      xcb_get_keyboard_mapping_reply, "GetKeyboardMapping");
  if (!r) return fail(r.error());
  KeyboardMapping m;
  m.keysyms_per_keycode = (*r)->keysyms_per_keycode;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r->get());
  int n = xcb_get_keyboard_mapping_keysyms_length(r->get());
  m.keysyms.assign(syms, syms + std::max(n, 0));
  std::vector<std::uint8_t> lent;
  {
    std::lock_guard lock(lent_mutex());
    if (!lent_keycodes().empty()) lent = lent_on_locked(server_of(conn), true);
  }
  for (auto keycode : lent) {
    const std::size_t row = static_cast<std::size_t>(keycode - KeyboardMapping::kFirstKeycode);
    if (row < m.rows())
      std::fill_n(m.keysyms.begin() + static_cast<std::ptrdiff_t>(row * m.keysyms_per_keycode),
                  m.keysyms_per_keycode, 0u);
  }
  return m;
}

RemapRecord::RemapRecord(const x11::XConnection* conn, std::uint8_t keycode, std::uint8_t per,
                         std::vector<std::uint32_t> saved, std::optional<std::string> lent_on)
    : conn_(conn), keycode_(keycode), per_(per), saved_(std::move(saved)), lent_on_(std::move(lent_on)) {}

RemapRecord::RemapRecord(RemapRecord&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      keycode_(other.keycode_),
      per_(other.per_),
      saved_(std::move(other.saved_)),
      prior_rows_(std::exchange(other.prior_rows_, std::nullopt)),
      lent_on_(std::exchange(other.lent_on_, std::nullopt)) {}

RemapRecord& RemapRecord::operator=(RemapRecord&& other) noexcept {
  if (this != &other) {
    restore();
    conn_ = std::exchange(other.conn_, nullptr);
    keycode_ = other.keycode_;
    per_ = other.per_;
    saved_ = std::move(other.saved_);
    prior_rows_ = std::exchange(other.prior_rows_, std::nullopt);
    lent_on_ = std::exchange(other.lent_on_, std::nullopt);
  }
  return *this;
}

RemapRecord::~RemapRecord() { restore(); }

Result<Done> RemapRecord::join_modifier_row(std::uint8_t row) {
  if (conn_ == nullptr || row >= ModifierMap::kRows) return fail("no borrowed keycode to place in the modifier map");
  const x11::XConnection& conn = *conn_;
  auto joined = [&]() -> Result<Done> {
    auto map = read_modifier_map(conn);
    if (!map) return fail(map.error());
    std::vector<std::uint8_t> prior;
    for (std::uint8_t r = 0; r < ModifierMap::kRows; ++r) {
      if (map->holds(r, keycode_)) prior.push_back(r);
    }
    if (prior == std::vector<std::uint8_t>{row}) return Done{};
    ModifierMap next = without_keycode(*map, keycode_);
    next.rows[row].push_back(keycode_);
    // Known before the request goes out, so a change the server made but
    // could not answer is undone too.
    prior_rows_ = std::move(prior);
    return set_modifier_map(conn, next, session::action_deadline_after(kLeaveBound), keycode_);
  }();
  if (joined) return joined;
  // A cancel shuts the connection down; the deadline ends the Busy retries.
  if (auto context = session::current_action_context(); context && (context->cancelled() || context->expired()))
    return fail(session::foreground_timeout_error());
  return joined;
}

bool RemapRecord::leave_modifier_row(const x11::XConnection& conn) {
  if (!prior_rows_) return true;
  const std::vector<std::uint8_t>& prior = *prior_rows_;
  auto map = read_modifier_map(conn);
  if (!map) return conn.error_code() == 0;
  bool as_before = true;
  for (std::uint8_t r = 0; r < ModifierMap::kRows; ++r) {
    const bool was = std::find(prior.begin(), prior.end(), r) != prior.end();
    if (map->holds(r, keycode_) != was) as_before = false;
  }
  if (!as_before) {
    // Only this keycode's rows change: whatever else changed meanwhile stays.
    ModifierMap next = without_keycode(*map, keycode_);
    for (auto r : prior) next.rows[r].push_back(keycode_);
    // A server that stays busy or refuses keeps the keycode where it is; a
    // lost connection is tried again on a fresh one.
    if (!set_modifier_map(conn, next, session::Clock::now() + kLeaveBound, keycode_) && conn.error_code() != 0)
      return false;
  }
  prior_rows_.reset();
  return true;
}

void RemapRecord::restore() {
  if (conn_ == nullptr) return;
  const x11::XConnection* conn = std::exchange(conn_, nullptr);
  // The keycode is open to other borrows again only once its keysyms are back
  // (or could not be put back at all).
  struct GiveBack {
    std::optional<std::string> server;
    std::uint8_t keycode;
    ~GiveBack() {
      if (server) give_back_lent(*server, keycode);
    }
  } give_back{std::exchange(lent_on_, std::nullopt), keycode_};
  if (conn->error_code() == 0) {
    leave_modifier_row(*conn);
    (void)conn->check(change_mapping(*conn, keycode_, per_, saved_.data()), "ChangeKeyboardMapping");
    (void)conn->sync();
    if (conn->error_code() == 0) return;
  }
  // The action's connection is gone (a cancel shuts it down, also while
  // restoring): restore on a fresh one, since the mapping belongs to the
  // whole server. Both steps may be repeated without harm.
  auto fresh = x11::XConnection::open();
  if (!fresh) return;
  leave_modifier_row(*fresh);
  (void)fresh->check(change_mapping(*fresh, keycode_, per_, saved_.data()), "ChangeKeyboardMapping");
}

std::optional<std::uint8_t> find_spare_keycode(const KeyboardMapping& mapping, const std::vector<std::uint8_t>& taken) {
  for (int keycode = 255; keycode >= 9; --keycode) {
    if (keycode == kReservedKeycode) continue;
    std::size_t row = static_cast<std::size_t>(keycode - KeyboardMapping::kFirstKeycode);
    if (row >= mapping.rows()) continue;
    if (std::find(taken.begin(), taken.end(), keycode) != taken.end()) continue;
    bool empty = true;
    for (std::size_t col = 0; col < mapping.keysyms_per_keycode; ++col) {
      if (mapping.at(row, col) != 0) {
        empty = false;
        break;
      }
    }
    if (empty) return static_cast<std::uint8_t>(keycode);
  }
  return std::nullopt;
}

Result<std::vector<std::uint8_t>> keycodes_closed_to_borrowing(const x11::XConnection& conn,
                                                               std::optional<std::uint8_t> joining_row) {
  auto map = read_modifier_map(conn);
  if (!map) return fail(map.error());
  std::vector<std::uint8_t> closed = in_modifier_rows(*map, joining_row);
  const std::string server = server_of(conn);
  std::lock_guard lock(lent_mutex());
  for (auto k : lent_on_locked(server)) closed.push_back(k);
  return closed;
}

Result<RemappedKey> remap_keysym(const x11::XConnection& conn, KeyboardMapping& mapping, std::uint32_t keysym,
                                 std::string_view name) {
  return borrow_keysym(conn, mapping, keysym, name, nullptr, std::nullopt);
}

Result<RemappedKey> remap_modifier_keysym(const x11::XConnection& conn, KeyboardMapping& mapping,
                                          std::uint32_t keysym, std::string_view name) {
  if (mapping.keysyms_per_keycode == 0 || mapping.find(keysym) || !modifier_row_for(keysym, mapping, ModifierMap{}))
    return remap_keysym(conn, mapping, keysym, name);
  auto map = read_modifier_map(conn);
  if (!map) return fail(map.error());
  // The row is known before the keycode is chosen: a spare keycode already in
  // that row alone may serve, one in any other row would set its bit too.
  auto row = modifier_row_for(keysym, mapping, *map);
  auto key = borrow_keysym(conn, mapping, keysym, name, &*map, row);
  if (!key || !key->remap || !row) return key;
  // On failure the binding goes back with `key`.
  if (auto joined = key->remap->join_modifier_row(*row); !joined) return fail(joined.error());
  return key;
}

}  // namespace kiv::platform::input
