// What the window, application and desktop tools share: descriptors built
// once from fixed texts, key-by-key argument readers, the session's window
// listing, the JSON entry of one window, the process liveness test, and the
// hop of slow platform work onto the blocking pool.
//
// Every reader treats a value of the wrong JSON type as absent. Blocking
// helpers here must only be called from blocking-pool work.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/contract/json.hpp"
#include "kiv/core/pipeline/driver_tool.hpp"
#include "kiv/core/sessions/blocking.hpp"
#include "kiv/core/pipeline/tool_descriptor.hpp"
#include "kiv/core/pipeline/tool_result.hpp"
#include "session/session_window.hpp"

namespace kiv::platform::tools {

using core::Task;
using core::ToolDescriptor;
using core::ToolResult;
using session::SessionWindow;

struct Hints {
  bool read_only = false;
  bool destructive = false;
  bool idempotent = false;
  bool open_world = false;
};
ToolDescriptor make_descriptor(std::string_view name, std::string_view description, Json schema, Hints hints);

// A process id read key by key: a non-negative JSON integer, its low 32 bits.
std::optional<std::uint32_t> pid_arg(const Json& args, std::string_view key);
// A JSON integer of zero or more, whether stored signed or unsigned.
std::optional<std::uint64_t> non_negative_integer(const Json& v);
// A non-negative JSON integer.
std::optional<std::uint64_t> u64_arg(const Json& args, std::string_view key);
// A JSON string (the empty one included).
std::optional<std::string> optional_string_arg(const Json& args, std::string_view key);

// False when /proc/<pid>/status cannot be read or its State is X or Z.
bool read_proc_status(std::uint32_t pid);

// The session's top-level windows (the X11 client list, or the compositor's
// list on a native Wayland session), only those of `pid` when given.
// Blocking; a source that cannot answer gives no windows.
std::vector<SessionWindow> list_session_windows(std::optional<std::uint32_t> pid);

// {"window_id","pid","app_name","title","bounds","is_on_screen","z_index",
//  "x","y","width","height"}.
Json window_list_entry_json(const SessionWindow& window);

// The filter trimmed; empty keeps everything; else a case-insensitive
// substring of the application name.
bool app_name_matches(std::string_view filter, std::string_view app_name);

template <class T>
Task<std::optional<T>> blocking_job(std::shared_ptr<std::function<T()>> work, std::string* failure) {
  auto out = std::make_shared<std::optional<T>>();
  // Named before the co_await: g++ 12 destroys temporaries of a co_await
  // expression twice.
  std::function<void()> job = [out, work] { *out = (*work)(); };
  auto error = co_await core::run_on_blocking_pool(std::move(job));
  if (error) {
    if (failure) *failure = *error;
    co_return std::nullopt;
  }
  co_return std::move(*out);
}

// Runs `work` on the blocking pool and hands back its value; none when the
// work stopped abnormally (the text goes to `failure` when asked for). Not a
// coroutine itself, so the caller's lambda is never copied into a frame.
template <class T, class F>
Task<std::optional<T>> run_blocking(F&& work, std::string* failure = nullptr) {
  return blocking_job<T>(std::make_shared<std::function<T()>>(std::forward<F>(work)), failure);
}

}  // namespace kiv::platform::tools
