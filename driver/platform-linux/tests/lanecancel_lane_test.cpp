// Cancelling a lane call while the compositor input plug-in (a stand-in here,
// Hyprland cannot run) holds its reply: the call comes back before the reply
// does, says whether its input went out (refused before the send, unknown
// after it), ends its session call, and writes nothing more to the lane.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "actions/route_outcome.hpp"
#include "compositor_stand_in.hpp"
#include "kiv/core/pipeline/execution_record.hpp"
#include "kiv/core/pipeline/session_registry.hpp"
#include "kiv/core/sessions/session_tools.hpp"
#include "lane/admitted_route.hpp"
#include "lane/isolated_lane.hpp"
#include "lane_stand_in.hpp"
#include "session/action_scope.hpp"
#include "tool_test_support.hpp"

namespace kiv::platform::test {
namespace {

namespace asio = boost::asio;
using lane::IsolatedInputAction;
using Kind = IsolatedInputAction::Kind;
using namespace std::chrono_literals;

IsolatedInputAction click_at(double x, double y) {
  IsolatedInputAction a;
  a.kind = Kind::click;
  a.x = x;
  a.y = y;
  return a;
}
IsolatedInputAction wheel_down() {
  IsolatedInputAction a;
  a.kind = Kind::scroll;
  a.direction = "down";
  return a;
}
IsolatedInputAction key_chord(std::string name) {
  IsolatedInputAction a;
  a.kind = Kind::key_chord;
  a.name = std::move(name);
  return a;
}

std::string client_json(std::uint64_t address, std::int64_t pid) {
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(address));
  return "[{\"address\":\"" + std::string(hex) + "\",\"pid\":" + std::to_string(pid) +
         ",\"title\":\"t\",\"class\":\"c\",\"at\":[0,0],\"size\":[800,600],\"xwayland\":false}]";
}

// A native-Wayland Hyprland session whose lanes the stand-in serves.
struct LaneSession {
  LaneSession(bool test_protocol, std::string clients)
      : mode("KIV_DRIVER_EXPERIMENTAL_HYPRLAND_INPUT", test_protocol ? "1" : nullptr),
        scope(WaylandSessionScope::Vars{{"HYPRLAND_INSTANCE_SIGNATURE", "cancelsig"}}),
        ipc(scope.dir() + "/hypr/cancelsig/.socket.sock",
            [clients](const std::string& r) { return r == "j/clients" ? clients : std::string("unknown"); }, false),
        lanes(scope.dir() + "/hypr/cancelsig", test_protocol) {}
  ~LaneSession() { lanes.hang_up_all(); }
  ScopedEnv mode;
  WaylandSessionScope scope;
  SocketServer ipc;
  LaneStandIn lanes;
};

// Holds the stand-in's answer to the n-th request that starts with `prefix`
// until `release()`; `held()` waits until that request has been read.
class HeldReply {
 public:
  HeldReply(LaneStandIn& lanes, std::string prefix, int nth) : lanes_(lanes) {
    auto seen = std::make_shared<std::atomic<int>>(0);
    lanes.set_override([seen, prefix, nth](unsigned, const std::string& r) -> std::string {
      if (r.rfind(prefix, 0) != 0 || ++*seen != nth) return "";
      std::string usual;
      if (prefix == "KEY") usual = R"({"ok":true,"effect":"unverifiable","route":"primary_foreground"})";
      else if (prefix == "TARGET")
        usual = R"({"ok":true,"target":")" + std::string(32, 'c') + R"(","revision":7,"width":800,"height":600})";
      else usual = R"({"ok":true,"effect":"unverifiable","route":"synthetic_events"})";
      return "PAUSE\n" + usual;
    });
    lanes.set_pause([reached = reached_, released = released_] {
      reached->set_value();
      released.wait();
    });
  }
  ~HeldReply() {
    release();
    lanes_.set_override(nullptr);
    lanes_.set_pause(nullptr);
  }
  void held() { reached_future_.wait(); }
  void release() {
    if (!released_flag_) {
      released_flag_ = true;
      release_.set_value();
    }
  }

 private:
  LaneStandIn& lanes_;
  std::shared_ptr<std::promise<void>> reached_ = std::make_shared<std::promise<void>>();
  std::future<void> reached_future_ = reached_->get_future();
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  bool released_flag_ = false;
};

// Waits (as a synchronisation, not a speed check) until the stand-in has read
// every packet of the closed lane connections.
void wait_until_lanes_closed(LaneStandIn& lanes) {
  for (int i = 0; i < 1000 && lanes.open_connections() > 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(lanes.open_connections(), 0u);
}

struct AdmittedSession {
  std::shared_ptr<core::SessionRegistry> registry = std::make_shared<core::SessionRegistry>();
  explicit AdmittedSession(const std::string& label) {
    auto started = core::start_session_call(
        *registry, Json{{"session", label}, {"_public_session_label", label}, {"_transport_session_id", "conn:c"}});
    EXPECT_FALSE(started.error()) << result_text(started);
  }
  std::uint64_t in_flight(const std::string& label) {
    std::lock_guard lock(registry->mutex());
    auto it = registry->slots.find(label);
    return it == registry->slots.end() ? 999 : it->second.in_flight;
  }
};

// A tool body run on its own io_context thread, cancellable the way the
// driver cancels a tool call (a terminal cancellation of its task).
class CancellableCall {
 public:
  explicit CancellableCall(core::Task<core::ToolResult> task) : work_(asio::make_work_guard(io_)) {
    asio::co_spawn(io_, std::move(task),
                   asio::bind_cancellation_slot(signal_.slot(),
                                                [this](std::exception_ptr fault, core::ToolResult r) {
                                                  if (fault) done_.set_exception(fault);
                                                  else done_.set_value(std::move(r));
                                                }));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~CancellableCall() {
    work_.reset();
    thread_.join();
  }
  void cancel() {
    std::promise<void> emitted;
    asio::post(io_, [this, &emitted] {
      signal_.emit(asio::cancellation_type::terminal);
      emitted.set_value();
    });
    emitted.get_future().wait();
  }
  core::ToolResult result() { return result_.get(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::cancellation_signal signal_;
  std::promise<core::ToolResult> done_;
  std::future<core::ToolResult> result_ = done_.get_future();
  std::thread thread_;
};

// A second call of a session whose lane is busy waits for it in slices;
// when its action runs out of time first it ends with the time-out words and
// sends nothing, and the lane stays usable for the session.
TEST(LaneCancel, ASecondCallOutOfTimeWhileItsSessionsLaneIsBusySendsNothing) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  LaneSession s(true, "[]");
  auto hold = std::make_unique<HeldReply>(s.lanes, "CLICK", 1);
  std::promise<lane::LaneResult<Json>> first_done;
  std::thread first([&] {
    first_done.set_value(lane::send_isolated_input_action("busy-deadline", self, 0x5d1, click_at(1, 1), nullptr,
                                                          lane::new_cancel_flag(), false));
  });
  hold->held();
  const auto sent_before = s.lanes.requests().size();

  struct Case {
    const char* name;
    bool cancel_scope;  // else the scope's deadline passes
  } cases[] = {{"deadline passed", false}, {"scope cancelled", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = session::new_action_scope(c.cancel_scope ? 60s : 150ms);
    std::promise<lane::LaneResult<Json>> done;
    std::thread second([&] {
      session::ActionScope scope(context);
      done.set_value(lane::send_isolated_input_action("busy-deadline", self, 0x5d1, click_at(2, 2), nullptr,
                                                      lane::new_cancel_flag(), false));
    });
    if (c.cancel_scope) session::cancel_action_io(*context);
    auto r = done.get_future().get();  // the first call still holds the lane
    second.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "foreground_timeout: the call ran out of time, so no further input was sent");
    EXPECT_EQ(s.lanes.requests().size(), sent_before);
  }

  hold.reset();
  auto r = first_done.get_future().get();
  first.join();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(s.lanes.count("CLICK"), 1);
  // The session's lane serves its next call.
  auto next = lane::send_isolated_input_action("busy-deadline", self, 0x5d1, click_at(3, 3), nullptr,
                                               lane::new_cancel_flag(), false);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(s.lanes.count("CLICK"), 2);
}

// Setting the cancel flag waits for a lane packet being written at that
// moment; once it returns, no packet of the call is written any more.
TEST(LaneCancel, SettingTheFlagWaitsForAWriteInProgressAndStopsLaterOnes) {
  auto flag = lane::new_cancel_flag();
  std::promise<void> writing, go;
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    EXPECT_TRUE(flag->write_unless_cancelled([&] {
      writing.set_value();
      go.get_future().wait();
      wrote = true;
    }));
  });
  writing.get_future().wait();
  std::promise<bool> seen_after_store;
  std::thread canceller([&] {
    flag->store(true);
    seen_after_store.set_value(wrote.load());
  });
  go.set_value();
  EXPECT_TRUE(seen_after_store.get_future().get());
  writer.join();
  canceller.join();
  bool ran = false;
  EXPECT_FALSE(flag->write_unless_cancelled([&] { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(flag->load());
}

TEST(LaneCancel, ACancelledToolCallReturnsBeforeTheHeldReplyAndSaysWhetherItsInputWentOut) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  const std::uint64_t window = 0x5a1;
  const std::string unknown = "Hyprland input invocation cancelled; final input delivery is unknown";
  struct Case {
    const char* name;
    bool foreground;
    std::vector<IsolatedInputAction> actions;
    const char* held_prefix;
    int held_nth;
    std::string text;
    contract::ActionEffect effect;
    std::optional<std::uint32_t> delivered;
    std::map<std::string, int> sent;  // requests by prefix, all told
  };
  const std::vector<Case> cases = {
      {"while the target is proven", false, {click_at(3, 4)}, "TARGET", 1,
       "background_unavailable (cancelled): Hyprland input invocation cancelled", contract::ActionEffect::refused,
       std::nullopt, {{"TARGET", 1}, {"CLICK", 0}}},
      {"while the sent click is acknowledged", false, {click_at(3, 4)}, "CLICK", 1,
       "background_unavailable: " + unknown, contract::ActionEffect::unverifiable, std::nullopt,
       {{"TARGET", 1}, {"CLICK", 1}}},
      {"in the second of three wheel steps", false, {wheel_down(), wheel_down(), wheel_down()}, "SCROLL", 2,
       "background_unavailable: " + unknown, contract::ActionEffect::partial, 1u, {{"TARGET", 2}, {"SCROLL", 2}}},
      {"while a foreground key is acknowledged", true, {key_chord("a")}, "KEY", 1,
       "foreground_unavailable: " + unknown, contract::ActionEffect::unverifiable, std::nullopt,
       {{"FOREGROUND_TARGET", 1}, {"KEY", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The foreground route needs the production protocol and a target that Hyprland lists.
    LaneSession s(!c.foreground, client_json(window, self));
    AdmittedSession session("cancel-call");
    HeldReply hold(s.lanes, c.held_prefix, c.held_nth);
    const Json args{{"session", "cancel-call"}, {"_transport_session_id", "conn:c"}};
    auto task = c.foreground
                    ? lane::dispatch_hyprland_plugin_actions(c.actions, args, window, self, session.registry)
                    : lane::dispatch_admitted_actions(c.actions, args, window, self, session.registry);
    CancellableCall call(std::move(task));
    hold.held();
    EXPECT_EQ(session.in_flight("cancel-call"), 1u);
    const auto sent_at_cancel = s.lanes.requests().size();
    call.cancel();
    // The stand-in still holds its reply: the call has come back without it.
    const core::ToolResult r = call.result();
    EXPECT_TRUE(r.error());
    const std::string text = result_text(r);
    EXPECT_EQ(text, c.text);
    ASSERT_TRUE(r.execution);
    EXPECT_EQ(r.execution->effect, c.effect) << text;
    EXPECT_EQ(r.execution->delivered_count, c.delivered) << text;
    EXPECT_EQ(session.in_flight("cancel-call"), 0u);

    hold.release();
    wait_until_lanes_closed(s.lanes);
    EXPECT_EQ(s.lanes.requests().size(), sent_at_cancel);
    for (const auto& [prefix, n] : c.sent) EXPECT_EQ(s.lanes.count(prefix), n) << prefix;
  }
}

// A second call of a session waits for the lane that the session's first
// call holds; its caller gives up (as a caller racing its own deadline does).
// The waiting call ends with ActionCancelled having sent nothing, its session
// call is over by the time the race ends, and the first call is untouched.
TEST(LaneCancel, ACallerThatGivesUpEndsACallWaitingForItsSessionsBusyLane) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  LaneSession s(true, "[]");
  AdmittedSession session("busy-race");
  HeldReply hold(s.lanes, "CLICK", 1);
  const Json args{{"session", "busy-race"}, {"_transport_session_id", "conn:c"}};
  CancellableCall first(lane::dispatch_admitted_action(click_at(1, 2), args, 0x5b1, self, session.registry));
  hold.held();

  auto started = std::make_shared<std::promise<void>>();
  auto lane_answer = std::make_shared<std::optional<lane::LaneResult<Json>>>();
  auto spawned = lane::spawn_admitted_route(
      args,
      [started, lane_answer, self](const lane::CancelFlag& cancel) {
        started->set_value();
        auto r = lane::send_isolated_input_action("busy-race", self, 0x5b1, click_at(5, 6), nullptr, cancel, false);
        lane_answer->emplace(r);
        return r;
      },
      session.registry);
  ASSERT_TRUE(std::holds_alternative<lane::AdmittedRoute>(spawned));
  auto& route = std::get<lane::AdmittedRoute>(spawned);
  const lane::CancelFlag flag = route.cancel;
  EXPECT_EQ(session.in_flight("busy-race"), 2u);

  asio::io_context io;
  using GiveUp = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  GiveUp give_up(io, 1);
  // True when the caller gave up before the route answered.
  auto race = [](core::Task<lane::RouteAnswer> answer, GiveUp& give_up) -> core::Task<bool> {
    using namespace asio::experimental::awaitable_operators;
    boost::system::error_code ec;
    auto waiting = give_up.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    auto winner = co_await (std::move(answer) || std::move(waiting));
    co_return std::holds_alternative<std::monostate>(winner);
  };
  std::promise<bool> won;
  asio::co_spawn(io, race(std::move(route.answer), give_up), [&won](std::exception_ptr fault, bool gave_up) {
    if (fault) won.set_exception(fault);
    else won.set_value(gave_up);
  });
  std::thread runner([&io] { io.run(); });
  started->get_future().wait();
  asio::post(io, [&give_up] { give_up.try_send(boost::system::error_code{}); });
  auto result = won.get_future();
  const bool gave_up = result.get();  // the first call still holds the lane
  runner.join();
  EXPECT_TRUE(gave_up);
  EXPECT_TRUE(flag->load());
  ASSERT_TRUE(*lane_answer);
  ASSERT_FALSE(**lane_answer);
  EXPECT_EQ((*lane_answer)->error().kind, lane::RouteError::Kind::action_cancelled);
  EXPECT_EQ(session.in_flight("busy-race"), 1u);

  hold.release();
  const core::ToolResult r = first.result();
  EXPECT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(session.in_flight("busy-race"), 0u);
  EXPECT_EQ(s.lanes.count("CLICK"), 1);
  EXPECT_EQ(s.lanes.count("TARGET"), 1);
}

// A lane call made inside an action scope stops when the scope is cancelled
// (its step ran out of time): refused before the send, unknown after it, and
// nothing more goes to the lane.
TEST(LaneCancel, CancellingTheActionScopeEndsABlockedLaneWait) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  struct Case {
    const char* held_prefix;
    lane::RouteError::Kind kind;
    contract::ActionEffect effect;
  };
  const Case cases[] = {
      {"TARGET", lane::RouteError::Kind::action_cancelled, contract::ActionEffect::refused},
      {"CLICK", lane::RouteError::Kind::dispatch_unknown, contract::ActionEffect::unverifiable},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held_prefix);
    LaneSession s(true, "[]");
    HeldReply hold(s.lanes, c.held_prefix, 1);
    auto context = session::new_action_scope(60s);
    std::promise<lane::LaneResult<Json>> done;
    const std::string label = "scope-cancel-" + std::to_string(n++);
    std::thread caller([&] {
      session::ActionScope scope(context);
      done.set_value(lane::send_isolated_input_action(label, self, 0x5c1, click_at(1, 1), nullptr,
                                                      lane::new_cancel_flag(), false));
    });
    hold.held();
    const auto sent_at_cancel = s.lanes.requests().size();
    session::cancel_action_io(*context);
    auto r = done.get_future().get();  // the stand-in still holds its reply
    caller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().text();
    EXPECT_EQ(r.error().text().rfind("Hyprland input invocation cancelled", 0), 0u) << r.error().text();
    auto outcome = actions::action_outcome_from_route_reply(kiv::unexpected(r.error()), false);
    ASSERT_TRUE(outcome.execution);
    EXPECT_EQ(outcome.execution->effect, c.effect);
    hold.release();
    wait_until_lanes_closed(s.lanes);
    EXPECT_EQ(s.lanes.requests().size(), sent_at_cancel);
  }
}

// A lane socket whose plug-in accepts no more connections (its backlog is
// full) is asked again within the action's time, and the call ends with the
// action instead of blocking in connect.
TEST(LaneCancel, AConnectToALaneThatAcceptsNothingEndsWithTheAction) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  ScopedEnv mode("KIV_DRIVER_EXPERIMENTAL_HYPRLAND_INPUT", "1");
  WaylandSessionScope scope(WaylandSessionScope::Vars{{"HYPRLAND_INSTANCE_SIGNATURE", "fullsig"}});
  const std::string dir = scope.dir() + "/hypr/fullsig";
  std::filesystem::create_directories(dir);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = dir + "/kiv-input-test.sock";
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> queued;
  for (int i = 0; i < 16; ++i) {
    const int c = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(c);
      break;
    }
    queued.push_back(c);
  }
  ASSERT_LT(queued.size(), 16u) << "the backlog never filled";
  lane::LaneResult<Json> r = Json::object();
  {
    session::ActionScope action(300ms);
    r = lane::send_isolated_input_action("full-lane", self, 0x5d1, click_at(1, 1), nullptr, lane::new_cancel_flag(),
                                         false);
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "connect: isolated input lane is not accepting");
  for (int c : queued) ::close(c);
  ::close(listener);
  ::unlink(path.c_str());
}

// ---- a window's origin away from Hyprland and niri --------------------------------------

// Serves Sway's IPC (the i3-ipc framing) with one fixed tree, from this
// process, so the same-compositor peer proof holds.
class SwayTreeStandIn {
 public:
  SwayTreeStandIn(std::string path, std::string tree) : path_(std::move(path)), tree_(std::move(tree)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~SwayTreeStandIn() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      char head[14];
      std::size_t got = 0;
      while (got < sizeof head) {
        const ssize_t n = ::recv(client, head + got, sizeof head - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (got == sizeof head) {
        std::uint32_t length = 0, type = 0;
        std::memcpy(&length, head + 6, 4);
        std::memcpy(&type, head + 10, 4);
        std::string payload(length, '\0');
        for (std::size_t read = 0; read < length;) {
          const ssize_t n = ::recv(client, payload.data() + read, length - read, 0);
          if (n <= 0) break;
          read += static_cast<std::size_t>(n);
        }
        const auto size = static_cast<std::uint32_t>(tree_.size());
        std::string reply = "i3-ipc";
        reply.append(reinterpret_cast<const char*>(&size), 4);
        reply.append(reinterpret_cast<const char*>(&type), 4);
        reply += tree_;
        (void)!::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      ::close(client);
    }
  }

  std::string path_, tree_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// On a Wayland compositor other than Hyprland and niri, a window-local point
// is placed by the window's origin in the session's own window list; a window
// the list does not know keeps the rounded point.
TEST(LaneWindowOrigin, OtherCompositorsPlaceThePointByTheSessionsWindowList) {
  TempDir dir;
  const std::string tree = R"({"id":1,"name":"root","nodes":[{"id":2,"name":"HEADLESS-1","nodes":[)"
                           R"({"id":42,"pid":)" + std::to_string(::getpid()) +
                           R"(,"name":"w","app_id":"a","rect":{"x":300,"y":125,"width":640,"height":480},)"
                           R"("window_rect":{"x":2,"y":0,"width":636,"height":478},"focused":true,"visible":true}]}]})";
  SwayTreeStandIn sway(dir.path() + "/sway-ipc.sock", tree);
  WaylandSessionScope scope(WaylandSessionScope::Vars{{"SWAYSOCK", sway.path()}});
  EXPECT_EQ(lane::session_window_origin(42), (std::pair<std::int32_t, std::int32_t>{300, 125}));
  auto placed = lane::drag_point_to_global(42, 10.5, -2.5);
  ASSERT_TRUE(placed) << placed.error().message();
  EXPECT_EQ(*placed, (std::pair<std::int32_t, std::int32_t>{311, 122}));
  EXPECT_EQ(lane::session_window_origin(43), std::nullopt);
  auto unknown = lane::drag_point_to_global(43, 10.5, -2.5);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, (std::pair<std::int32_t, std::int32_t>{11, -3}));
}

}  // namespace
}  // namespace kiv::platform::test
