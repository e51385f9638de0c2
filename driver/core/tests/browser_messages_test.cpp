// The reader's routing and bookkeeping, fed text directly.
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "browser_test_support.hpp"
#include "kiv/core/browser/cdp_messages.hpp"

namespace kiv::core {
namespace {

using browser_testing::J;
using browser_testing::run_io;
namespace asio = boost::asio;

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Registers command `id`, feeds `text`, and returns what the command sees
// (waiting at most 20 ms).
struct Seen {
  ReplyWaitStatus status;
  std::optional<CdpReply> reply;
  std::optional<std::string> undecodable;
};

Seen feed_reply(std::uint64_t id, const std::string& text) {
  return run_io([&]() -> asio::awaitable<Seen> {
    CdpSharedState state(co_await asio::this_coro::executor);
    auto [sender, receiver] = make_reply_slot(state.executor);
    state.pending[id] = std::move(sender);
    handle_cdp_text_message(state, text);
    auto wait = co_await receiver.wait(std::chrono::milliseconds(20));
    Seen seen{wait.status, std::nullopt, wait.delivery.undecodable};
    if (wait.status == ReplyWaitStatus::delivered && !wait.delivery.undecodable) {
      seen.reply = decode_cdp_reply(wait.delivery.text);
    }
    co_return seen;
  });
}

TEST(CdpReader, NestingLimitAndStrings) {
  EXPECT_EQ(cdp_nesting_depth(R"({"a":"[[[{{{\"[[[","b":[1]})"), 2u);
  EXPECT_EQ(cdp_nesting_depth("]]]["), 1u);

  auto ok = feed_reply(7, R"({"id":7,"result":{"v":)" + nested(510) + "}}");
  ASSERT_TRUE(ok.reply);
  EXPECT_TRUE(std::holds_alternative<CdpReply::Result>(ok.reply->value));

  auto deep = feed_reply(7, R"({"id":7,"result":{"v":)" + nested(511) + "}}");
  EXPECT_EQ(deep.status, ReplyWaitStatus::delivered);
  EXPECT_EQ(deep.undecodable, "it nests 513 levels deep, above the 512-level limit");
}

TEST(CdpReader, RepliesAndTheirVariants) {
  struct Case {
    const char* text;
    const char* kind;  // result, error, undecodable, none
    std::optional<std::int64_t> code;
    const char* message;
  };
  const Case cases[] = {
      {R"({"id":3,"result":{"a":1}})", "result", std::nullopt, ""},
      {R"({"id":3})", "result", std::nullopt, ""},
      {R"({"id":3,"result":{},"error":{"code":-32000,"message":"x"}})", "error", -32000, "x"},
      {R"({"id":3,"error":"boom"})", "error", std::nullopt, "unknown CDP error"},
      {R"({"id":3,"error":{"code":1.5,"message":"m"}})", "error", std::nullopt, "m"},
      {R"({"id":3,"error":{"code":-32601}})", "error", -32601, "unknown CDP error"},
      {R"({"method":"X","id":3,"result":{}})", "result", std::nullopt, ""},
      {R"({"id":3,"result":{}} x)", "undecodable", std::nullopt, ""},
      {R"({"id":-3,"result":{}})", "none", std::nullopt, ""},
      {R"({"id":3.0,"result":{}})", "none", std::nullopt, ""},
      {R"({"id":"3","result":{}})", "none", std::nullopt, ""},
      {R"({"id":4,"result":{}})", "none", std::nullopt, ""},
      {R"([3])", "none", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto seen = feed_reply(3, c.text);
    std::string kind = "none";
    if (seen.status == ReplyWaitStatus::delivered) {
      if (seen.undecodable) {
        kind = "undecodable";
      } else if (seen.reply && std::holds_alternative<CdpReply::Undecodable>(seen.reply->value)) {
        kind = "undecodable";
      } else if (seen.reply && std::holds_alternative<CdpReply::Error>(seen.reply->value)) {
        kind = "error";
        const auto& e = std::get<CdpReply::Error>(seen.reply->value);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.message, c.message);
      } else {
        kind = "result";
      }
    }
    EXPECT_EQ(kind, c.kind);
  }
  auto absent = feed_reply(3, R"({"id":3})");
  EXPECT_TRUE(std::get<CdpReply::Result>(absent.reply->value).value->is_null());
}

TEST(CdpReader, CutOffReplyNamesLineAndColumn) {
  auto seen = feed_reply(12, "{ \"id\" :  12, \"result\":");
  ASSERT_EQ(seen.status, ReplyWaitStatus::delivered);
  std::string text = seen.undecodable ? *seen.undecodable
                                      : std::get<CdpReply::Undecodable>(seen.reply->value).message;
  EXPECT_NE(text.find(" at line 1 column "), std::string::npos) << text;
  // A cut-off event is dropped without a trace.
  auto event = feed_reply(12, R"({"method":"Page.loadEventFired","params":{)");
  EXPECT_EQ(event.status, ReplyWaitStatus::timed_out);
}

struct Listening {
  std::vector<CdpEvent> events;
  std::optional<DialogEntry> dialog;
  std::uint64_t next_number = 0;
  bool has_session = false;
};

TEST(CdpReader, EventsDialogsAndDetach) {
  auto out = run_io([&]() -> asio::awaitable<Listening> {
    CdpSharedState state(co_await asio::this_coro::executor);
    handle_cdp_text_message(state, R"({"method":"Early","params":{}})");  // nobody listens yet
    auto stream = subscribe_events(state);
    // A dialog on a session no tab owns stores nothing but takes a number.
    handle_cdp_text_message(state, R"({"method":"Page.javascriptDialogOpening","sessionId":"S0","params":{"type":"alert"}})");
    bind_session_to_target(state, "S1", "T1");
    handle_cdp_text_message(state, R"({"method":"Page.javascriptDialogOpening","sessionId":"S1","params":{"type":"weird"}})");
    handle_cdp_text_message(state, R"({"method":"Page.javascriptDialogOpening","sessionId":"S1","params":{"type":"confirm"}})");
    handle_cdp_text_message(state, R"({"id":-1,"method":"Odd"})");
    handle_cdp_text_message(state, R"({"method":"Target.detachedFromTarget","params":{"sessionId":"S1"}})");
    handle_cdp_text_message(state, R"({"method":7})");
    Listening l;
    l.dialog = tab_dialog_entry(state, "T1");
    l.has_session = target_has_session(state, "T1");
    l.next_number = state.next_dialog_number.load();
    CdpEvent e;
    while (stream.try_next(e) == EventStream::Poll::event) l.events.push_back(e);
    close_shared_state(state);
    EXPECT_EQ(stream.try_next(e), EventStream::Poll::ended);
    EXPECT_TRUE(state.closed.load());
    co_return l;
  });
  ASSERT_EQ(out.events.size(), 5u);
  EXPECT_EQ(out.events[0].method, "Page.javascriptDialogOpening");
  EXPECT_EQ(out.events[0].session_id, "S0");
  EXPECT_EQ(out.events[3].method, "Odd");
  EXPECT_EQ(out.events[4].method, "Target.detachedFromTarget");
  EXPECT_EQ(to_text(out.events[2].params.get()), R"({"type":"confirm"})");
  ASSERT_TRUE(out.dialog);
  EXPECT_EQ(out.dialog->kind, "confirm");
  EXPECT_EQ(out.dialog->number, 3u);
  EXPECT_TRUE(out.dialog->session_detached);
  EXPECT_FALSE(out.has_session);
  EXPECT_EQ(out.next_number, 4u);
}

TEST(CdpSessionTable, BindingsAndConditionalRemovals) {
  asio::io_context io;
  CdpSharedState state(io.get_executor());
  EXPECT_FALSE(target_has_session(state, "T"));
  bind_session_to_target(state, "A", "T");
  bind_session_to_target(state, "B", "T");
  EXPECT_EQ(session_target(state, "A"), std::nullopt);
  EXPECT_EQ(session_target(state, "B"), "T");
  bind_session_to_target(state, "A", "U");
  unbind_session_from_target(state, "A", "T");  // A now belongs to U
  EXPECT_EQ(session_target(state, "A"), "U");
  unbind_session_from_target(state, "A", "U");
  EXPECT_EQ(session_target(state, "A"), std::nullopt);

  state.dialogs["T"] = DialogEntry{"alert", "B", 4, false};
  remove_tab_dialog(state, "T", 3);
  EXPECT_TRUE(tab_dialog_entry(state, "T"));
  auto copy = tab_dialog_entry(state, "T");
  copy->kind = "changed";
  EXPECT_EQ(tab_dialog_entry(state, "T")->kind, "alert");
  remove_tab_dialog(state, "T", 4);
  EXPECT_FALSE(tab_dialog_entry(state, "T"));
  remove_tab_dialog(state, "none", 1);
  close_shared_state(state);
  close_shared_state(state);
  EXPECT_FALSE(target_has_session(state, "T"));
}

}  // namespace
}  // namespace kiv::core
