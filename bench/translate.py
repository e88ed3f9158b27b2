"""Translate a workload (rules + relations) into the peer engines' languages.

Rules are parsed from deduce's rule syntax, so the peers run the same program:
  gringo  - an ASP program grounded with `gringo --text` (prints every atom)
  sqlite3 - one CREATE TABLE ... AS WITH RECURSIVE ... per derived relation,
            possible only when recursion is linear and never mutual
  swipl   - tabled Prolog; every derived predicate is tabled, which also gives
            set semantics for the non-recursive ones
"""

import re

from workloads import Str

CMP_OPS = ["<=", ">=", "!=", "<", ">", "="]


class Term:
    def __init__(self, kind, value):
        self.kind = kind      # "var", "int" or "str"
        self.value = value

    def __repr__(self):
        return "%s:%s" % (self.kind, self.value)


class Atom:
    def __init__(self, name, args):
        self.name = name
        self.args = args


class Cmp:
    def __init__(self, left, op, right):
        self.left, self.op, self.right = left, op, right


class Rule:
    def __init__(self, head, body):
        self.head = head
        self.body = body

    def atoms(self):
        return [b for b in self.body if isinstance(b, Atom)]

    def cmps(self):
        return [b for b in self.body if isinstance(b, Cmp)]


def parse_term(s):
    s = s.strip()
    if re.fullmatch(r"-?\d+", s):
        return Term("int", int(s))
    if len(s) >= 2 and s[0] == "'" and s[-1] == "'":
        return Term("str", s[1:-1])
    if re.fullmatch(r"[A-Z_][A-Za-z0-9_]*", s):
        return Term("var", s)
    raise ValueError("cannot parse term %r" % s)


def split_top(s):
    parts, depth, cur, quoted = [], 0, "", False
    for ch in s:
        if ch == "'":
            quoted = not quoted
        elif not quoted and ch == "(":
            depth += 1
        elif not quoted and ch == ")":
            depth -= 1
        if ch == "," and depth == 0 and not quoted:
            parts.append(cur)
            cur = ""
        else:
            cur += ch
    parts.append(cur)
    return parts


def parse_item(s):
    m = re.fullmatch(r"([a-z][A-Za-z0-9_]*)\((.*)\)", s)
    if m:
        return Atom(m.group(1), [parse_term(a) for a in split_top(m.group(2))])
    for op in CMP_OPS:
        i = s.find(op)
        if i > 0:
            return Cmp(parse_term(s[:i]), op, parse_term(s[i + len(op):]))
    raise ValueError("cannot parse body item %r" % s)


def parse_rule(line):
    head, body = line.split("<-", 1)
    return Rule(parse_item(head), [parse_item(b) for b in split_top(body)])


def derived_names(rules):
    names = []
    for r in rules:
        if r.head.name not in names:
            names.append(r.head.name)
    return names


def arity(rules, name):
    for r in rules:
        for a in [r.head] + r.atoms():
            if a.name == name:
                return len(a.args)
    raise KeyError(name)


# ---------------------------------------------------------------- gringo

def quoted_term(t, quote):
    """A rule term in a peer's syntax: strings between `quote`."""
    return quote + t.value + quote if t.kind == "str" else str(t.value)


def quoted_value(v, quote):
    """A fact value in a peer's syntax: strings between `quote`."""
    return quote + v + quote if isinstance(v, Str) else str(v)


def lp_term(t):
    return quoted_term(t, '"')


def lp_value(v):
    return quoted_value(v, '"')


def lp_item(it):
    if isinstance(it, Atom):
        return "%s(%s)" % (it.name, ",".join(lp_term(a) for a in it.args))
    return "%s%s%s" % (lp_term(it.left), it.op, lp_term(it.right))


def write_gringo(wl, prog_path, facts_path):
    rules = [parse_rule(r) for r in wl.rules]
    with open(prog_path, "w") as f:
        for r in rules:
            f.write("%s :- %s.\n" % (lp_item(r.head),
                                      ", ".join(lp_item(b) for b in r.body)))
    with open(facts_path, "w") as f:
        for name, _cols, rows in wl.relations:
            f.writelines("%s(%s).\n" % (name, ",".join(map(lp_value, row)))
                         for row in rows)


# ---------------------------------------------------------------- swipl

def subst_eq_consts(rule):
    """Replace `V=const` by the constant wherever V occurs; return (head,
    atoms, other comparisons)."""
    sub = {}
    rest = []
    for c in rule.cmps():
        if c.op == "=" and c.left.kind == "var" and c.right.kind != "var":
            sub[c.left.value] = c.right
        elif c.op == "=" and c.right.kind == "var" and c.left.kind != "var":
            sub[c.right.value] = c.left
        else:
            rest.append(c)

    def s(t):
        return sub.get(t.value, t) if t.kind == "var" else t

    def sa(a):
        return Atom(a.name, [s(t) for t in a.args])

    rest = [Cmp(s(c.left), c.op, s(c.right)) for c in rest]
    return sa(rule.head), [sa(a) for a in rule.atoms()], rest


def pl_term(t):
    return quoted_term(t, "'")


def pl_value(v):
    return quoted_value(v, "'")


def pl_atom(a):
    return "%s(%s)" % (a.name, ",".join(pl_term(t) for t in a.args))


def pl_cmp(c):
    numeric = c.left.kind == "int" or c.right.kind == "int"
    if numeric:
        op = {"<": "<", ">": ">", "<=": "=<", ">=": ">=", "=": "=:=",
              "!=": "=\\="}[c.op]
    else:
        op = {"<": "@<", ">": "@>", "<=": "@=<", ">=": "@>=", "=": "==",
              "!=": "\\=="}[c.op]
    return "%s %s %s" % (pl_term(c.left), op, pl_term(c.right))


def pl_body(rule):
    """Atoms in the rule's order; each comparison right after the atom that
    binds its last variable (Prolog needs bound operands, and filtering early
    is what a Prolog programmer would write)."""
    _head, atoms, cmps = subst_eq_consts(rule)
    out, bound, pending = [], set(), list(cmps)
    for a in atoms:
        out.append(pl_atom(a))
        bound.update(t.value for t in a.args if t.kind == "var")
        ready = [c for c in pending
                 if all(t.value in bound for t in (c.left, c.right)
                        if t.kind == "var")]
        for c in ready:
            out.append(pl_cmp(c))
            pending.remove(c)
    if pending:
        raise ValueError("comparison on an unbound variable")
    return out


def write_swipl(wl, prog_path, facts_path):
    rules = [parse_rule(r) for r in wl.rules]
    derived = derived_names(rules)
    with open(facts_path, "w") as f:
        for name, _cols, rows in wl.relations:
            f.writelines("%s(%s).\n" % (name, ",".join(map(pl_value, row)))
                         for row in rows)
    with open(prog_path, "w") as f:
        f.write(":- set_prolog_flag(table_space, 16000000000).\n")
        for d in derived:
            f.write(":- table %s/%d.\n" % (d, arity(rules, d)))
            f.write(":- discontiguous %s/%d.\n" % (d, arity(rules, d)))
        f.write(":- consult('%s').\n" % facts_path)
        for r in rules:
            head = subst_eq_consts(r)[0]
            f.write("%s :- %s.\n" % (pl_atom(head), ", ".join(pl_body(r))))
        f.write("main :-\n")
        for d in derived:
            args = ",".join(["_"] * arity(rules, d))
            f.write("    aggregate_all(count, %s(%s), N_%s),"
                    " format(\"~w ~w~n\", [%s, N_%s]),\n" % (d, args, d, d, d))
        f.write("    true.\n")
        f.write(":- initialization(main, main).\n")


# ---------------------------------------------------------------- sqlite3

class NotExpressible(Exception):
    pass


def sql_lit(t):
    if t.kind == "str":
        return "'%s'" % t.value.replace("'", "''")
    return str(t.value)


def sql_select(rule, cols, derived, rec_name=None):
    """One SELECT for a rule; input relations use their header's column
    names, derived ones c0, c1, ..."""
    froms, where, var_expr = [], [], {}
    for i, a in enumerate(rule.atoms()):
        tab = a.name
        if rec_name and a.name == rule.head.name:
            tab = rec_name
        alias = "t%d" % i
        froms.append("%s AS %s" % (tab, alias))
        names = (["c%d" % k for k in range(len(a.args))]
                 if a.name in derived else cols[a.name])
        for k, t in enumerate(a.args):
            e = "%s.%s" % (alias, names[k])
            if t.kind == "var":
                if t.value in var_expr:
                    where.append("%s = %s" % (e, var_expr[t.value]))
                else:
                    var_expr[t.value] = e
            else:
                where.append("%s = %s" % (e, sql_lit(t)))

    def ex(t):
        if t.kind == "var":
            if t.value not in var_expr:
                raise NotExpressible("variable only in a comparison")
            return var_expr[t.value]
        return sql_lit(t)

    for c in rule.cmps():
        where.append("%s %s %s" % (ex(c.left), "<>" if c.op == "!=" else c.op,
                                   ex(c.right)))
    sel = ", ".join("%s AS c%d" % (ex(t), k)
                    for k, t in enumerate(rule.head.args))
    q = "SELECT DISTINCT %s FROM %s" % (sel, ", ".join(froms))
    if where:
        q += " WHERE " + " AND ".join(where)
    return q


def sqlite_order(rules):
    """Derived relations in dependency order; raises NotExpressible for
    mutual or non-linear recursion, which a recursive CTE cannot express."""
    derived = derived_names(rules)
    deps = {d: set() for d in derived}
    for r in rules:
        names = [a.name for a in r.atoms()]
        if names.count(r.head.name) > 1:
            raise NotExpressible("non-linear recursion in %s" % r.head.name)
        deps[r.head.name].update(n for n in names
                                 if n in derived and n != r.head.name)
    order, done = [], set()

    def visit(d, stack):
        if d in done:
            return
        if d in stack:
            raise NotExpressible("mutual recursion through %s" % d)
        for e in sorted(deps[d]):
            visit(e, stack | {d})
        done.add(d)
        order.append(d)

    for d in derived:
        visit(d, set())
    return order


def join_columns(rules, cols):
    """(relation, column) pairs worth an index: bound by a constant or
    joined with another body atom."""
    out = set()
    for r in rules:
        atoms = r.atoms()
        for i, a in enumerate(atoms):
            if a.name not in cols:
                continue
            others = set()
            for j, b in enumerate(atoms):
                if j != i:
                    others.update(t.value for t in b.args if t.kind == "var")
            for k, t in enumerate(a.args):
                if t.kind != "var" or t.value in others:
                    out.add((a.name, cols[a.name][k]))
    return sorted(out)


def write_sqlite(wl, script_path, data_dir):
    """Returns False (and writes nothing) when sqlite cannot express it."""
    rules = [parse_rule(r) for r in wl.rules]
    try:
        order = sqlite_order(rules)
    except NotExpressible:
        return False
    derived = set(order)
    cols = {name: c for name, c, _rows in wl.relations}
    lines = ["PRAGMA temp_store = MEMORY;",
             "PRAGMA cache_size = -8000000;",
             ".mode list", ".separator ' '"]
    for name, c, rows in wl.relations:
        types = []
        for k in range(len(c)):
            is_str = any(isinstance(row[k], Str) for row in rows)
            types.append("TEXT" if is_str else "INTEGER")
        csv = "%s/%s.csv" % (data_dir, name)
        with open(csv, "w") as f:
            f.writelines(",".join(map(str, row)) + "\n" for row in rows)
        lines.append("CREATE TABLE %s (%s);" % (
            name, ", ".join("%s %s" % p for p in zip(c, types))))
        lines.append(".import --csv %s %s" % (csv, name))
    for name, col in join_columns(rules, cols):
        lines.append("CREATE INDEX %s_%s ON %s(%s);" % (name, col, name, col))
    for d in order:
        drules = [r for r in rules if r.head.name == d]
        base = [r for r in drules if d not in [a.name for a in r.atoms()]]
        rec = [r for r in drules if r not in base]
        n = len(drules[0].head.args)
        colnames = ", ".join("c%d" % k for k in range(n))
        if rec:
            sels = [sql_select(r, cols, derived) for r in base]
            sels += [sql_select(r, cols, derived, rec_name="rec_" + d)
                     for r in rec]
            lines.append("CREATE TABLE %s AS WITH RECURSIVE rec_%s(%s) AS (%s)"
                         " SELECT * FROM rec_%s;" % (
                             d, d, colnames, " UNION ".join(sels), d))
        else:
            sels = [sql_select(r, cols, derived) for r in drules]
            lines.append("CREATE TABLE %s AS SELECT * FROM (%s);" % (
                d, " UNION ".join(sels)))
    for d in derived_names(rules):
        lines.append("SELECT '%s', count(*) FROM %s;" % (d, d))
    with open(script_path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return True
