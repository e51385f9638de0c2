#include "kiv/core/pipeline/input_lanes.hpp"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kiv/contract/output_contracts.hpp"
#include "text.hpp"

namespace kiv::core {

namespace asio = boost::asio;

bool TextInputSlots::claim(std::int64_t pid) {
  std::lock_guard lock(mu_);
  return pids_.insert(pid).second;
}

void TextInputSlots::release(std::int64_t pid) {
  std::lock_guard lock(mu_);
  pids_.erase(pid);
}

std::shared_ptr<TextInputSlots> process_text_input_slots() {
  static const auto slots = std::make_shared<TextInputSlots>();
  return slots;
}

DesktopInputLane::DesktopInputLane(std::shared_ptr<const Clock> clock, std::chrono::steady_clock::duration grace)
    : clock_(std::move(clock)), grace_(grace) {}

std::shared_ptr<DesktopInputLane> process_desktop_input_lane() {
  static const auto lane = std::make_shared<DesktopInputLane>();
  return lane;
}

std::shared_ptr<DesktopLaneLease> DesktopInputLane::try_acquire() {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (permit_taken_) return nullptr;
    permit_taken_ = true;
    generation = ++generation_;
    holder_generation_ = generation;
    release_ = Release::running;
  }
  return std::make_shared<DesktopLaneLease>(shared_from_this(), generation);
}

bool DesktopInputLane::holder_overdue() {
  auto now = clock_->steady_now();
  std::lock_guard lock(mu_);
  return release_ == Release::released && now >= released_at_ + grace_;
}

void DesktopInputLane::mark_released(std::uint64_t generation) {
  auto now = clock_->steady_now();
  std::lock_guard lock(mu_);
  if (release_ == Release::running && holder_generation_ == generation) {
    release_ = Release::released;
    released_at_ = now;
  }
}

void DesktopInputLane::add_waiter(const std::shared_ptr<Waiter>& w) {
  std::lock_guard lock(mu_);
  waiters_.push_back(w);
}

void DesktopInputLane::remove_waiter(const Waiter* w) {
  std::lock_guard lock(mu_);
  waiters_.erase(std::remove_if(waiters_.begin(), waiters_.end(),
                                [&](const std::weak_ptr<Waiter>& p) {
                                  auto s = p.lock();
                                  return !s || s.get() == w;
                                }),
                 waiters_.end());
}

void DesktopInputLane::return_permit() {
  std::vector<std::shared_ptr<Waiter>> wake;
  {
    std::lock_guard lock(mu_);
    permit_taken_ = false;
    for (auto& w : waiters_)
      if (auto s = w.lock()) wake.push_back(std::move(s));
  }
  for (auto& w : wake) w->wake();
}

void release_desktop_lease(std::shared_ptr<DesktopLaneLease> lease) {
  if (!lease) return;
  lease->lane().mark_released(lease->generation());
  lease.reset();
}

void InputLaneHold::set_text_input(std::shared_ptr<TextInputSlots> slots, std::int64_t pid) {
  if (pid_ && slots_) slots_->release(*pid_);
  slots_ = std::move(slots);
  pid_ = pid;
}

void InputLaneHold::set_desktop(std::shared_ptr<DesktopLaneLease> lease) {
  if (desktop_) release_desktop_lease(std::move(desktop_));
  desktop_ = std::move(lease);
}

void InputLaneHold::release() {
  if (pid_ && slots_) slots_->release(*pid_);
  pid_.reset();
  slots_.reset();
  if (desktop_) release_desktop_lease(std::move(desktop_));
  desktop_.reset();
}

namespace {

struct ChannelWaiter final : DesktopInputLane::Waiter {
  explicit ChannelWaiter(const asio::any_io_executor& ex) : channel(ex, 1) {}
  void wake() override { channel.try_send(boost::system::error_code{}); }
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

struct WaiterRegistration {
  std::shared_ptr<DesktopInputLane> lane;
  const DesktopInputLane::Waiter* waiter;
  ~WaiterRegistration() { lane->remove_waiter(waiter); }
};

bool positive_integer(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end()) return false;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() > 0;
  if (it->is_number_integer()) return it->get<std::int64_t>() > 0;
  return false;
}

bool string_is(const Json& args, const char* key, std::string_view value) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

}  // namespace

Task<std::optional<ToolResult>> acquire_input_lane(LaneRequest request, InputLaneHold& hold,
                                                   std::shared_ptr<DesktopInputLane> lane,
                                                   std::shared_ptr<TextInputSlots> slots) {
  if (request.kind == LaneRequest::Kind::pid) {
    if (!slots->claim(request.pid)) co_return input_busy_refusal({InputLane::Kind::pid, request.pid});
    hold.set_text_input(slots, request.pid);
    co_return std::nullopt;
  }
  if (auto lease = lane->try_acquire()) {
    hold.set_desktop(std::move(lease));
    co_return std::nullopt;
  }
  auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<ChannelWaiter>(executor);
  lane->add_waiter(waiter);
  WaiterRegistration registration{lane, waiter.get()};
  using namespace asio::experimental::awaitable_operators;
  while (true) {
    if (auto lease = lane->try_acquire()) {
      hold.set_desktop(std::move(lease));
      co_return std::nullopt;
    }
    if (lane->holder_overdue()) co_return input_busy_refusal({InputLane::Kind::desktop, 0});
    asio::steady_timer timer(executor, std::chrono::milliseconds(100));
    auto timed_out = timer.async_wait(asio::use_awaitable);
    auto woken = waiter->channel.async_receive(asio::use_awaitable);
    co_await (std::move(timed_out) || std::move(woken));
  }
}

bool select_dispatch_route(std::string_view tool, const Json& args, bool background_answer) {
  bool takes_part = (contract::is_action_tool(tool) && !text::starts_with(tool, "browser_")) || tool == "bring_to_front";
  if (!takes_part) return false;
  if (!args.is_object()) return true;
  bool window = positive_integer(args, "pid") && positive_integer(args, "window_id");
  bool desktop = string_is(args, "scope", "desktop");
  auto kind = Json::json_pointer("/target/kind");
  if (args.contains(kind) && args.at(kind).is_string() && args.at(kind).get_ref<const std::string&>() == "desktop")
    desktop = true;
  bool foreground = string_is(args, "delivery_mode", "foreground") || string_is(args, "dispatch", "foreground");
  return !(window && !desktop && !foreground && background_answer);
}

std::optional<ToolResult> check_ui_tree_revision(std::string_view tool, std::uint64_t revision, const Json& args,
                                                 RevisionStore& revisions) {
  std::optional<WindowRef> window;
  if (args.is_object()) {
    auto pid = args.find("pid");
    auto wid = args.find("window_id");
    bool pid_ok = pid != args.end() && pid->is_number_integer() &&
                  (!pid->is_number_unsigned() || pid->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX));
    bool wid_ok = wid != args.end() && (wid->is_number_unsigned() || (wid->is_number_integer() && wid->get<std::int64_t>() >= 0));
    if (pid_ok && wid_ok) {
      window = WindowRef{static_cast<std::int32_t>(pid->get<std::int64_t>()), wid->get<std::uint64_t>()};
    } else if (auto tok = args.find("element_token"); tok != args.end() && tok->is_string()) {
      if (auto parsed = parse_element_token(tok->get_ref<const std::string&>()))
        window = revisions.window_of_snapshot(snapshot_id_text(parsed->snapshot_key));
    }
  }
  auto refuse = [&](const char* reason, std::optional<std::uint64_t> current, std::string message) {
    ToolResult r = error_result_from_str(message);
    Json refusal = Json::object();
    refusal["code"] = "stale_revision";
    refusal["message"] = message;
    refusal["reason"] = reason;
    refusal["expected"] = revision;
    refusal["current"] = current ? Json(*current) : Json(nullptr);
    Json s = Json::object();
    s["status"] = "refused";
    s["refusal"] = std::move(refusal);
    r.set_structured(std::move(s));
    return r;
  };
  const std::string t(tool);
  const std::string rev = std::to_string(revision);
  if (!window) {
    return refuse("unknown_window", std::nullopt,
                  t + " refused: ui_tree_revision " + rev +
                      " names no window. Pass pid and window_id, or an element_token from a get_window_state read this "
                      "driver still remembers.");
  }
  auto current = revisions.revision(*window);
  if (current && *current == revision) return std::nullopt;
  if (current) {
    return refuse("changed", current,
                  t + " refused: the window's tree changed since ui_tree_revision " + rev + " (now " +
                      std::to_string(*current) +
                      "). Read it again with get_window_state (since: <snapshot_id>) and plan the action from that "
                      "read.");
  }
  return refuse("no_revision", std::nullopt,
                t + " refused: this driver has no ui_tree_revision for the window. Read it with get_window_state and "
                    "plan the action from that read.");
}

}  // namespace kiv::core
