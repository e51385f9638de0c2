#include "parser.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "lexer.hpp"

namespace kiv::rego {

namespace {

struct ParseFail {
  std::string message;
  Location loc;
};

bool is_keyword(const std::string& s) {
  static const char* words[] = {"not", "some", "every", "with", "if", "else", "default", "import", "package", "as",
                                "in"};
  return std::any_of(std::begin(words), std::end(words), [&](const char* w) { return s == w; });
}

std::uint16_t body_depth(const Body* b) {
  std::uint16_t d = 0;
  if (b) {
    for (const auto& e : b->exprs) d = std::max(d, e->depth);
  }
  return d;
}

class Parser {
 public:
  Parser(std::string_view file, std::vector<Token> toks) : file_(file), toks_(std::move(toks)) {}

  std::unique_ptr<Module> module() {
    auto m = std::make_unique<Module>();
    m->file = std::string(file_);
    if (!is_word(cur(), "package")) fail(cur(), "expected package declaration");
    advance();
    m->package = parse_package_path();
    if (m->package.empty()) fail(cur(), "expected package name");
    while (cur().kind != Tok::eof) {
      if (!cur().newline_before) fail(cur(), "unexpected " + describe(cur()));
      if (is_word(cur(), "package")) fail(cur(), "a module holds one package declaration");
      if (is_word(cur(), "import")) {
        parse_import(*m);
      } else {
        auto rule = parse_rule();
        rule->module = m.get();
        m->rules.push_back(std::move(rule));
      }
    }
    return m;
  }

 private:
  // ---- tokens ----
  const Token& cur() const { return toks_[i_]; }
  void advance() {
    if (i_ + 1 < toks_.size()) ++i_;
  }
  static bool is_word(const Token& t, const char* w) { return t.kind == Tok::ident && t.text == w; }
  static Location loc_of(const Token& t) { return Location{t.line, t.column}; }

  static std::string describe(const Token& t) {
    switch (t.kind) {
      case Tok::ident: return "'" + t.text + "'";
      case Tok::number: return "number " + t.text;
      case Tok::string: return "string";
      case Tok::eof: return "end of file";
      default: return std::string("'") + token_name(t.kind) + "'";
    }
  }

  [[noreturn]] void fail(const Token& t, std::string message) { throw ParseFail{std::move(message), loc_of(t)}; }

  void expect(Tok k) {
    if (cur().kind != k) fail(cur(), std::string("expected '") + token_name(k) + "' but found " + describe(cur()));
    advance();
  }

  std::string expect_ident() {
    if (cur().kind != Tok::ident) fail(cur(), "expected a name but found " + describe(cur()));
    std::string s = cur().text;
    advance();
    return s;
  }

  // Bounds the parser's own recursion.
  struct Nest {
    explicit Nest(Parser& p) : p_(p) {
      if (p_.nesting_ >= kMaxParseNesting) p_.fail(p_.cur(), "nesting too deep");
      ++p_.nesting_;
    }
    ~Nest() { --p_.nesting_; }
    Parser& p_;
  };

  // ---- terms ----
  static TermPtr make(TermKind kind, Location loc) {
    auto t = std::make_unique<Term>();
    t->kind = kind;
    t->loc = loc;
    return t;
  }

  TermPtr finish(TermPtr t) {
    std::uint16_t d = 0;
    for (const auto& item : t->items) d = std::max(d, item->depth);
    d = std::max(d, body_depth(t->body.get()));
    if (d + 1 > kMaxTermDepth) throw ParseFail{"expression nested too deeply", t->loc};
    t->depth = static_cast<std::uint16_t>(d + 1);
    return t;
  }

  TermPtr scalar(Value v, Location loc) {
    auto t = make(TermKind::scalar, loc);
    t->value = std::move(v);
    return t;
  }

  TermPtr op_call(const char* name, Location loc, TermPtr a, TermPtr b, TermPtr c = nullptr) {
    auto t = make(TermKind::call, loc);
    t->name = name;
    t->call_path = {name};
    t->operator_call = true;
    t->items.push_back(std::move(a));
    t->items.push_back(std::move(b));
    if (c) t->items.push_back(std::move(c));
    return finish(std::move(t));
  }

  bool continues(Tok k) const { return cur().kind == k && !cur().newline_before; }
  bool continues_in() const { return is_word(cur(), "in") && !cur().newline_before; }

  // `in` binds loosest; `key, value in xs` only where a comma cannot
  // separate list items.
  TermPtr parse_term_in(bool key_value, bool allow_union) {
    Nest nest(*this);
    TermPtr lhs = parse_relation(allow_union);
    if (key_value && cur().kind == Tok::comma) {
      std::size_t save = i_;
      TermPtr call;
      try {
        advance();
        TermPtr mhs = parse_relation(allow_union);
        if (continues_in()) {
          Location loc = lhs->loc;
          advance();
          TermPtr rhs = parse_relation(allow_union);
          call = op_call("internal.member_3", loc, std::move(lhs), std::move(mhs), std::move(rhs));
        }
      } catch (const ParseFail&) {
        call = nullptr;
      }
      if (call) {
        lhs = std::move(call);
      } else {
        i_ = save;
        if (!lhs) fail(cur(), "unexpected " + describe(cur()));
      }
    }
    while (continues_in()) {
      Location loc = lhs->loc;
      advance();
      TermPtr rhs = parse_relation(allow_union);
      lhs = op_call("internal.member_2", loc, std::move(lhs), std::move(rhs));
    }
    return lhs;
  }

  TermPtr parse_relation(bool allow_union) {
    TermPtr lhs = parse_or(allow_union);
    while (!cur().newline_before) {
      const char* op = nullptr;
      switch (cur().kind) {
        case Tok::eq: op = "equal"; break;
        case Tok::neq: op = "neq"; break;
        case Tok::lt: op = "lt"; break;
        case Tok::lte: op = "lte"; break;
        case Tok::gt: op = "gt"; break;
        case Tok::gte: op = "gte"; break;
        default: break;
      }
      if (!op) break;
      Location loc = lhs->loc;
      advance();
      TermPtr rhs = parse_or(allow_union);
      lhs = op_call(op, loc, std::move(lhs), std::move(rhs));
    }
    return lhs;
  }

  TermPtr parse_or(bool allow_union) {
    TermPtr lhs = parse_and();
    while (allow_union && continues(Tok::pipe)) {
      Location loc = lhs->loc;
      advance();
      TermPtr rhs = parse_and();
      lhs = op_call("or", loc, std::move(lhs), std::move(rhs));
    }
    return lhs;
  }

  TermPtr parse_and() {
    TermPtr lhs = parse_arith();
    while (continues(Tok::amp)) {
      Location loc = lhs->loc;
      advance();
      TermPtr rhs = parse_arith();
      lhs = op_call("and", loc, std::move(lhs), std::move(rhs));
    }
    return lhs;
  }

  TermPtr parse_arith() {
    TermPtr lhs = parse_factor();
    while (continues(Tok::plus) || continues(Tok::minus)) {
      const char* op = cur().kind == Tok::plus ? "plus" : "minus";
      Location loc = lhs->loc;
      advance();
      TermPtr rhs = parse_factor();
      lhs = op_call(op, loc, std::move(lhs), std::move(rhs));
    }
    return lhs;
  }

  TermPtr parse_factor() {
    TermPtr lhs = parse_unary();
    while (continues(Tok::star) || continues(Tok::slash) || continues(Tok::percent)) {
      const char* op = cur().kind == Tok::star ? "mul" : (cur().kind == Tok::slash ? "div" : "rem");
      Location loc = lhs->loc;
      advance();
      TermPtr rhs = parse_unary();
      lhs = op_call(op, loc, std::move(lhs), std::move(rhs));
    }
    return lhs;
  }

  TermPtr parse_unary() {
    if (cur().kind == Tok::minus) {
      const Token& minus = cur();
      Location loc = loc_of(minus);
      advance();
      if (cur().kind == Tok::number && !cur().space_before) {
        auto n = parse_number("-" + cur().text);
        if (!n) fail(cur(), "number out of range");
        advance();
        return parse_postfix(scalar(Value::number(*n), loc));
      }
      Nest nest(*this);
      TermPtr operand = parse_unary();
      return op_call("minus", loc, scalar(Value::integer(0), loc), std::move(operand));
    }
    return parse_postfix(parse_primary());
  }

  TermPtr parse_primary() {
    const Token& t = cur();
    Location loc = loc_of(t);
    switch (t.kind) {
      case Tok::number: {
        auto n = parse_number(t.text);
        if (!n) fail(t, "number out of range");
        advance();
        return scalar(Value::number(*n), loc);
      }
      case Tok::string: {
        auto v = Value::string(t.text);
        advance();
        return scalar(std::move(v), loc);
      }
      case Tok::ident: {
        if (t.text == "true" || t.text == "false") {
          bool b = t.text == "true";
          advance();
          return scalar(Value::boolean(b), loc);
        }
        if (t.text == "null") {
          advance();
          return scalar(Value::null(), loc);
        }
        if (is_keyword(t.text)) fail(t, "unexpected keyword '" + t.text + "'");
        auto v = make(TermKind::var, loc);
        v->name = t.text;
        advance();
        return v;
      }
      case Tok::lbrack: return parse_array();
      case Tok::lbrace: return parse_brace();
      case Tok::lparen: {
        advance();
        TermPtr inner = parse_term_in(true, true);
        expect(Tok::rparen);
        return inner;
      }
      default: fail(t, "unexpected " + describe(t));
    }
  }

  static bool callable(const Term& t) {
    if (t.kind == TermKind::var) return true;
    if (t.kind != TermKind::ref || t.items[0]->kind != TermKind::var) return false;
    for (std::size_t k = 1; k < t.items.size(); ++k) {
      if (t.items[k]->kind != TermKind::scalar || !t.items[k]->value.is(Kind::string)) return false;
    }
    return true;
  }

  TermPtr append_part(TermPtr head, TermPtr part) {
    if (head->kind == TermKind::ref) {
      head->items.push_back(std::move(part));
      return finish(std::move(head));
    }
    auto r = make(TermKind::ref, head->loc);
    r->items.push_back(std::move(head));
    r->items.push_back(std::move(part));
    return finish(std::move(r));
  }

  TermPtr parse_postfix(TermPtr term) {
    while (true) {
      const Token& t = cur();
      if (t.kind == Tok::dot && !t.space_before) {
        advance();
        if (cur().kind != Tok::ident || cur().space_before) fail(cur(), "expected a name after '.'");
        Location loc = loc_of(cur());
        term = append_part(std::move(term), scalar(Value::string(cur().text), loc));
        advance();
      } else if (t.kind == Tok::lbrack && !t.space_before) {
        advance();
        TermPtr part = parse_term_in(false, true);
        expect(Tok::rbrack);
        term = append_part(std::move(term), std::move(part));
      } else if (t.kind == Tok::lparen && !t.space_before && callable(*term)) {
        term = parse_call(std::move(term));
      } else {
        return term;
      }
    }
  }

  TermPtr parse_call(TermPtr callee) {
    auto call = make(TermKind::call, callee->loc);
    if (callee->kind == TermKind::var) {
      call->call_path.push_back(callee->name);
    } else {
      call->call_path.push_back(callee->items[0]->name);
      for (std::size_t k = 1; k < callee->items.size(); ++k) call->call_path.push_back(callee->items[k]->value.as_string());
    }
    for (const auto& s : call->call_path) {
      if (!call->name.empty()) call->name += ".";
      call->name += s;
    }
    expect(Tok::lparen);
    if (cur().kind != Tok::rparen) {
      while (true) {
        call->items.push_back(parse_term_in(false, true));
        if (cur().kind == Tok::comma) {
          advance();
          continue;
        }
        break;
      }
    }
    expect(Tok::rparen);
    if (call->call_path.size() == 1 && call->call_path[0] == "set") {
      if (!call->items.empty()) throw ParseFail{"set() takes no arguments", call->loc};
      auto s = make(TermKind::set, call->loc);
      return finish(std::move(s));
    }
    return finish(std::move(call));
  }

  // At the bar after a collection's first term: the body of a comprehension
  // and its closing bracket, or nothing (and the position unchanged) when
  // what follows is not one.
  std::unique_ptr<Body> try_comprehension_body(Tok close) {
    std::size_t save = i_;
    // Each bar is tried once; retrying nested ones would take exponential
    // time.
    if (failed_bars_.count(save)) return nullptr;
    try {
      advance();
      auto body = parse_query(close);
      expect(close);
      return body;
    } catch (const ParseFail& f) {
      if (f.message == "nesting too deep" || f.message == "expression nested too deeply") throw;
      i_ = save;
      failed_bars_.insert(save);
      return nullptr;
    }
  }

  TermPtr parse_array() {
    auto arr = make(TermKind::array, loc_of(cur()));
    advance();
    if (cur().kind == Tok::rbrack) {
      advance();
      return finish(std::move(arr));
    }
    std::size_t start = i_;
    TermPtr first = parse_term_in(false, false);
    if (cur().kind == Tok::pipe) {
      if (auto body = try_comprehension_body(Tok::rbrack)) {
        arr->kind = TermKind::array_compr;
        arr->items.push_back(std::move(first));
        arr->body = std::move(body);
        return finish(std::move(arr));
      }
      // Not a comprehension: the bar is a set union.
      i_ = start;
      first = parse_term_in(false, true);
    }
    arr->items.push_back(std::move(first));
    while (cur().kind == Tok::comma) {
      advance();
      if (cur().kind == Tok::rbrack) break;
      arr->items.push_back(parse_term_in(false, true));
    }
    expect(Tok::rbrack);
    return finish(std::move(arr));
  }

  TermPtr parse_brace() {
    auto t = make(TermKind::object, loc_of(cur()));
    advance();
    if (cur().kind == Tok::rbrace) {
      advance();
      return finish(std::move(t));
    }
    std::size_t start = i_;
    TermPtr first = parse_term_in(false, false);
    if (cur().kind == Tok::colon) {
      advance();
      std::size_t value_start = i_;
      TermPtr value = parse_term_in(false, false);
      if (cur().kind == Tok::pipe) {
        if (auto body = try_comprehension_body(Tok::rbrace)) {
          t->kind = TermKind::object_compr;
          t->items.push_back(std::move(first));
          t->items.push_back(std::move(value));
          t->body = std::move(body);
          return finish(std::move(t));
        }
        i_ = value_start;
        value = parse_term_in(false, true);
      }
      t->items.push_back(std::move(first));
      t->items.push_back(std::move(value));
      while (cur().kind == Tok::comma) {
        advance();
        if (cur().kind == Tok::rbrace) break;
        t->items.push_back(parse_term_in(false, true));
        expect(Tok::colon);
        t->items.push_back(parse_term_in(false, true));
      }
      expect(Tok::rbrace);
      return finish(std::move(t));
    }
    if (cur().kind == Tok::pipe) {
      if (auto body = try_comprehension_body(Tok::rbrace)) {
        t->kind = TermKind::set_compr;
        t->items.push_back(std::move(first));
        t->body = std::move(body);
        return finish(std::move(t));
      }
      i_ = start;
      first = parse_term_in(false, true);
    }
    t->kind = TermKind::set;
    t->items.push_back(std::move(first));
    while (cur().kind == Tok::comma) {
      advance();
      if (cur().kind == Tok::rbrace) break;
      t->items.push_back(parse_term_in(false, true));
    }
    expect(Tok::rbrace);
    return finish(std::move(t));
  }

  // ---- bodies ----
  std::unique_ptr<Body> parse_query(Tok end) {
    auto body = std::make_unique<Body>();
    while (true) {
      while (cur().kind == Tok::semicolon) advance();
      if (cur().kind == end) break;
      body->exprs.push_back(parse_literal());
      if (cur().kind == Tok::semicolon) continue;
      if (cur().kind == end) break;
      if (!cur().newline_before) fail(cur(), "unexpected " + describe(cur()));
    }
    if (body->exprs.empty()) fail(cur(), "empty body");
    return body;
  }

  ExprPtr finish_expr(ExprPtr e) {
    std::uint16_t d = 0;
    for (const Term* t : {e->a.get(), e->b.get(), e->c.get()}) {
      if (t) d = std::max(d, t->depth);
    }
    if (e->negated) d = std::max(d, e->negated->depth);
    if (e->body) d = std::max<std::uint16_t>(d, static_cast<std::uint16_t>(body_depth(e->body.get()) + 1));
    if (d > kMaxTermDepth) throw ParseFail{"expression nested too deeply", e->loc};
    e->depth = d;
    return e;
  }

  ExprPtr parse_literal() {
    ExprPtr e;
    if (is_word(cur(), "some")) {
      e = parse_some();
    } else if (is_word(cur(), "every")) {
      e = parse_every();
    } else if (is_word(cur(), "not")) {
      Location loc = loc_of(cur());
      advance();
      if (is_word(cur(), "some") || is_word(cur(), "every") || is_word(cur(), "not")) {
        fail(cur(), "unexpected keyword '" + cur().text + "' after not");
      }
      e = std::make_unique<Expr>();
      e->kind = ExprKind::not_;
      e->loc = loc;
      e->negated = parse_expr_stmt();
      e = finish_expr(std::move(e));
    } else {
      e = parse_expr_stmt();
    }
    if (is_word(cur(), "with")) fail(cur(), "the with keyword is not supported");
    return e;
  }

  ExprPtr parse_expr_stmt() {
    auto e = std::make_unique<Expr>();
    e->loc = loc_of(cur());
    e->a = parse_term_in(true, true);
    if (continues(Tok::assign) || continues(Tok::unify)) {
      e->kind = cur().kind == Tok::assign ? ExprKind::assign : ExprKind::unify;
      advance();
      e->b = parse_term_in(false, true);
    } else {
      e->kind = ExprKind::term;
    }
    return finish_expr(std::move(e));
  }

  ExprPtr parse_some() {
    auto e = std::make_unique<Expr>();
    e->loc = loc_of(cur());
    advance();
    TermPtr first = parse_relation(true);
    TermPtr second;
    if (cur().kind == Tok::comma) {
      advance();
      second = parse_relation(true);
    }
    if (continues_in()) {
      advance();
      e->kind = ExprKind::some_in;
      if (second) {
        e->a = std::move(first);
        e->b = std::move(second);
      } else {
        e->b = std::move(first);
      }
      e->c = parse_relation(true);
      return finish_expr(std::move(e));
    }
    e->kind = ExprKind::some_decl;
    auto add = [&](const Term& t) {
      if (t.kind != TermKind::var) throw ParseFail{"expected a variable name after some", t.loc};
      e->names.push_back(t.name);
      e->name_locs.push_back(t.loc);
    };
    add(*first);
    if (second) add(*second);
    while (cur().kind == Tok::comma) {
      advance();
      add(*parse_primary());
    }
    return finish_expr(std::move(e));
  }

  ExprPtr parse_every() {
    Nest nest(*this);
    auto e = std::make_unique<Expr>();
    e->kind = ExprKind::every;
    e->loc = loc_of(cur());
    advance();
    auto var = [&]() {
      if (cur().kind != Tok::ident || is_keyword(cur().text)) fail(cur(), "expected a variable name after every");
      auto t = make(TermKind::var, loc_of(cur()));
      t->name = cur().text;
      advance();
      return t;
    };
    TermPtr first = var();
    if (cur().kind == Tok::comma) {
      advance();
      e->a = std::move(first);
      e->b = var();
    } else {
      e->b = std::move(first);
    }
    if (!is_word(cur(), "in")) fail(cur(), "expected 'in' after every's variables");
    advance();
    e->c = parse_relation(true);
    expect(Tok::lbrace);
    e->body = parse_query(Tok::rbrace);
    expect(Tok::rbrace);
    return finish_expr(std::move(e));
  }

  std::unique_ptr<Body> parse_rule_body() {
    // After `if`: a braced body or one expression.
    if (cur().kind == Tok::lbrace) {
      advance();
      auto body = parse_query(Tok::rbrace);
      expect(Tok::rbrace);
      return body;
    }
    auto body = std::make_unique<Body>();
    body->exprs.push_back(parse_literal());
    return body;
  }

  // ---- declarations ----
  std::vector<std::string> parse_package_path() {
    std::vector<std::string> path;
    path.push_back(expect_ident());
    while (true) {
      if (cur().kind == Tok::dot && !cur().space_before) {
        advance();
        path.push_back(expect_ident());
      } else if (cur().kind == Tok::lbrack && !cur().space_before) {
        advance();
        if (cur().kind != Tok::string) fail(cur(), "expected a string in the package path");
        path.push_back(cur().text);
        advance();
        expect(Tok::rbrack);
      } else {
        return path;
      }
    }
  }

  void parse_import(Module& m) {
    Location loc = loc_of(cur());
    const Token& start = cur();
    advance();
    auto path = parse_package_path();
    std::string alias;
    if (is_word(cur(), "as") && !cur().newline_before) {
      advance();
      if (cur().kind != Tok::ident || is_keyword(cur().text)) fail(cur(), "expected a name after as");
      alias = cur().text;
      advance();
    }
    const std::string& root = path[0];
    if (root == "rego") {
      if (path.size() != 2 || path[1] != "v1" || !alias.empty()) fail(start, "unsupported import");
      return;
    }
    if (root == "future") {
      static const char* known[] = {"if", "in", "contains", "every"};
      bool ok = path.size() >= 2 && path[1] == "keywords" && alias.empty() &&
                (path.size() == 2 ||
                 (path.size() == 3 && std::any_of(std::begin(known), std::end(known),
                                                  [&](const char* w) { return path[2] == w; })));
      if (!ok) fail(start, "unsupported import");
      return;
    }
    if (root != "data" && root != "input") fail(start, "unsupported import: imports must refer to data or input");
    Import imp;
    imp.loc = loc;
    imp.root = root;
    imp.path.assign(path.begin() + 1, path.end());
    imp.alias = alias.empty() ? path.back() : alias;
    m.imports.push_back(std::move(imp));
  }

  std::unique_ptr<Rule> parse_rule() {
    auto rule = std::make_unique<Rule>();
    rule->loc = loc_of(cur());
    if (is_word(cur(), "default")) {
      rule->is_default = true;
      advance();
    }
    if (cur().kind != Tok::ident || is_keyword(cur().text) || cur().text == "true" || cur().text == "false" ||
        cur().text == "null") {
      fail(cur(), "unexpected " + describe(cur()));
    }
    rule->path.push_back(cur().text);
    advance();
    TermPtr key;
    while (true) {
      if (cur().kind == Tok::dot && !cur().space_before) {
        if (key) fail(cur(), "unsupported rule head: a variable part must come last");
        advance();
        if (cur().kind != Tok::ident) fail(cur(), "expected a name after '.'");
        rule->path.push_back(cur().text);
        advance();
      } else if (cur().kind == Tok::lbrack && !cur().space_before) {
        if (key) fail(cur(), "unsupported rule head: a variable part must come last");
        advance();
        TermPtr part = parse_term_in(false, true);
        expect(Tok::rbrack);
        if (part->kind == TermKind::scalar && part->value.is(Kind::string)) {
          rule->path.push_back(part->value.as_string());
        } else {
          key = std::move(part);
        }
      } else {
        break;
      }
    }
    bool is_function = false;
    if (cur().kind == Tok::lparen && !cur().space_before) {
      if (key) fail(cur(), "unsupported rule head");
      is_function = true;
      advance();
      if (cur().kind != Tok::rparen) {
        while (true) {
          rule->args.push_back(parse_term_in(false, true));
          if (cur().kind != Tok::comma) break;
          advance();
        }
      }
      expect(Tok::rparen);
      if (rule->args.empty()) fail(cur(), "a function needs at least one argument");
    }
    TermPtr value;
    bool contains = false;
    if (is_word(cur(), "contains") && !cur().newline_before) {
      if (is_function || key || rule->is_default) fail(cur(), "unexpected 'contains'");
      contains = true;
      advance();
      rule->key = parse_term_in(false, true);
    } else if (continues(Tok::assign) || continues(Tok::unify)) {
      advance();
      value = parse_term_in(false, true);
    }
    if (rule->is_default) {
      if (!value) fail(cur(), "a default rule needs a value");
      if (key) fail(cur(), "unsupported default rule");
    }
    if (is_function) {
      rule->kind = RuleKind::function;
    } else if (contains) {
      rule->kind = RuleKind::partial_set;
    } else if (key) {
      rule->kind = RuleKind::partial_object;
      rule->key = std::move(key);
    } else {
      rule->kind = RuleKind::complete;
    }

    bool has_value = value != nullptr;
    Branch main;
    main.loc = rule->loc;
    main.value = value ? std::move(value) : scalar(Value::boolean(true), rule->loc);
    if (is_word(cur(), "if") && !cur().newline_before) {
      if (rule->is_default) fail(cur(), "a default rule has no body");
      advance();
      main.body = parse_rule_body();
    } else if (cur().kind == Tok::lbrace && !cur().newline_before) {
      fail(cur(), "`if` keyword is required before rule body");
    } else if (!has_value && !contains && !rule->is_default) {
      fail(cur(), "rule needs a value or a body");
    }
    rule->branches.push_back(std::move(main));

    while (is_word(cur(), "else")) {
      if (rule->kind == RuleKind::partial_set || rule->kind == RuleKind::partial_object || rule->is_default) {
        fail(cur(), "else applies only to complete rules and functions");
      }
      Branch br;
      br.loc = loc_of(cur());
      advance();
      TermPtr v;
      if (continues(Tok::assign) || continues(Tok::unify)) {
        advance();
        v = parse_term_in(false, true);
      }
      br.value = v ? std::move(v) : scalar(Value::boolean(true), br.loc);
      if (is_word(cur(), "if") && !cur().newline_before) {
        advance();
        br.body = parse_rule_body();
      } else if (cur().kind == Tok::lbrace && !cur().newline_before) {
        fail(cur(), "`if` keyword is required before rule body");
      }
      rule->branches.push_back(std::move(br));
    }
    return rule;
  }

  std::string_view file_;
  std::vector<Token> toks_;
  std::size_t i_ = 0;
  int nesting_ = 0;
  std::unordered_set<std::size_t> failed_bars_;
};

}  // namespace

std::unique_ptr<Module> parse_module(std::string_view file, std::string_view text, ParseError& error) {
  // Editors on some systems start UTF-8 files with a byte order mark.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::vector<Token> toks;
  LexError lex_error;
  if (!tokenize(text, toks, lex_error)) {
    error.message = lex_error.message;
    error.loc = Location{lex_error.line, lex_error.column};
    return nullptr;
  }
  try {
    return Parser(file, std::move(toks)).module();
  } catch (const ParseFail& f) {
    error.message = f.message;
    error.loc = f.loc;
    return nullptr;
  }
}

}  // namespace kiv::rego
