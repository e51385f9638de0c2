#include "kiv/sdk/mcp_stdio.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "json_text.hpp"
#include "kiv/core/pipeline/mcp_result.hpp"
#include "kiv/core/service/mcp_initialize.hpp"
#include "kiv/core/service/skill_resources.hpp"
#include "kiv/core/random_id.hpp"
#include "kiv/core/pipeline/tool_list.hpp"
#include "kiv/sdk/native_entries.hpp"

namespace kiv::sdk {

namespace asio = boost::asio;

namespace {

Json response_ok(const Json& id, Json result) {
  Json r = Json::object();
  r["jsonrpc"] = "2.0";
  r["id"] = id;
  r["result"] = std::move(result);
  return r;
}

Json response_error(const Json& id, int code, std::string message) {
  Json r = Json::object();
  r["jsonrpc"] = "2.0";
  r["id"] = id;
  Json e = Json::object();
  e["code"] = code;
  e["message"] = std::move(message);
  r["error"] = std::move(e);
  return r;
}

void log_line(const std::string& text) {
  std::string line = "kiv-driver: " + text + "\n";
  (void)::write(2, line.data(), line.size());
}

}  // namespace

Expected<Json, McpMethodError> mcp_resource_method(std::string_view method, const Json* params) {
  if (params != nullptr && !params->is_null() && !params->is_object())
    return unexpected(McpMethodError{-32602, "params must be an object"});
  const bool has_params = params != nullptr && params->is_object();
  if (has_params && params->contains("cursor"))
    return unexpected(McpMethodError{-32602, "this resource catalog has no continuation cursor"});
  const core::SkillCatalogue& catalogue = core::skill_catalogue();
  if (method == "skills/list") {
    Json r = Json::object();
    r["skills"] = Json::array({catalogue.manifest});
    return r;
  }
  if (method == "resources/list") {
    Json r = Json::object();
    r["resources"] = catalogue.resources;
    return r;
  }
  const Json* uri = nullptr;
  if (has_params) {
    auto it = params->find("uri");
    if (it != params->end()) uri = &*it;
  }
  if (uri == nullptr || !uri->is_string()) return unexpected(McpMethodError{-32602, "uri must be a string"});
  const std::string& text = uri->get_ref<const std::string&>();
  if (method == "skills/get") {
    if (text != catalogue.manifest["uri"].get<std::string>()) return unexpected(McpMethodError{-32602, "unknown skill URI"});
    Json r = Json::object();
    r["skill"] = catalogue.manifest;
    return r;
  }
  auto doc = core::document_for_uri(text);
  if (!doc) return unexpected(McpMethodError{-32602, "unknown resource URI"});
  Json item = Json::object();
  item["uri"] = text;
  item["mimeType"] = "text/markdown";
  item["text"] = std::string(doc->text);
  Json r = Json::object();
  r["contents"] = Json::array({std::move(item)});
  return r;
}

McpServer::McpServer(std::shared_ptr<DirectRuntime> runtime)
    : runtime_(std::move(runtime)), transport_("kiv-driver:mcp-" + core::random_uuid_text()) {
  authorization_ = runtime_->compatibility_context(transport_);
}

McpServer::~McpServer() = default;

core::Task<Json> McpServer::call_tool(const Json& params) {
  std::string name;
  Json args = Json::object();
  if (params.is_object()) {
    auto n = params.find("name");
    if (n != params.end() && n->is_string()) {
      std::string_view v = n->get_ref<const std::string&>();
      while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
      while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
      name = std::string(v);
    }
    auto a = params.find("arguments");
    if (a != params.end()) args = *a;
  }
  auto op = run_admitted_session_call(runtime_, authorization_, name, std::move(args));
  std::optional<core::ToolResult> result = co_await std::move(op);
  if (!result) result = core::error_result_from_str("the owning Kiv Driver runtime has been shut down");
  Json envelope = core::write_envelope(*result);
  co_return core::write_mcp_result(name, std::move(envelope));
}

core::Task<std::optional<std::string>> McpServer::handle_line(std::string line) {
  auto parsed = parse_json_text(line);
  if (!parsed) co_return to_text(response_error(Json(nullptr), -32700, "Parse error: " + parsed.error().text()));
  const Json& message = *parsed;
  if (!message.is_object() || !message.contains("method") || !message["method"].is_string())
    co_return to_text(response_error(message.is_object() && message.contains("id") ? message["id"] : Json(nullptr),
                                     -32600, "Invalid Request"));
  const bool notification = !message.contains("id");
  const Json id = notification ? Json(nullptr) : message["id"];
  const std::string method = message["method"].get<std::string>();
  const Json* params = message.contains("params") ? &message["params"] : nullptr;
  std::optional<Json> response;
  if (method == "initialize") {
    response = response_ok(id, core::initialize_result());
  } else if (method == "ping") {
    response = response_ok(id, Json::object());
  } else if (method == "skills/list" || method == "skills/get" || method == "resources/list" ||
             method == "resources/read") {
    auto r = mcp_resource_method(method, params);
    response = r ? response_ok(id, std::move(*r)) : response_error(id, r.error().code, r.error().message);
  } else if (method == "tools/list") {
    core::DriverCore& core = runtime_->core();
    Json result = Json::object();
    result["tools"] = core::tools_list(core.tools, *core.policies);
    response = response_ok(id, std::move(result));
  } else if (method == "tools/call") {
    Json p = params ? *params : Json(nullptr);
    auto op = call_tool(p);
    Json result = co_await std::move(op);
    response = response_ok(id, std::move(result));
  } else if (notification) {
    co_return std::nullopt;
  } else {
    response = response_error(id, -32601, "no method " + method);
  }
  if (notification) co_return std::nullopt;
  co_return to_text(*response);
}

std::optional<std::string> McpServer::handle_line_sync(std::string line) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, handle_line(std::move(line)), asio::use_future);
  io.run();
  return fut.get();
}

int McpServer::serve(int in_fd, int out_fd) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back([&io] { io.run(); });

  std::mutex out_mu;
  auto write_line = [&](const std::string& text) {
    std::lock_guard l(out_mu);
    std::string line = text + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(out_fd, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  };

  std::string buffer;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(in_fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      auto task = handle_line(std::move(line));
      asio::co_spawn(io, std::move(task), [&write_line](std::exception_ptr fault, std::optional<std::string> reply) {
        if (fault) {
          log_line("a request ended with an internal fault");
          return;
        }
        if (reply) write_line(*reply);
      });
    }
  }
  if (buffer.find_first_not_of(" \t\r") != std::string::npos) {
    auto task = handle_line(std::move(buffer));
    asio::co_spawn(io, std::move(task), [&write_line](std::exception_ptr fault, std::optional<std::string> reply) {
      if (!fault && reply) write_line(*reply);
    });
  }
  guard.reset();
  for (auto& t : workers) t.join();
  return 0;
}

}  // namespace kiv::sdk
