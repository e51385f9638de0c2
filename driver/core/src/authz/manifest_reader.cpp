// Strict reading of a capability manifest from YAML into its Raw records.
//
// The YAML library resolves an empty value, `~` and `null` to one null node;
// where the format tells them apart, the source text at the node's mark
// decides. Errors carry the path of the failing value and its 1-based line
// and column.
#include <cmath>
#include <cstdlib>
#include <span>

#include <nlohmann/json.hpp>
// The library's inline node code trips a false dangling-pointer warning.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#include <yaml-cpp/yaml.h>
#pragma GCC diagnostic pop

#include "kiv/contract/record.hpp"
#include "kiv/core/authz/manifest_records.hpp"

namespace kiv::core {
namespace {

struct ReadFailure {
  std::string text;
};

using Int128 = __int128;

// A plain scalar resolved by the YAML core schema.
struct Resolved {
  enum class Kind { null, boolean, integer, big_integer, floating, string } kind = Kind::string;
  bool b = false;
  Int128 i = 0;
  double f = 0;
};

bool all_digits(std::string_view s, int radix) {
  if (s.empty()) return false;
  for (char c : s) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : 99;
    if (d >= radix) return false;
  }
  return true;
}

Resolved resolve_plain(const std::string& s) {
  Resolved r;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
    r.kind = Resolved::Kind::null;
    return r;
  }
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    r.kind = Resolved::Kind::boolean;
    r.b = s[0] == 't' || s[0] == 'T';
    return r;
  }
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  int radix = 0;
  if (body.size() > 2 && body[0] == '0' && body[1] == 'x' && all_digits(body.substr(2), 16)) radix = 16;
  else if (body.size() > 2 && body[0] == '0' && body[1] == 'o' && all_digits(body.substr(2), 8)) radix = 8;
  else if (body.size() > 2 && body[0] == '0' && body[1] == 'b' && all_digits(body.substr(2), 2)) radix = 2;
  else if (all_digits(body, 10) && (body.size() == 1 || body[0] != '0')) radix = 10;
  if (radix != 0) {
    std::string_view digits = radix == 10 ? body : body.substr(2);
    Int128 v = 0;
    bool overflow = false;
    const Int128 limit = (~static_cast<unsigned __int128>(0)) >> 1;
    for (char c : digits) {
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
      if (v > (limit - d) / radix) {
        overflow = true;
        break;
      }
      v = v * radix + d;
    }
    if (!overflow) {
      r.kind = Resolved::Kind::integer;
      r.i = negative ? -v : v;
      return r;
    }
    if (radix == 10) {
      r.kind = Resolved::Kind::floating;
      r.f = std::strtod(s.c_str(), nullptr);
      return r;
    }
    r.kind = Resolved::Kind::string;
    return r;
  }
  // Floats: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, .inf, .nan
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    r.kind = Resolved::Kind::floating;
    r.f = negative ? -INFINITY : INFINITY;
    return r;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    r.kind = Resolved::Kind::floating;
    r.f = NAN;
    return r;
  }
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  // Digits alone that are not an integer (a leading zero) stay text.
  if (body.find_first_of(".eE") == std::string_view::npos) return r;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
    if (int_digits == 0 && frac_digits == 0) return r;
  } else if (int_digits == 0) {
    return r;
  }
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return r;
  }
  if (i != body.size()) return r;
  r.kind = Resolved::Kind::floating;
  r.f = std::strtod(s.c_str(), nullptr);
  return r;
}

std::string int128_text(Int128 v) {
  if (v == 0) return "0";
  bool neg = v < 0;
  unsigned __int128 u = neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  std::string out;
  while (u != 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  if (neg) out.insert(out.begin(), '-');
  return out;
}

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == '~' || static_cast<unsigned char>(c) >= 0x80;
}

class Reader {
 public:
  explicit Reader(std::string_view source) : src_(source) {}

  [[noreturn]] void fail(const YAML::Node& at, std::string message) const {
    std::string text;
    if (!path_.empty()) {
      for (const auto& seg : path_) {
        if (!text.empty() && seg.front() != '[') text += '.';
        text += seg;
      }
      text += ": ";
    }
    text += message;
    auto mark = at.Mark();
    if (!mark.is_null()) text += " at line " + std::to_string(mark.line + 1) + " column " + std::to_string(mark.column + 1);
    throw ReadFailure{std::move(text)};
  }

  // For a null node: the null word written there, or none for an empty value.
  std::optional<std::string> null_word(const YAML::Node& n) const {
    auto mark = n.Mark();
    if (mark.is_null() || mark.pos < 0 || static_cast<std::size_t>(mark.pos) >= src_.size()) return std::nullopt;
    std::string_view at = src_.substr(static_cast<std::size_t>(mark.pos));
    for (std::string_view w : {"~", "null", "Null", "NULL"}) {
      if (at.substr(0, w.size()) == w && (at.size() == w.size() || !is_word_char(at[w.size()]))) return std::string(w);
    }
    return std::nullopt;
  }

  bool quoted(const YAML::Node& n) const { return n.Tag() == "!"; }
  static bool local_tag(const YAML::Node& n) {
    const std::string& t = n.Tag();
    return t.size() > 1 && t[0] == '!';
  }

  Resolved resolve(const YAML::Node& n) const {
    if (n.IsNull()) return Resolved{Resolved::Kind::null};
    if (quoted(n)) return Resolved{};
    return resolve_plain(n.Scalar());
  }

  std::string describe(const YAML::Node& n) const {
    if (n.IsSequence()) return "sequence";
    if (n.IsMap()) return "map";
    Resolved r = resolve(n);
    switch (r.kind) {
      case Resolved::Kind::null: return "unit value";
      case Resolved::Kind::boolean: return r.b ? "boolean `true`" : "boolean `false`";
      case Resolved::Kind::integer:
      case Resolved::Kind::big_integer: return "integer `" + int128_text(r.i) + "`";
      case Resolved::Kind::floating: return "floating point `" + contract::format_float(r.f) + "`";
      case Resolved::Kind::string: break;
    }
    return contract::describe_value(Json(n.Scalar()));
  }

  [[noreturn]] void invalid_type(const YAML::Node& n, std::string_view expected) const {
    fail(n, "invalid type: " + describe(n) + ", expected " + std::string(expected));
  }
  [[noreturn]] void invalid_value(const YAML::Node& n, std::string_view expected) const {
    fail(n, "invalid value: " + describe(n) + ", expected " + std::string(expected));
  }

  struct PathScope {
    Reader& r;
    PathScope(Reader& reader, std::string seg) : r(reader) { r.path_.push_back(std::move(seg)); }
    ~PathScope() { r.path_.pop_back(); }
  };

  template <class R>
  struct Field {
    std::string_view key;
    bool required;
    void (*read)(Reader&, const YAML::Node&, R&);
  };

  template <class R>
  void record(const YAML::Node& n, std::string_view expectation, std::span<const Field<R>> fields, R& out) {
    if (n.IsNull()) {
      if (null_word(n)) invalid_type(n, expectation);
    } else if (!n.IsMap()) {
      invalid_type(n, expectation);
    }
    std::vector<bool> seen(fields.size(), false);
    if (n.IsMap()) {
      for (auto it = n.begin(); it != n.end(); ++it) {
        const YAML::Node key = it->first;  // a copy: the iterator's value is a temporary
        if (key.IsSequence() || key.IsMap()) invalid_type(key, "field identifier");
        std::string name = key.IsNull() ? null_word(key).value_or("") : key.Scalar();
        std::size_t idx = fields.size();
        for (std::size_t i = 0; i < fields.size(); ++i)
          if (fields[i].key == name) idx = i;
        if (idx == fields.size()) {
          std::vector<std::string_view> keys;
          for (const auto& f : fields) keys.push_back(f.key);
          fail(key, contract::unknown_field(name, keys));
        }
        if (seen[idx]) fail(key, contract::duplicate_field(name));
        seen[idx] = true;
        PathScope scope(*this, name);
        fields[idx].read(*this, it->second, out);
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required && !seen[i]) fail(n, contract::missing_field(fields[i].key));
  }

  template <class T, class F>
  std::vector<T> list(const YAML::Node& n, F&& element) {
    std::vector<T> out;
    if (n.IsNull()) {
      if (null_word(n)) invalid_type(n, "a sequence");
      return out;
    }
    if (!n.IsSequence()) invalid_type(n, "a sequence");
    std::size_t i = 0;
    for (auto it = n.begin(); it != n.end(); ++it, ++i) {
      PathScope scope(*this, "[" + std::to_string(i) + "]");
      out.push_back(element(*it));
    }
    return out;
  }

  std::string text(const YAML::Node& n) const {
    if (n.IsSequence() || n.IsMap()) invalid_type(n, "a string");
    if (n.IsNull()) return null_word(n).value_or("");
    return n.Scalar();
  }

  std::optional<std::string> optional_text(const YAML::Node& n) const {
    if (n.IsNull()) return std::nullopt;
    return text(n);
  }

  bool boolean(const YAML::Node& n) const {
    if (!n.IsScalar() || quoted(n)) invalid_type(n, "a boolean");
    Resolved r = resolve_plain(n.Scalar());
    if (r.kind != Resolved::Kind::boolean) invalid_type(n, "a boolean");
    return r.b;
  }

  Int128 integer(const YAML::Node& n, std::string_view expected, Int128 lo, Int128 hi) const {
    if (!n.IsScalar() || quoted(n)) invalid_type(n, expected);
    Resolved r = resolve_plain(n.Scalar());
    if (r.kind != Resolved::Kind::integer) invalid_type(n, expected);
    if (lo == 0 && r.i < 0) invalid_type(n, expected);
    if (r.i < lo || r.i > hi) invalid_value(n, expected);
    return r.i;
  }
  std::int64_t i64(const YAML::Node& n) const {
    return static_cast<std::int64_t>(integer(n, "i64", INT64_MIN, INT64_MAX));
  }
  std::uint64_t u64(const YAML::Node& n) const { return static_cast<std::uint64_t>(integer(n, "u64", 0, UINT64_MAX)); }
  std::uint32_t u32(const YAML::Node& n) const { return static_cast<std::uint32_t>(integer(n, "u32", 0, UINT32_MAX)); }

  Json any_value(const YAML::Node& n) {
    if (local_tag(n)) invalid_type(n, "any valid JSON value");
    if (n.IsNull()) return Json(nullptr);
    if (n.IsSequence()) {
      Json a = Json::array();
      std::size_t i = 0;
      for (auto it = n.begin(); it != n.end(); ++it, ++i) {
        PathScope scope(*this, "[" + std::to_string(i) + "]");
        a.push_back(any_value(*it));
      }
      return a;
    }
    if (n.IsMap()) {
      Json o = Json::object();
      for (auto it = n.begin(); it != n.end(); ++it) {
        const YAML::Node key = it->first;  // a copy: the iterator's value is a temporary
        if (key.IsSequence() || key.IsMap()) invalid_type(key, "a string");
        std::string name = key.IsNull() ? null_word(key).value_or("") : key.Scalar();
        PathScope scope(*this, name);
        o[name] = any_value(it->second);
      }
      return o;
    }
    if (quoted(n)) return Json(n.Scalar());
    Resolved r = resolve_plain(n.Scalar());
    switch (r.kind) {
      case Resolved::Kind::null: return Json(nullptr);
      case Resolved::Kind::boolean: return Json(r.b);
      case Resolved::Kind::integer:
      case Resolved::Kind::big_integer:
        if (r.i >= INT64_MIN && r.i <= INT64_MAX) return Json(static_cast<std::int64_t>(r.i));
        if (r.i >= 0 && static_cast<unsigned __int128>(r.i) <= UINT64_MAX) return Json(static_cast<std::uint64_t>(r.i));
        fail(n, "JSON number out of range");
      case Resolved::Kind::floating:
        if (!std::isfinite(r.f)) return Json(nullptr);
        return Json(r.f);
      case Resolved::Kind::string: break;
    }
    return Json(n.Scalar());
  }

  RawPathResource path_resource(const YAML::Node& n) {
    if (local_tag(n)) fail(n, "untagged and internally tagged enums do not support enum input");
    if (n.IsScalar()) {
      if (quoted(n) || resolve_plain(n.Scalar()).kind == Resolved::Kind::string) return n.Scalar();
    }
    auto no_variant = [&]() { fail(n, "data did not match any variant of untagged enum RawPathResource"); };
    if (!n.IsMap()) no_variant();
    std::optional<std::string> dir;
    std::optional<bool> recursive;
    for (auto it = n.begin(); it != n.end(); ++it) {
      const YAML::Node key = it->first;  // a copy: the iterator's value is a temporary
      const YAML::Node value = it->second;
      if (!key.IsScalar()) continue;
      const std::string& name = key.Scalar();
      if (name == "dir") {
        if (dir) no_variant();
        if (!value.IsScalar() || !(quoted(value) || resolve_plain(value.Scalar()).kind == Resolved::Kind::string))
          no_variant();
        dir = value.Scalar();
      } else if (name == "recursive") {
        if (recursive) no_variant();
        if (!value.IsScalar() || quoted(value) || resolve_plain(value.Scalar()).kind != Resolved::Kind::boolean)
          no_variant();
        recursive = resolve_plain(value.Scalar()).b;
      }
    }
    if (!dir) no_variant();
    return RawPathDirectory{*dir, recursive.value_or(false)};
  }

 private:
  std::string_view src_;
  std::vector<std::string> path_;
};

using R = Reader;

RawWindowRef read_window_ref(R& r, const YAML::Node& n, std::string_view expectation) {
  static const R::Field<RawWindowRef> fields[] = {
      {"pid", true, [](R& r, const YAML::Node& v, RawWindowRef& o) { o.pid = r.i64(v); }},
      {"window_id", true, [](R& r, const YAML::Node& v, RawWindowRef& o) { o.window_id = r.u64(v); }},
  };
  RawWindowRef out;
  r.record<RawWindowRef>(n, expectation, fields, out);
  return out;
}

RawApplicationResource read_app(R& r, const YAML::Node& n) {
  using T = RawApplicationResource;
  static const R::Field<T> fields[] = {
      {"bundle_id", false, [](R& r, const YAML::Node& v, T& o) { o.bundle_id = r.optional_text(v); }},
      {"executable", false, [](R& r, const YAML::Node& v, T& o) { o.executable = r.optional_text(v); }},
      {"launch", false, [](R& r, const YAML::Node& v, T& o) { o.launch = r.boolean(v); }},
      {"windows", false, [](R& r, const YAML::Node& v, T& o) { o.windows = r.optional_text(v); }},
      {"terminate", false, [](R& r, const YAML::Node& v, T& o) { o.terminate = r.optional_text(v); }},
  };
  T out;
  r.record<T>(n, "struct RawApplicationResource", fields, out);
  return out;
}

RawBrowserResources read_browser(R& r, const YAML::Node& n) {
  using T = RawBrowserResources;
  static const R::Field<T> fields[] = {
      {"existing_profiles", false,
       [](R& r, const YAML::Node& v, T& o) {
         o.existing_profiles = r.list<RawExistingProfile>(
             v, [&](const YAML::Node& e) { return read_window_ref(r, e, "struct RawExistingProfile"); });
       }},
      {"profiles", false,
       [](R& r, const YAML::Node& v, T& o) {
         o.profiles = r.list<RawBrowserProfile>(v, [&](const YAML::Node& e) {
           static const R::Field<RawBrowserProfile> pf[] = {
               {"kind", true, [](R& r, const YAML::Node& v, RawBrowserProfile& p) { p.kind = r.text(v); }},
           };
           RawBrowserProfile p;
           r.record<RawBrowserProfile>(e, "struct RawBrowserProfile", pf, p);
           return p;
         });
       }},
      {"origins", false,
       [](R& r, const YAML::Node& v, T& o) {
         o.origins = r.list<std::string>(v, [&](const YAML::Node& e) { return r.text(e); });
       }},
  };
  T out;
  r.record<T>(n, "struct RawBrowserResources", fields, out);
  return out;
}

RawDesktopResources read_desktop(R& r, const YAML::Node& n) {
  using T = RawDesktopResources;
  static const R::Field<T> fields[] = {
      {"applications", false,
       [](R& r, const YAML::Node& v, T& o) {
         o.applications = r.list<std::int64_t>(v, [&](const YAML::Node& e) { return r.i64(e); });
       }},
      {"windows", false,
       [](R& r, const YAML::Node& v, T& o) {
         o.windows = r.list<RawDesktopWindow>(
             v, [&](const YAML::Node& e) { return read_window_ref(r, e, "struct RawDesktopWindow"); });
       }},
      {"display", false, [](R& r, const YAML::Node& v, T& o) { o.display = r.boolean(v); }},
  };
  T out;
  r.record<T>(n, "struct RawDesktopResources", fields, out);
  return out;
}

RawFileResources read_files(R& r, const YAML::Node& n) {
  using T = RawFileResources;
  static const R::Field<T> fields[] = {
      {"read", false,
       [](R& r, const YAML::Node& v, T& o) {
         o.read = r.list<RawPathResource>(v, [&](const YAML::Node& e) { return r.path_resource(e); });
       }},
      {"write", false,
       [](R& r, const YAML::Node& v, T& o) {
         o.write = r.list<RawPathResource>(v, [&](const YAML::Node& e) { return r.path_resource(e); });
       }},
      {"deny", false,
       [](R& r, const YAML::Node& v, T& o) {
         o.deny = r.list<std::string>(v, [&](const YAML::Node& e) { return r.text(e); });
       }},
  };
  T out;
  r.record<T>(n, "struct RawFileResources", fields, out);
  return out;
}

RawResources read_resources(R& r, const YAML::Node& n) {
  using T = RawResources;
  static const R::Field<T> fields[] = {
      {"apps", false,
       [](R& r, const YAML::Node& v, T& o) {
         o.apps = r.list<RawApplicationResource>(v, [&](const YAML::Node& e) { return read_app(r, e); });
       }},
      {"browser", false, [](R& r, const YAML::Node& v, T& o) { o.browser = read_browser(r, v); }},
      {"desktop", false, [](R& r, const YAML::Node& v, T& o) { o.desktop = read_desktop(r, v); }},
      {"files", false, [](R& r, const YAML::Node& v, T& o) { o.files = read_files(r, v); }},
      {"processes", false,
       [](R& r, const YAML::Node& v, T& o) {
         static const R::Field<RawProcessResources> pf[] = {
             {"terminate", false,
              [](R& r, const YAML::Node& v, RawProcessResources& p) {
                p.terminate = r.list<std::int64_t>(v, [&](const YAML::Node& e) { return r.i64(e); });
              }},
         };
         r.record<RawProcessResources>(v, "struct RawProcessResources", pf, o.processes);
       }},
      {"driver_configuration", false,
       [](R& r, const YAML::Node& v, T& o) {
         static const R::Field<RawDriverConfigurationResources> df[] = {
             {"changes", false,
              [](R& r, const YAML::Node& v, RawDriverConfigurationResources& d) {
                d.changes = r.list<RawConfigurationChange>(v, [&](const YAML::Node& e) {
                  static const R::Field<RawConfigurationChange> cf[] = {
                      {"key", true, [](R& r, const YAML::Node& v, RawConfigurationChange& c) { c.key = r.text(v); }},
                      {"value", true,
                       [](R& r, const YAML::Node& v, RawConfigurationChange& c) { c.value = AnyJson(r.any_value(v)); }},
                  };
                  RawConfigurationChange c;
                  r.record<RawConfigurationChange>(e, "struct RawConfigurationChange", cf, c);
                  return c;
                });
              }},
         };
         r.record<RawDriverConfigurationResources>(v, "struct RawDriverConfigurationResources", df,
                                                   o.driver_configuration);
       }},
      {"computer_history", false,
       [](R& r, const YAML::Node& v, T& o) {
         static const R::Field<RawComputerHistoryResources> hf[] = {
             {"operations", false,
              [](R& r, const YAML::Node& v, RawComputerHistoryResources& h) {
                h.operations = r.list<std::string>(v, [&](const YAML::Node& e) { return r.text(e); });
              }},
         };
         r.record<RawComputerHistoryResources>(v, "struct RawComputerHistoryResources", hf, o.computer_history);
       }},
      {"clipboard", false,
       [](R& r, const YAML::Node& v, T& o) {
         static const R::Field<RawClipboardResources> cf[] = {
             {"system_clipboard", false,
              [](R& r, const YAML::Node& v, RawClipboardResources& c) {
                if (v.IsNull()) {
                  c.system_clipboard.reset();
                  return;
                }
                static const R::Field<RawSystemClipboard> sf[] = {
                    {"content_kind", true,
                     [](R& r, const YAML::Node& v, RawSystemClipboard& s) {
                       s.content_kind = r.list<std::string>(v, [&](const YAML::Node& e) { return r.text(e); });
                     }},
                };
                RawSystemClipboard s;
                r.record<RawSystemClipboard>(v, "struct RawSystemClipboard", sf, s);
                c.system_clipboard = std::move(s);
              }},
         };
         r.record<RawClipboardResources>(v, "struct RawClipboardResources", cf, o.clipboard);
       }},
  };
  T out;
  r.record<T>(n, "struct RawResources", fields, out);
  return out;
}

RawToolSet read_tool_set(R& r, const YAML::Node& n) {
  static const R::Field<RawToolSet> fields[] = {
      {"tools", false,
       [](R& r, const YAML::Node& v, RawToolSet& t) {
         t.tools = r.list<std::string>(v, [&](const YAML::Node& e) { return r.text(e); });
       }},
  };
  RawToolSet out;
  r.record<RawToolSet>(n, "struct RawToolSet", fields, out);
  return out;
}

RawManifest read_manifest(R& r, const YAML::Node& n) {
  using T = RawManifest;
  static const R::Field<T> fields[] = {
      {"version", true, [](R& r, const YAML::Node& v, T& o) { o.version = r.u32(v); }},
      {"mode", false, [](R& r, const YAML::Node& v, T& o) { o.mode = r.optional_text(v); }},
      {"expires_after", false, [](R& r, const YAML::Node& v, T& o) { o.expires_after = r.optional_text(v); }},
      {"idle_timeout", false, [](R& r, const YAML::Node& v, T& o) { o.idle_timeout = r.optional_text(v); }},
      {"resources", false, [](R& r, const YAML::Node& v, T& o) { o.resources = read_resources(r, v); }},
      {"allow", false, [](R& r, const YAML::Node& v, T& o) { o.allow = read_tool_set(r, v); }},
      {"deny", false, [](R& r, const YAML::Node& v, T& o) { o.deny = read_tool_set(r, v); }},
      {"ask", false,
       [](R& r, const YAML::Node& v, T& o) {
         if (v.IsNull()) o.ask.reset();
         else o.ask = read_tool_set(r, v);
       }},
  };
  T out;
  r.record<T>(n, "struct RawManifest", fields, out);
  return out;
}

}  // namespace

Expected<RawManifest, std::string> read_raw_manifest(std::string_view yaml) {
  std::vector<YAML::Node> docs;
  try {
    docs = YAML::LoadAll(std::string(yaml));
  } catch (const YAML::Exception& e) {
    std::string text = e.msg;
    if (!e.mark.is_null())
      text += " at line " + std::to_string(e.mark.line + 1) + " column " + std::to_string(e.mark.column + 1);
    return unexpected(std::move(text));
  }
  if (docs.empty()) return unexpected(std::string("EOF while parsing a value"));
  if (docs.size() > 1)
    return unexpected(std::string("deserializing from YAML containing more than one document is not supported"));
  Reader reader(yaml);
  try {
    return read_manifest(reader, docs.front());
  } catch (const ReadFailure& f) {
    return unexpected(f.text);
  } catch (const YAML::Exception& e) {
    return unexpected(std::string(e.msg));
  }
}

}  // namespace kiv::core
