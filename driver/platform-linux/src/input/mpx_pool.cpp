#include "input/mpx_pool.hpp"

#include "input/uinput_keyboard.hpp"

#include <signal.h>
#include <unistd.h>
#include <xcb/xinput.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "input/mpx_actions.hpp"
#include "input/mpx_lifetime.hpp"
#include "input/server_check.hpp"
#include "input/xtest.hpp"
#include "proc/text.hpp"

namespace kiv::platform::input {

namespace {

constexpr std::string_view kPrefix = "KIV ";
constexpr const char* kHolderAtom = "_KIV_MPX_HOLDER";

std::atomic<std::uint64_t> g_name_counter{0};

struct SessionRecord {
  MpxDevices devices;
  std::string master_name;
  bool remove_on_release = false;
};

std::mutex g_table_mutex;
std::map<std::string, SessionRecord> g_sessions;
// One set-up at a time per key.
std::map<std::string, std::shared_ptr<std::mutex>> g_setup_locks;

std::shared_ptr<std::mutex> setup_lock(const std::string& key) {
  std::lock_guard lock(g_table_mutex);
  auto& slot = g_setup_locks[key];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

std::string counter_text(std::uint64_t counter) {
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  return base64url(bytes, 8);
}

std::string sanitize_device_name(std::string_view key) {
  std::string out;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.' || c == ' ';
    out += ok ? c : '_';
  }
  return out;
}

std::string base_name_for(const std::optional<ProcessIdentity>& identity, const std::string& key,
                          std::uint64_t counter) {
  if (identity) return std::string(kPrefix) + holder_token(*identity) + "." + counter_text(counter);
  std::string suffix = " mp-" + std::to_string(::getpid()) + "-" + std::to_string(counter);
  std::string safe = sanitize_device_name(key);
  std::size_t keep = 78 - (suffix.size() + 19);
  if (safe.size() > keep) safe.resize(keep);
  return std::string(kPrefix) + safe + suffix;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// The XTEST pointer slave that comes with a master pair.
std::optional<std::int32_t> xtest_slave_of(const std::vector<InputDevice>& devices, const InputDevice& master) {
  std::string base = master.name.substr(0, master.name.size() - std::string_view(" pointer").size());
  for (const auto& d : devices) {
    if (d.use == 3 && d.attachment == master.id && d.name == base + " XTEST pointer") return d.id;
  }
  return std::nullopt;
}

std::uint32_t fp1616(std::int32_t v) { return static_cast<std::uint32_t>(v) << 16; }

// A button still down on the master (a release that failed, a call dropped
// mid-gesture) goes up before the master is parked, whose warp would drag it
// across the screen, or removed. The releases go through the master's own
// XTEST slave, on a connection of their own whose client pointer is the
// master.
void release_master_buttons(const x11::XConnection& conn, std::int32_t master_pointer) {
  auto q = conn.reply(
      xcb_input_xi_query_pointer(conn.get(), conn.root(), static_cast<xcb_input_device_id_t>(master_pointer)),
      xcb_input_xi_query_pointer_reply, "XIQueryPointer");
  if (!q || (*q)->buttons_len == 0) return;
  const std::uint32_t mask = xcb_input_xi_query_pointer_buttons(q->get())[0];
  std::vector<HeldInput> held;
  for (std::uint8_t b = 1; b <= 31; ++b)
    if ((mask & (1u << b)) != 0) held.push_back({XCB_BUTTON_RELEASE, b});
  if (!held.empty()) (void)release_on_fresh_connection(std::move(held), static_cast<std::uint16_t>(master_pointer));
}

}  // namespace

Result<std::vector<InputDevice>> list_input_devices(const x11::XConnection& conn) {
  auto r = conn.reply(xcb_input_xi_query_device(conn.get(), XCB_INPUT_DEVICE_ALL), xcb_input_xi_query_device_reply,
                      "XIQueryDevice");
  if (!r) return fail(r.error());
  std::vector<InputDevice> out;
  for (auto it = xcb_input_xi_query_device_infos_iterator(r->get()); it.rem > 0; xcb_input_xi_device_info_next(&it)) {
    InputDevice d;
    d.id = it.data->deviceid;
    d.use = it.data->type;
    d.attachment = it.data->attachment;
    d.name = proc::utf8_lossy(std::string_view(xcb_input_xi_device_info_name(it.data),
                                               static_cast<std::size_t>(xcb_input_xi_device_info_name_length(it.data))));
    out.push_back(std::move(d));
  }
  return out;
}

Result<std::vector<InputDevice>> list_master_pointers(const x11::XConnection& conn) {
  auto all = list_input_devices(conn);
  if (!all) return fail(all.error());
  std::vector<InputDevice> out;
  for (auto& d : *all) {
    if (d.use == XCB_INPUT_DEVICE_TYPE_MASTER_POINTER && !d.name.empty()) out.push_back(std::move(d));
  }
  return out;
}

std::string holder_token(const ProcessIdentity& identity) {
  std::uint8_t b[12];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(identity.pid >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) b[4 + i] = static_cast<std::uint8_t>(identity.start_time >> (56 - 8 * i));
  return "v1." + base64url(identity.scope_digest.data(), 16) + "." + base64url(b, 12);
}

std::optional<ProcessIdentity> parse_holder_parts(std::string_view a, std::string_view b,
                                                  std::optional<std::string_view> c) {
  auto da = base64url_decode(a);
  auto db = base64url_decode(b);
  if (!da || !db || da->size() != 16 || db->size() != 12) return std::nullopt;
  if (c) {
    auto dc = base64url_decode(*c);
    if (!dc || dc->size() != 8) return std::nullopt;
  }
  ProcessIdentity id;
  std::memcpy(id.scope_digest.data(), da->data(), 16);
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>((*db)[i]); };
  id.pid = (std::uint32_t{byte(0)} << 24) | (std::uint32_t{byte(1)} << 16) | (std::uint32_t{byte(2)} << 8) | byte(3);
  for (std::size_t i = 4; i < 12; ++i) id.start_time = (id.start_time << 8) | byte(i);
  if (id.pid < 1 || id.pid > 2147483647u) return std::nullopt;
  return id;
}

Holder classify_holder(const std::optional<std::string>& property, std::string_view master_name) {
  if (property) {
    if (property->empty()) return {HolderState::free, {}};
    if (proc::valid_utf8(*property) && starts_with(*property, "v1.")) {
      std::string_view rest = std::string_view(*property).substr(3);
      auto dot = rest.find('.');
      if (dot != std::string_view::npos) {
        if (auto id = parse_holder_parts(rest.substr(0, dot), rest.substr(dot + 1))) return {HolderState::held, *id};
      }
    }
    return {HolderState::unknown, {}};
  }
  if (starts_with(master_name, "KIV v1.") && ends_with(master_name, " pointer") && master_name.size() >= 15) {
    std::string_view mid = master_name.substr(7, master_name.size() - 7 - 8);
    auto d1 = mid.find('.');
    auto d2 = d1 == std::string_view::npos ? d1 : mid.find('.', d1 + 1);
    if (d2 != std::string_view::npos && mid.find('.', d2 + 1) == std::string_view::npos) {
      if (auto id = parse_holder_parts(mid.substr(0, d1), mid.substr(d1 + 1, d2 - d1 - 1), mid.substr(d2 + 1))) {
        return {HolderState::held, *id};
      }
    }
  }
  return {HolderState::unknown, {}};
}

bool remove_mode() {
  static const bool on = [] {
    const char* v = std::getenv("KIV_DRIVER_RS_REMOVE_MPX_MASTERS");
    return v != nullptr && std::string_view(v) == "1";
  }();
  return on;
}

ServerGrab::ServerGrab(const x11::XConnection& conn) : conn_(conn) { xcb_grab_server(conn.get()); }

ServerGrab::~ServerGrab() {
  xcb_ungrab_server(conn_.get());
  (void)conn_.sync();
}

std::optional<std::string> read_mpx_holder(const x11::XConnection& conn, std::int32_t master_pointer,
                                           xcb_atom_t holder_atom) {
  auto r = conn.reply(xcb_input_xi_get_property(conn.get(), static_cast<xcb_input_device_id_t>(master_pointer), 0,
                                                holder_atom, XCB_ATOM_STRING, 0, 64),
                      xcb_input_xi_get_property_reply, "XIGetProperty");
  if (!r || (*r)->type != XCB_ATOM_STRING || (*r)->format != 8) return std::nullopt;
  const auto* items = static_cast<const char*>(xcb_input_xi_get_property_items(r->get()));
  return std::string(items, (*r)->num_items);
}

Result<Done> set_mpx_holder(const x11::XConnection& conn, std::int32_t master_pointer, xcb_atom_t holder_atom,
                            std::string_view text) {
  return conn.check(xcb_input_xi_change_property_checked(conn.get(), static_cast<xcb_input_device_id_t>(master_pointer),
                                                         XCB_PROP_MODE_REPLACE, 8, holder_atom, XCB_ATOM_STRING,
                                                         static_cast<std::uint32_t>(text.size()), text.data()),
                    "XIChangeProperty");
}

Result<ClaimedMaster> add_mpx_master(const x11::XConnection& conn, const std::string& base_name) {
  std::size_t padded = (base_name.size() + 3) & ~std::size_t{3};
  std::vector<std::uint8_t> buf(sizeof(xcb_input_add_master_t) + padded, 0);
  auto* add = reinterpret_cast<xcb_input_add_master_t*>(buf.data());
  add->type = XCB_INPUT_HIERARCHY_CHANGE_TYPE_ADD_MASTER;
  add->len = static_cast<std::uint16_t>(buf.size() / 4);
  add->name_len = static_cast<std::uint16_t>(base_name.size());
  add->send_core = 1;
  add->enable = 1;
  std::memcpy(buf.data() + sizeof(xcb_input_add_master_t), base_name.data(), base_name.size());
  auto made = conn.check(xcb_input_xi_change_hierarchy_checked(
                             conn.get(), 1, reinterpret_cast<const xcb_input_hierarchy_change_t*>(buf.data())),
                         "XIChangeHierarchy(XIAddMaster)");
  if (!made) return fail("XIChangeHierarchy(XIAddMaster) failed: " + made.error().message());
  std::string expected = base_name + " pointer";
  auto masters = list_master_pointers(conn);
  if (!masters) return fail(masters.error());
  for (const auto& m : *masters) {
    if (m.name == expected) return ClaimedMaster{m.name, m.id, m.attachment};
  }
  return fail("failed to locate created master pointer '" + expected + "'");
}

Result<ClaimedMaster> claim_pooled_master(const x11::XConnection& conn, xcb_atom_t holder_atom,
                                          const std::optional<ProcessIdentity>& own, const std::string& holder_text,
                                          const std::string& base_name) {
  auto masters = list_master_pointers(conn);
  if (!masters) return fail(masters.error());
  for (const auto& m : *masters) {
    if (!starts_with(m.name, kPrefix)) continue;
    auto holder = classify_holder(read_mpx_holder(conn, m.id, holder_atom), m.name);
    bool take = holder.state == HolderState::free;
    if (holder.state == HolderState::held && own && holder.identity.scope_digest == own->scope_digest) {
      bool not_found = false;
      auto start = pid_start_time(holder.identity.pid, &not_found);
      if (start) {
        take = *start != holder.identity.start_time;
      } else if (not_found) {
        take = ::kill(static_cast<pid_t>(holder.identity.pid), 0) != 0 && errno == ESRCH;
      }
    }
    if (!take) continue;
    if (auto set = set_mpx_holder(conn, m.id, holder_atom, holder_text); !set) return fail(set.error());
    return ClaimedMaster{m.name, m.id, m.attachment};
  }
  auto added = add_mpx_master(conn, base_name);
  if (!added) return added;
  if (auto set = set_mpx_holder(conn, added->master_pointer, holder_atom, holder_text); !set) return fail(set.error());
  return added;
}

Result<Done> remove_mpx_master(const x11::XConnection& conn, std::int32_t master_pointer,
                               const std::string& expected_name) {
  auto still_there = [&]() -> Result<bool> {
    auto masters = list_master_pointers(conn);
    if (!masters) return fail(masters.error());
    for (const auto& m : *masters) {
      if (m.id == master_pointer && m.name == expected_name) return true;
    }
    return false;
  };
  auto before = still_there();
  if (!before) return fail(before.error());
  if (!*before) return fail("master pointer " + std::to_string(master_pointer) + " is no longer " + expected_name);
  auto devices = list_input_devices(conn);
  if (!devices) return fail(devices.error());
  std::optional<std::int32_t> ret_pointer, ret_keyboard;
  for (const auto& d : *devices) {
    if (d.name == "Virtual core pointer" && d.use == 1) ret_pointer = d.id;
    if (d.name == "Virtual core keyboard" && d.use == 2) ret_keyboard = d.id;
  }
  if (!ret_pointer || !ret_keyboard) return fail(std::string("cannot remove MPX master without its virtual core return devices"));
  xcb_input_remove_master_t change{};
  change.type = XCB_INPUT_HIERARCHY_CHANGE_TYPE_REMOVE_MASTER;
  change.len = sizeof(change) / 4;
  change.deviceid = static_cast<xcb_input_device_id_t>(master_pointer);
  change.return_mode = XCB_INPUT_CHANGE_MODE_ATTACH;
  change.return_pointer = static_cast<xcb_input_device_id_t>(*ret_pointer);
  change.return_keyboard = static_cast<xcb_input_device_id_t>(*ret_keyboard);
  auto removed = conn.check(xcb_input_xi_change_hierarchy_checked(
                                conn.get(), 1, reinterpret_cast<const xcb_input_hierarchy_change_t*>(&change)),
                            "XIChangeHierarchy(XIRemoveMaster)");
  if (!removed) return fail("XIChangeHierarchy(XIRemoveMaster) failed: " + removed.error().message());
  auto after = still_there();
  if (!after) return fail(after.error());
  if (*after) return fail("XIRemoveMaster left master pointer " + std::to_string(master_pointer) + " in place");
  return Done{};
}

Result<Done> park_or_remove_master(bool remove, const x11::XConnection& conn, std::int32_t master_pointer,
                                   const std::string& expected_name) {
  // Before the removal's server grab, which would hold the releases back.
  release_master_buttons(conn, master_pointer);
  if (remove) {
    ServerGrab grab(conn);
    return remove_mpx_master(conn, master_pointer, expected_name);
  }
  std::int32_t w = conn.screen()->width_in_pixels, h = conn.screen()->height_in_pixels;
  (void)conn.check(xcb_input_xi_warp_pointer_checked(conn.get(), XCB_WINDOW_NONE, conn.root(), 0, 0, 0, 0,
                                                     fp1616(w < 2 ? 0 : w - 1), fp1616(h < 2 ? 0 : h - 1),
                                                     static_cast<xcb_input_device_id_t>(master_pointer)),
                   "XIWarpPointer");
  auto atom = conn.atom(kHolderAtom);
  if (!atom) return fail(atom.error());
  return set_mpx_holder(conn, master_pointer, *atom, "");
}

std::optional<MpxDevices> session_master(const std::string& session_key) {
  std::lock_guard lock(g_table_mutex);
  auto it = g_sessions.find(session_key);
  if (it == g_sessions.end()) return std::nullopt;
  return it->second.devices;
}

Result<MpxDevices> acquire_session_master(const std::string& session_key) {
  if (is_kde_plasma_x11_session()) {
    return fail(Error("uinput unavailable: disabled on KDE Plasma X11; retry with delivery_mode='foreground'",
                      ErrorKind::uinput_unavailable));
  }
  // Every MPX action starts here: the use keeps the devices from the idle
  // sweep and cancels a release that waits for the session's popups.
  touch_session_mpx(session_key);
  start_mpx_idle_reaper();
  if (auto known = session_master(session_key)) return *known;
  auto slot = setup_lock(session_key);
  std::lock_guard setup(*slot);
  if (auto known = session_master(session_key)) return *known;  // set up while we waited
  // A server whose extra masters deliver nothing gets no master at all.
  if (auto probe = x11::XConnection::open()) {
    if (auto capable = check_mpx_capable_server(*probe); !capable) return fail(capable.error());
  }

  auto conn = x11::XConnection::open();
  if (!conn) return fail("cannot open the X display: " + conn.error().message());
  auto version = conn->reply(xcb_input_xi_query_version(conn->get(), 2, 3), xcb_input_xi_query_version_reply,
                             "XIQueryVersion");
  if (!version) return fail("XIQueryVersion failed: " + version.error().message());
  if ((*version)->major_version < 2) return fail(std::string("the X server offers no XInput 2"));

  std::uint64_t counter = g_name_counter.fetch_add(1);
  auto identity = process_identity();
  std::optional<ProcessIdentity> own;
  if (identity) own = *identity;
  std::string base = base_name_for(own, session_key, counter);
  // Without a provable identity a parked master could never be taken over
  // again, so such a process removes its masters instead of parking them.
  bool remove = remove_mode() || !own;

  Result<ClaimedMaster> claimed = fail(std::string("no master"));
  if (remove) {
    claimed = add_mpx_master(*conn, base);
  } else {
    auto atom = conn->atom(kHolderAtom);
    if (!atom) return fail("could not intern " + std::string(kHolderAtom));
    ServerGrab grab(*conn);
    claimed = claim_pooled_master(*conn, *atom, own, holder_token(*own), base);
  }
  if (!claimed) return fail(claimed.error());
  // A parked master may hold a button its last holder left down (a process
  // that ended between a press and its release): the session starts clean.
  release_master_buttons(*conn, claimed->master_pointer);

  auto devices = list_input_devices(*conn);
  std::optional<std::int32_t> slave;
  if (devices) {
    for (const auto& d : *devices) {
      if (d.id == claimed->master_pointer) slave = xtest_slave_of(*devices, d);
    }
  }
  if (!slave) {
    (void)park_or_remove_master(remove, *conn, claimed->master_pointer, claimed->name);
    return fail("the master pointer '" + claimed->name + "' has no XTEST pointer");
  }
  MpxDevices result{claimed->master_pointer, claimed->master_keyboard, *slave};
  std::lock_guard lock(g_table_mutex);
  g_sessions[session_key] = SessionRecord{result, claimed->name, remove};
  return result;
}

void release_session_mpx(const std::string& session_key) {
  std::optional<SessionRecord> record;
  {
    std::lock_guard lock(g_table_mutex);
    auto it = g_sessions.find(session_key);
    if (it == g_sessions.end()) return;
    record = std::move(it->second);
    g_sessions.erase(it);
  }
  // The session's uinput keyboard goes with its masters.
  forget_virtual_keyboard(session_key);
  auto conn = x11::XConnection::open();
  if (!conn) return;
  // A master given back holds no window's focus: the next holder's focus
  // change (or the removal) would otherwise take a window's focus from its
  // toolkit while the person's focus is there.
  renew_person_focus(*conn, move_master_keyboard_focus(*conn, record->devices.master_keyboard, XCB_WINDOW_NONE));
  (void)park_or_remove_master(record->remove_on_release, *conn, record->devices.master_pointer, record->master_name);
}

}  // namespace kiv::platform::input
