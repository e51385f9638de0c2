// The messages of one DevTools connection and the state its reader task
// shares with every sender and listener.
//
// The reader only routes: a reply is recognised by its top-level "id" and its
// text handed, unparsed, to the command waiting for it, which parses it (a
// 15 MB accessibility tree is parsed once, by the one who needs it). Events
// are parsed by the reader, which keeps the dialog and session tables up to
// date and hands a copy to every listener.
//
// Each table has its own plain mutex, held for one table operation, never
// across an await and never together with another table's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "kiv/contract/json.hpp"

namespace kiv::core {

// The depth the reader accepts; deeper messages are not parsed.
inline constexpr std::size_t kCdpMaxNesting = 512;

struct CdpEvent {
  std::string method;
  std::optional<std::string> session_id;
  AnyJson params;  // null when absent; member order kept
};

// What a waiting command decodes from the reply's text.
struct CdpReply {
  struct Result {
    std::shared_ptr<const nlohmann::json> value;  // null JSON when absent
  };
  struct Error {
    std::optional<std::int64_t> code;
    std::string message;
  };
  struct Undecodable {
    std::string message;
  };
  std::variant<Result, Error, Undecodable> value;
};

// Decodes a reply text that the reader routed to its command.
CdpReply decode_cdp_reply(std::string_view text);

struct DialogEntry {
  std::string kind;  // alert, confirm, prompt, beforeunload, other
  std::string session_id;
  std::uint64_t number = 0;
  bool session_detached = false;
};

// What the reader hands to a waiting command: the reply's text, or why a
// message that named the command could not be read.
struct ReplyDelivery {
  std::string text;
  std::optional<std::string> undecodable;
};

struct ReplySlot;

// The sending end of a command's one-shot reply slot. Dropping it without a
// value closes the slot: that is how the end of the connection reaches the
// waiting command.
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept;
  ~ReplySender();
  void send(ReplyDelivery delivery);

 private:
  std::shared_ptr<ReplySlot> slot_;
};

enum class ReplyWaitStatus { delivered, closed, timed_out };
struct ReplyWait {
  ReplyWaitStatus status = ReplyWaitStatus::closed;
  ReplyDelivery delivery;
};

class ReplyReceiver {
 public:
  ReplyReceiver() = default;
  explicit ReplyReceiver(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
  // Waits until the reply comes, the slot closes or the time-out passes
  // (none: no deadline).
  boost::asio::awaitable<ReplyWait> wait(std::optional<std::chrono::nanoseconds> timeout);

 private:
  std::shared_ptr<ReplySlot> slot_;
};

std::pair<ReplySender, ReplyReceiver> make_reply_slot(const boost::asio::any_io_executor& executor);

struct EventQueue;

// A listener's end of its unbounded event queue. Dropping it makes the
// reader forget the listener at the next event.
class EventStream {
 public:
  EventStream() = default;
  explicit EventStream(std::shared_ptr<EventQueue> queue) : queue_(std::move(queue)) {}
  EventStream(EventStream&&) noexcept = default;
  EventStream& operator=(EventStream&&) noexcept;
  ~EventStream();

  enum class Poll { event, empty, ended };
  // Takes a queued event without waiting.
  Poll try_next(CdpEvent& out);
  // Waits for the next event; none when the stream ended or the time-out
  // passed.
  boost::asio::awaitable<std::optional<CdpEvent>> next(std::chrono::nanoseconds timeout);

 private:
  std::shared_ptr<EventQueue> queue_;
};

class EventSender {
 public:
  explicit EventSender(std::shared_ptr<EventQueue> queue) : queue_(std::move(queue)) {}
  EventSender(EventSender&&) noexcept = default;
  EventSender& operator=(EventSender&&) noexcept = default;
  ~EventSender();
  // Queues a copy; false when the listener has gone.
  bool deliver(const CdpEvent& event);

 private:
  std::shared_ptr<EventQueue> queue_;
};

struct CdpSharedState {
  explicit CdpSharedState(boost::asio::any_io_executor ex) : executor(std::move(ex)) {}

  boost::asio::any_io_executor executor;

  std::mutex subscribers_mutex;
  std::vector<EventSender> subscribers;
  std::mutex pending_mutex;
  std::unordered_map<std::uint64_t, ReplySender> pending;
  std::mutex session_targets_mutex;
  std::unordered_map<std::string, std::string> session_targets;
  std::mutex dialogs_mutex;
  std::unordered_map<std::string, DialogEntry> dialogs;
  std::mutex media_sessions_mutex;
  std::unordered_map<std::string, std::string> media_sessions;
  std::atomic<std::uint64_t> next_dialog_number{1};
  std::atomic<bool> closed{false};
};

EventStream subscribe_events(CdpSharedState& state);
// Marks the state closed, fails every waiting command, ends every listener's
// stream and empties the tables. Harmless twice.
void close_shared_state(CdpSharedState& state);
// Handles one text message of the socket (routing, bookkeeping, broadcast).
void handle_cdp_text_message(CdpSharedState& state, std::string text);

// The deepest nesting of brackets and braces outside strings.
std::size_t cdp_nesting_depth(std::string_view text);

// Session table: which tab a target session belongs to, and the dialog last
// announced on each tab.
void bind_session_to_target(CdpSharedState& state, const std::string& session_id, const std::string& target_id);
void unbind_session_from_target(CdpSharedState& state, const std::string& session_id,
                                const std::string& target_id);
bool target_has_session(CdpSharedState& state, const std::string& target_id);
std::optional<DialogEntry> tab_dialog_entry(CdpSharedState& state, const std::string& target_id);
void remove_tab_dialog(CdpSharedState& state, const std::string& target_id, std::uint64_t number);
// The target a session belongs to, if any.
std::optional<std::string> session_target(CdpSharedState& state, const std::string& session_id);

}  // namespace kiv::core
