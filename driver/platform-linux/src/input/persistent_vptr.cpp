#include "input/persistent_vptr.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "compositor/niri.hpp"
#include "session/action_scope.hpp"
#include "wayland/virtual_pointer.hpp"

namespace kiv::platform::input {
namespace {

using Clock = std::chrono::steady_clock;
using session::ActionContext;
using wayland::VirtualPointerSession;
using namespace std::chrono_literals;

constexpr const char* kNoAnswer = "kiv-persistent-vptr owner did not answer";
constexpr const char* kDead = "kiv-persistent-vptr thread is dead";
constexpr const char* kBusy = "kiv-persistent-vptr owner is busy: its queue stayed full";
// A new pointer device gives the seat its pointer capability, and clients
// bind their pointer only then; one bound after the first motion never gets
// its enter.
constexpr auto kDeviceSettle = 150ms;

enum class Kind { press, move, release, end };

struct Answer {
  std::optional<Error> error;
  HeldPointerEnded ended;
  bool hold_ended = false;  // the error ended the hold (a move could not go on)
};

struct Request {
  Kind kind = Kind::press;
  std::string cursor;
  std::shared_ptr<ActionContext> context;
  std::uint64_t window = 0;
  std::int32_t x = 0, y = 0;
  std::uint8_t button = 1;
  std::promise<Answer> reply;
};

// The bounded first-in-first-out channel between the callers and the owner.
class Channel {
 public:
  static constexpr std::size_t kCapacity = 32;
  enum class SendFailure { none, busy, dead };

  SendFailure send(std::unique_ptr<Request>& request, Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!room_.wait_until(lock, deadline, [&] { return dead_ || queue_.size() < kCapacity; }))
      return SendFailure::busy;
    if (dead_) return SendFailure::dead;
    queue_.push_back(std::move(request));
    ready_.notify_one();
    return SendFailure::none;
  }

  bool try_send(std::unique_ptr<Request> request) {
    std::lock_guard lock(mutex_);
    if (dead_ || queue_.size() >= kCapacity) return false;
    queue_.push_back(std::move(request));
    ready_.notify_one();
    return true;
  }

  // The next request, or null when `wake` came first.
  std::unique_ptr<Request> receive(std::optional<Clock::time_point> wake) {
    std::unique_lock lock(mutex_);
    auto has = [&] { return !queue_.empty(); };
    if (wake) {
      if (!ready_.wait_until(lock, *wake, has)) return nullptr;
    } else {
      ready_.wait(lock, has);
    }
    auto r = std::move(queue_.front());
    queue_.pop_front();
    room_.notify_one();
    return r;
  }

  // The owner is gone: waiting requests are dropped unanswered.
  void close() {
    std::deque<std::unique_ptr<Request>> dropped;
    {
      std::lock_guard lock(mutex_);
      dead_ = true;
      dropped.swap(queue_);
    }
    room_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable room_, ready_;
  std::deque<std::unique_ptr<Request>> queue_;
  bool dead_ = false;
};

// Shared by the callers and the owner; each lock covers one update or look-up.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::uint64_t, std::less<>> pending_presses;
  std::set<std::string, std::less<>> held;
};

Registry& registry() {
  // Never destroyed: the detached owner thread may outlive static destruction.
  static auto* r = new Registry;
  return *r;
}

std::atomic<std::int64_t> g_hold_bound_ns{std::chrono::nanoseconds(kPersistentHoldBound).count()};
Clock::duration hold_bound() {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(g_hold_bound_ns.load()));
}

void lower_pending(const std::string& cursor) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (auto it = reg.pending_presses.find(cursor); it != reg.pending_presses.end() && --it->second == 0)
    reg.pending_presses.erase(it);
}

void publish_hold_state(const std::string& cursor, bool after_press, bool holding) {
  if (after_press) lower_pending(cursor);
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (holding) reg.held.insert(cursor);
  else reg.held.erase(cursor);
}

// ---- the owner ---------------------------------------------------------------

struct Hold {
  std::unique_ptr<VirtualPointerSession> session;
  std::set<std::uint32_t> codes;  // pressed and not confirmed released
  Clock::time_point touched;
  // On niri: its pointer space at the press. A move into a space that has
  // changed since would land somewhere else than the caller measured.
  std::optional<compositor::NiriPointerSpace> niri_space;
};
using Holds = std::map<std::string, Hold, std::less<>>;

Answer refused(Error e) { return Answer{std::move(e), {}}; }
Answer refused(std::string text) { return Answer{Error(std::move(text)), {}}; }

// A pause clipped to the action, and the refusal once its time is up.
Result<Done> pause(Clock::duration d) {
  session::sleep_within_action(d);
  auto ctx = session::current_action_context();
  if (ctx && (ctx->cancelled() || ctx->expired())) return fail(session::foreground_timeout_error());
  return Done{};
}

Clock::time_point confirm_deadline() { return Clock::now() + 1s; }

std::string roundtrip_text(const wayland::RoundTripError& e) { return "compositor roundtrip failed: " + e.message; }

Answer handle_press(Holds& holds, const Request& r) {
  if (holds.count(r.cursor))
    return refused("cursor '" + r.cursor +
                   "' still holds a button from an earlier call whose release niri did not confirm; call "
                   "mouse_button_up first");
  if (r.context && (r.context->cancelled() || r.context->expired())) return refused(session::foreground_timeout_error());
  const auto deadline = r.context ? r.context->deadline : Clock::now() + 12s;
  std::optional<Result<VirtualPointerSession>> opened;
  {
    // The connection outlives the action, so it is not registered with it:
    // the action's end would shut it down and drop the held button.
    auto outer = session::enter_action_scope(nullptr);
    opened.emplace(VirtualPointerSession::open(deadline));
    session::exit_action_scope(std::move(outer));
  }
  if (!*opened) return refused(opened->error());
  auto s = std::make_unique<VirtualPointerSession>(std::move(**opened));
  std::optional<compositor::NiriPointerSpace> niri_space;
  if (compositor::wayland_native_input_active()) {
    auto space = compositor::read_niri_pointer_space();
    if (!space) {
      (void)s->finish();
      return refused(space.error());
    }
    niri_space = *space;
  }
  const std::uint32_t code = wayland::linux_button_for_x11(r.button);
  auto pressed = [&]() -> Result<Done> {
    if (auto p = pause(kDeviceSettle); !p) return p;
    auto [px, py] = s->clamp(r.x, r.y);
    // Arriving from the neighbouring pixel gives the client a real motion
    // onto the point, which some toolkits need before they take a press.
    const std::int32_t nx = px > s->layout().x ? px - 1 : px + 1;
    if (auto m = s->move_to(nx, py); !m) return m;
    if (auto p = pause(40ms); !p) return p;
    if (auto m = s->move_to(px, py); !m) return m;
    if (auto p = pause(15ms); !p) return p;
    if (auto m = s->press(code); !m) return m;
    if (auto c = s->confirm(std::min(deadline, confirm_deadline())); !c) return fail(roundtrip_text(c.error()));
    return Done{};
  }();
  if (!pressed) {
    // Ending the session releases whatever it pressed.
    (void)s->finish();
    return refused(pressed.error());
  }
  holds[r.cursor] = Hold{std::move(s), {code}, Clock::now(), niri_space};
  return {};
}

// A move that cannot go on ends the hold: the button is released where the
// pointer is, and the caller learns that the drag stopped.
Answer end_hold_after_failed_move(Holds& holds, Holds::iterator it, const std::string& detail) {
  auto& h = it->second;
  for (auto code : h.codes) (void)h.session->release(code);
  auto c = h.session->confirm(confirm_deadline());
  if (c) (void)h.session->finish();
  holds.erase(it);
  std::string t = detail;
  const std::string prefix = "foreground_unavailable: ";
  while (t.rfind(prefix, 0) == 0) t.erase(0, prefix.size());
  Answer a;
  a.hold_ended = true;
  a.ended.released = true;
  a.ended.release_confirmed = c.has_value();
  a.ended.detail = c ? t + "; no motion was sent, and the held button was released where the pointer was, which the "
                           "app may take as a drop"
                     : t + "; no motion was sent, and the held button's release was sent but not confirmed (" +
                           roundtrip_text(c.error()) + "); the cursor no longer holds it";
  a.error = Error(a.ended.detail);
  return a;
}

Answer handle_move(Holds& holds, const Request& r) {
  auto it = holds.find(r.cursor);
  if (it == holds.end())
    return refused("no held mouse button for cursor '" + r.cursor + "'; call mouse_button_down first");
  auto& h = it->second;
  if (h.niri_space) {
    auto now = compositor::read_niri_pointer_space();
    if (!now) {
      const auto& m = now.error().message();
      const bool coded = m.rfind("foreground_timeout", 0) == 0 || m.rfind("foreground_unavailable", 0) == 0;
      return end_hold_after_failed_move(holds, it, coded ? m : "foreground_unavailable: " + m);
    }
    if (!(*now == *h.niri_space))
      return end_hold_after_failed_move(holds, it,
                                        "foreground_unavailable: the niri pointer space changed from " +
                                            compositor::describe_pointer_space(*h.niri_space) + " to " +
                                            compositor::describe_pointer_space(*now) + "; take a new screenshot");
  }
  // Gated on the caller's action: a refusal keeps the hold and sends nothing.
  if (auto m = h.session->move_to(r.x, r.y); !m) return refused(m.error());
  h.touched = Clock::now();
  if (auto c = h.session->confirm(confirm_deadline()); !c) return refused(roundtrip_text(c.error()));
  return {};
}

// Sends the releases of every held code and confirms them. A compositor that
// did not answer in time keeps the hold (nothing is known); a broken
// connection ends it, since the compositor drops the device and its buttons.
Answer end_hold(Holds& holds, Holds::iterator it, bool keep_on_timeout) {
  auto& h = it->second;
  for (auto code : h.codes) (void)h.session->release(code);
  auto c = h.session->confirm(confirm_deadline());
  if (!c && c.error().timed_out && keep_on_timeout) return refused(roundtrip_text(c.error()));
  Answer a;
  a.ended.released = true;
  a.ended.release_confirmed = c.has_value();
  if (c) (void)h.session->finish();
  else a.ended.detail = "the release was sent but not confirmed (" + roundtrip_text(c.error()) + ")";
  holds.erase(it);
  return a;
}

Answer handle_release(Holds& holds, const Request& r) {
  auto it = holds.find(r.cursor);
  if (it == holds.end()) return refused("no held mouse button for cursor '" + r.cursor + "'");
  auto& h = it->second;
  const std::uint32_t code = wayland::linux_button_for_x11(r.button);
  if (!h.codes.count(code)) {
    // Not one this pointer pressed; it is sent all the same, and the hold
    // stays for the codes it has.
    (void)h.session->release(code);
    (void)h.session->confirm(confirm_deadline());
    return {};
  }
  std::set<std::uint32_t> others = h.codes;
  others.erase(code);
  if (!others.empty()) {
    (void)h.session->release(code);
    auto c = h.session->confirm(confirm_deadline());
    if (!c && c.error().timed_out) return refused(roundtrip_text(c.error()));
    h.codes.erase(code);
    return {};
  }
  auto ended = end_hold(holds, it, true);
  if (ended.error) return ended;
  return {};
}

Answer handle_end(Holds& holds, const Request& r) {
  auto it = holds.find(r.cursor);
  if (it == holds.end()) {
    Answer a;
    a.ended.release_confirmed = true;
    a.ended.detail = "cursor '" + r.cursor + "' held no button";
    return a;
  }
  return end_hold(holds, it, true);
}

// Lets go of the holds nobody touched within the bound, also when the
// compositor does not answer: nothing may stay pressed because a caller
// stopped calling.
void expire_idle(Holds& holds) {
  const auto now = Clock::now();
  for (auto it = holds.begin(); it != holds.end();) {
    auto next = std::next(it);
    if (it->second.touched + hold_bound() <= now) {
      const std::string cursor = it->first;
      (void)end_hold(holds, it, false);
      publish_hold_state(cursor, false, false);
    }
    it = next;
  }
}

Answer handle(Holds& holds, const Request& r) {
  switch (r.kind) {
    case Kind::press: return handle_press(holds, r);
    case Kind::move: return handle_move(holds, r);
    case Kind::release: return handle_release(holds, r);
    case Kind::end: return handle_end(holds, r);
  }
  return refused("unknown persistent pointer request");
}

void owner_loop(Channel& channel) {
  // The kernel keeps 15 characters of a thread's name.
  pthread_setname_np(pthread_self(), std::string("kiv-persistent-vptr").substr(0, 15).c_str());
  Holds holds;
  for (;;) {
    std::optional<Clock::time_point> wake;
    for (const auto& [cursor, h] : holds)
      if (!wake || h.touched + hold_bound() < *wake) wake = h.touched + hold_bound();
    auto request = channel.receive(wake);
    if (!request) {
      expire_idle(holds);
      continue;
    }
    auto previous = session::enter_action_scope(request->context);
    Answer answer;
    try {
      answer = handle(holds, *request);
    } catch (const std::exception& e) {
      answer = refused(std::string("kiv-persistent-vptr: ") + e.what());
    }
    publish_hold_state(request->cursor, request->kind == Kind::press, holds.count(request->cursor) > 0);
    session::exit_action_scope(std::move(previous));
    // A caller that stopped waiting no longer reads the answer.
    request->reply.set_value(std::move(answer));
  }
}

Result<Channel*> owner_channel() {
  static std::once_flag once;
  static Channel* channel = nullptr;
  static std::optional<std::string> spawn_failure;
  std::call_once(once, [] {
    (void)registry();
    auto* c = new Channel;  // lives as long as the process, like its thread
    try {
      std::thread([c] {
        try {
          owner_loop(*c);
        } catch (...) {
        }
        c->close();
      }).detach();
      channel = c;
    } catch (const std::system_error& e) {
      spawn_failure = std::string("spawn kiv-persistent-vptr thread: ") + e.what();
    }
  });
  if (spawn_failure) return fail(*spawn_failure);
  return channel;
}

// ---- the callers -------------------------------------------------------------

struct Exchange {
  std::optional<Answer> answer;
  std::optional<Error> error;
  bool timed_out = false;  // the owner still has the request
};

Exchange exchange(std::unique_ptr<Request> request) {
  auto ctx = session::current_action_context();
  const auto deadline = ctx ? ctx->deadline : Clock::now() + 2s;
  auto channel = owner_channel();
  if (!channel) return {std::nullopt, channel.error(), false};
  auto future = request->reply.get_future();
  switch ((*channel)->send(request, deadline)) {
    case Channel::SendFailure::busy: return {std::nullopt, Error(kBusy), false};
    case Channel::SendFailure::dead: return {std::nullopt, Error(kDead), false};
    case Channel::SendFailure::none: break;
  }
  if (future.wait_until(deadline) != std::future_status::ready) return {std::nullopt, Error(kNoAnswer), true};
  try {
    return {future.get(), std::nullopt, false};
  } catch (const std::future_error&) {
    return {std::nullopt, Error(kNoAnswer), false};  // dropped unanswered
  }
}

std::unique_ptr<Request> make_request(Kind kind, const std::string& cursor) {
  auto r = std::make_unique<Request>();
  r->kind = kind;
  r->cursor = cursor;
  return r;
}

Result<Done> done_or_error(Exchange e) {
  if (!e.answer) return fail(std::move(*e.error));
  if (e.answer->error) return fail(std::move(*e.answer->error));
  return Done{};
}

}  // namespace

void set_persistent_hold_bound_for_tests(Clock::duration bound) {
  g_hold_bound_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(bound).count();
}

Result<Done> vptr_press_held_button(const std::string& cursor, std::uint64_t window,
                                    std::pair<std::int32_t, std::int32_t> target, std::uint8_t x11_button,
                                    const std::function<void()>& record_hold) {
  {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    ++reg.pending_presses[cursor];
  }
  auto request = make_request(Kind::press, cursor);
  request->context = session::current_action_context();
  request->window = window;
  request->x = target.first;
  request->y = target.second;
  request->button = x11_button;
  auto sent = exchange(std::move(request));
  if (!sent.answer) {
    if (sent.timed_out) {
      // The owner still has the press and takes its count away itself. Should
      // it land, nobody records it, so the cursor's pointer is ended after it.
      if (auto channel = owner_channel()) (void)(*channel)->try_send(make_request(Kind::end, cursor));
    } else {
      lower_pending(cursor);
    }
    return fail(std::move(*sent.error));
  }
  if (sent.answer->error) return fail(std::move(*sent.answer->error));
  auto ctx = session::current_action_context();
  if (!ctx || (!ctx->cancelled() && !ctx->expired())) {
    record_hold();
    return Done{};
  }
  // The button went down as the call ran out of time: let it go again. The
  // release gets a budget of its own, since the action's time is up.
  const std::string late = session::foreground_timeout_error().message();
  Result<Done> released = Done{};
  {
    auto outer = session::enter_action_scope(nullptr);
    released = vptr_release_held_button(cursor, x11_button);
    session::exit_action_scope(std::move(outer));
  }
  if (released)
    return fail(Error(late + "; the button went down as the call ended, and it was released",
                      ErrorKind::foreground_timeout));
  record_hold();
  return fail(Error(late + "; the button went down as the call ended, and its release failed: " +
                        released.error().message() + "; the hold is kept, so mouse_button_up can release it",
                    ErrorKind::foreground_timeout));
}

Result<Done> vptr_move_held_button(const std::string& cursor, std::int32_t x, std::int32_t y,
                                   std::optional<HeldPointerEnded>* ended) {
  auto request = make_request(Kind::move, cursor);
  request->context = session::current_action_context();
  request->x = x;
  request->y = y;
  auto sent = exchange(std::move(request));
  if (ended && sent.answer && sent.answer->hold_ended) *ended = sent.answer->ended;
  return done_or_error(std::move(sent));
}

Result<Done> vptr_release_held_button(const std::string& cursor, std::uint8_t x11_button) {
  auto request = make_request(Kind::release, cursor);
  request->button = x11_button;
  return done_or_error(exchange(std::move(request)));
}

Result<HeldPointerEnded> persistent_vptr_end(const std::string& cursor) {
  auto sent = exchange(make_request(Kind::end, cursor));
  if (!sent.answer) return fail(std::move(*sent.error));
  if (sent.answer->error) return fail(std::move(*sent.answer->error));
  return std::move(sent.answer->ended);
}

std::optional<std::string> end_persistent_hold(const std::string& cursor, Clock::duration budget) {
  session::ActionScope scope(session::new_action_scope(budget));
  auto ended = persistent_vptr_end(cursor);
  if (ended) return std::nullopt;
  return "the persistent pointer did not release cursor '" + cursor + "' within " +
         session::format_step_timeout(budget) +
         ": another pointer command or the compositor is holding it up; retry";
}

bool persistent_pointer_claimed(const std::string& cursor) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  return reg.pending_presses.count(cursor) > 0 || reg.held.count(cursor) > 0;
}

std::uint64_t pending_press_count(const std::string& cursor) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto it = reg.pending_presses.find(cursor);
  return it == reg.pending_presses.end() ? 0 : it->second;
}

bool persistent_pointer_holds(const std::string& cursor) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  return reg.held.count(cursor) > 0;
}

}  // namespace kiv::platform::input
