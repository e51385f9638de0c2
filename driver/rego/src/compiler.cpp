#include "compiler.hpp"

#include <algorithm>
#include <functional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "builtins.hpp"

namespace kiv::rego {

namespace {

// Bounds the work of ordering bodies, whose worst case is quadratic.
constexpr std::size_t kMaxOrderingWork = 50'000'000;

struct Fail {
  std::string code;
  std::string message;
  const Module* module;
  Location loc;
};

TermPtr scalar_term(Value v, Location loc) {
  auto t = std::make_unique<Term>();
  t->kind = TermKind::scalar;
  t->loc = loc;
  t->value = std::move(v);
  return t;
}

// ---- the data tree ----

Node* child_node(Node& parent, const std::string& name, int& count) {
  auto it = parent.children.find(name);
  if (it != parent.children.end()) return it->second.get();
  auto n = std::make_unique<Node>();
  n->name = name;
  n->parent = &parent;
  n->id = count++;
  n->path = parent.path + "." + name;
  Node* raw = n.get();
  parent.children.emplace(name, std::move(n));
  return raw;
}

void add_rule(Program& prog, const Module& m, Rule& r) {
  std::vector<std::string> full = m.package;
  full.insert(full.end(), r.path.begin(), r.path.end());
  Node* node = prog.root.get();
  for (const auto& seg : full) node = child_node(*node, seg, prog.node_count);
  RuleKind kind = r.kind;
  int arity = kind == RuleKind::function ? static_cast<int>(r.args.size()) : -1;
  if (node->has_rules && (node->kind != kind || node->arity != arity)) {
    if (node->kind == RuleKind::function && kind == RuleKind::function) {
      throw Fail{"rego_type_error", "function " + node->path + " has definitions with different numbers of arguments", &m,
                 r.loc};
    }
    throw Fail{"rego_type_error", "conflicting rules " + node->path + " found", &m, r.loc};
  }
  node->has_rules = true;
  node->kind = kind;
  node->arity = arity;
  if (r.is_default) {
    if (node->default_rule) throw Fail{"rego_type_error", "multiple default rules " + node->path + " found", &m, r.loc};
    node->default_rule = &r;
  } else {
    node->rules.push_back(&r);
  }
}

void check_tree(const Node& n, const Module* any_module) {
  if (n.has_rules && n.kind != RuleKind::partial_object && !n.children.empty()) {
    const Rule* r = n.default_rule ? n.default_rule : n.rules.front();
    throw Fail{"rego_type_error", "rule " + n.path + " conflicts with rules below it", r->module, r->loc};
  }
  for (const auto& [name, child] : n.children) check_tree(*child, any_module);
}

const Node* find_node(const Node& root, const std::vector<std::string>& path) {
  const Node* n = &root;
  for (const auto& seg : path) {
    auto it = n->children.find(seg);
    if (it == n->children.end()) return nullptr;
    n = it->second.get();
  }
  return n;
}

// ---- visitors ----

void each_var(Term& t, const std::function<void(Term&)>& fn);
void each_var(Body& b, const std::function<void(Term&)>& fn);

void each_var_expr(Expr& e, const std::function<void(Term&)>& fn) {
  for (Term* t : {e.a.get(), e.b.get(), e.c.get()}) {
    if (t) each_var(*t, fn);
  }
  if (e.negated) each_var_expr(*e.negated, fn);
  if (e.body) each_var(*e.body, fn);
}

void each_var(Body& b, const std::function<void(Term&)>& fn) {
  for (auto& e : b.exprs) each_var_expr(*e, fn);
}

void each_var(Term& t, const std::function<void(Term&)>& fn) {
  if (t.kind == TermKind::var) fn(t);
  for (auto& item : t.items) each_var(*item, fn);
  if (t.body) each_var(*t.body, fn);
}

// ---- one rule ----

struct Scope {
  Scope* parent = nullptr;
  int level = 0;
  std::unordered_map<std::string, int> names;
  std::unordered_set<std::string> assigned;
};

enum class Mode { input, pattern, index };

struct Use {
  std::vector<int> needs, pat, gen;
};

void add_unique(std::vector<int>& v, int x) {
  if (std::find(v.begin(), v.end(), x) == v.end()) v.push_back(x);
}

class RuleCompiler {
 public:
  RuleCompiler(Program& prog, const Module& mod, const std::set<std::string>& roots, std::size_t& work)
      : prog_(prog), mod_(mod), roots_(roots), work_(work) {}

  void compile(Rule& r) {
    slot_level_.clear();
    slot_names_.clear();
    Scope head;
    // Function arguments are patterns bound by the call.
    std::vector<char> safe0;
    for (auto& arg : r.args) {
      check_arg_pattern(*arg);
      each_var(*arg, [&](Term& v) {
        if (v.name == "_") return;
        if (!head.names.count(v.name)) declare(head, v.name);
      });
    }
    for (auto& arg : r.args) resolve_term(arg, head);
    for (std::size_t bi = 0; bi < r.branches.size(); ++bi) {
      Branch& br = r.branches[bi];
      Scope scope;
      scope.parent = &head;
      scope.level = 1;
      std::vector<Term*> heads = {br.value.get()};
      if (bi == 0 && r.key) heads.push_back(r.key.get());
      if (br.body) {
        declare_body(*br.body, scope, heads);
      } else {
        for (Term* h : heads) scan_implicit(*h, scope);
      }
      if (br.body) {
        for (auto& e : br.body->exprs) resolve_expr(*e, scope);
      }
      resolve_term(br.value, scope);
      if (bi == 0 && r.key) resolve_term(r.key, scope);
    }
    // Safety and marks, once every slot is known.
    std::size_t n = slot_level_.size();
    safe0.assign(n, 0);
    for (auto& arg : r.args) {
      each_var(*arg, [&](Term& v) {
        v.maybe_unbound = true;
        if (!v.wildcard) safe0[static_cast<std::size_t>(v.slot)] = 1;
      });
      finalize_term(*arg);
    }
    for (std::size_t bi = 0; bi < r.branches.size(); ++bi) {
      Branch& br = r.branches[bi];
      std::vector<Term*> heads = {br.value.get()};
      if (bi == 0 && r.key) heads.push_back(r.key.get());
      std::vector<int> head_slots;
      for (Term* h : heads) {
        each_var(*h, [&](Term& v) {
          if (!v.wildcard) add_unique(head_slots, v.slot);
        });
      }
      std::vector<char> safe = safe0;
      if (br.body) safe = check_body(*br.body, safe, 1, head_slots);
      for (Term* h : heads) {
        Use u;
        collect(*h, Mode::input, u);
        for (int s : u.needs) {
          if (!safe[static_cast<std::size_t>(s)]) unsafe(s, *h);
        }
        annotate(*h, safe);
        finalize_term(*h);
      }
      if (br.body) finalize_body(*br.body);
    }
    r.frame_size = static_cast<int>(slot_level_.size());
  }

 private:
  // ---- names ----
  int declare(Scope& s, const std::string& name) {
    int slot = static_cast<int>(slot_level_.size());
    slot_level_.push_back(s.level);
    slot_names_.push_back(name);
    s.names[name] = slot;
    return slot;
  }

  static int lookup(const Scope* s, const std::string& name) {
    for (; s; s = s->parent) {
      auto it = s->names.find(name);
      if (it != s->names.end()) return it->second;
    }
    return -1;
  }

  const Import* alias(const std::string& name) const {
    for (const auto& imp : mod_.imports) {
      if (imp.alias == name) return &imp;
    }
    return nullptr;
  }

  bool is_global(const std::string& name) const {
    return name == "input" || name == "data" || alias(name) || roots_.count(name);
  }

  // Where a global name points: its root and the path below it.
  RefRoot global_path(const std::string& name, std::vector<std::string>& prefix) const {
    prefix.clear();
    if (name == "input") return RefRoot::input;
    if (name == "data") return RefRoot::data;
    if (const Import* imp = alias(name)) {
      prefix = imp->path;
      return imp->root == "data" ? RefRoot::data : RefRoot::input;
    }
    prefix = mod_.package;
    prefix.push_back(name);
    return RefRoot::data;
  }

  [[noreturn]] void fail(const std::string& code, const std::string& message, Location loc) {
    throw Fail{code, message, &mod_, loc};
  }

  void check_arg_pattern(const Term& t) {
    switch (t.kind) {
      case TermKind::var:
      case TermKind::scalar: return;
      case TermKind::array:
        for (const auto& item : t.items) check_arg_pattern(*item);
        return;
      case TermKind::object:
        for (std::size_t k = 0; k < t.items.size(); k += 2) {
          if (t.items[k]->kind != TermKind::scalar) fail("rego_compile_error", "unsupported function argument", t.loc);
          check_arg_pattern(*t.items[k + 1]);
        }
        return;
      default: fail("rego_compile_error", "unsupported function argument", t.loc);
    }
  }

  // Variables a pattern binds (the left side of :=, some ... in).
  void pattern_vars(Term& t, std::vector<Term*>& out) {
    switch (t.kind) {
      case TermKind::var:
        if (t.name != "_") out.push_back(&t);
        return;
      case TermKind::array:
        for (auto& item : t.items) pattern_vars(*item, out);
        return;
      case TermKind::object:
        for (std::size_t k = 1; k < t.items.size(); k += 2) pattern_vars(*t.items[k], out);
        return;
      default: return;
    }
  }

  void note(const std::string& name, Scope& s) {
    if (name == "_" || lookup(&s, name) >= 0 || is_global(name)) return;
    declare(s, name);
  }

  void scan_implicit(Term& t, Scope& s) {
    switch (t.kind) {
      case TermKind::var: note(t.name, s); return;
      case TermKind::array_compr:
      case TermKind::set_compr:
      case TermKind::object_compr: return;
      default:
        for (auto& item : t.items) scan_implicit(*item, s);
    }
  }

  void scan_implicit_expr(Expr& e, Scope& s) {
    switch (e.kind) {
      case ExprKind::every:
        scan_implicit(*e.c, s);
        return;
      case ExprKind::not_: scan_implicit_expr(*e.negated, s); return;
      default:
        for (Term* t : {e.a.get(), e.b.get(), e.c.get()}) {
          if (t) scan_implicit(*t, s);
        }
    }
  }

  void declare_body(Body& b, Scope& s, const std::vector<Term*>& heads) {
    for (auto& e : b.exprs) {
      switch (e->kind) {
        case ExprKind::assign: {
          if (e->a->kind != TermKind::var && e->a->kind != TermKind::array && e->a->kind != TermKind::object) {
            fail("rego_compile_error", "cannot assign to this term", e->a->loc);
          }
          std::vector<Term*> vars;
          pattern_vars(*e->a, vars);
          for (Term* v : vars) {
            if (s.assigned.count(v->name)) fail("rego_compile_error", "var " + v->name + " assigned above", v->loc);
            s.assigned.insert(v->name);
            declare(s, v->name);
          }
          break;
        }
        case ExprKind::some_decl:
          for (const auto& name : e->names) {
            if (name != "_" && !s.names.count(name)) declare(s, name);
          }
          break;
        case ExprKind::some_in: {
          std::vector<Term*> vars;
          if (e->a) pattern_vars(*e->a, vars);
          pattern_vars(*e->b, vars);
          for (Term* v : vars) declare(s, v->name);
          break;
        }
        default: break;
      }
    }
    for (auto& e : b.exprs) scan_implicit_expr(*e, s);
    for (Term* h : heads) scan_implicit(*h, s);
  }

  void resolve_expr(Expr& e, Scope& s) {
    switch (e.kind) {
      case ExprKind::term:
        if (e.a->kind == TermKind::call) {
          resolve_call(*e.a, s, true);
        } else {
          resolve_term(e.a, s);
        }
        return;
      case ExprKind::unify:
      case ExprKind::assign:
        resolve_term(e.a, s);
        resolve_term(e.b, s);
        return;
      case ExprKind::not_: resolve_expr(*e.negated, s); return;
      case ExprKind::some_decl: return;
      case ExprKind::some_in:
        if (e.a) resolve_term(e.a, s);
        resolve_term(e.b, s);
        resolve_term(e.c, s);
        return;
      case ExprKind::every: {
        resolve_term(e.c, s);
        Scope es;
        es.parent = &s;
        es.level = s.level + 1;
        for (Term* v : {e.a.get(), e.b.get()}) {
          if (v && v->name != "_") {
            if (es.names.count(v->name)) fail("rego_compile_error", "var " + v->name + " assigned above", v->loc);
            declare(es, v->name);
          }
        }
        if (e.a) resolve_term(e.a, es);
        resolve_term(e.b, es);
        declare_body(*e.body, es, {});
        for (auto& inner : e.body->exprs) resolve_expr(*inner, es);
        e.closure = closure_of(*e.body, nullptr, es.level);
        e.scope_level = es.level;
        return;
      }
    }
  }

  std::vector<int> closure_of(Body& body, Term* head, int level) {
    std::vector<int> out;
    auto fn = [&](Term& v) {
      if (v.slot >= 0 && slot_level_[static_cast<std::size_t>(v.slot)] < level) add_unique(out, v.slot);
    };
    each_var(body, fn);
    if (head) {
      for (auto& item : head->items) each_var(*item, fn);
    }
    return out;
  }

  void resolve_term(TermPtr& t, Scope& s) {
    switch (t->kind) {
      case TermKind::scalar: return;
      case TermKind::var: {
        if (t->name == "_") {
          t->wildcard = true;
          return;
        }
        int slot = lookup(&s, t->name);
        if (slot >= 0) {
          t->slot = slot;
          return;
        }
        if (!is_global(t->name)) fail("rego_compile_error", "var " + t->name + " is unsafe", t->loc);
        std::vector<std::string> prefix;
        RefRoot root = global_path(t->name, prefix);
        auto ref = std::make_unique<Term>();
        ref->kind = TermKind::ref;
        ref->loc = t->loc;
        ref->root = root;
        ref->items.push_back(scalar_term(Value::null(), t->loc));
        for (const auto& p : prefix) ref->items.push_back(scalar_term(Value::string(p), t->loc));
        ref->depth = 2;
        t = std::move(ref);
        return;
      }
      case TermKind::ref: {
        Term& head = *t->items[0];
        if (head.kind == TermKind::var) {
          if (head.name == "_") fail("rego_compile_error", "unexpected _ at the start of a reference", head.loc);
          int slot = lookup(&s, head.name);
          if (slot >= 0) {
            head.slot = slot;
            t->root = RefRoot::local;
          } else {
            if (!is_global(head.name)) fail("rego_compile_error", "var " + head.name + " is unsafe", head.loc);
            std::vector<std::string> prefix;
            t->root = global_path(head.name, prefix);
            std::vector<TermPtr> items;
            items.push_back(scalar_term(Value::null(), head.loc));
            for (const auto& p : prefix) items.push_back(scalar_term(Value::string(p), head.loc));
            for (std::size_t k = 1; k < t->items.size(); ++k) items.push_back(std::move(t->items[k]));
            t->items = std::move(items);
          }
        } else {
          t->root = RefRoot::term;
          resolve_term(t->items[0], s);
        }
        for (std::size_t k = 1; k < t->items.size(); ++k) resolve_term(t->items[k], s);
        return;
      }
      case TermKind::array:
      case TermKind::set:
      case TermKind::object:
        for (auto& item : t->items) resolve_term(item, s);
        return;
      case TermKind::array_compr:
      case TermKind::set_compr:
      case TermKind::object_compr: {
        Scope cs;
        cs.parent = &s;
        cs.level = s.level + 1;
        std::vector<Term*> heads;
        for (auto& item : t->items) heads.push_back(item.get());
        declare_body(*t->body, cs, heads);
        for (auto& e : t->body->exprs) resolve_expr(*e, cs);
        for (auto& item : t->items) resolve_term(item, cs);
        t->closure = closure_of(*t->body, t.get(), cs.level);
        t->scope_level = cs.level;
        return;
      }
      case TermKind::call: resolve_call(*t, s, false); return;
    }
  }

  void resolve_call(Term& t, Scope& s, bool statement) {
    int arity = -1;
    if (t.operator_call) {
      t.builtin = find_builtin(t.name);
      arity = t.builtin->arity;
    } else {
      const std::string& first = t.call_path[0];
      if (lookup(&s, first) >= 0) fail("rego_type_error", "undefined function " + t.name, t.loc);
      const Node* node = nullptr;
      bool user = false;
      if (first == "data" || alias(first) || roots_.count(first)) {
        user = true;
        std::vector<std::string> path;
        if (first == "data") {
          path.assign(t.call_path.begin() + 1, t.call_path.end());
        } else if (const Import* imp = alias(first)) {
          if (imp->root != "data") fail("rego_type_error", "undefined function " + t.name, t.loc);
          path = imp->path;
          path.insert(path.end(), t.call_path.begin() + 1, t.call_path.end());
        } else {
          path = mod_.package;
          path.insert(path.end(), t.call_path.begin(), t.call_path.end());
        }
        node = find_node(*prog_.root, path);
      }
      if (node && node->has_rules && node->kind == RuleKind::function) {
        t.function = node;
        arity = node->arity;
      } else if (!user) {
        t.builtin = find_builtin(t.name);
        if (t.builtin) arity = t.builtin->arity;
      }
      if (arity < 0) fail("rego_type_error", "undefined function " + t.name, t.loc);
    }
    int n = static_cast<int>(t.items.size());
    if (n == arity + 1 && statement) {
      t.output_arg = true;
    } else if (n != arity) {
      fail("rego_type_error",
           "function " + t.name + " takes " + std::to_string(arity) + " argument" + (arity == 1 ? "" : "s") + " but " +
               std::to_string(n) + (n == 1 ? " was" : " were") + " given",
           t.loc);
    }
    for (auto& item : t.items) resolve_term(item, s);
    if (t.builtin && std::string_view(t.builtin->name) == "regex.match" && t.items[0]->kind == TermKind::scalar &&
        t.items[0]->value.is(Kind::string)) {
      t.regex = compile_regex(t.items[0]->value.as_string());
    }
  }

  // ---- safety ----
  void collect(const Term& t, Mode m, Use& u) {
    switch (t.kind) {
      case TermKind::scalar: return;
      case TermKind::var:
        if (t.wildcard) return;
        add_unique(m == Mode::input ? u.needs : (m == Mode::pattern ? u.pat : u.gen), t.slot);
        return;
      case TermKind::ref:
        if (t.root == RefRoot::local) add_unique(u.needs, t.items[0]->slot);
        if (t.root == RefRoot::term) collect(*t.items[0], Mode::input, u);
        for (std::size_t k = 1; k < t.items.size(); ++k) collect(*t.items[k], Mode::index, u);
        return;
      case TermKind::array:
        for (const auto& item : t.items) collect(*item, m, u);
        return;
      case TermKind::object:
        for (std::size_t k = 0; k < t.items.size(); k += 2) {
          collect(*t.items[k], Mode::input, u);
          collect(*t.items[k + 1], m, u);
        }
        return;
      case TermKind::set:
        for (const auto& item : t.items) collect(*item, m == Mode::pattern ? Mode::input : m, u);
        return;
      case TermKind::call:
        for (std::size_t k = 0; k < t.items.size(); ++k) {
          bool out = t.output_arg && k + 1 == t.items.size();
          collect(*t.items[k], out ? Mode::pattern : Mode::input, u);
        }
        return;
      case TermKind::array_compr:
      case TermKind::set_compr:
      case TermKind::object_compr:
        for (int s : t.closure) add_unique(u.needs, s);
        return;
    }
  }

  struct Info {
    Expr* expr = nullptr;
    Use use;        // needs: read before; pat and gen: bound after
    Use a, b;       // unify: each side
    std::unique_ptr<Info> inner;  // not_
    std::vector<int> slots;       // every slot the expression mentions
  };

  void expr_use(Expr& e, Info& info) {
    info.expr = &e;
    switch (e.kind) {
      case ExprKind::term: collect(*e.a, Mode::input, info.use); break;
      case ExprKind::unify:
        collect(*e.a, Mode::pattern, info.a);
        collect(*e.b, Mode::pattern, info.b);
        for (const Use* u : {&info.a, &info.b}) {
          for (int s : u->needs) add_unique(info.use.needs, s);
          for (int s : u->pat) add_unique(info.use.pat, s);
          for (int s : u->gen) add_unique(info.use.gen, s);
        }
        break;
      case ExprKind::assign:
        collect(*e.a, Mode::pattern, info.use);
        collect(*e.b, Mode::input, info.use);
        break;
      case ExprKind::some_decl: break;
      case ExprKind::some_in:
        if (e.a) collect(*e.a, Mode::pattern, info.use);
        collect(*e.b, Mode::pattern, info.use);
        collect(*e.c, Mode::input, info.use);
        break;
      case ExprKind::not_:
        info.inner = std::make_unique<Info>();
        expr_use(*e.negated, *info.inner);
        break;
      case ExprKind::every:
        collect(*e.c, Mode::input, info.use);
        for (int s : e.closure) add_unique(info.use.needs, s);
        break;
    }
    each_var_expr(e, [&](Term& v) {
      if (!v.wildcard && v.slot >= 0) add_unique(info.slots, v.slot);
    });
  }

  static bool all_safe(const std::vector<int>& xs, const std::vector<char>& safe) {
    return std::all_of(xs.begin(), xs.end(), [&](int s) { return safe[static_cast<std::size_t>(s)] != 0; });
  }

  bool side_ready(const Term& a, const Term& b, std::vector<char>& safe) {
    ++work_;
    if (a.kind == TermKind::array && b.kind == TermKind::array && a.items.size() == b.items.size()) {
      for (std::size_t k = 0; k < a.items.size(); ++k) {
        if (!side_ready(*a.items[k], *b.items[k], safe)) return false;
      }
      return true;
    }
    Use ua, ub;
    collect(a, Mode::pattern, ua);
    collect(b, Mode::pattern, ub);
    if (!all_safe(ua.needs, safe) || !all_safe(ub.needs, safe)) return false;
    if (!all_safe(ua.pat, safe) && !all_safe(ub.pat, safe)) return false;
    for (const Use* u : {&ua, &ub}) {
      for (int s : u->pat) safe[static_cast<std::size_t>(s)] = 1;
      for (int s : u->gen) safe[static_cast<std::size_t>(s)] = 1;
    }
    return true;
  }

  bool ready(const Info& info, const std::vector<char>& safe) {
    ++work_;
    if (work_ > kMaxOrderingWork) fail("rego_compile_error", "policy too complex to compile", info.expr->loc);
    if (info.inner) return all_safe(info.use.needs, safe) && ready(*info.inner, safe);
    if (!all_safe(info.use.needs, safe)) return false;
    if (info.expr->kind == ExprKind::unify) {
      if (all_safe(info.a.pat, safe) || all_safe(info.b.pat, safe)) return true;
      std::vector<char> copy = safe;
      return side_ready(*info.expr->a, *info.expr->b, copy);
    }
    return true;
  }

  [[noreturn]] void unsafe(int slot, Term& where) {
    Location loc = where.loc;
    bool found = false;
    each_var(where, [&](Term& v) {
      if (!found && v.slot == slot) {
        loc = v.loc;
        found = true;
      }
    });
    fail("rego_unsafe_var_error", "var " + slot_names_[static_cast<std::size_t>(slot)] + " is unsafe", loc);
  }

  [[noreturn]] void unsafe_expr(Info& info, const std::vector<char>& safe) {
    Expr& e = *info.expr;
    std::vector<int> candidates = info.use.needs;
    if (info.inner) {
      for (int s : info.inner->use.needs) candidates.push_back(s);
      for (int s : info.inner->a.pat) candidates.push_back(s);
      for (int s : info.inner->use.pat) candidates.push_back(s);
    }
    for (int s : info.a.pat) candidates.push_back(s);
    for (int s : info.b.pat) candidates.push_back(s);
    for (int s : candidates) {
      if (!safe[static_cast<std::size_t>(s)]) {
        Location loc = e.loc;
        bool found = false;
        each_var_expr(e, [&](Term& v) {
          if (!found && v.slot == s) {
            loc = v.loc;
            found = true;
          }
        });
        fail("rego_unsafe_var_error", "var " + slot_names_[static_cast<std::size_t>(s)] + " is unsafe", loc);
      }
    }
    fail("rego_unsafe_var_error", "expression is unsafe", e.loc);
  }

  // Orders a body like the reference engine: rounds over the remaining
  // expressions in written order, taking each one whose variables are bound.
  std::vector<char> check_body(Body& body, std::vector<char> safe, int level, const std::vector<int>& head_slots) {
    std::size_t n = body.exprs.size();
    std::vector<std::unique_ptr<Info>> infos;
    infos.reserve(n);
    std::unordered_map<int, int> mentions;
    for (auto& e : body.exprs) {
      auto info = std::make_unique<Info>();
      expr_use(*e, *info);
      for (int s : info->slots) ++mentions[s];
      infos.push_back(std::move(info));
    }
    for (int s : head_slots) ++mentions[s];
    // A negated expression binds nothing; what it reads and binds that is
    // also used elsewhere (or belongs to an enclosing body) must be bound
    // before it.
    for (auto& info : infos) {
      if (!info->inner) continue;
      const Info& in = *info->inner;
      for (int s : in.use.needs) add_unique(info->use.needs, s);
      for (const auto* list : {&in.use.pat, &in.use.gen}) {
        for (int s : *list) {
          bool mine = std::find(info->slots.begin(), info->slots.end(), s) != info->slots.end();
          int elsewhere = mentions[s] - (mine ? 1 : 0);
          if (elsewhere > 0 || slot_level_[static_cast<std::size_t>(s)] < level) add_unique(info->use.needs, s);
        }
      }
    }
    std::vector<ExprPtr> ordered;
    ordered.reserve(n);
    std::vector<char> done(n, 0);
    std::size_t remaining = n;
    while (remaining > 0) {
      bool progress = false;
      for (std::size_t k = 0; k < n; ++k) {
        if (done[k] || !ready(*infos[k], safe)) continue;
        Info& info = *infos[k];
        annotate_expr(*info.expr, safe);
        if (!info.inner) {
          for (int s : info.use.pat) safe[static_cast<std::size_t>(s)] = 1;
          for (int s : info.use.gen) safe[static_cast<std::size_t>(s)] = 1;
        }
        ordered.push_back(std::move(body.exprs[k]));
        done[k] = 1;
        --remaining;
        progress = true;
      }
      if (!progress) {
        for (std::size_t k = 0; k < n; ++k) {
          if (!done[k]) unsafe_expr(*infos[k], safe);
        }
      }
    }
    body.exprs = std::move(ordered);
    return safe;
  }

  void annotate(Term& t, const std::vector<char>& safe) {
    switch (t.kind) {
      case TermKind::var: t.maybe_unbound = t.wildcard || !safe[static_cast<std::size_t>(t.slot)]; return;
      case TermKind::array_compr:
      case TermKind::set_compr:
      case TermKind::object_compr: {
        std::vector<int> head_slots;
        for (auto& item : t.items) {
          each_var(*item, [&](Term& v) {
            if (!v.wildcard) add_unique(head_slots, v.slot);
          });
        }
        auto out = check_body(*t.body, safe, t.scope_level, head_slots);
        for (auto& item : t.items) {
          Use u;
          collect(*item, Mode::input, u);
          for (int s : u.needs) {
            if (!out[static_cast<std::size_t>(s)]) unsafe(s, *item);
          }
          annotate(*item, out);
        }
        return;
      }
      default:
        for (auto& item : t.items) annotate(*item, safe);
    }
  }

  void annotate_expr(Expr& e, const std::vector<char>& safe) {
    switch (e.kind) {
      case ExprKind::not_: annotate_expr(*e.negated, safe); return;
      case ExprKind::every: {
        annotate(*e.c, safe);
        std::vector<char> inner = safe;
        for (Term* v : {e.a.get(), e.b.get()}) {
          if (!v) continue;
          v->maybe_unbound = true;
          if (!v->wildcard) inner[static_cast<std::size_t>(v->slot)] = 1;
        }
        check_body(*e.body, inner, e.scope_level, {});
        return;
      }
      default:
        for (Term* t : {e.a.get(), e.b.get(), e.c.get()}) {
          if (t) annotate(*t, safe);
        }
    }
  }

  // ---- marks for the evaluator ----
  void finalize_term(Term& t) {
    for (auto& item : t.items) finalize_term(*item);
    if (t.body) finalize_body(*t.body);
    auto all = [&](auto pred) { return std::all_of(t.items.begin(), t.items.end(), [&](const TermPtr& x) { return pred(*x); }); };
    switch (t.kind) {
      case TermKind::scalar: t.constant = t.single = t.gen_free = true; break;
      case TermKind::var: t.single = !t.maybe_unbound; t.gen_free = true; break;
      case TermKind::ref: t.single = t.gen_free = all([](const Term& x) { return x.single; }); break;
      case TermKind::array:
        t.constant = all([](const Term& x) { return x.constant; });
        t.single = all([](const Term& x) { return x.single; });
        t.gen_free = all([](const Term& x) { return x.gen_free; });
        if (t.constant) {
          std::vector<Value> vs;
          for (auto& item : t.items) vs.push_back(item->value);
          t.value = Value::array(std::move(vs));
        }
        break;
      case TermKind::set:
        t.constant = all([](const Term& x) { return x.constant; });
        t.single = t.gen_free = all([](const Term& x) { return x.single; });
        if (t.constant) {
          std::vector<Value> vs;
          for (auto& item : t.items) vs.push_back(item->value);
          t.value = Value::set(std::move(vs));
        }
        break;
      case TermKind::object: {
        t.constant = all([](const Term& x) { return x.constant; });
        t.single = all([](const Term& x) { return x.single; });
        bool gf = true;
        for (std::size_t k = 0; k < t.items.size(); k += 2) {
          gf = gf && t.items[k]->single && t.items[k + 1]->gen_free;
        }
        t.gen_free = gf;
        if (t.constant) {
          Entries es;
          for (std::size_t k = 0; k < t.items.size(); k += 2) es.emplace_back(t.items[k]->value, t.items[k + 1]->value);
          t.value = Value::object(std::move(es));
        }
        break;
      }
      case TermKind::array_compr:
      case TermKind::set_compr:
      case TermKind::object_compr: t.single = t.gen_free = true; break;
      case TermKind::call:
        t.single = t.gen_free = !t.output_arg && all([](const Term& x) { return x.single; });
        break;
    }
  }

  void finalize_expr(Expr& e) {
    for (Term* t : {e.a.get(), e.b.get(), e.c.get()}) {
      if (t) finalize_term(*t);
    }
    if (e.negated) finalize_expr(*e.negated);
    if (e.body) finalize_body(*e.body);
    switch (e.kind) {
      case ExprKind::term: e.det = e.a->single; break;
      case ExprKind::unify: e.det = e.a->gen_free && e.b->gen_free; break;
      case ExprKind::assign: e.det = e.a->gen_free && e.b->single; break;
      case ExprKind::some_in: e.det = false; break;
      case ExprKind::every: e.det = e.c->single; break;
      default: e.det = true;
    }
  }

  void finalize_body(Body& b) {
    for (auto& e : b.exprs) finalize_expr(*e);
  }

  Program& prog_;
  const Module& mod_;
  const std::set<std::string>& roots_;
  std::size_t& work_;
  std::vector<int> slot_level_;
  std::vector<std::string> slot_names_;
};

}  // namespace

bool compile_program(Program& prog, CompileError& error) {
  try {
    prog.root = std::make_unique<Node>();
    prog.root->name = "data";
    prog.root->path = "data";
    prog.node_count = 1;
    for (auto& m : prog.modules) {
      // A package is a document even when it holds no rules.
      Node* node = prog.root.get();
      for (const auto& seg : m->package) node = child_node(*node, seg, prog.node_count);
      for (auto& r : m->rules) add_rule(prog, *m, *r);
    }
    check_tree(*prog.root, nullptr);
    std::map<std::vector<std::string>, std::set<std::string>> roots;
    for (auto& m : prog.modules) {
      auto& names = roots[m->package];
      for (auto& r : m->rules) names.insert(r->path[0]);
    }
    std::size_t work = 0;
    for (auto& m : prog.modules) {
      RuleCompiler rc(prog, *m, roots[m->package], work);
      for (auto& r : m->rules) rc.compile(*r);
    }
    return true;
  } catch (const Fail& f) {
    error.code = f.code;
    error.message = f.message;
    error.file = f.module ? f.module->file : std::string();
    error.loc = f.loc;
    return false;
  }
}

}  // namespace kiv::rego
