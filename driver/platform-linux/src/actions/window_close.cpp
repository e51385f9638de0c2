#include "actions/window_close.hpp"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "actions/focus_evidence.hpp"
#include "session/action_deadline.hpp"
#include "x11/connection.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::actions {
namespace {

std::string title_part(const std::string& title) { return title.empty() ? std::string() : " \"" + title + "\""; }

core::ToolResult with_text(std::string text, Json structured, bool error) {
  core::ToolResult r;
  r.content.push_back(core::ToolContent::text_item(std::move(text)));
  r.set_structured(std::move(structured));
  if (error) r.is_error = true;
  return r;
}

}  // namespace

Result<Done> x11_request_window_close(std::uint64_t window, std::uint32_t pid) {
  // The X11 layer's close request: the owner proven by the server, a normal
  // application's request, and its own refusal texts.
  return x11::close_x11_window(window, static_cast<std::int32_t>(pid));
}

WindowPresence x11_window_presence(std::uint64_t window) {
  auto conn = x11::XConnection::open();
  if (!conn) return WindowPresence::unknown;
  const auto w = static_cast<xcb_window_t>(window);
  xcb_generic_error_t* error = nullptr;
  auto* attrs = xcb_get_window_attributes_reply(conn->get(), xcb_get_window_attributes(conn->get(), w), &error);
  const bool answered = attrs != nullptr;
  std::free(attrs);
  if (error != nullptr) {
    const bool destroyed = error->error_code == XCB_WINDOW;
    std::free(error);
    return destroyed ? WindowPresence::destroyed : WindowPresence::unknown;
  }
  if (!answered) return WindowPresence::unknown;
  auto atom = conn->atom("_NET_CLIENT_LIST", true);
  if (!atom || *atom == XCB_ATOM_NONE) return WindowPresence::unknown;
  auto list = conn->property(conn->root(), *atom, XCB_ATOM_WINDOW, 0, 0xffffffffu);
  if (!list || list->format != 32) return WindowPresence::unknown;
  const auto items = list->items32();
  return std::find(items.begin(), items.end(), w) == items.end() ? WindowPresence::unlisted : WindowPresence::listed;
}

bool x11_window_gone(std::uint64_t window) {
  // Only evidence confirms a close: the server reports the window destroyed,
  // or the window manager's client list was read without it. A window that is
  // merely unmapped or iconified, or a read that failed, is not gone.
  const auto presence = x11_window_presence(window);
  return presence == WindowPresence::destroyed || presence == WindowPresence::unlisted;
}

core::ToolResult window_close_failure(const std::string& chord, std::uint64_t window, std::uint32_t pid,
                                      const std::string& error) {
  Json s = Json::object();
  s["code"] = "close_window_failed";
  s["effect"] = "none";
  s["detail"] = error;
  return with_text(chord + " on pid " + std::to_string(pid) + ": could not request the window manager to close window " +
                       std::to_string(window) + ": " + error,
                   std::move(s), true);
}

core::ToolResult window_close_result(const std::string& chord, std::uint64_t window, std::uint32_t pid,
                                     const std::string& title, bool closed, const std::optional<OpenedWindow>& opened) {
  Json s = Json::object();
  s["path"] = "x11_xsendevent";
  s["mechanism"] = "_NET_CLOSE_WINDOW";
  s["delivery_mode"] = "background";
  s["chord"] = chord;
  s["target_window"] = window;
  s["window_closed"] = closed;
  auto opened_json = [&] {
    Json o = Json::object();
    o["window_id"] = opened->window_id;
    o["title"] = opened->title;
    return o;
  };
  const std::string head = "Pressed " + chord + " on pid " + std::to_string(pid) +
                           " as a window-manager close request (_NET_CLOSE_WINDOW -> WM_DELETE_WINDOW";
  const std::string target = "window " + std::to_string(window) + title_part(title);
  std::string summary;
  if (closed) {
    s["verified"] = true;
    s["effect"] = "confirmed";
    s["closed_window"] = window;
    Json items = Json::array();
    items.push_back(evidence_item("window_change", target + " of pid " + std::to_string(pid) +
                                                       " closed after _NET_CLOSE_WINDOW"));
    s["evidence"] = std::move(items);
    summary = head + "; a virtual-keyboard Alt+F4 never reaches mutter): " + target + " closed.";
    if (opened) {
      s["opened_window"] = opened_json();
      summary += " The application then opened window " + std::to_string(opened->window_id) + " \"" + opened->title + "\".";
    }
  } else {
    s["verified"] = false;
    s["effect"] = "unverifiable";
    summary = head + "): " + target + " is still mapped after 2 s.";
    if (opened) {
      s["opened_window"] = opened_json();
      Json items = Json::array();
      items.push_back(evidence_item("window_change", "the application opened window " +
                                                         std::to_string(opened->window_id) + " \"" + opened->title +
                                                         "\" after the close request"));
      s["evidence"] = std::move(items);
      summary += " The application opened window " + std::to_string(opened->window_id) + " \"" + opened->title +
                 "\" instead (a save / confirm dialog?); act on it with get_window_state / click.";
    } else {
      summary += " Confirm with list_windows; kill_app force-closes the application.";
    }
  }
  return with_text(std::move(summary), std::move(s), false);
}

core::ToolResult request_window_close(const std::string& chord, std::uint64_t window, std::uint32_t pid) {
  const auto before = x11::x11_list_windows(pid);
  std::string title;
  for (const auto& w : before) {
    if (w.window_id == window) {
      title = w.title;
      break;
    }
  }
  // Leaving the client list proves a close only for a window the window
  // manager listed before the request; one it never managed (an
  // override-redirect popup) is closed only when it is destroyed.
  const bool listed = window <= 0xffffffffull && x11_window_presence(window) == WindowPresence::listed;
  if (auto sent = x11_request_window_close(window, pid); !sent) {
    return window_close_failure(chord, window, pid, sent.error().message());
  }
  const auto deadline = session::action_deadline_after(std::chrono::seconds(2));
  bool closed = false;
  while (session::Clock::now() < deadline) {
    std::this_thread::sleep_until(std::min(deadline, session::Clock::now() + std::chrono::milliseconds(100)));
    const auto presence = x11_window_presence(window);
    if (presence == WindowPresence::destroyed || (listed && presence == WindowPresence::unlisted)) {
      closed = true;
      break;
    }
  }
  std::optional<OpenedWindow> opened;
  for (const auto& w : x11::x11_list_windows(pid)) {
    const bool known = std::any_of(before.begin(), before.end(), [&](const auto& b) { return b.window_id == w.window_id; });
    if (!known && w.is_on_screen && w.window_id != window) {
      opened = OpenedWindow{w.window_id, w.title};
      break;
    }
  }
  return window_close_result(chord, window, pid, title, closed, opened);
}

}  // namespace kiv::platform::actions
