#include "kiv/core/browser/page_tools_binding.hpp"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "authz/digest.hpp"
#include "kiv/core/authz/browser_origin.hpp"
#include "kiv/core/browser/browser_engine.hpp"
#include "kiv/core/browser/browser_tools.hpp"
#include "kiv/core/browser/endpoint_origin.hpp"
#include "kiv/core/pipeline/process_fingerprint.hpp"

namespace kiv::core {

namespace {

std::optional<std::string> nonempty_string(const Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Unicode white space as URL text may carry it around (ASCII blanks and the
// no-break and other spaces in their UTF-8 forms).
std::string trim_unicode_space(const std::string& s) {
  static const char* const kSpaces[] = {" ", "\t", "\n", "\v", "\f", "\r", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
                                        "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
                                        "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
                                        "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
                                        "\xE3\x80\x80"};
  std::size_t begin = 0, end = s.size();
  for (bool moved = true; moved && begin < end;) {
    moved = false;
    for (const char* sp : kSpaces) {
      std::string_view w(sp);
      if (s.compare(begin, w.size(), w) == 0 && begin + w.size() <= end) {
        begin += w.size();
        moved = true;
        break;
      }
    }
  }
  for (bool moved = true; moved && end > begin;) {
    moved = false;
    for (const char* sp : kSpaces) {
      std::string_view w(sp);
      if (end - begin >= w.size() && s.compare(end - w.size(), w.size(), w) == 0) {
        end -= w.size();
        moved = true;
        break;
      }
    }
  }
  return s.substr(begin, end - begin);
}

// The scheme of a URL text (lower-cased), when it starts with one.
std::optional<std::string> scheme_of(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i) {
    char c = url[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return ascii_lower(url.substr(0, colon));
}

// Schemes whose URLs have a tuple origin; every other scheme's origin is
// opaque ("null").
bool tuple_origin_scheme(const std::string& scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

std::string owner_key(const std::string& label) {
  // Bindings are filed under the session label, inside a driver runtime as
  // outside one, so both lookups meet.
  return label;
}

}  // namespace

std::string_view browser_action_class(std::string_view tool) {
  if (tool == "get_browser_state") return "page_observation";
  if (tool == "browser_navigate") return "navigation";
  if (tool == "browser_dialog") return "page_dialog_resolution";
  return "page_input";
}

std::variant<std::string, BrowserToolError> live_origin_of_url(const std::string& url) {
  const std::string trimmed = trim_unicode_space(url);
  if (trimmed == "about:blank") return std::string("about:blank");
  const BrowserToolError invalid{"the live top-level browser URL is invalid", BrowserRefusalCode::browser_wrong_target_refused};
  auto scheme = scheme_of(trimmed);
  if (!scheme) return invalid;
  if (tuple_origin_scheme(*scheme)) {
    auto origin = canonical_browser_origin(trimmed);
    if (!origin) return invalid;
    return *origin;
  }
  // An opaque origin names nothing to compare, so the URL itself is bound.
  return *scheme + ":sha256:" + authz_detail::sha256_hex(url);
}

std::variant<std::string, BrowserToolError> parse_destination_url(const std::string& url) {
  if (ascii_lower(url).rfind("about:", 0) == 0) return std::string("about:");
  const BrowserToolError invalid{"the destination URL is invalid", std::nullopt};
  auto scheme = scheme_of(trim_unicode_space(url));
  if (!scheme) return invalid;
  if (!tuple_origin_scheme(*scheme)) return std::string("null");
  auto origin = canonical_browser_origin(url);
  if (!origin) return invalid;
  return *origin;
}

Task<std::variant<Json, BrowserToolError>> resolve_browser_tab_binding(BrowserEngine& engine, Json args,
                                                                       std::string tool) {
  using Out = std::variant<Json, BrowserToolError>;
  auto session = nonempty_string(args, "session");
  if (!session) co_return Out(BrowserToolError{"the browser operation requires an explicit session", std::nullopt});
  auto target = nonempty_string(args, "target_id");
  if (!target) co_return Out(BrowserToolError{"the browser operation requires an exact target_id", std::nullopt});
  auto tab_id = nonempty_string(args, "tab_id");
  if (!tab_id) co_return Out(BrowserToolError{"the browser operation requires an exact tab_id", std::nullopt});
  const std::string owner = owner_key(*session);

  auto revalidated = co_await revalidate_browser_binding(engine, owner, *target, *tab_id, false);
  if (auto* r = refusal_of(revalidated)) co_return Out(BrowserToolError{r->message, r->code});
  const BrowserBinding binding = std::get<BrowserBinding>(std::move(revalidated));
  const BoundTab* tab = binding.find_tab(*tab_id);
  if (tab == nullptr)
    co_return Out(BrowserToolError{"tab " + *tab_id + " is not known for target " + *target,
                                   BrowserRefusalCode::browser_tab_not_found});
  const BoundTab bound = *tab;
  auto session_read = co_await tab_session(engine, binding, bound);
  if (auto* r = refusal_of(session_read)) co_return Out(BrowserToolError{r->message, r->code});
  const std::string tab_session_id = std::get<std::string>(session_read);
  auto reading = prove_live_origin(binding.connection, tab_session_id, bound.cdp_target_id);
  auto url_read = co_await std::move(reading);
  if (auto* r = refusal_of(url_read)) co_return Out(BrowserToolError{r->message, r->code});
  auto live = live_origin_of_url(std::get<std::string>(url_read));
  if (auto* e = std::get_if<BrowserToolError>(&live)) co_return Out(*e);

  Json requested = nullptr;
  if (tool == "browser_navigate") {
    auto it = args.find("url");
    if (it == args.end() || !it->is_string())
      co_return Out(BrowserToolError{"browser_navigate requires a destination URL", std::nullopt});
    auto origin = parse_destination_url(it->get<std::string>());
    if (auto* e = std::get_if<BrowserToolError>(&origin)) co_return Out(*e);
    requested = std::get<std::string>(origin);
  }

  Json id = Json::object();
  id["kind"] = "authenticated_browser_tab";
  id["target_id"] = *target;
  id["tab_id"] = *tab_id;
  id["pid"] = binding.pid;
  id["process_fingerprint"] = process_fingerprint_to_json(binding.process_fingerprint);
  id["binding_generation"] = binding.generation;
  id["cdp_target_id"] = bound.cdp_target_id;
  id["tab_generation"] = bound.tab_generation;
  id["live_origin"] = std::get<std::string>(live);
  id["requested_origin"] = requested;
  id["action_class"] = std::string(browser_action_class(tool));
  if (tool == "browser_dialog") {
    auto copy = [&](std::string_view key) {
      auto it = args.find(key);
      return it == args.end() ? Json(nullptr) : *it;
    };
    id["dialog_id"] = copy("dialog_id");
    id["dialog_action"] = copy("action");
    auto mode = args.find("delivery_mode");
    id["delivery_mode"] = mode != args.end() && mode->is_string() ? mode->get<std::string>() : std::string("background");
    auto prompt = args.find("prompt_text");
    id["prompt_text_present"] = prompt != args.end() && prompt->is_string();
  }
  co_return Out(std::move(id));
}

Task<bool> find_tool_browser_binding(BrowserEngine& engine, Json args) {
  auto session = nonempty_string(args, "session");
  if (!session) co_return false;
  const std::string owner = owner_key(*session);
  std::optional<std::int64_t> pid;
  if (auto it = args.find("pid"); it != args.end()) {
    if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX))
      pid = it->get<std::int64_t>();
  }
  if (!pid) {
    auto target = args.find("target_id");
    if (target == args.end() || !target->is_string()) co_return false;
    auto found = engine.lookup_browser_binding(owner, target->get<std::string>());
    if (auto* b = std::get_if<BrowserBinding>(&found)) pid = b->pid;
  }
  if (!pid) co_return false;
  // A prepared browser is still the same process while the pipe it was
  // launched with is open: its pid may be reused once it has ended.
  auto same_process = [](const std::optional<PreparedBrowser>& p) {
    return p && p->connection && !p->connection->shared->closed.load();
  };
  if (same_process(engine.find_prepared_browser(*pid, owner))) co_return true;
  co_return same_process(engine.find_prepared_browser(*pid, *session));
}

}  // namespace kiv::core
