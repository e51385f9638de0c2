#include "kiv/core/browser/cdp_messages.hpp"

#include <deque>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

namespace kiv::core {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using boost::system::error_code;

struct ReplySlot {
  explicit ReplySlot(const asio::any_io_executor& ex) : channel(ex, 1) {}
  asio::experimental::concurrent_channel<void(error_code, ReplyDelivery)> channel;
};

struct EventQueue {
  explicit EventQueue(const asio::any_io_executor& ex) : bell(ex, 1) {}
  std::mutex mutex;
  std::deque<CdpEvent> queue;
  bool ended = false;
  bool receiver_gone = false;
  asio::experimental::concurrent_channel<void(error_code)> bell;
};

namespace {

// Durations beyond this are waits without a deadline (the timer's clock would
// overflow).
constexpr auto kLongestWait = std::chrono::hours(24 * 365 * 100);

bool json_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Length of the Unicode White_Space character at `i`, 0 when there is none.
std::size_t unicode_space_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  unsigned c0 = b(0);
  if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0d)) return 1;
  if (c0 == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (c0 == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;
  if (c0 == 0xe2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8a) || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf))
    return 3;
  if (c0 == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;
  if (c0 == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

std::size_t skip_unicode_space(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    auto n = unicode_space_at(s, i);
    if (n == 0) break;
    i += n;
  }
  return i;
}

std::optional<std::uint64_t> read_u64_digits(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The command number of an unreadable message that begins {"id": <digits>.
std::optional<std::uint64_t> leading_reply_id(std::string_view s) {
  std::size_t i = skip_unicode_space(s, 0);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  i = skip_unicode_space(s, i + 1);
  if (s.substr(i, 4) != "\"id\"") return std::nullopt;
  i = skip_unicode_space(s, i + 4);
  if (i >= s.size() || s[i] != ':') return std::nullopt;
  i = skip_unicode_space(s, i + 1);
  std::size_t j = i;
  while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
  return read_u64_digits(s.substr(i, j - i));
}

// The quick look of the reader at a message's top level.
struct TopLevel {
  enum Kind { unknown, reply, other } kind = unknown;
  std::uint64_t id = 0;
};

std::size_t skip_json_ws(std::string_view s, std::size_t i) {
  while (i < s.size() && json_ws(s[i])) ++i;
  return i;
}

// Skips one string starting at its opening quote; npos when unterminated.
std::size_t skip_string(std::string_view s, std::size_t i, bool* escaped = nullptr) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      if (escaped) *escaped = true;
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

std::size_t skip_value(std::string_view s, std::size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  if (s[i] == '"') return skip_string(s, i);
  if (s[i] == '{' || s[i] == '[') {
    std::size_t depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = skip_string(s, i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return std::string_view::npos;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !json_ws(s[i])) ++i;
  return i;
}

// Finds the top-level "id" without building the value. Anything unusual
// answers `unknown`, and the full parse decides.
TopLevel scan_top_level(std::string_view s) {
  TopLevel out;
  std::size_t i = skip_json_ws(s, 0);
  if (i >= s.size() || s[i] != '{') return out;
  i = skip_json_ws(s, i + 1);
  std::optional<std::string_view> id;
  if (i < s.size() && s[i] == '}') {
    ++i;
  } else {
    for (;;) {
      if (i >= s.size() || s[i] != '"') return out;
      bool escaped = false;
      std::size_t end = skip_string(s, i, &escaped);
      if (end == std::string_view::npos || escaped) return out;
      std::string_view key = s.substr(i + 1, end - i - 2);
      i = skip_json_ws(s, end);
      if (i >= s.size() || s[i] != ':') return out;
      i = skip_json_ws(s, i + 1);
      std::size_t vend = skip_value(s, i);
      if (vend == std::string_view::npos || vend == i) return out;
      if (key == "id") id = s.substr(i, vend - i);
      i = skip_json_ws(s, vend);
      if (i < s.size() && s[i] == ',') {
        i = skip_json_ws(s, i + 1);
        continue;
      }
      if (i < s.size() && s[i] == '}') {
        ++i;
        break;
      }
      return out;
    }
  }
  if (skip_json_ws(s, i) != s.size()) return out;
  if (!id) {
    out.kind = TopLevel::other;
    return out;
  }
  // JSON forbids leading zeros; leave such texts to the parser.
  if (id->size() > 1 && (*id)[0] == '0') return out;
  if (auto n = read_u64_digits(*id)) {
    out.kind = TopLevel::reply;
    out.id = *n;
    return out;
  }
  // Not a non-negative integer that fits: an event, if anything.
  if (!id->empty() && ((*id)[0] == '-' || ((*id)[0] >= '0' && (*id)[0] <= '9') || (*id)[0] == '"')) {
    out.kind = TopLevel::other;
  }
  return out;
}

// "<description> at line L column C" from the JSON reader's exception text.
std::string parse_error_text(const nlohmann::json::parse_error& e) {
  std::string what = e.what();
  auto body = what.find("parse error");
  std::string rest = body == std::string::npos ? what : what.substr(body);
  auto at = rest.find(" at line ");
  if (at == std::string::npos) {
    auto colon = rest.find(": ");
    return colon == std::string::npos ? rest : rest.substr(colon + 2);
  }
  auto comma = rest.find(", column ", at);
  auto colon = rest.find(": ", at);
  if (comma == std::string::npos || colon == std::string::npos || comma > colon) return rest;
  std::string line = rest.substr(at + 9, comma - at - 9);
  std::string column = rest.substr(comma + 9, colon - comma - 9);
  return rest.substr(colon + 2) + " at line " + line + " column " + column;
}

std::optional<std::uint64_t> reply_id_of(const Json& value) {
  auto it = value.find("id");
  if (it == value.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::optional<ReplySender> take_pending(CdpSharedState& state, std::uint64_t id) {
  std::lock_guard lock(state.pending_mutex);
  auto it = state.pending.find(id);
  if (it == state.pending.end()) return std::nullopt;
  ReplySender sender = std::move(it->second);
  state.pending.erase(it);
  return sender;
}

void fail_unreadable(CdpSharedState& state, std::string_view text, std::string message) {
  auto id = leading_reply_id(text);
  if (!id) return;
  if (auto sender = take_pending(state, *id)) sender->send(ReplyDelivery{{}, std::move(message)});
}

std::string dialog_kind(const Json& params) {
  if (params.is_object()) {
    auto it = params.find("type");
    if (it != params.end() && it->is_string()) {
      const auto& t = it->get_ref<const std::string&>();
      if (t == "alert" || t == "confirm" || t == "prompt" || t == "beforeunload") return t;
    }
  }
  return "other";
}

void handle_event(CdpSharedState& state, const Json& value) {
  auto m = value.find("method");
  if (m == value.end() || !m->is_string()) return;
  CdpEvent event;
  event.method = m->get<std::string>();
  if (auto s = value.find("sessionId"); s != value.end() && s->is_string()) event.session_id = s->get<std::string>();
  if (auto p = value.find("params"); p != value.end()) event.params = AnyJson(*p);
  const Json& params = event.params.get();

  if (event.session_id) {
    auto target = session_target(state, *event.session_id);
    if (event.method == "Page.javascriptDialogClosed" && target) {
      std::lock_guard lock(state.dialogs_mutex);
      state.dialogs.erase(*target);
    } else if (event.method == "Page.javascriptDialogOpening") {
      std::string kind = dialog_kind(params);
      std::uint64_t number = state.next_dialog_number.fetch_add(1);
      if (target) {
        std::lock_guard lock(state.dialogs_mutex);
        state.dialogs[*target] = DialogEntry{kind, *event.session_id, number, false};
      }
    }
  } else if (event.method == "Target.detachedFromTarget" && params.is_object()) {
    auto d = params.find("sessionId");
    if (d != params.end() && d->is_string()) {
      const auto& detached = d->get_ref<const std::string&>();
      {
        std::lock_guard lock(state.session_targets_mutex);
        state.session_targets.erase(detached);
      }
      {
        std::lock_guard lock(state.media_sessions_mutex);
        std::erase_if(state.media_sessions, [&](const auto& kv) { return kv.second == detached; });
      }
      std::lock_guard lock(state.dialogs_mutex);
      for (auto& [target, entry] : state.dialogs) {
        if (entry.session_id == detached) entry.session_detached = true;
      }
    }
  }

  std::lock_guard lock(state.subscribers_mutex);
  std::erase_if(state.subscribers, [&](EventSender& s) { return !s.deliver(event); });
}

}  // namespace

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  if (this != &other) {
    if (slot_) slot_->channel.close();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

ReplySender::~ReplySender() {
  if (slot_) slot_->channel.close();
}

void ReplySender::send(ReplyDelivery delivery) {
  if (!slot_) return;
  slot_->channel.try_send(error_code{}, std::move(delivery));
  slot_.reset();
}

asio::awaitable<ReplyWait> ReplyReceiver::wait(std::optional<std::chrono::nanoseconds> timeout) {
  ReplyWait out;
  if (!slot_) co_return out;
  auto token = asio::as_tuple(asio::use_awaitable);
  if (!timeout || *timeout > kLongestWait) {
    auto [ec, delivery] = co_await slot_->channel.async_receive(token);
    if (!ec) {
      out.status = ReplyWaitStatus::delivered;
      out.delivery = std::move(delivery);
    }
    co_return out;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(*timeout);
  auto which = co_await (slot_->channel.async_receive(token) || timer.async_wait(token));
  if (which.index() == 1) {
    // The reply may have arrived in the same instant; take it if so.
    slot_->channel.try_receive([&](error_code ec, ReplyDelivery d) {
      if (!ec) {
        out.status = ReplyWaitStatus::delivered;
        out.delivery = std::move(d);
      }
    });
    if (out.status != ReplyWaitStatus::delivered) out.status = ReplyWaitStatus::timed_out;
    co_return out;
  }
  auto& [ec, delivery] = std::get<0>(which);
  if (!ec) {
    out.status = ReplyWaitStatus::delivered;
    out.delivery = std::move(delivery);
  }
  co_return out;
}

std::pair<ReplySender, ReplyReceiver> make_reply_slot(const asio::any_io_executor& executor) {
  auto slot = std::make_shared<ReplySlot>(executor);
  return {ReplySender(slot), ReplyReceiver(slot)};
}

EventStream& EventStream::operator=(EventStream&& other) noexcept {
  if (this != &other) {
    if (queue_) {
      std::lock_guard lock(queue_->mutex);
      queue_->receiver_gone = true;
    }
    queue_ = std::move(other.queue_);
  }
  return *this;
}

EventStream::~EventStream() {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  queue_->receiver_gone = true;
  queue_->queue.clear();
}

EventStream::Poll EventStream::try_next(CdpEvent& out) {
  if (!queue_) return Poll::ended;
  std::lock_guard lock(queue_->mutex);
  if (!queue_->queue.empty()) {
    out = std::move(queue_->queue.front());
    queue_->queue.pop_front();
    return Poll::event;
  }
  return queue_->ended ? Poll::ended : Poll::empty;
}

asio::awaitable<std::optional<CdpEvent>> EventStream::next(std::chrono::nanoseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + std::min<std::chrono::nanoseconds>(timeout, kLongestWait);
  auto token = asio::as_tuple(asio::use_awaitable);
  for (;;) {
    CdpEvent event;
    switch (try_next(event)) {
      case Poll::event:
        co_return std::optional<CdpEvent>(std::move(event));
      case Poll::ended:
        co_return std::nullopt;
      case Poll::empty:
        break;
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(deadline);
    co_await (queue_->bell.async_receive(token) || timer.async_wait(token));
  }
}

EventSender::~EventSender() {
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->ended = true;
  }
  queue_->bell.try_send(error_code{});
}

bool EventSender::deliver(const CdpEvent& event) {
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->receiver_gone) return false;
    queue_->queue.push_back(event);
  }
  queue_->bell.try_send(error_code{});
  return true;
}

EventStream subscribe_events(CdpSharedState& state) {
  auto queue = std::make_shared<EventQueue>(state.executor);
  std::lock_guard lock(state.subscribers_mutex);
  state.subscribers.emplace_back(queue);
  return EventStream(std::move(queue));
}

void close_shared_state(CdpSharedState& state) {
  state.closed.store(true);
  std::unordered_map<std::uint64_t, ReplySender> pending;
  {
    std::lock_guard lock(state.pending_mutex);
    pending.swap(state.pending);
  }
  pending.clear();
  std::vector<EventSender> subscribers;
  {
    std::lock_guard lock(state.subscribers_mutex);
    subscribers.swap(state.subscribers);
  }
  subscribers.clear();
  {
    std::lock_guard lock(state.session_targets_mutex);
    state.session_targets.clear();
  }
  {
    std::lock_guard lock(state.dialogs_mutex);
    state.dialogs.clear();
  }
  std::lock_guard lock(state.media_sessions_mutex);
  state.media_sessions.clear();
}

std::size_t cdp_nesting_depth(std::string_view text) {
  std::size_t depth = 0, max = 0;
  bool in_string = false, escape = false;
  for (char c : text) {
    if (in_string) {
      if (escape) {
        escape = false;
      } else if (c == '\\') {
        escape = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max) max = depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return max;
}

void handle_cdp_text_message(CdpSharedState& state, std::string text) {
  std::size_t depth = cdp_nesting_depth(text);
  if (depth > kCdpMaxNesting) {
    fail_unreadable(state, text,
                    "it nests " + std::to_string(depth) + " levels deep, above the " +
                        std::to_string(kCdpMaxNesting) + "-level limit");
    return;
  }
  TopLevel top = scan_top_level(text);
  if (top.kind == TopLevel::reply) {
    if (auto sender = take_pending(state, top.id)) sender->send(ReplyDelivery{std::move(text), std::nullopt});
    return;
  }
  Json value;
  try {
    value = Json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    fail_unreadable(state, text, parse_error_text(e));
    return;
  }
  if (!value.is_object()) return;
  if (auto id = reply_id_of(value)) {
    if (auto sender = take_pending(state, *id)) sender->send(ReplyDelivery{std::move(text), std::nullopt});
    return;
  }
  handle_event(state, value);
}

CdpReply decode_cdp_reply(std::string_view text) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return CdpReply{CdpReply::Undecodable{parse_error_text(e)}};
  }
  if (!value.is_object()) return CdpReply{CdpReply::Undecodable{"the reply is not a JSON object"}};
  auto err = value.find("error");
  if (err != value.end()) {
    CdpReply::Error e{std::nullopt, "unknown CDP error"};
    if (err->is_object()) {
      auto code = err->find("code");
      if (code != err->end()) {
        if (code->is_number_integer() && !code->is_number_unsigned()) {
          e.code = code->get<std::int64_t>();
        } else if (code->is_number_unsigned() &&
                   code->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          e.code = static_cast<std::int64_t>(code->get<std::uint64_t>());
        }
      }
      auto msg = err->find("message");
      if (msg != err->end() && msg->is_string()) e.message = msg->get<std::string>();
    }
    return CdpReply{std::move(e)};
  }
  auto res = value.find("result");
  auto out = std::make_shared<nlohmann::json>();
  if (res != value.end()) *out = std::move(*res);
  return CdpReply{CdpReply::Result{std::move(out)}};
}

void bind_session_to_target(CdpSharedState& state, const std::string& session_id, const std::string& target_id) {
  std::lock_guard lock(state.session_targets_mutex);
  std::erase_if(state.session_targets, [&](const auto& kv) { return kv.second == target_id; });
  state.session_targets[session_id] = target_id;
}

void unbind_session_from_target(CdpSharedState& state, const std::string& session_id,
                                const std::string& target_id) {
  std::lock_guard lock(state.session_targets_mutex);
  auto it = state.session_targets.find(session_id);
  if (it != state.session_targets.end() && it->second == target_id) state.session_targets.erase(it);
}

bool target_has_session(CdpSharedState& state, const std::string& target_id) {
  std::lock_guard lock(state.session_targets_mutex);
  for (const auto& [s, t] : state.session_targets) {
    if (t == target_id) return true;
  }
  return false;
}

std::optional<std::string> session_target(CdpSharedState& state, const std::string& session_id) {
  std::lock_guard lock(state.session_targets_mutex);
  auto it = state.session_targets.find(session_id);
  if (it == state.session_targets.end()) return std::nullopt;
  return it->second;
}

std::optional<DialogEntry> tab_dialog_entry(CdpSharedState& state, const std::string& target_id) {
  std::lock_guard lock(state.dialogs_mutex);
  auto it = state.dialogs.find(target_id);
  if (it == state.dialogs.end()) return std::nullopt;
  return it->second;
}

void remove_tab_dialog(CdpSharedState& state, const std::string& target_id, std::uint64_t number) {
  std::lock_guard lock(state.dialogs_mutex);
  auto it = state.dialogs.find(target_id);
  if (it != state.dialogs.end() && it->second.number == number) state.dialogs.erase(it);
}

}  // namespace kiv::core
