#include "kiv/core/browser/cdp_connection.hpp"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

namespace kiv::core {

namespace asio = boost::asio;
using boost::system::error_code;

// The writer: an asynchronous mutex with one permit (a full channel of one).
struct WriterLock {
  explicit WriterLock(const asio::any_io_executor& ex) : permit(ex, 1) {}
  asio::experimental::concurrent_channel<void(error_code)> permit;
};

const std::array<std::string_view, 32> EXISTING_PROFILE_CDP_METHODS = {
    "Accessibility.getFullAXTree",
    "Browser.getWindowBounds",
    "Browser.getWindowForTarget",
    "Browser.setDownloadBehavior",
    "DOM.describeNode",
    "DOM.focus",
    "DOM.getBoxModel",
    "DOM.getDocument",
    "DOM.getNodeForLocation",
    "DOM.resolveNode",
    "DOM.scrollIntoViewIfNeeded",
    "DOM.setFileInputFiles",
    "DOMSnapshot.captureSnapshot",
    "Emulation.setFocusEmulationEnabled",
    "Input.dispatchKeyEvent",
    "Input.dispatchMouseEvent",
    "Input.insertText",
    "Page.bringToFront",
    "Page.captureScreenshot",
    "Page.enable",
    "Page.getFrameTree",
    "Page.getLayoutMetrics",
    "Page.handleJavaScriptDialog",
    "Page.navigate",
    "Runtime.callFunctionOn",
    "Runtime.evaluate",
    "Target.activateTarget",
    "Target.attachToTarget",
    "Target.detachFromTarget",
    "Target.getTargetInfo",
    "Target.getTargets",
    "Target.setAutoAttach",
};

namespace {

std::mutex& scripts_mutex() {
  static std::mutex m;
  return m;
}
std::unordered_set<std::string_view>& engine_scripts() {
  static std::unordered_set<std::string_view> s;
  return s;
}

asio::awaitable<void> devtools_reader_loop(std::shared_ptr<CdpTransport> transport,
                                           std::shared_ptr<CdpSharedState> state) {
  for (;;) {
    TransportRead message = co_await transport->read();
    if (message.kind == TransportRead::Kind::end) break;
    if (message.kind == TransportRead::Kind::ignored) continue;
    handle_cdp_text_message(*state, std::move(message.text));
  }
  close_shared_state(*state);
}

std::string policy_refusal(std::string_view method, std::string_view why) {
  std::string out = "existing-profile CDP policy refused method ";
  out += method;
  out += why;
  out += "; the reviewed personal-profile command set cannot be bypassed";
  return out;
}

const std::string* string_member(const Json& params, const char* key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

void drop_pending(CdpSharedState& state, std::uint64_t id) {
  ReplySender dropped;
  std::lock_guard lock(state.pending_mutex);
  auto it = state.pending.find(id);
  if (it != state.pending.end()) {
    dropped = std::move(it->second);
    state.pending.erase(it);
  }
}

CdpOutcome failure(std::string text) {
  CdpOutcome out;
  out.error = std::move(text);
  return out;
}

}  // namespace

EngineScript::EngineScript(std::string_view text) : text_(text) {
  std::lock_guard lock(scripts_mutex());
  engine_scripts().insert(text);
}

bool is_engine_script(std::string_view text) {
  std::lock_guard lock(scripts_mutex());
  return engine_scripts().count(text) > 0;
}

std::string compact_duration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  auto ns = d.count();
  if (ns % 1'000'000'000 == 0) return std::to_string(ns / 1'000'000'000) + "s";
  if (ns % 1'000'000 == 0 && ns < 1'000'000'000) return std::to_string(ns / 1'000'000) + "ms";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(ns) / 1e9);
  return std::string(buf) + "s";
}

bool existing_profile_method_allowed(std::string_view method) {
  return std::binary_search(EXISTING_PROFILE_CDP_METHODS.begin(), EXISTING_PROFILE_CDP_METHODS.end(), method);
}

std::optional<std::string> existing_profile_policy_check(const CdpConnection& connection, std::string_view method,
                                                         const Json& params,
                                                         std::optional<std::string_view> session_id,
                                                         CdpCaller caller) {
  if (!existing_profile_method_allowed(method)) return policy_refusal(method, "");
  auto session_bound = [&](std::string_view sid) {
    auto target = session_target(*connection.shared, std::string(sid));
    return target && connection.shared_target_authorized(*target);
  };
  if (session_id && !session_bound(*session_id)) {
    return policy_refusal(method, " on a session that belongs to no bound tab");
  }
  // Page, DOM, Input, Runtime and the rest act on a page: only on the
  // session of a bound tab, never on the browser itself.
  bool browser_level = method.starts_with("Target.") || method.starts_with("Browser.");
  if (!browser_level && !session_id) return policy_refusal(method, " without the session of a bound tab");
  if (method == "Target.setAutoAttach" && !session_id) {
    return policy_refusal(method, " without the session of a bound tab");
  }
  if (method == "Target.attachToTarget" || method == "Target.activateTarget" || method == "Target.detachFromTarget") {
    const std::string* target = string_member(params, "targetId");
    const std::string* sid = string_member(params, "sessionId");
    bool ok = target ? connection.shared_target_authorized(*target) : (method == "Target.detachFromTarget" && sid);
    if (ok && sid) ok = session_bound(*sid);
    if (!ok) return policy_refusal(method, " for a target that is not a bound tab");
  }
  if (method == "Runtime.evaluate" || method == "Runtime.callFunctionOn") {
    const char* key = method == "Runtime.evaluate" ? "expression" : "functionDeclaration";
    const std::string* text = string_member(params, key);
    if (!text || !is_engine_script(*text)) return policy_refusal(method, " with a script that is not the engine's own");
  }
  if ((method == "Browser.setDownloadBehavior" || method == "DOM.setFileInputFiles") &&
      caller != CdpCaller::file_transfer) {
    return policy_refusal(method, " outside the file-transfer tools");
  }
  return std::nullopt;
}

CdpConnection::~CdpConnection() {
  // The reader is stopped by closing the transport under it; the state is
  // closed here first so that waiters wake at once.
  if (shared) close_shared_state(*shared);
  if (writer) writer->close();
}

void CdpConnection::authorize_shared_target(const std::string& target_id) {
  std::lock_guard lock(authorized_mutex_);
  authorized_targets_.insert(target_id);
}

void CdpConnection::revoke_shared_target(const std::string& target_id) {
  std::lock_guard lock(authorized_mutex_);
  authorized_targets_.erase(target_id);
}

bool CdpConnection::shared_target_authorized(const std::string& target_id) const {
  std::lock_guard lock(authorized_mutex_);
  return authorized_targets_.count(target_id) > 0;
}

CdpConnection::Handle CdpConnection::over_transport(const asio::any_io_executor& executor,
                                                    std::shared_ptr<CdpTransport> transport) {
  Handle connection(new CdpConnection());
  connection->shared = std::make_shared<CdpSharedState>(executor);
  connection->writer = transport;
  connection->writer_lock = std::make_unique<WriterLock>(executor);
  asio::co_spawn(executor, devtools_reader_loop(std::move(transport), connection->shared), asio::detached);
  return connection;
}

asio::awaitable<CdpConnection::OrError> CdpConnection::connect_with_timeout(std::string url,
                                                                            std::chrono::nanoseconds timeout) {
  auto opened = co_await connect_websocket_transport(url, timeout);
  if (auto* error = std::get_if<std::string>(&opened)) co_return OrError(std::move(*error));
  auto executor = co_await asio::this_coro::executor;
  co_return OrError(over_transport(executor, std::get<std::shared_ptr<CdpTransport>>(std::move(opened))));
}

asio::awaitable<CdpConnection::OrError> CdpConnection::connect(std::string url) {
  auto out = co_await connect_with_timeout(std::move(url), std::chrono::seconds(10));
  co_return out;
}

asio::awaitable<CdpOutcome> cdp_send_task(const CdpConnection::Handle& connection, std::string_view method,
                                          const Json& params, std::optional<std::string_view> session_id,
                                          std::chrono::nanoseconds timeout, CdpCaller caller) {
  CdpSharedState& state = *connection->shared;
  if (connection->registered_shared.load()) {
    if (auto refused = existing_profile_policy_check(*connection, method, params, session_id, caller)) {
      co_return failure(std::move(*refused));
    }
  }
  if (state.closed.load()) co_return failure("CDP socket closed before " + std::string(method));
  std::uint64_t id = connection->next_command_id.fetch_add(1);
  auto [sender, receiver] = make_reply_slot(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(state.pending_mutex);
    state.pending[id] = std::move(sender);
  }
  if (state.closed.load()) {
    drop_pending(state, id);
    co_return failure("CDP socket closed before " + std::string(method));
  }
  Json command = Json::object();
  command["id"] = id;
  command["method"] = method;
  command["params"] = params.is_object() ? params : Json::object();
  if (session_id) command["sessionId"] = *session_id;
  std::string text = to_text(command);

  std::optional<std::string> write_error;
  {
    auto& permit = connection->writer_lock->permit;
    co_await permit.async_send(error_code{}, asio::use_awaitable);
    struct Release {
      asio::experimental::concurrent_channel<void(error_code)>& permit;
      ~Release() { permit.try_receive([](error_code) {}); }
    } release{permit};
    write_error = co_await connection->writer->write(std::move(text));
  }
  if (write_error) {
    drop_pending(state, id);
    co_return failure("CDP send failed during " + std::string(method) + ": " + *write_error);
  }
  ReplyWait wait = co_await receiver.wait(timeout);
  switch (wait.status) {
    case ReplyWaitStatus::timed_out:
      drop_pending(state, id);
      co_return failure("CDP " + std::string(method) + " timed out after " + compact_duration(timeout));
    case ReplyWaitStatus::closed:
      co_return failure("CDP socket closed during " + std::string(method));
    case ReplyWaitStatus::delivered:
      break;
  }
  if (wait.delivery.undecodable) {
    co_return failure("CDP " + std::string(method) + " reply could not be decoded: " + *wait.delivery.undecodable);
  }
  CdpReply reply = decode_cdp_reply(wait.delivery.text);
  if (auto* r = std::get_if<CdpReply::Result>(&reply.value)) {
    CdpOutcome out;
    out.value = std::move(r->value);
    co_return out;
  }
  if (auto* e = std::get_if<CdpReply::Error>(&reply.value)) {
    if (e->code) {
      co_return failure("CDP " + std::string(method) + " failed (" + std::to_string(*e->code) + "): " + e->message);
    }
    co_return failure("CDP " + std::string(method) + " failed: " + e->message);
  }
  co_return failure("CDP " + std::string(method) +
                    " reply could not be decoded: " + std::get<CdpReply::Undecodable>(reply.value).message);
}

asio::awaitable<CdpOutcome> send_cdp_command(const CdpConnection::Handle& connection, std::string_view method,
                                             const Json& params, std::optional<std::string_view> session_id,
                                             CdpCaller caller) {
  auto out = co_await cdp_send_task(connection, method, params, session_id, kCdpReplyTimeout, caller);
  co_return out;
}

}  // namespace kiv::core
