#include "kiv/rego/rego.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "compiler.hpp"
#include "eval.hpp"
#include "parser.hpp"
#include "value.hpp"

namespace kiv::rego {

namespace {

// Input documents nest at most this deep.
constexpr int kMaxInputDepth = 512;

Error make_error(std::string code, const std::string& detail, const std::string& file, Location loc) {
  Error e;
  e.code = std::move(code);
  e.file = file;
  e.line = static_cast<int>(loc.line);
  e.column = static_cast<int>(loc.column);
  if (!file.empty() && loc.line > 0) {
    e.message = file + ":" + std::to_string(loc.line) + ":" + std::to_string(loc.column) + ": " + e.code + ": " + detail;
  } else {
    e.message = e.code + ": " + detail;
  }
  return e;
}

Error plain_error(std::string code, std::string message) {
  Error e;
  e.code = std::move(code);
  e.message = std::move(message);
  return e;
}

struct TooDeep {};

Value from_json(const Json& j, int depth) {
  if (depth > kMaxInputDepth) throw TooDeep{};
  switch (j.type()) {
    case Json::value_t::null: return Value::null();
    case Json::value_t::boolean: return Value::boolean(j.get<bool>());
    case Json::value_t::number_integer: return Value::integer(j.get<std::int64_t>());
    case Json::value_t::number_unsigned: return Value::integer(j.get<std::uint64_t>());
    case Json::value_t::number_float: return Value::number(Number::of_double(j.get<double>()));
    case Json::value_t::string: return Value::string(j.get_ref<const std::string&>());
    case Json::value_t::array: {
      std::vector<Value> items;
      items.reserve(j.size());
      for (const auto& x : j) items.push_back(from_json(x, depth + 1));
      return Value::array(std::move(items));
    }
    case Json::value_t::object: {
      Entries es;
      es.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) es.emplace_back(Value::string(it.key()), from_json(it.value(), depth + 1));
      return Value::object(std::move(es));
    }
    default: return Value::null();
  }
}

Json to_json(const Value& v) {
  switch (v.kind()) {
    case Kind::null: return nullptr;
    case Kind::boolean: return v.as_bool();
    case Kind::number: {
      const Number& n = v.as_number();
      if (!n.is_int) return n.d;
      if (n.i >= INT64_MIN && n.i <= INT64_MAX) return static_cast<std::int64_t>(n.i);
      if (n.i > 0 && n.i <= static_cast<Int>(UINT64_MAX)) return static_cast<std::uint64_t>(n.i);
      return static_cast<double>(n.i);
    }
    case Kind::string: return v.as_string();
    case Kind::array:
    case Kind::set: {
      Json out = Json::array();
      for (const auto& x : v.items()) out.push_back(to_json(x));
      return out;
    }
    case Kind::object: {
      Json out = Json::object();
      for (const auto& [key, val] : v.entries()) {
        std::string name = key.is(Kind::string) ? key.as_string()
                                                : to_json(key).dump(-1, ' ', false, Json::error_handler_t::replace);
        out[name] = to_json(val);
      }
      return out;
    }
  }
  return nullptr;
}

}  // namespace

// ---- Input ----

Result<Input> Input::from_json(const Json& document) {
  try {
    Input in;
    in.value_ = std::make_shared<const Value>(rego::from_json(document, 0));
    return in;
  } catch (const TooDeep&) {
    return plain_error("input_error", "input_error: input document nested too deeply");
  }
}

Result<Input> Input::parse(std::string_view json_text) {
  Json doc = Json::parse(json_text.begin(), json_text.end(), nullptr, false);
  if (doc.is_discarded()) return plain_error("input_error", "input_error: input is not a valid JSON document");
  return from_json(doc);
}

// ---- Outcome ----

Outcome Outcome::undefined() { return Outcome(); }

Outcome Outcome::failure(Error error) {
  Outcome o;
  o.kind_ = Kind::error;
  o.error_ = std::move(error);
  return o;
}

Outcome Outcome::of(const Value& value) {
  Outcome o;
  o.kind_ = Kind::value;
  o.value_ = std::make_shared<const Value>(value);
  o.json_ = std::make_shared<const Json>(to_json(value));
  return o;
}

const Json& Outcome::value() const {
  assert(is_value());
  return *json_;
}

std::string Outcome::type_name() const { return value_ ? kind_name(value_->kind()) : std::string(); }

std::string Outcome::text() const { return value_ ? to_rego_text(*value_) : std::string(); }

// ---- Policy ----

Outcome Policy::evaluate(std::string_view path, const Input* input) const {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = path.find('.', start);
    parts.emplace_back(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.empty() || parts[0] != "data" ||
      std::any_of(parts.begin(), parts.end(), [](const std::string& p) { return p.empty(); })) {
    return Outcome::failure(plain_error("input_error", "input_error: invalid document path " + std::string(path)));
  }
  parts.erase(parts.begin());
  EvalLimits limits;
  limits.strict_builtin_errors = options_.strict_builtin_errors;
  limits.max_steps = options_.max_steps;
  limits.max_stack_bytes = options_.max_stack_bytes;
  limits.max_value_weight = options_.max_value_nodes;
  limits.max_string_bytes = options_.max_string_bytes;
  try {
    auto v = evaluate_path(*program_, parts, input ? input->value_.get() : nullptr, limits);
    if (!v) return Outcome::undefined();
    return Outcome::of(*v);
  } catch (const EvalError& e) {
    return Outcome::failure(make_error(e.code, e.message, e.file, e.loc));
  } catch (const std::bad_alloc&) {
    return Outcome::failure(plain_error("eval_limit_error", "eval_limit_error: out of memory"));
  } catch (const std::exception& e) {
    return Outcome::failure(plain_error("internal_error", std::string("internal_error: ") + e.what()));
  }
}

// ---- Compiler ----

Compiler::Compiler(Options options) : options_(options), program_(std::make_unique<Program>()) {}
Compiler::~Compiler() = default;
Compiler::Compiler(Compiler&&) noexcept = default;
Compiler& Compiler::operator=(Compiler&&) noexcept = default;

std::optional<Error> Compiler::add_module(std::string_view path, std::string_view text) {
  std::string file(path);
  if (!program_) return plain_error("load_error", "the compiler was already used");
  if (text.size() > options_.max_module_bytes) {
    return plain_error("load_error",
                       file + " exceeds maximum allowed policy file size " + std::to_string(options_.max_module_bytes) +
                           " bytes");
  }
  std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  if (lines > options_.max_module_lines) {
    return plain_error("load_error",
                       file + " exceeds maximum allowed line count " + std::to_string(options_.max_module_lines));
  }
  try {
    ParseError pe;
    auto module = parse_module(file, text, pe);
    if (!module) return make_error("rego_parse_error", pe.message, file, pe.loc);
    program_->modules.push_back(std::move(module));
  } catch (const std::exception& e) {
    return plain_error("internal_error", std::string("internal_error: ") + e.what());
  }
  return std::nullopt;
}

std::optional<Error> Compiler::add_module_file(const std::string& path) {
  auto read_failure = [&](int err) {
    return plain_error("load_error", "Failed to read " + path + ". " + std::error_code(err, std::generic_category()).message());
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return read_failure(errno);
  std::string text;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return read_failure(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // One byte over the limit is enough to refuse the file.
    if (text.size() > options_.max_module_bytes) break;
  }
  ::close(fd);
  return add_module(path, text);
}

std::optional<Error> Compiler::set_data(const Json& data) {
  if (!program_) return plain_error("load_error", "the compiler was already used");
  if (!data.is_object()) return plain_error("input_error", "input_error: the base document must be an object");
  try {
    program_->base_data = from_json(data, 0);
  } catch (const TooDeep&) {
    return plain_error("input_error", "input_error: base document nested too deeply");
  }
  return std::nullopt;
}

Result<Policy> Compiler::compile() {
  if (!program_) return plain_error("load_error", "the compiler was already used");
  CompileError ce;
  std::unique_ptr<Program> program = std::move(program_);
  try {
    if (!compile_program(*program, ce)) return make_error(ce.code, ce.message, ce.file, ce.loc);
  } catch (const std::exception& e) {
    return plain_error("internal_error", std::string("internal_error: ") + e.what());
  }
  Policy p;
  p.program_ = std::shared_ptr<const Program>(std::move(program));
  p.options_ = options_;
  return p;
}

}  // namespace kiv::rego
