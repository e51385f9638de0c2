// Input on a bound tab: finding and proving the point where trusted input
// lands on a ref's element, the pointer gestures over DevTools Input, the
// synthetic page-event route, and the records the input tools share.
//
// Trusted input follows one order: prove the point, enter focus emulation,
// wait 25 ms, prove the point again, dispatch, leave focus emulation. A
// trusted failure never falls back to synthetic events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "kiv/core/browser/browser_engine.hpp"
#include "kiv/core/pipeline/tool_result.hpp"

namespace kiv::core {

// One tab's connection and the DevTools session commands for an element go
// to (the tab's own, or its cross-process frame's).
struct TabChannel {
  CdpConnection::Handle connection;
  std::string session_id;
};

struct PagePoint {
  double x = 0;
  double y = 0;
};

enum class TrustedHitVerdict { outside_viewport, covered, hit };

enum class DeliveryMode { background, foreground };
// Absent or non-string: background; else the text of the error.
std::variant<DeliveryMode, std::string> read_delivery_mode(const Json& args);

// The note of the Linux platform: trusted DevTools input activates the
// standalone browser window, so background delivery refuses it.
inline constexpr std::string_view kTrustedRouteNote =
    "Chromium's trusted CDP Input route activates its standalone browser window on Linux";
BrowserRefusal trusted_background_refusal();

BrowserRefusal hit_test_unavailable_refusal(std::string_view error);
BrowserRefusal pointer_ref_hit_refusal(bool covered, double x, double y);
Json dialog_block_json(const DialogEntry& dialog);
Json enter_key_event_params(std::string_view type);
// {key: value}, built outside any coroutine frame (g++ 12 mishandles the
// brace lists of JSON literals inside coroutines).
Json json_member(std::string_view key, Json value);
Json json_members(std::string_view k1, Json v1, std::string_view k2, Json v2);
// The text of a string in JSON form ("\"a\\\"b\"").
std::string debug_quoted(std::string_view text);

boost::asio::awaitable<BrowserResult<PagePoint>> ref_box_center(const TabChannel& tab, std::int64_t node);
boost::asio::awaitable<BrowserResult<PagePoint>> scroll_ref_into_view_center(const TabChannel& tab, std::int64_t node);
boost::asio::awaitable<BrowserResult<TrustedHitVerdict>> trusted_ref_hit_test(const TabChannel& tab, std::int64_t node,
                                                                            PagePoint point);
boost::asio::awaitable<std::optional<std::string>> resolve_node_object_id(const TabChannel& tab, std::int64_t node);
boost::asio::awaitable<BrowserResult<PagePoint>> trusted_ref_point(const TabChannel& tab, std::int64_t node);
boost::asio::awaitable<BrowserResult<PagePoint>> scroll_ref_to_trusted_point(const TabChannel& tab,
                                                                            std::int64_t node);
// None when the point still hits the element.
boost::asio::awaitable<std::optional<BrowserRefusal>> require_trusted_ref_hit(const TabChannel& tab,
                                                                             std::int64_t node, PagePoint point);
boost::asio::awaitable<BrowserRefusal> restore_focus_emulation(const BrowserRefusal& refusal, const TabChannel& tab);
// Object id of a ref's live node, or browser_ref_stale.
boost::asio::awaitable<BrowserResult<std::string>> resolve_ref_object_id(const TabChannel& tab, std::int64_t node);

// A ref made ready for an action: its record, the bound tab, and the
// session of its frame (proven not to have navigated since the snapshot).
struct ActionTarget {
  BrowserBinding binding;
  BoundTab tab;
  std::string tab_session;
  TabChannel frame;
  std::optional<ResolvedRef> ref;
};

// Looks up the binding and tab, attaches the tab's session and, when a ref
// is given, resolves it and proves its frame.
boost::asio::awaitable<BrowserResult<ActionTarget>> prepare_action_target(BrowserEngine& engine,
                                                                         const std::string& owner,
                                                                         const std::string& binding_id,
                                                                         const std::string& tab_id,
                                                                         const std::optional<std::string>& ref);

enum class PointerAction { hover, right_click, double_click, scroll, drag, click };
std::string_view pointer_action_word(PointerAction action);

struct Gesture {
  PointerAction action = PointerAction::hover;
  PagePoint origin;
  PagePoint destination;
  double delta_x = 0;
  double delta_y = 0;
};
// Sends the trusted event sequence of a gesture; the command error text on
// failure. A press is always followed by a release, even on failure.
boost::asio::awaitable<std::optional<std::string>> dispatch_pointer_gesture(const TabChannel& tab,
                                                                           const Gesture& gesture);

// The page function of a synthetic gesture (engine script) by action.
std::string_view synthetic_pointer_script(PointerAction action);

}  // namespace kiv::core
