#include "actions/x11_window_keys.hpp"

#include <map>
#include <mutex>

#include "input/mpx_pool.hpp"
#include "keyboard/key_chord.hpp"
#include "x11/connection.hpp"

namespace kiv::platform::actions {
namespace {

std::mutex& opener_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::uint32_t, std::string>& openers() {
  static std::map<std::uint32_t, std::string> m;
  return m;
}

// Tooltips, notifications and drag icons take no keyboard grab.
bool passive_popup(const x11::XConnection& conn, std::uint64_t window) {
  auto type_atom = conn.atom("_NET_WM_WINDOW_TYPE", true);
  if (!type_atom || *type_atom == XCB_ATOM_NONE) return false;
  auto p = conn.property(static_cast<xcb_window_t>(window), *type_atom, XCB_ATOM_ATOM, 0, 16);
  if (!p) return false;
  for (const char* name : {"_NET_WM_WINDOW_TYPE_TOOLTIP", "_NET_WM_WINDOW_TYPE_NOTIFICATION", "_NET_WM_WINDOW_TYPE_DND"}) {
    auto a = conn.atom(name, true);
    if (!a || *a == XCB_ATOM_NONE) continue;
    for (auto item : p->items32()) {
      if (item == *a) return true;
    }
  }
  return false;
}

std::optional<std::uint32_t> active_window_pid() {
  auto active = x11::x11_active_window();
  if (!active || *active == 0) return std::nullopt;
  return x11::x11_window_pid(*active);
}

}  // namespace

void record_popup_opener(std::uint32_t pid, const std::string& session_key) {
  std::lock_guard lock(opener_mutex());
  openers()[pid] = session_key;
}

std::optional<std::string> popup_opener(std::uint32_t pid) {
  std::lock_guard lock(opener_mutex());
  auto it = openers().find(pid);
  if (it == openers().end()) return std::nullopt;
  return it->second;
}

std::optional<x11::PopupWindow> find_process_popup_window(std::uint32_t pid) {
  auto popups = x11::list_popup_windows();
  if (popups.empty()) return std::nullopt;
  auto conn = x11::XConnection::open();
  if (!conn) return std::nullopt;
  // The list runs bottom of the stack first.
  for (auto it = popups.rbegin(); it != popups.rend(); ++it) {
    if (it->pid != pid) continue;
    if (passive_popup(*conn, it->window)) continue;
    return *it;
  }
  return std::nullopt;
}

Error popup_keyboard_grab_error(const x11::PopupWindow& popup, std::optional<std::uint32_t> focus_owner) {
  const std::string owner = focus_owner ? "pid " + std::to_string(*focus_owner) : std::string("no window");
  return Error("pid " + std::to_string(popup.pid.value_or(0)) + " has " + x11::describe_popup_window(popup) +
                   " open, which holds a keyboard grab that drops keys from the virtual keyboard, and the core focus "
                   "belongs to " + owner + "; no key was sent",
               ErrorKind::popup_keyboard_grab);
}

Result<X11KeyDelivery> send_keys_to_x11_window(const std::string& session_key, std::uint32_t pid, std::uint64_t window,
                                               const std::string& key, const std::vector<std::string>& modifiers) {
  auto popup = find_process_popup_window(pid);
  if (!popup) {
    auto sent = keyboard::mpx_send_key_chord(session_key, pid, window, key, modifiers, std::nullopt);
    if (!sent) return fail(sent.error());
    return X11KeyDelivery{"mpx_keyboard", std::nullopt, !sent->focus_restored};
  }
  // The popup's grab belongs to the master that clicked it open.
  const std::string opener = popup_opener(pid).value_or(session_key);
  if (input::session_master(opener)) {
    auto sent = keyboard::mpx_send_key_chord(opener, pid, popup->window, key, modifiers, std::nullopt);
    if (!sent) return fail(sent.error());
    return X11KeyDelivery{"mpx_keyboard", popup->window, !sent->focus_restored};
  }
  // No live session's click opened the popup: only the core keyboard reaches
  // it, and that is the person's, so this background road refuses (the
  // guarded foreground road may send there).
  auto owner = active_window_pid();
  if (owner && *owner == pid)
    return fail(Error(popup_keyboard_grab_error(*popup, owner).message() +
                          "; only the core keyboard reaches it, which background delivery never uses: retry with "
                          "delivery_mode \"foreground\" or close the popup first",
                      ErrorKind::popup_keyboard_grab));
  return fail(popup_keyboard_grab_error(*popup, owner));
}

}  // namespace kiv::platform::actions
