// Runs the Rego conformance cases (taken from the reference engine's test
// suite, restricted to the language subset this evaluator supports) and
// prints "rego: N passed, M failed, K skipped". The cases come from
// $REGO_CASES when set, otherwise from both case files of the shared
// conformance folder. A skipped case is listed with its reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kiv/rego/rego.hpp"

namespace {

using Json = nlohmann::ordered_json;
using kiv::rego::Compiler;
using kiv::rego::Input;
using kiv::rego::Options;

// Features of the optional cases that this evaluator leaves out, by the
// case's note.
const std::map<std::string, std::string>& unsupported() {
  static const std::map<std::string, std::string> m = {
      {"regression/virtual-cache key scope", "rule heads with variables before their last part"},
  };
  return m;
}

std::vector<std::string> case_files() {
  if (const char* f = std::getenv("REGO_CASES"); f && *f) return {f};
  const char* shared = std::getenv("KIV_SHARED_DIR");
  if (!shared || !*shared) return {};
  std::string dir = std::string(shared) + "/conformance/rego/";
  return {dir + "cases.json", dir + "cases-extended.json"};
}

// The variables a query binds: names that are not data, input or a keyword,
// not a field after a dot and not a called function.
std::vector<std::string> query_vars(const std::string& q) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < q.size()) {
    char c = q[i];
    if (c == '"') {
      for (++i; i < q.size() && q[i] != '"'; ++i) {
        if (q[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      std::size_t start = i;
      while (i < q.size() && (std::isalnum(static_cast<unsigned char>(q[i])) || q[i] == '_')) ++i;
      std::string name = q.substr(start, i - start);
      bool after_dot = start > 0 && q[start - 1] == '.';
      bool call = i < q.size() && q[i] == '(';
      static const char* skip[] = {"data", "input", "true", "false", "null", "_"};
      bool reserved = std::any_of(std::begin(skip), std::end(skip), [&](const char* w) { return name == w; });
      if (!after_dot && !call && !reserved && std::find(out.begin(), out.end(), name) == out.end()) {
        out.push_back(name);
      }
      continue;
    }
    ++i;
  }
  return out;
}

int json_compare(const Json& a, const Json& b);

int type_rank(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return 0;
    case Json::value_t::boolean: return 1;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return 2;
    case Json::value_t::string: return 3;
    case Json::value_t::array: return 4;
    case Json::value_t::object: return 5;
    default: return 6;
  }
}

// Numbers compare by value, objects by their members whatever the order.
int json_compare(const Json& a, const Json& b) {
  int ra = type_rank(a), rb = type_rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (ra) {
    case 0: return 0;
    case 1: return a.get<bool>() == b.get<bool>() ? 0 : (a.get<bool>() ? 1 : -1);
    case 2: {
      if (a.is_number_integer() && b.is_number_integer()) {
        auto x = a.get<std::int64_t>(), y = b.get<std::int64_t>();
        if (!a.is_number_unsigned() && !b.is_number_unsigned()) return x < y ? -1 : (x > y ? 1 : 0);
      }
      double x = a.get<double>(), y = b.get<double>();
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    case 3: {
      int c = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case 4: {
      for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        if (int c = json_compare(a[i], b[i])) return c;
      }
      return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
    }
    case 5: {
      std::vector<std::string> ka, kb;
      for (auto it = a.begin(); it != a.end(); ++it) ka.push_back(it.key());
      for (auto it = b.begin(); it != b.end(); ++it) kb.push_back(it.key());
      std::sort(ka.begin(), ka.end());
      std::sort(kb.begin(), kb.end());
      for (std::size_t i = 0; i < std::min(ka.size(), kb.size()); ++i) {
        if (int c = ka[i].compare(kb[i])) return c < 0 ? -1 : 1;
        if (int c = json_compare(a.at(ka[i]), b.at(kb[i]))) return c;
      }
      return ka.size() < kb.size() ? -1 : (ka.size() > kb.size() ? 1 : 0);
    }
  }
  return 0;
}

// Set-valued results compare without regard to order.
Json normalized(const Json& binding, bool sort_sets) {
  if (!sort_sets || !binding.is_object()) return binding;
  Json out = binding;
  for (auto& [k, v] : out.items()) {
    if (v.is_array()) {
      std::sort(v.begin(), v.end(), [](const Json& x, const Json& y) { return json_compare(x, y) < 0; });
    }
  }
  return out;
}

bool same_results(const Json& got, const Json& want, bool sort_sets) {
  if (got.size() != want.size()) return false;
  std::vector<Json> g, w;
  for (const auto& x : got) g.push_back(normalized(x, sort_sets));
  for (const auto& x : want) w.push_back(normalized(x, sort_sets));
  auto less = [](const Json& x, const Json& y) { return json_compare(x, y) < 0; };
  std::sort(g.begin(), g.end(), less);
  std::sort(w.begin(), w.end(), less);
  for (std::size_t i = 0; i < g.size(); ++i) {
    if (json_compare(g[i], w[i]) != 0) return false;
  }
  return true;
}

struct Verdict {
  enum { pass, fail, skip } kind;
  std::string reason;
};

Verdict run_case(const Json& c) {
  const std::string note = c.value("note", "");
  if (auto it = unsupported().find(note); it != unsupported().end()) return {Verdict::skip, it->second};
  Options options;
  // The reference suite's default mode: a failing built-in is undefined,
  // unless the case asks for strict errors.
  options.strict_builtin_errors = c.value("strict_error", false);
  Compiler compiler(options);
  int n = 0;
  for (const auto& m : c.at("modules")) {
    std::string path = "case/module" + std::to_string(n++) + ".rego";
    if (auto err = compiler.add_module(path, m.get<std::string>())) return {Verdict::fail, err->message};
  }
  const std::string query = c.at("query").get<std::string>();
  auto vars = query_vars(query);
  std::string binding = "{";
  for (std::size_t i = 0; i < vars.size(); ++i) {
    if (i) binding += ", ";
    binding += "\"" + vars[i] + "\": " + vars[i];
  }
  binding += "}";
  std::string wrapper = "package kiv_conformance\n\nresults contains " + binding + " if {\n\t" + query + "\n}\n";
  if (auto err = compiler.add_module("case/query.rego", wrapper)) return {Verdict::fail, "query: " + err->message};
  if (c.contains("data")) {
    if (auto err = compiler.set_data(c.at("data"))) return {Verdict::fail, err->message};
  }
  auto policy = compiler.compile();
  if (!policy) return {Verdict::fail, policy.error().message};
  std::optional<Input> input;
  if (c.contains("input")) {
    auto in = Input::from_json(c.at("input"));
    if (!in) return {Verdict::fail, in.error().message};
    input = std::move(in).value();
  }
  auto out = policy.value().evaluate("data.kiv_conformance.results", input ? &*input : nullptr);
  if (c.contains("want_error_code")) {
    std::string code = c.at("want_error_code").get<std::string>();
    std::string text = c.value("want_error", "");
    if (!out.is_error()) {
      return {Verdict::fail, "wanted error " + code + " (" + text + "), got " +
                                 (out.is_value() ? out.value().dump() : std::string("undefined"))};
    }
    if (out.error().code != code || out.error().message.find(text) == std::string::npos) {
      return {Verdict::fail, "wanted error " + code + " (" + text + "), got " + out.error().message};
    }
    return {Verdict::pass, ""};
  }
  if (out.is_error()) return {Verdict::fail, out.error().message};
  Json got = out.is_value() ? out.value() : Json::array();
  const Json& want = c.at("want_result");
  if (!same_results(got, want, c.value("sort_bindings", false))) {
    return {Verdict::fail, "wanted " + want.dump() + ", got " + got.dump()};
  }
  return {Verdict::pass, ""};
}

TEST(RegoConformance, EveryCasePasses) {
  auto files = case_files();
  ASSERT_FALSE(files.empty()) << "set KIV_SHARED_DIR or REGO_CASES";
  int passed = 0, failed = 0, skipped = 0;
  for (const auto& file : files) {
    std::ifstream in(file);
    ASSERT_TRUE(in) << "cannot read " << file;
    Json cases = Json::parse(in);
    for (const auto& c : cases) {
      Verdict v = run_case(c);
      std::string where = c.value("file", "") + " (" + c.value("note", "") + ")";
      switch (v.kind) {
        case Verdict::pass: ++passed; break;
        case Verdict::fail:
          ++failed;
          std::cout << "FAIL " << where << ": " << v.reason << "\n";
          break;
        case Verdict::skip:
          ++skipped;
          std::cout << "SKIP " << where << ": " << v.reason << "\n";
          break;
      }
    }
  }
  std::cout << "rego: " << passed << " passed, " << failed << " failed, " << skipped << " skipped" << std::endl;
  EXPECT_EQ(failed, 0);
}

}  // namespace
