// browser_set_input_files and browser_download, and their path checks.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <map>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "browser/tool_bodies.hpp"
#include "kiv/core/browser/file_transfer.hpp"
#include "kiv/core/browser/semantic_snapshot.hpp"

namespace kiv::core {

namespace fs = std::filesystem;

namespace {

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Component-wise equality that ignores repeated and trailing separators
// and "." components.
bool same_components(const fs::path& a, const fs::path& b) {
  auto parts = [](const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p) {
      auto s = c.string();
      if (s.empty() || s == ".") continue;
      out.push_back(s);
    }
    return out;
  };
  return parts(a) == parts(b);
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

}  // namespace

std::variant<fs::path, std::string> check_destination_root(const std::string& text) {
  if (text.empty() || text[0] != '/') return std::string("destination_root must be absolute");
  struct stat st {};
  if (::lstat(text.c_str(), &st) != 0) return std::string("destination_root must be an existing directory");
  if (S_ISLNK(st.st_mode)) return std::string("destination_root must name the directory directly, not a symlink");
  if (!S_ISDIR(st.st_mode)) return std::string("destination_root must be an existing directory");
  std::error_code ec;
  auto canonical = fs::canonical(text, ec);
  if (ec) return std::string("destination_root could not be canonicalized");
  if (!same_components(canonical, fs::path(text))) return std::string("destination_root must already be in canonical form");
  return canonical;
}

namespace {

// Checks 1 to 5 of a completed download; the path and its size.
std::variant<std::pair<fs::path, std::uint64_t>, std::string> checked_download(const fs::path& root,
                                                                               const std::string& guid) {
  fs::path rel(guid);
  if (guid.empty() || guid == "." || guid == ".." || guid.find('/') != std::string::npos || rel.is_absolute())
    return std::string("the browser returned an invalid opaque download id");
  fs::path path = root / guid;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return std::string("the completed download could not be proven inside the approved directory");
  if (!S_ISREG(st.st_mode)) return std::string("the completed download is not a direct regular file");
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (ec) return std::string("the completed download could not be canonicalized");
  auto croot = fs::canonical(root, ec);
  if (ec || !same_components(canonical.parent_path(), croot))
    return std::string("the completed download escaped the approved directory");
  return std::pair{canonical, static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

std::variant<std::uint64_t, std::string> verify_completed_download(const fs::path& root, const std::string& guid) {
  auto c = checked_download(root, guid);
  if (auto* e = std::get_if<std::string>(&c)) return *e;
  return std::get<0>(c).second;
}

void remove_partial_download(const fs::path& root, const std::string& guid) {
  auto c = checked_download(root, guid);
  if (auto* ok = std::get_if<0>(&c)) ::unlink(ok->first.c_str());
}

std::string format_wait_duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 != 0) return std::to_string(d.count()) + " ms";
  return std::to_string(d.count() / 1000) + " seconds";
}

UploadStaging::~UploadStaging() {
  std::lock_guard lock(mu_);
  if (root_) {
    std::error_code ec;
    fs::remove_all(*root_, ec);
  }
}

std::optional<fs::path> UploadStaging::root() const {
  std::lock_guard lock(mu_);
  return root_;
}

std::optional<std::string> UploadStaging::check(const std::string& path) {
  if (path.empty() || path[0] != '/') return "every upload path must be absolute";
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "an approved upload path does not exist";
  if (!S_ISREG(st.st_mode)) return "upload paths must name regular files directly, not links or directories";
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (ec) return "an upload path could not be canonicalized";
  return std::nullopt;
}

std::variant<std::string, std::string> UploadStaging::stage(const std::string& path) {
  using Out = std::variant<std::string, std::string>;
  auto fail = [](const char* m) { return Out(std::in_place_index<1>, m); };
  if (auto e = check(path)) return Out(std::in_place_index<1>, *e);
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (ec) return fail("an upload path could not be canonicalized");
  // The copy is made from what this descriptor names: a link swapped in
  // after the checks above is refused, not followed.
  Fd in(::open(canonical.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat fst {};
  if (in.fd < 0 || ::fstat(in.fd, &fst) != 0 || !S_ISREG(fst.st_mode))
    return fail("upload paths must name regular files directly, not links or directories");
  std::lock_guard lock(mu_);
  if (!root_) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string base = runtime != nullptr && runtime[0] == '/' ? runtime : "/tmp";
    std::string templ = base + "/kiv-uploads-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) return fail("the private upload folder could not be created");
    root_ = fs::path(buf.data());
  }
  fs::path dir = *root_ / std::to_string(next_++);
  if (::mkdir(dir.c_str(), 0700) != 0) return fail("the private upload folder could not be created");
  fs::path copy = dir / canonical.filename();
  Fd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) return fail("the approved file could not be copied for the browser");
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(in.fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("the approved file could not be copied for the browser");
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.fd, chunk + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail("the approved file could not be copied for the browser");
      done += w;
    }
  }
  return Out(std::in_place_index<0>, copy.string());
}

namespace browser_tool_bodies {
namespace {

namespace asio = boost::asio;

// One staging folder per engine, kept while the engine lives: the page may
// read an assigned file at any later submit.
std::shared_ptr<UploadStaging> staging_of(BrowserEngine& engine) {
  return engine.keep_alive<UploadStaging>("upload_staging");
}

const EngineScript kActivate("function() { this.click(); }");

}  // namespace

Task<BrowserOutcome> set_input_files(BrowserEngine& engine, const Json& args) {
  auto t = required_string_arg(args, "target_id");
  auto b = required_string_arg(args, "tab_id");
  auto r = required_string_arg(args, "ref");
  if (auto* e = std::get_if<ToolResult>(&t)) co_return std::move(*e);
  if (auto* e = std::get_if<ToolResult>(&b)) co_return std::move(*e);
  if (auto* e = std::get_if<ToolResult>(&r)) co_return std::move(*e);
  const auto& target_id = std::get<std::string>(t);
  const auto& tab_id = std::get<std::string>(b);
  const auto& ref = std::get<std::string>(r);
  auto files = args.is_object() ? args.find("files") : args.end();
  if (!args.is_object() || files == args.end() || !files->is_array())
    co_return error_result_from_string("files must be a non-empty array of absolute paths");
  if (files->empty() || files->size() > 32) co_return error_result_from_string("files must contain between 1 and 32 paths");
  for (const auto& f : *files) {
    if (!f.is_string()) co_return error_result_from_string("every files entry must be a string");
    if (auto e = UploadStaging::check(f.get<std::string>())) co_return error_result_from_string(*e);
  }
  auto label = require_explicit_session(args);
  if (auto* e = std::get_if<ToolResult>(&label)) co_return std::move(*e);
  const auto& owner = std::get<std::string>(label);

  auto found = engine.lookup_browser_binding(owner, target_id);
  if (auto* refused = refusal_of(found)) co_return *refused;
  const BoundTab* tab = std::get<BrowserBinding>(found).find_tab(tab_id);
  if (tab == nullptr) {
    co_return BrowserRefusal(BrowserRefusalCode::browser_tab_not_found,
                             "tab " + tab_id + " is not known for target " + target_id);
  }
  auto gate = co_await lock_tab(engine, std::get<BrowserBinding>(found), *tab);
  auto live = co_await revalidate_browser_binding(engine, owner, target_id, tab_id, true);
  if (auto* refused = refusal_of(live)) co_return *refused;
  if (auto refused = semantic_ref_refusal(engine, owner, target_id, tab_id, ref, SemanticActionKind::upload,
                                          "the semantic ref is not a file-upload control"))
    co_return *refused;
  auto prepared = co_await prepare_action_target(engine, owner, target_id, tab_id, ref);
  if (auto* refused = refusal_of(prepared)) co_return *refused;
  const auto& at = std::get<ActionTarget>(prepared);
  auto described = co_await send_cdp_command(at.frame.connection, "DOM.describeNode",
                                             json_member("backendNodeId", at.ref->record.backend_node_id),
                                             at.frame.session_id);
  if (!described.ok()) {
    co_return BrowserRefusal(BrowserRefusalCode::browser_ref_stale, "the upload ref no longer resolves in the live page");
  }
  bool file_input = false;
  if (auto node = described.result().find("node"); node != described.result().end() && node->is_object()) {
    auto name = node->find("nodeName");
    auto attrs = node->find("attributes");
    if (name != node->end() && name->is_string() && ieq(name->get_ref<const std::string&>(), "input") &&
        attrs != node->end() && attrs->is_array()) {
      for (std::size_t i = 0; i + 1 < attrs->size(); i += 2) {
        const auto& k = (*attrs)[i];
        const auto& v = (*attrs)[i + 1];
        if (k.is_string() && v.is_string() && ieq(k.get_ref<const std::string&>(), "type") &&
            ieq(v.get_ref<const std::string&>(), "file"))
          file_input = true;
      }
    }
  }
  if (!file_input) {
    co_return BrowserRefusal(BrowserRefusalCode::browser_action_unavailable,
                             "the live ref is not an input[type=file] element");
  }
  // The paths are checked and copied only now, just before the browser is
  // given them, so the copies reflect the files at this moment.
  auto staging = staging_of(engine);
  Json copies = Json::array();
  for (const auto& f : *files) {
    auto staged = staging->stage(f.get<std::string>());
    if (staged.index() == 1) co_return error_result_from_string(std::get<1>(staged));
    copies.push_back(std::get<0>(staged));
  }
  Json p = Json::object();
  p["backendNodeId"] = at.ref->record.backend_node_id;
  p["files"] = std::move(copies);
  auto set = co_await cdp_send_task(at.frame.connection, "DOM.setFileInputFiles", p, at.frame.session_id,
                                    kCdpReplyTimeout, CdpCaller::file_transfer);
  if (!set.ok()) {
    co_return BrowserRefusal(BrowserRefusalCode::browser_action_unavailable,
                             "the browser refused the exact file input assignment: " + set.error);
  }
  Json s = Json::object();
  s["status"] = "ok";
  s["target_id"] = target_id;
  s["tab_id"] = tab_id;
  s["ref"] = ref;
  s["frame"] = ref_frame_kind_word(at.ref->record.frame_kind);
  s["file_count"] = files->size();
  ToolResult result = text_result("assigned " + std::to_string(files->size()) + " file(s) in " + tab_id);
  result.set_structured(std::move(s));
  co_return result;
}

Task<BrowserOutcome> download(BrowserEngine& engine, const Json& args) {
  auto session = required_string_arg(args, "session");
  if (auto* e = std::get_if<ToolResult>(&session)) co_return std::move(*e);
  const auto& owner = std::get<std::string>(session);
  auto trimmed_empty = owner.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
  if (trimmed_empty || owner == "default")
    co_return error_result_from_string("browser_download requires an explicit non-default session");
  auto t = required_string_arg(args, "target_id");
  auto b = required_string_arg(args, "tab_id");
  auto r = required_string_arg(args, "ref");
  auto d = required_string_arg(args, "destination_root");
  if (auto* e = std::get_if<ToolResult>(&t)) co_return std::move(*e);
  if (auto* e = std::get_if<ToolResult>(&b)) co_return std::move(*e);
  if (auto* e = std::get_if<ToolResult>(&r)) co_return std::move(*e);
  if (auto* e = std::get_if<ToolResult>(&d)) co_return std::move(*e);
  const auto& target_id = std::get<std::string>(t);
  const auto& tab_id = std::get<std::string>(b);
  const auto& ref = std::get<std::string>(r);
  auto approved = args.find("_kiv_browser_download_mcp_host_approved");
  if (approved == args.end() || *approved != true) {
    co_return BrowserRefusal(BrowserRefusalCode::browser_consent_required,
                             "browser_download requires approval through the MCP host's destructive-tool confirmation "
                             "flow");
  }
  auto root_checked = check_destination_root(std::get<std::string>(d));
  if (auto* e = std::get_if<std::string>(&root_checked)) co_return error_result_from_string(*e);
  const fs::path root = std::get<fs::path>(root_checked);
  std::chrono::milliseconds limit{30000};
  if (auto it = args.find("timeout_ms"); it != args.end()) {
    if (!it->is_number_integer() || (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() < 0))
      co_return error_result_from_string("timeout_ms must be a positive integer number of milliseconds");
    auto v = it->get<std::uint64_t>();
    if (v < 1 || v > 600000) co_return error_result_from_string("timeout_ms must be between 1 and 600000");
    limit = std::chrono::milliseconds(v);
  }

  auto found = engine.lookup_browser_binding(owner, target_id);
  if (auto* refused = refusal_of(found)) co_return *refused;
  const BoundTab* tab = std::get<BrowserBinding>(found).find_tab(tab_id);
  if (tab == nullptr) {
    co_return BrowserRefusal(BrowserRefusalCode::browser_tab_not_found,
                             "tab " + tab_id + " is not known for target " + target_id);
  }
  auto gate = co_await lock_tab(engine, std::get<BrowserBinding>(found), *tab);
  // Download behaviour is browser-wide: one download call at a time.
  TabGateKey process_key{ProcessFingerprint{}, "download_behavior"};
  auto executor = co_await asio::this_coro::executor;
  auto behavior_lock = co_await engine.tab_gates().lock_gate(std::move(process_key), executor);
  auto live = co_await revalidate_browser_binding(engine, owner, target_id, tab_id, true);
  if (auto* refused = refusal_of(live)) co_return *refused;
  if (auto refused = semantic_ref_refusal(engine, owner, target_id, tab_id, ref, SemanticActionKind::click,
                                          "the semantic ref does not declare an activation action"))
    co_return *refused;
  auto prepared = co_await prepare_action_target(engine, owner, target_id, tab_id, ref);
  if (auto* refused = refusal_of(prepared)) co_return *refused;
  const auto& at = std::get<ActionTarget>(prepared);
  const auto& connection = at.binding.connection;
  auto tree = co_await send_cdp_command(connection, "Page.getFrameTree", Json::object(), at.tab_session);
  if (!tree.ok()) {
    co_return BrowserRefusal(BrowserRefusalCode::browser_route_unavailable, "the exact tab's main frame could not be proven");
  }
  const nlohmann::json* main_id = nullptr;
  try {
    main_id = &tree.result().at(nlohmann::json::json_pointer("/frameTree/frame/id"));
  } catch (...) {
  }
  if (main_id == nullptr || !main_id->is_string()) {
    co_return BrowserRefusal(BrowserRefusalCode::browser_route_unavailable,
                             "Page.getFrameTree did not identify the exact tab's main frame");
  }
  std::string expected_frame = at.ref->record.frame ? at.ref->record.frame->frame_id : main_id->get<std::string>();
  auto resolved = co_await send_cdp_command(connection, "DOM.resolveNode",
                                            json_member("backendNodeId", at.ref->record.backend_node_id), at.frame.session_id);
  if (!resolved.ok()) {
    co_return BrowserRefusal(BrowserRefusalCode::browser_ref_stale, "the download ref no longer resolves in the live page");
  }
  auto oid = resolved.result().find("object");
  if (oid == resolved.result().end() || !oid->is_object() || !oid->contains("objectId") ||
      !(*oid)["objectId"].is_string()) {
    co_return BrowserRefusal(BrowserRefusalCode::browser_ref_stale, "the download ref has no live page object");
  }
  std::string object_id = (*oid)["objectId"].get<std::string>();

  EventStream events = subscribe_events(*connection->shared);
  // The tab's own browser context, when it has one, keeps the behaviour off
  // every other context's downloads.
  std::optional<std::string> context_id;
  auto info = co_await send_cdp_command(connection, "Target.getTargetInfo", json_member("targetId", at.tab.cdp_target_id));
  if (info.ok()) {
    try {
      const auto& c = info.result().at(nlohmann::json::json_pointer("/targetInfo/browserContextId"));
      if (c.is_string()) context_id = c.get<std::string>();
    } catch (...) {
    }
  }
  auto reset = [&]() -> Task<void> {
    Json p = Json::object();
    p["behavior"] = "default";
    if (context_id) p["browserContextId"] = *context_id;
    (void)co_await cdp_send_task(connection, "Browser.setDownloadBehavior", p, std::nullopt, kCdpReplyTimeout,
                                 CdpCaller::file_transfer);
  };
  Json behavior = Json::object();
  behavior["behavior"] = "allowAndName";
  if (context_id) behavior["browserContextId"] = *context_id;
  behavior["downloadPath"] = root.string();
  behavior["eventsEnabled"] = true;
  auto configured = co_await cdp_send_task(connection, "Browser.setDownloadBehavior", behavior, std::nullopt,
                                           kCdpReplyTimeout, CdpCaller::file_transfer);
  if (!configured.ok()) {
    co_await reset();
    co_return BrowserRefusal(BrowserRefusalCode::browser_action_unavailable,
                             "the browser could not configure the approved download");
  }
  Json activate = Json::object();
  activate["objectId"] = object_id;
  activate["functionDeclaration"] = kActivate.text();
  activate["userGesture"] = true;
  activate["awaitPromise"] = false;
  auto clicked = co_await send_cdp_command(connection, "Runtime.callFunctionOn", activate, at.frame.session_id);
  if (!clicked.ok() || clicked.result().contains("exceptionDetails")) {
    co_await reset();
    co_return BrowserRefusal(BrowserRefusalCode::browser_ref_stale, "the exact download ref could not be activated");
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  enum class End { completed, canceled, closed, timed_out } end = End::timed_out;
  std::optional<std::string> guid;
  // Downloads that other pages start while the behaviour is set land in
  // the approved folder too: each is followed to its end (true once it
  // completed or was canceled) and its file removed when the call ends.
  std::map<std::string, bool> others;
  auto unfinished_others = [&] {
    return std::any_of(others.begin(), others.end(), [](const auto& o) { return !o.second; });
  };
  // Takes one event; true when it ends the call's own download.
  auto take = [&](const CdpEvent& event) {
    const Json& p = event.params.get();
    if (!p.is_object()) return false;
    auto g = p.find("guid");
    if (g == p.end() || !g->is_string()) return false;
    const auto& id = g->get_ref<const std::string&>();
    if (event.method == "Browser.downloadWillBegin") {
      auto f = p.find("frameId");
      bool ours = !guid && end == End::timed_out && f != p.end() && f->is_string() &&
                  f->get_ref<const std::string&>() == expected_frame;
      if (ours) guid = id;
      else if (id != guid) others.emplace(id, false);
      return false;
    }
    if (event.method != "Browser.downloadProgress") return false;
    auto st = p.find("state");
    const bool finished = st != p.end() && (*st == "completed" || *st == "canceled");
    if (auto o = others.find(id); o != others.end()) {
      if (finished) o->second = true;
      return false;
    }
    if (!guid || id != *guid || !finished) return false;
    end = *st == "completed" ? End::completed : End::canceled;
    return true;
  };
  // Ready events are taken before the closure and the deadline are looked at.
  for (;;) {
    CdpEvent ready;
    auto polled = events.try_next(ready);
    if (polled == EventStream::Poll::event) {
      if (take(ready)) break;
      continue;
    }
    if (polled == EventStream::Poll::ended || connection->shared->closed.load()) {
      end = End::closed;
      break;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    auto event = co_await events.next(deadline - now);
    if (event && take(*event)) break;
  }
  // Others still running would write their file after it is removed: they
  // are followed a short while longer, never past the call's own deadline.
  const auto grace_end = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(2));
  while (end != End::closed && unfinished_others()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= grace_end) break;
    auto event = co_await events.next(grace_end - now);
    if (!event) break;
    (void)take(*event);
  }
  co_await reset();
  for (const auto& other : others) remove_partial_download(root, other.first);
  switch (end) {
    case End::completed: {
      auto size = verify_completed_download(root, *guid);
      if (auto* e = std::get_if<std::string>(&size)) co_return BrowserRefusal(BrowserRefusalCode::browser_action_unavailable, *e);
      Json s = Json::object();
      s["status"] = "completed";
      s["download_id"] = *guid;
      s["bytes"] = std::get<std::uint64_t>(size);
      ToolResult result = text_result("browser download completed");
      result.set_structured(std::move(s));
      co_return result;
    }
    case End::canceled:
      remove_partial_download(root, *guid);
      co_return BrowserRefusal(BrowserRefusalCode::browser_action_unavailable, "the approved browser download was canceled");
    case End::closed:
      if (guid) remove_partial_download(root, *guid);
      co_return BrowserRefusal(BrowserRefusalCode::browser_action_unavailable,
                               "the browser connection closed before the approved download completed");
    case End::timed_out:
      if (guid) remove_partial_download(root, *guid);
      co_return BrowserRefusal(BrowserRefusalCode::browser_action_unavailable,
                               "the approved browser download did not complete within " + format_wait_duration(limit));
  }
  co_return BrowserRefusal(BrowserRefusalCode::browser_action_unavailable, "the approved browser download failed");
}

}  // namespace browser_tool_bodies
}  // namespace kiv::core
