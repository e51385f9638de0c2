#include "x11/foreground.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "proc/text.hpp"
#include "x11/activation.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::x11 {

using session::Clock;
using namespace std::chrono_literals;

namespace {

const char* kGrabRefusal =
    "another X client holds an active keyboard grab, so keys would go to it rather than the target. Release that "
    "grab (close its menu or dialog) and retry";

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

std::optional<std::uint32_t> first_pid_on_ancestors(const XConnection& conn, xcb_window_t w) {
  for (xcb_window_t a : window_ancestors(conn, w, 64)) {
    if (auto pid = window_net_wm_pid(conn, a)) return pid;
  }
  return std::nullopt;
}

bool poll_within(const XConnection& conn, xcb_window_t target) {
  auto focus = input_focus_window(conn);
  return focus && focus_within_window(conn, *focus, target);
}

}  // namespace

Result<GrabCheck> check_foreign_keyboard_grab(const XConnection& conn, bool check, xcb_window_t target,
                                              std::optional<std::uint32_t> target_pid, GrabMode mode,
                                              xcb_window_t overlay) {
  if (!check) return GrabCheck(NoForeignGrab{});
  xcb_window_t probe = xcb_generate_id(conn.get());
  auto made = conn.check(xcb_create_window_checked(conn.get(), 0, probe, conn.root(), -1, -1, 1, 1, 0,
                                                   XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr),
                         "CreateWindow");
  if (!made) return fail(made.error());
  auto grab = conn.reply(xcb_grab_keyboard(conn.get(), 0, probe, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC,
                                           XCB_GRAB_MODE_ASYNC),
                         xcb_grab_keyboard_reply, "GrabKeyboard");
  std::uint8_t status = grab ? (*grab)->status : 0;
  if (grab && status == XCB_GRAB_STATUS_SUCCESS) xcb_ungrab_keyboard(conn.get(), XCB_CURRENT_TIME);
  xcb_destroy_window(conn.get(), probe);
  xcb_flush(conn.get());
  if (!grab) return fail(grab.error());
  if (status != XCB_GRAB_STATUS_ALREADY_GRABBED && status != XCB_GRAB_STATUS_FROZEN) return GrabCheck(NoForeignGrab{});

  if (!target_pid) target_pid = first_pid_on_ancestors(conn, target);
  auto tree = conn.reply(xcb_query_tree(conn.get(), conn.root()), xcb_query_tree_reply, "QueryTree");
  if (!tree) {
    if (mode == GrabMode::first_try) return GrabCheck(GrabHeldButAcceptable{});
    return GrabCheck(GrabRefusal{kGrabRefusal});
  }
  auto type_atom = conn.atom("_NET_WM_WINDOW_TYPE", true);
  std::vector<xcb_atom_t> excluded;
  for (const char* name :
       {"_NET_WM_WINDOW_TYPE_TOOLTIP", "_NET_WM_WINDOW_TYPE_NOTIFICATION", "_NET_WM_WINDOW_TYPE_DND"}) {
    if (auto a = conn.atom(name, true); a && *a != XCB_ATOM_NONE) excluded.push_back(*a);
  }
  const xcb_window_t* kids = xcb_query_tree_children(tree->get());
  int count = xcb_query_tree_children_length(tree->get());
  bool any_candidate = false;
  for (int i = count - 1; i >= 0; --i) {
    xcb_window_t c = kids[i];
    if (overlay != 0 && c == overlay) continue;
    auto attrs = conn.reply(xcb_get_window_attributes(conn.get(), c), xcb_get_window_attributes_reply,
                            "GetWindowAttributes");
    if (!attrs || (*attrs)->map_state != XCB_MAP_STATE_VIEWABLE || !(*attrs)->override_redirect) continue;
    auto geo = conn.reply(xcb_get_geometry(conn.get(), c), xcb_get_geometry_reply, "GetGeometry");
    if (!geo || (*geo)->width < 2 || (*geo)->height < 2) continue;
    if (type_atom && *type_atom != XCB_ATOM_NONE) {
      auto types = conn.property(c, *type_atom, XCB_ATOM_ATOM, 0, 16);
      bool skip = false;
      if (types) {
        for (auto t : types->items32()) skip = skip || std::find(excluded.begin(), excluded.end(), t) != excluded.end();
      }
      if (skip) continue;
    }
    any_candidate = true;
    auto pid = window_net_wm_pid(conn, c);
    bool same_client = conn.same_client(c, target);
    bool foreign = !same_client && (!pid || !target_pid || *pid != *target_pid);
    if (!foreign) continue;
    std::string what = pid ? "popup window 0x" + hex(c) + " of pid " + std::to_string(*pid)
                           : "popup window 0x" + hex(c) + " of another X client";
    return GrabCheck(GrabRefusal{"an X client holds an active keyboard grab while another client's popup is open (" +
                                 what +
                                 ", likely a menu), so keys may go to it rather than the target. Close that popup "
                                 "(press Escape on it or click elsewhere) and retry"});
  }
  if (!any_candidate && mode == GrabMode::after_activation) return GrabCheck(GrabRefusal{kGrabRefusal});
  return GrabCheck(GrabHeldButAcceptable{});
}

Result<XConnection> open_verification_connection() {
  auto conn = XConnection::open_within_action();
  if (!conn) return fail("foreground_unavailable: cannot open DISPLAY to verify X11 input focus: " + conn.error().message());
  return conn;
}

std::string describe_input_focus(const XConnection& conn) {
  auto r = conn.reply(xcb_get_input_focus(conn.get()), xcb_get_input_focus_reply, "GetInputFocus");
  if (!r) return "unknown";
  xcb_window_t focus = (*r)->focus;
  if (focus == 0) return "none";
  if (focus == 1) return "PointerRoot";
  auto chain = window_ancestors(conn, focus, 64);
  std::string process = "no _NET_WM_PID";
  for (xcb_window_t a : chain) {
    if (auto pid = window_net_wm_pid(conn, a)) {
      process = "pid " + std::to_string(*pid);
      std::ifstream comm("/proc/" + std::to_string(*pid) + "/comm");
      if (comm) {
        std::stringstream ss;
        ss << comm.rdbuf();
        process += " " + proc::trim(ss.str());
      }
      break;
    }
  }
  for (xcb_window_t a : chain) {
    if (auto cls = x11_window_class(conn, a)) return "0x" + hex(focus) + " (" + cls->shown() + ", " + process + ")";
  }
  return "0x" + hex(focus) + " (no WM_CLASS, " + process + ")";
}

Result<ForegroundObservation> observe_foreground_target(xcb_window_t target, std::optional<std::uint32_t> target_pid,
                                                        Clock::time_point deadline, bool check_grab) {
  auto conn = open_verification_connection();
  if (!conn) return fail(conn.error());
  auto t0 = Clock::now();
  auto since = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0); };
  xcb_window_t active = root_active_window(*conn).value_or(0);
  if (active == target && poll_within(*conn, target)) {
    auto elapsed = since();
    auto grab = check_foreign_keyboard_grab(*conn, check_grab, target, target_pid, GrabMode::first_try);
    if (!grab) return fail(grab.error());
    return ForegroundObservation(Observed{target, elapsed, true, false, *grab});
  }
  if (auto asked = request_window_activation(*conn, target, active, deadline); !asked) return fail(asked.error());
  auto left = deadline > t0 ? deadline - t0 : Clock::duration::zero();
  auto re_request_at = t0 + std::chrono::duration_cast<Clock::duration>(left * 0.4);
  bool phase_one = true, re_requested = false, within = false;
  for (;;) {
    within = poll_within(*conn, target);
    if (within && root_active_window(*conn) == target) {
      auto elapsed = since();
      auto grab = check_foreign_keyboard_grab(*conn, check_grab, target, target_pid, GrabMode::after_activation);
      if (!grab) return fail(grab.error());
      return ForegroundObservation(Observed{target, elapsed, false, re_requested, *grab});
    }
    auto now = Clock::now();
    if (now >= deadline) break;
    if (phase_one && now >= re_request_at) {
      auto again = request_window_activation(*conn, target, root_active_window(*conn).value_or(0), deadline);
      if (!again) return fail(again.error());
      re_requested = true;
      phase_one = false;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(deadline - Clock::now(), 15ms));
  }
  NotObserved out;
  out.elapsed = since();
  out.active = root_active_window(*conn).value_or(0);
  out.focus_within = within;
  out.focus_description = describe_input_focus(*conn);
  out.re_requested = re_requested;
  return ForegroundObservation(std::move(out));
}

}  // namespace kiv::platform::x11
