#include "input/key_delivery.hpp"

#include <poll.h>
#include <xcb/xinput.h>
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "input/mpx_actions.hpp"
#include "session/action_scope.hpp"

namespace kiv::platform::input {

using namespace std::chrono_literals;

namespace {

constexpr std::size_t kCheckpointEvery = 8;
// X keycodes of the modifier keys (Linux key codes + 8): Shift, Control,
// Alt and Meta, left and right.
constexpr std::uint8_t kModifierKeycodes[] = {42 + 8, 54 + 8, 29 + 8, 97 + 8, 56 + 8, 100 + 8, 125 + 8, 126 + 8};

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

// Shortest written form of an allowance: 1500 ms is "1.5s".
std::string seconds_text(std::chrono::milliseconds d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(d.count()) / 1000.0);
  return std::string(buf) + "s";
}

}  // namespace

std::vector<KeyEvent> filter_key_events(const std::vector<KeyEvent>& events) {
  std::vector<KeyEvent> out;
  std::vector<std::uint8_t> down;
  for (const auto& e : events) {
    auto at = std::find(down.begin(), down.end(), e.keycode);
    if (e.press == (at != down.end())) continue;
    if (e.press) {
      down.push_back(e.keycode);
    } else {
      down.erase(at);
    }
    out.push_back(e);
  }
  return out;
}

std::vector<bool> key_checkpoints(const std::vector<KeyEvent>& events) {
  std::vector<bool> out(events.size(), false);
  std::size_t down = 0, since = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].press) {
      ++down;
    } else if (down > 0) {
      --down;
    }
    ++since;
    if (i + 1 < events.size() && since >= kCheckpointEvery && down == 0) {
      out[i] = true;
      since = 0;
    }
  }
  return out;
}

std::size_t completed_characters(const std::vector<KeyEvent>& events, std::size_t count) {
  std::size_t down = 0, done = 0;
  for (std::size_t i = 0; i < std::min(count, events.size()); ++i) {
    if (events[i].press) {
      ++down;
      continue;
    }
    if (down <= 1) ++done;
    if (down > 0) --down;
  }
  return done;
}

RawKeyWatch::RawKeyWatch(x11::XConnection conn, std::int32_t slave, std::uint8_t opcode)
    : conn_(std::move(conn)), slave_(slave), opcode_(opcode) {}

Result<std::unique_ptr<RawKeyWatch>> RawKeyWatch::open(std::int32_t slave) {
  auto conn = x11::XConnection::open();
  if (!conn) return fail(conn.error());
  const auto* ext = xcb_get_extension_data(conn->get(), &xcb_input_id);
  if (ext == nullptr || ext->present == 0) return fail("virtual keyboard delivery requires XInput2");
  auto version = conn->reply(xcb_input_xi_query_version(conn->get(), 2, 3), xcb_input_xi_query_version_reply,
                             "XIQueryVersion");
  if (!version || (*version)->major_version < 2) return fail("virtual keyboard delivery requires XInput2");
  struct {
    xcb_input_event_mask_t head;
    std::uint32_t bits;
  } mask{{static_cast<xcb_input_device_id_t>(slave), 1},
         XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE};
  auto selected = conn->check(xcb_input_xi_select_events_checked(conn->get(), conn->root(), 1, &mask.head),
                              "XISelectEvents");
  if (!selected) return fail("XISelectEvents(raw keys) failed: " + selected.error().message());
  return std::unique_ptr<RawKeyWatch>(new RawKeyWatch(std::move(*conn), slave, ext->major_opcode));
}

void RawKeyWatch::take(xcb_generic_event_t* event) {
  if ((event->response_type & 0x7f) != XCB_GE_GENERIC) return;
  const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
  if (ge->extension != opcode_) return;
  if (ge->event_type != XCB_INPUT_RAW_KEY_PRESS && ge->event_type != XCB_INPUT_RAW_KEY_RELEASE) return;
  const auto* raw = reinterpret_cast<const xcb_input_raw_key_press_event_t*>(event);
  if (raw->deviceid == slave_) ++confirmed_;
}

bool RawKeyWatch::await(std::uint64_t written, std::chrono::milliseconds allowance) {
  using Clock = std::chrono::steady_clock;
  auto until = Clock::now() + allowance;
  while (confirmed_ < written) {
    if (xcb_generic_event_t* e = xcb_poll_for_event(conn_.get())) {
      const auto before = confirmed_;
      take(e);
      std::free(e);
      if (confirmed_ > before) until = Clock::now() + allowance;
      continue;
    }
    if (conn_.error_code() != 0) return false;
    const auto now = Clock::now();
    if (now >= until) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    pollfd p{conn_.fd(), POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 1, 0x7fffffff)));
  }
  return true;
}

Result<std::int32_t> master_key_slave(const x11::XConnection& conn, std::int32_t master_keyboard) {
  auto devices = list_input_devices(conn);
  if (!devices) return fail(devices.error());
  std::string base;
  for (const auto& d : *devices) {
    if (d.id != master_keyboard) continue;
    const std::string suffix = " keyboard";
    if (d.use != 2 || d.name.size() < suffix.size() ||
        d.name.compare(d.name.size() - suffix.size(), suffix.size(), suffix) != 0)
      break;
    base = d.name.substr(0, d.name.size() - suffix.size());
    for (const auto& s : *devices)
      if (s.use == 4 && s.attachment == master_keyboard && s.name == base + " XTEST keyboard") return s.id;
    return fail("master keyboard " + std::to_string(master_keyboard) + " has no keyboard slave of its own");
  }
  return fail("master keyboard " + std::to_string(master_keyboard) + " vanished");
}

Result<Done> KeyDeliveryMeter::on_key(std::uint8_t keycode, bool press) {
  events_.push_back({keycode, press});
  auto at = std::find(down_.begin(), down_.end(), keycode);
  if (press && at == down_.end()) down_.push_back(keycode);
  if (!press && at != down_.end()) down_.erase(at);
  if (++since_checkpoint_ < kCheckpointEvery || !down_.empty()) return Done{};
  since_checkpoint_ = 0;
  if (watch_.await(written())) return Done{};
  const auto confirmed = static_cast<std::size_t>(std::min<std::uint64_t>(watch_.confirmed(), events_.size()));
  return fail(Error("virtual keyboard: the X server read " + std::to_string(completed_characters(events_, confirmed)) +
                        " of the first " + std::to_string(completed_characters(events_, events_.size())) +
                        " characters, then nothing for " + seconds_text(kRawReportAllowance) +
                        "; the rest was not sent",
                    ErrorKind::input_may_have_landed));
}

std::vector<std::string> release_stuck_input(const x11::XConnection& conn, const MpxDevices& devices,
                                             XTestInput& in) {
  std::vector<std::string> released;
  auto q = conn.reply(
      xcb_input_xi_query_pointer(conn.get(), conn.root(), static_cast<xcb_input_device_id_t>(devices.master_pointer)),
      xcb_input_xi_query_pointer_reply, "XIQueryPointer");
  if (!q) return released;
  std::uint32_t buttons = 0;
  if ((*q)->buttons_len > 0) buttons = xcb_input_xi_query_pointer_buttons(q->get())[0];
  const std::uint32_t base = (*q)->mods.base, latched = (*q)->mods.latched, locked = (*q)->mods.locked;
  for (std::uint8_t b = 1; b <= 3; ++b) {
    if ((buttons & (1u << b)) == 0) continue;
    if (in.release_button(b)) released.push_back("button" + std::to_string(b));
  }
  if (base != 0) {
    bool any = false;
    for (auto code : kModifierKeycodes) {
      // Not the delivery's key events and not counted; on the device that
      // carries the session's keys (the master's XTEST keyboard, through the
      // sender's connection whose client pointer is the master, or the
      // session's uinput keyboard).
      if (in.release_key_uncounted(code)) any = true;
    }
    if (any) released.push_back("modifiers(base=0x" + hex(base) + ")");
  }
  if (latched != 0 || locked != 0) {
    (void)conn.reply(xcb_xkb_use_extension(conn.get(), 1, 0), xcb_xkb_use_extension_reply, "XkbUseExtension");
    (void)conn.check(xcb_xkb_latch_lock_state_checked(conn.get(), static_cast<xcb_xkb_device_spec_t>(devices.master_keyboard),
                                                      0xFF, 0, 0, 0, 0xFF, 0, 0),
                     "XkbLatchLockState");
    released.push_back("locked/latched modifiers (0x" + hex(locked) + "/0x" + hex(latched) + ")");
  }
  if (!released.empty()) {
    (void)conn.sync();
    std::this_thread::sleep_for(20ms);
  }
  return released;
}

MasterKeyDelivery::MasterKeyDelivery(const x11::XConnection& conn, const MpxDevices& devices, XTestInput& in,
                                     std::optional<std::int32_t> key_slave)
    : conn_(conn), devices_(devices), in_(in) {
  released_ = release_stuck_input(conn, devices, in);
  // The server has handled those releases before the watch starts, so they
  // are not counted as the delivery's events.
  (void)in.connection().sync();
  auto slave = key_slave ? Result<std::int32_t>(*key_slave) : master_key_slave(conn, devices.master_keyboard);
  if (!slave) return;
  auto watch = RawKeyWatch::open(*slave);
  if (!watch) return;
  watch_ = std::move(*watch);
  meter_ = std::make_unique<KeyDeliveryMeter>(*watch_);
  in.set_key_observer([meter = meter_.get()](std::uint8_t keycode, bool press) { return meter->on_key(keycode, press); });
}

MasterKeyDelivery::~MasterKeyDelivery() { in_.set_key_observer(nullptr); }

VirtualKeyReport MasterKeyDelivery::finish(xcb_window_t window, xcb_window_t core_focus_before) {
  in_.set_key_observer(nullptr);
  VirtualKeyReport report;
  report.released_stuck_input = released_;
  (void)in_.sync();
  if (meter_) {
    report.key_events = meter_->written();
    report.delivery_confirmed = meter_->confirm_all();
  }
  std::this_thread::sleep_for(30ms);
  auto held = master_keyboard_focus(conn_, devices_.master_keyboard);
  report.virtual_focus_held = held && *held == window;
  auto focus = conn_.reply(xcb_get_input_focus(conn_.get()), xcb_get_input_focus_reply, "GetInputFocus");
  report.core_focus_unchanged = focus && (*focus)->focus == core_focus_before;
  return report;
}

void record_focus_facts(VirtualKeyReport& report, focus::FocusOutcome facts) {
  report.focus_report = facts.window_closed ? KeyFocusReport::focus_window_closed : KeyFocusReport::focus_kept;
  report.opened_window = facts.app_window;
  report.focus = std::move(facts);
}

}  // namespace kiv::platform::input
