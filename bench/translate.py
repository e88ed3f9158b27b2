"""Translate a workload (rules + relations) into the peer engines' languages.

Rules are parsed from deduce's rule syntax, so the peers run the same program:
  gringo  - an ASP program grounded with `gringo --text` (prints every atom)
  sqlite3 - one CREATE TABLE ... AS WITH RECURSIVE ... per derived relation,
            possible only when recursion is linear and never mutual
            (negated atoms: NOT EXISTS; aggregates: GROUP BY subqueries)
  swipl   - tabled Prolog; every derived predicate is tabled, which also gives
            set semantics for the non-recursive ones (negated atoms: \+;
            aggregates: aggregate_all)
Negated atoms, arithmetic and aggregates have deduce's meaning in every
translation: strata in order, aggregates over distinct bindings. gringo has
no floats and no string functions: a workload with either is not written
for it. The string functions and predicates have deduce's meaning on
strings of ASCII characters, with every substr inside its string.
"""

import re

from workloads import Str

CMP_OPS = ["<=", ">=", "!=", "==", "<", ">", "="]
AGG_KINDS = ["count", "sum", "mean", "min", "max"]
# Body items that test strings; the workloads name no relation so.
PREDICATES = ["contains", "match"]
# The functions the translations know, with their number of arguments
# (None: any), and those of them whose result is a number.
FUNCTIONS = {"cat": None, "substr": 3, "strlen": 1, "lower": 1, "upper": 1,
             "to_string": 1}
NUMERIC_FUNCTIONS = {"strlen"}
FLOAT = r"\d+\.\d+(?:[eE][-+]?\d+)?|\d+[eE][-+]?\d+"


class Term:
    """A variable, a constant or an arithmetic expression: kind "var",
    "int", "float", "str", "op" (value (op, left, right)), "neg" (value:
    the negated term) or "call" (value (function, [arguments]))."""

    def __init__(self, kind, value):
        self.kind = kind
        self.value = value

    def __repr__(self):
        return "%s:%s" % (self.kind, self.value)

    def vars(self):
        if self.kind == "var":
            return [self.value]
        if self.kind == "op":
            return self.value[1].vars() + self.value[2].vars()
        if self.kind == "neg":
            return self.value.vars()
        if self.kind == "call":
            return [v for a in self.value[1] for v in a.vars()]
        return []

    def numeric(self):
        """Whether the term is a number whatever its variables hold."""
        return (self.kind in ("int", "float", "op", "neg")
                or (self.kind == "call" and self.value[0] in NUMERIC_FUNCTIONS))


class Atom:
    def __init__(self, name, args):
        self.name = name
        self.args = args

    def vars(self):
        return [v for t in self.args for v in t.vars()]


class NegAtom:
    """`!p(args)`: no row of p matches."""

    def __init__(self, atom):
        self.atom = atom

    def vars(self):
        return self.atom.vars()


class Pred:
    """`contains(Sub,S)` or `match(Pattern,S)`; `!` before it when negated."""

    def __init__(self, name, args, negated):
        self.name, self.args, self.negated = name, args, negated

    def vars(self):
        return [v for t in self.args for v in t.vars()]


class Cmp:
    def __init__(self, left, op, right):
        self.left, self.op, self.right = left, op, right

    def vars(self):
        return self.left.vars() + self.right.vars()


class Agg:
    """`V=count:{...}`, `V=sum T:{...}`, `V=mean T:{...}`, `V=min T:{...}`,
    `V=max T:{...}`; term is None for count."""

    def __init__(self, var, kind, term, body):
        self.var, self.kind, self.term, self.body = var, kind, term, body

    def inner_vars(self):
        out = []
        for it in self.body:
            for v in it.vars():
                if v not in out:
                    out.append(v)
        if self.term is not None:
            for v in self.term.vars():
                if v not in out:
                    out.append(v)
        return out

    def vars(self):
        return [self.var] + self.inner_vars()


class Rule:
    def __init__(self, head, body):
        self.head = head
        self.body = body

    def atoms(self):
        return [b for b in self.body if isinstance(b, Atom)]

    def cmps(self):
        return [b for b in self.body if isinstance(b, Cmp)]

    def negs(self):
        return [b for b in self.body if isinstance(b, NegAtom)]

    def aggs(self):
        return [b for b in self.body if isinstance(b, Agg)]

    def group_vars(self, agg):
        """Variables of the aggregate's body that occur outside it (in the
        head, another item, another aggregate's result, not inside another
        aggregate's braces): they are bound by the rest of the rule and fix
        the group."""
        outside = set(self.head.vars())
        for it in self.body:
            if isinstance(it, Agg):
                outside.add(it.var)
            elif it is not agg:
                outside.update(it.vars())
        return [v for v in agg.inner_vars() if v in outside]


def parse_term(s):
    s = s.strip()
    if re.fullmatch(r"-?\d+", s):
        return Term("int", int(s))
    if re.fullmatch("-?(?:%s)" % FLOAT, s):
        return Term("float", float(s))
    if len(s) >= 2 and s[0] == "'" and s[-1] == "'" and "'" not in s[1:-1]:
        return Term("str", s[1:-1])
    if re.fullmatch(r"[A-Z_][A-Za-z0-9_]*", s):
        return Term("var", s)
    return parse_expr(s)


def tokens(s):
    out, i = [], 0
    while i < len(s):
        ch = s[i]
        if ch == " ":
            i += 1
        elif ch in "+-*/%(),":
            out.append(ch)
            i += 1
        elif ch == "'":
            j = s.find("'", i + 1)
            if j < 0:
                raise ValueError("unterminated string in %r" % s)
            out.append(s[i:j + 1])
            i = j + 1
        else:
            m = re.match(r"%s|\d+|[A-Za-z_][A-Za-z0-9_]*" % FLOAT, s[i:])
            if not m:
                raise ValueError("cannot parse term %r" % s)
            out.append(m.group(0))
            i += len(m.group(0))
    return out


def parse_expr(s):
    """An arithmetic expression: + - * / % with the usual precedence,
    left to right, unary minus, parentheses and calls `name(term,...)`."""
    toks = tokens(s)
    pos = [0]

    def peek():
        return toks[pos[0]] if pos[0] < len(toks) else None

    def take():
        pos[0] += 1
        return toks[pos[0] - 1]

    def primary():
        t = take()
        if t == "-":
            e = primary()
            if e.kind in ("int", "float"):
                return Term(e.kind, -e.value)
            return Term("neg", e)
        if t == "(":
            e = sum_()
            if take() != ")":
                raise ValueError("unbalanced parentheses in %r" % s)
            return e
        if t.startswith("'"):
            return Term("str", t[1:-1])
        if re.fullmatch(FLOAT, t):
            return Term("float", float(t))
        if t.isdigit():
            return Term("int", int(t))
        if t[0].islower():
            if t not in FUNCTIONS or take() != "(":
                raise ValueError("unknown function %s in %r" % (t, s))
            args = [sum_()]
            while peek() == ",":
                take()
                args.append(sum_())
            if take() != ")":
                raise ValueError("unbalanced parentheses in %r" % s)
            if FUNCTIONS[t] not in (None, len(args)):
                raise ValueError("%s takes %d arguments in %r" % (
                    t, FUNCTIONS[t], s))
            return Term("call", (t, args))
        return Term("var", t)

    def product():
        e = primary()
        while peek() in ("*", "/", "%"):
            op = take()
            e = Term("op", (op, e, primary()))
        return e

    def sum_():
        e = product()
        while peek() in ("+", "-"):
            op = take()
            e = Term("op", (op, e, product()))
        return e

    e = sum_()
    if peek() is not None:
        raise ValueError("cannot parse term %r" % s)
    return e


def split_top(s):
    parts, depth, cur, quoted = [], 0, "", False
    for ch in s:
        if ch == "'":
            quoted = not quoted
        elif not quoted and ch in "({":
            depth += 1
        elif not quoted and ch in ")}":
            depth -= 1
        if ch == "," and depth == 0 and not quoted:
            parts.append(cur)
            cur = ""
        else:
            cur += ch
    parts.append(cur)
    return parts


def find_cmp(s):
    """(index, operator) of the comparison operator outside quotes."""
    quoted = False
    for i, ch in enumerate(s):
        if ch == "'":
            quoted = not quoted
        elif not quoted and i > 0:
            for op in CMP_OPS:
                if s.startswith(op, i):
                    return i, op
    return -1, None


def closes_at_end(s, i):
    """Whether the parenthesis that opens at s[i] closes at the end of s."""
    depth, quoted = 0, False
    for j in range(i, len(s)):
        if s[j] == "'":
            quoted = not quoted
        elif not quoted and s[j] == "(":
            depth += 1
        elif not quoted and s[j] == ")":
            depth -= 1
            if depth == 0:
                return j == len(s) - 1
    return False


def parse_item(s):
    m = re.fullmatch(r"(!?)([a-z][A-Za-z0-9_]*)\((.*)\)", s)
    if m and closes_at_end(s, m.start(3) - 1):
        args = [parse_term(a) for a in split_top(m.group(3))]
        if m.group(2) in PREDICATES:
            if len(args) != 2:
                raise ValueError("%s takes 2 arguments in %r" % (m.group(2), s))
            return Pred(m.group(2), args, m.group(1) == "!")
        atom = Atom(m.group(2), args)
        return NegAtom(atom) if m.group(1) else atom
    m = re.fullmatch(r" *([A-Z][A-Za-z0-9_]*) *= *(%s)\b(.*?): *\{(.*)\} *"
                     % "|".join(AGG_KINDS), s)
    if m:
        term = m.group(3).strip()
        if (m.group(2) == "count") != (term == ""):
            raise ValueError("cannot parse aggregate %r" % s)
        return Agg(m.group(1), m.group(2), parse_term(term) if term else None,
                   [parse_item(b.strip()) for b in split_top(m.group(4))])
    i, op = find_cmp(s)
    if op:
        return Cmp(parse_term(s[:i]), op, parse_term(s[i + len(op):]))
    raise ValueError("cannot parse body item %r" % s)


def name_anonymous(item, counter):
    """Gives every `_` a variable of its own (_A1, _A2, ...)."""
    def t(term):
        if term.kind == "var" and term.value == "_":
            counter[0] += 1
            return Term("var", "_A%d" % counter[0])
        return term

    if isinstance(item, Atom):
        return Atom(item.name, [t(a) for a in item.args])
    if isinstance(item, NegAtom):
        return NegAtom(name_anonymous(item.atom, counter))
    if isinstance(item, Agg):
        return Agg(item.var, item.kind, item.term,
                   [name_anonymous(b, counter) for b in item.body])
    return item


def terms_of(items):
    """Every term of the items, those inside aggregates and calls too."""
    out = []

    def add(t):
        out.append(t)
        if t.kind == "op":
            add(t.value[1])
            add(t.value[2])
        elif t.kind == "neg":
            add(t.value)
        elif t.kind == "call":
            for a in t.value[1]:
                add(a)

    for it in items:
        if isinstance(it, (Atom, Pred)):
            for t in it.args:
                add(t)
        elif isinstance(it, NegAtom):
            for t in it.atom.args:
                add(t)
        elif isinstance(it, Cmp):
            add(it.left)
            add(it.right)
        elif isinstance(it, Agg):
            if it.term is not None:
                add(it.term)
            out.extend(terms_of(it.body))
    return out


def parse_rule(line):
    head, body = line.split("<-", 1)
    counter = [0]
    return Rule(parse_item(head),
                [name_anonymous(parse_item(b), counter) for b in split_top(body)])


def body_atoms(items):
    """Every atom an item list reads: positive, negated or inside an
    aggregate, as (atom, how) with how one of "pos", "neg", "agg"."""
    out = []
    for it in items:
        if isinstance(it, Atom):
            out.append((it, "pos"))
        elif isinstance(it, NegAtom):
            out.append((it.atom, "neg"))
        elif isinstance(it, Agg):
            out.extend((a, "agg") for a, _how in body_atoms(it.body))
    return out


def strata(rules):
    """Stratum of every derived relation: the most negative dependencies
    (through a negated atom or an aggregate) on a chain of dependencies."""
    derived = derived_names(rules)
    level = {d: 0 for d in derived}
    for _round in range(len(derived) + 1):
        changed = False
        for r in rules:
            for a, how in body_atoms(r.body):
                if a.name in level:
                    want = level[a.name] + (0 if how == "pos" else 1)
                    if want > level[r.head.name]:
                        level[r.head.name] = want
                        changed = True
        if not changed:
            return level
    raise ValueError("negation or aggregate inside a recursive cycle")


def is_assignment(c, bound):
    """The variable a comparison `V=term` (or `term=V`) binds, if V is not
    bound yet and the other side uses only bound variables."""
    if c.op not in ("=", "=="):
        return None
    for v, other in ((c.left, c.right), (c.right, c.left)):
        if (v.kind == "var" and v.value not in bound
                and all(x in bound for x in other.vars())):
            return v.value
    return None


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


def expr_text(t, leaf, ops=None, call=None):
    """An expression with every operation in parentheses; `leaf` writes
    variables and constants, `ops` renames operators, `call` writes a
    function call (its arguments too)."""
    if t.kind == "op":
        op, a, b = t.value
        return "(%s%s%s)" % (expr_text(a, leaf, ops, call),
                             (ops or {}).get(op, op),
                             expr_text(b, leaf, ops, call))
    if t.kind == "neg":
        return "(-%s)" % expr_text(t.value, leaf, ops, call)
    if t.kind == "call":
        if call is None:
            raise ValueError("no function calls here")
        return call(t)
    return leaf(t)


def lp_term(t):
    # gringo writes the remainder as \ ; its / truncates toward zero.
    return expr_text(t, lambda x: quoted_term(x, '"'), {"%": "\\"})


def lp_value(v):
    return quoted_value(v, '"')


def lp_atom(a):
    return "%s(%s)" % (a.name, ",".join(lp_term(t) for t in a.args))


def lp_item(it):
    if isinstance(it, Atom):
        return lp_atom(it)
    if isinstance(it, NegAtom):
        # A `_` stays anonymous: named, gringo takes it for a variable that
        # the negated atom would have to bind (unsafe).
        a = it.atom
        return "not " + lp_atom(Atom(a.name, [
            Term("var", "_") if t.kind == "var" and t.value.startswith("_A") else t
            for t in a.args]))
    if isinstance(it, Agg):
        # A #count/#sum/#min/#max element per distinct binding of the
        # aggregate's variables: the tuple holds all of them, as a set of
        # tuples is what gringo aggregates over.
        tup = it.inner_vars()
        if it.term is not None:
            tup = [lp_term(it.term)] + [v for v in tup if v != lp_term(it.term)]
        tup = tup or ["0"]
        text = "%s = #%s{ %s : %s }" % (it.var, it.kind, ",".join(tup),
                                        ", ".join(lp_item(b) for b in it.body))
        # Over no element #min is #sup and #max #inf; those give no row.
        if it.kind == "min":
            text += ", %s < #sup" % it.var
        elif it.kind == "max":
            text += ", %s > #inf" % it.var
        return text
    op = "=" if it.op == "==" else it.op
    return "%s%s%s" % (lp_term(it.left), op, lp_term(it.right))


def gringo_expressible(wl, rules):
    """gringo's numbers are integers and it has no string functions: no
    float, call, string predicate or mean."""
    if any(isinstance(v, float) for _n, _c, rows in wl.relations
           for row in rows for v in row):
        return False
    for r in rules:
        items = [r.head] + r.body
        if any(t.kind in ("float", "call") for t in terms_of(items)):
            return False
        for it in r.body:
            inner = it.body if isinstance(it, Agg) else []
            if isinstance(it, Pred) or any(isinstance(b, Pred) for b in inner):
                return False
            if isinstance(it, Agg) and it.kind == "mean":
                return False
    return True


def write_gringo(wl, prog_path, facts_path):
    """Returns False (and writes nothing) when gringo cannot express it."""
    rules = [parse_rule(r) for r in wl.rules]
    if not gringo_expressible(wl, rules):
        return False
    with open(prog_path, "w") as f:
        for r in rules:
            f.write("%s :- %s.\n" % (lp_item(r.head),
                                      ", ".join(lp_item(b) for b in r.body)))
    with open(facts_path, "w") as f:
        for name, _cols, rows in wl.relations:
            f.writelines("%s(%s).\n" % (name, ",".join(map(lp_value, row)))
                         for row in rows)
    return True


# ---------------------------------------------------------------- swipl

def subst_eq_consts(rule):
    """Replace `V=const` by the constant wherever V occurs; return (head,
    body items without those comparisons)."""
    sub = {}
    rest = []
    consts = ("int", "float", "str")
    for it in rule.body:
        if isinstance(it, Cmp) and it.op in ("=", "=="):
            if it.left.kind == "var" and it.right.kind in consts:
                sub[it.left.value] = it.right
                continue
            if it.right.kind == "var" and it.left.kind in consts:
                sub[it.right.value] = it.left
                continue
        rest.append(it)

    def s(t):
        if t.kind == "var":
            return sub.get(t.value, t)
        if t.kind == "op":
            return Term("op", (t.value[0], s(t.value[1]), s(t.value[2])))
        if t.kind == "neg":
            return Term("neg", s(t.value))
        if t.kind == "call":
            return Term("call", (t.value[0], [s(a) for a in t.value[1]]))
        return t

    def si(it):
        if isinstance(it, Atom):
            return Atom(it.name, [s(t) for t in it.args])
        if isinstance(it, NegAtom):
            return NegAtom(si(it.atom))
        if isinstance(it, Pred):
            return Pred(it.name, [s(t) for t in it.args], it.negated)
        if isinstance(it, Cmp):
            return Cmp(s(it.left), it.op, s(it.right))
        return Agg(it.var, it.kind, None if it.term is None else s(it.term),
                   [si(b) for b in it.body])

    return si(rule.head), [si(it) for it in rest]


# Fresh variables for the results of calls (V__1, V__2, ...), numbered
# over the whole program.
FRESH = [0]


def pl_fresh():
    FRESH[0] += 1
    return "V__%d" % FRESH[0]


def pl_quote(text):
    return "'%s'" % text.replace("\\", "\\\\").replace("'", "\\'")


def pl_leaf(t):
    return pl_quote(t.value) if t.kind == "str" else str(t.value)


def pl_flat(t, goals):
    """The text of a term; a call becomes the goals (appended to `goals`)
    that bind a fresh variable to its result, and stands as that variable.
    Strings are atoms."""
    if t.kind != "call":
        # Prolog's // truncates toward zero and rem takes the dividend's sign.
        return expr_text(t, pl_leaf, {"/": "//", "%": " rem "},
                         lambda c: pl_flat(c, goals))
    name, args = t.value
    a = []
    for x in args:
        text = pl_flat(x, goals)
        if x.kind in ("op", "neg"):
            v = pl_fresh()
            goals.append("%s is %s" % (v, text))
            text = v
        a.append(text)
    r = pl_fresh()
    if name == "cat":
        goals.append("atomic_list_concat([%s], %s)" % (",".join(a), r))
    elif name == "substr":
        # N bytes from byte I, fewer where S ends first; I past the end
        # fails.
        n, k = pl_fresh(), pl_fresh()
        goals += ["atom(%s)" % a[0], "atom_length(%s, %s)" % (a[0], n),
                  "%s =< %s" % (a[1], n), "%s is min(%s, %s-%s)" % (k, a[2], n, a[1]),
                  "sub_atom(%s, %s, %s, _, %s)" % (a[0], a[1], k, r)]
    elif name == "strlen":
        goals += ["atom(%s)" % a[0], "atom_length(%s, %s)" % (a[0], r)]
    elif name in ("lower", "upper"):
        goals.append("%s(%s, %s)" % ({"lower": "downcase_atom", "upper": "upcase_atom"}[name], a[0], r))
    elif name == "to_string":
        goals.append("format(atom(%s), '~w', [%s])" % (r, a[0]))
    else:
        raise ValueError("no Prolog for %s" % name)
    return r


def pl_term(t):
    return pl_flat(t, [])


def pl_value(v):
    return quoted_value(v, "'")


def pl_atom(a):
    return "%s(%s)" % (a.name, ",".join(pl_term(t) for t in a.args))


# Derived relations that an aggregate reads, or a negated atom with a `_`:
# such a call leaves arguments free, and a complete table answers it by
# going through all its answers, once per call (a scan per group). These
# are read from a copy in a dynamic predicate (copy_NAME), made once the
# relation is complete, which SWI-Prolog indexes on the bound arguments.
COPIED = set()


def copied_relations(rules):
    derived = derived_names(rules)
    out = set()
    for r in rules:
        for it in r.body:
            if isinstance(it, Agg):
                out.update(a.name for a, _how in body_atoms(it.body)
                           if a.name in derived)
            elif isinstance(it, NegAtom) and it.atom.name in derived:
                if any(v.startswith("_A") for v in it.atom.vars()):
                    out.add(it.atom.name)
    return out


def pl_lookup(a):
    """An atom read by an aggregate or a negated atom."""
    if a.name in COPIED:
        return pl_atom(Atom("copy_" + a.name, a.args))
    return pl_atom(a)


def pl_cmp(c, bound):
    """Goals for a comparison, or for an assignment `V is Expr` (`V = T` when
    T is a string, a variable or a call)."""
    goals = []
    v = is_assignment(c, bound)
    if v is not None:
        other = c.right if c.left.kind == "var" and c.left.value == v else c.left
        text = pl_flat(other, goals)
        arith = other.kind in ("int", "float", "op", "neg")
        return goals + ["%s %s %s" % (v, "is" if arith else "=", text)]
    left, right = pl_flat(c.left, goals), pl_flat(c.right, goals)
    if c.left.numeric() or c.right.numeric():
        op = {"<": "<", ">": ">", "<=": "=<", ">=": ">=", "=": "=:=",
              "==": "=:=", "!=": "=\\="}[c.op]
    else:
        op = {"<": "@<", ">": "@>", "<=": "@=<", ">=": "@>=", "=": "==",
              "==": "==", "!=": "\\=="}[c.op]
    return goals + ["%s %s %s" % (left, op, right)]


def pl_pred(p):
    """`contains` as a sub-atom, `match` through library(pcre) with the
    pattern anchored at both ends; neither holds of a number."""
    goals = []
    x, s = pl_flat(p.args[0], goals), pl_flat(p.args[1], goals)
    if p.name == "contains":
        test = "atom(%s), once(sub_atom(%s, _, _, _, %s))" % (s, s, x)
    else:
        if p.args[0].kind == "str":
            pat = pl_quote("^(?:%s)$" % p.args[0].value)
        else:
            pat = pl_fresh()
            goals.append("atomic_list_concat(['^(?:', %s, ')$'], %s)" % (x, pat))
        test = "atom(%s), re_match(%s, %s)" % (s, pat, s)
    return goals + ["\\+ (%s)" % test if p.negated else "(%s)" % test]


def pl_agg(agg, group):
    goals = pl_items(agg.body, set(group), lookup=True)
    value = None
    if agg.term is not None:
        value = pl_flat(agg.term, goals)
    goal = goals[0] if len(goals) == 1 else "(%s)" % ", ".join(goals)
    if agg.kind == "count":
        return ["aggregate_all(count, %s, %s)" % (goal, agg.var)]
    if agg.kind == "mean":
        # Over no binding, no row; a float, as deduce's mean is.
        bag, total, n = pl_fresh(), pl_fresh(), pl_fresh()
        return ["aggregate_all(bag(%s), %s, %s)" % (value, goal, bag),
                "%s \\== []" % bag, "sum_list(%s, %s)" % (bag, total),
                "length(%s, %s)" % (bag, n),
                "%s is float(%s)/%s" % (agg.var, total, n)]
    return ["aggregate_all(%s(%s), %s, %s)" % (agg.kind, value, goal, agg.var)]


def pl_items(items, bound, group_of=None, lookup=False):
    """Goals for body items: atoms in the given order; every other item
    right after the goal that binds the last of its variables (Prolog needs
    bound operands, and filtering early is what a Prolog programmer would
    write). `bound` is updated; `lookup`: the items of an aggregate."""
    out, pending = [], [it for it in items if not isinstance(it, Atom)]

    def flush():
        progress = True
        while progress:
            progress = False
            for it in list(pending):
                if isinstance(it, Cmp):
                    v = is_assignment(it, bound)
                    if v is None and not all(x in bound for x in it.vars()):
                        continue
                    out.extend(pl_cmp(it, bound))
                    if v is not None:
                        bound.add(v)
                elif isinstance(it, NegAtom):
                    if not all(x in bound or x.startswith("_A")
                               for x in it.vars()):
                        continue
                    out.append("\\+ " + pl_lookup(it.atom))
                elif isinstance(it, Pred):
                    if not all(x in bound for x in it.vars()):
                        continue
                    out.extend(pl_pred(it))
                else:
                    group = group_of(it)
                    if not all(x in bound for x in group):
                        continue
                    if it.var in bound:
                        raise ValueError("aggregate as a test")
                    out.extend(pl_agg(it, group))
                    bound.add(it.var)
                pending.remove(it)
                progress = True

    flush()
    for it in items:
        if isinstance(it, Atom):
            out.append(pl_lookup(it) if lookup else pl_atom(it))
            bound.update(it.vars())
            flush()
    if pending:
        raise ValueError("comparison on an unbound variable")
    return out


def pl_body(rule):
    head, items = subst_eq_consts(rule)
    r = Rule(head, items)
    return pl_items(items, set(), r.group_vars)


def uses_match(rules):
    def preds(items):
        for it in items:
            if isinstance(it, Pred):
                yield it
            elif isinstance(it, Agg):
                yield from preds(it.body)
    return any(p.name == "match" for r in rules for p in preds(r.body))


def write_swipl(wl, prog_path, facts_path):
    rules = [parse_rule(r) for r in wl.rules]
    derived = derived_names(rules)
    FRESH[0] = 0
    COPIED.clear()
    COPIED.update(copied_relations(rules))
    # A relation read through a negated atom or an aggregate is called
    # with some arguments bound; subsumptive tabling answers such calls
    # from its complete table instead of opening a table per call.
    looked_up = set(a.name for r in rules for a, how in body_atoms(r.body)
                    if how != "pos")
    with open(facts_path, "w") as f:
        for name, _cols, rows in wl.relations:
            f.writelines("%s(%s).\n" % (name, ",".join(map(pl_value, row)))
                         for row in rows)
    with open(prog_path, "w") as f:
        f.write(":- set_prolog_flag(table_space, 16000000000).\n")
        if uses_match(rules):
            f.write(":- use_module(library(pcre)).\n")
        for d in derived:
            f.write(":- table %s/%d%s.\n" % (
                d, arity(rules, d), " as subsumptive" if d in looked_up else ""))
            f.write(":- discontiguous %s/%d.\n" % (d, arity(rules, d)))
            if d in COPIED:
                f.write(":- dynamic copy_%s/%d.\n" % (d, arity(rules, d)))
        f.write(":- consult('%s').\n" % facts_path)
        for r in rules:
            head = subst_eq_consts(r)[0]
            f.write("%s :- %s.\n" % (pl_atom(head), ", ".join(pl_body(r))))
        # Counted stratum by stratum, so that every table a negated atom or
        # an aggregate reads is complete before it is read.
        level = strata(rules)
        f.write("main :-\n")
        for d in sorted(derived, key=lambda d: level[d]):
            args = ",".join(["_"] * arity(rules, d))
            f.write("    aggregate_all(count, %s(%s), N_%s),"
                    " format(\"~w ~w~n\", [%s, N_%s]),\n" % (d, args, d, d, d))
            if d in COPIED:
                v = ",".join("X%d" % k for k in range(arity(rules, d)))
                f.write("    forall(%s(%s), assertz(copy_%s(%s))),\n" % (d, v, d, v))
        f.write("    true.\n")
        f.write(":- initialization(main, main).\n")


# ---------------------------------------------------------------- sqlite3

class NotExpressible(Exception):
    pass


def sql_lit(t):
    if t.kind == "str":
        return "'%s'" % t.value.replace("'", "''")
    return str(t.value)


def sql_colnames(name, n, cols, derived):
    """Input relations use their header's column names, derived ones c0,
    c1, ..."""
    return ["c%d" % k for k in range(n)] if name in derived else cols[name]


def sql_atoms(atoms, cols, derived, prefix, var_expr, where, rec=None):
    """FROM entries for positive atoms (aliases prefix0, prefix1, ...);
    binds their variables in var_expr and adds the equalities to where."""
    froms = []
    for i, a in enumerate(atoms):
        tab = a.name
        if rec and a.name == rec[0]:
            tab = rec[1]
        alias = "%s%d" % (prefix, i)
        froms.append("%s AS %s" % (tab, alias))
        names = sql_colnames(a.name, len(a.args), cols, derived)
        for k, t in enumerate(a.args):
            e = "%s.%s" % (alias, names[k])
            if t.kind == "var":
                if t.value in var_expr:
                    where.append("%s = %s" % (e, var_expr[t.value]))
                else:
                    var_expr[t.value] = e
            else:
                where.append("%s = %s" % (e, sql_lit(t)))
    return froms


def sql_expr(t, var_expr):
    def leaf(x):
        if x.kind == "var":
            if x.value not in var_expr:
                raise NotExpressible("variable only in a comparison")
            return var_expr[x.value]
        return sql_lit(x)

    def call(c):
        name, args = c.value
        a = [sql_expr(x, var_expr) for x in args]
        if name == "cat":
            return "(%s)" % " || ".join(a)
        if name == "substr":
            # SQLite counts from 1.
            return "substr(%s, %s + 1, %s)" % tuple(a)
        # length() counts characters, bytes for ASCII; lower() and upper()
        # change ASCII letters only, as deduce's do.
        return {"strlen": "length(%s)", "lower": "lower(%s)",
                "upper": "upper(%s)", "to_string": "CAST(%s AS TEXT)"}[name] % a[0]
    # On integers SQLite's / truncates toward zero and % takes the
    # dividend's sign.
    return expr_text(t, leaf, None, call)


def sql_pred(p, var_expr):
    """`contains` through instr(), `match` through the shell's REGEXP (its
    regexp extension) anchored at both ends."""
    x, s = sql_expr(p.args[0], var_expr), sql_expr(p.args[1], var_expr)
    if p.name == "contains":
        test = "instr(%s, %s) > 0" % (s, x)
    elif p.args[0].kind == "str":
        test = "%s REGEXP %s" % (s, sql_lit(Term("str", "^(%s)$" % p.args[0].value)))
    else:
        test = "%s REGEXP ('^(' || %s || ')$')" % (s, x)
    test = "(typeof(%s) = 'text' AND %s)" % (s, test)
    return "NOT %s" % test if p.negated else test


def sql_items(items, cols, derived, var_expr, where, joins, group_of,
              counter):
    """Comparisons, negated atoms, string predicates and aggregates, each
    once the variables it needs are bound; assignments bind their variable
    to an expression."""
    pending = [it for it in items if not isinstance(it, Atom)]
    progress = True
    while pending and progress:
        progress = False
        for it in list(pending):
            if isinstance(it, Cmp):
                v = is_assignment(it, var_expr)
                if v is not None:
                    other = (it.right if it.left.kind == "var"
                             and it.left.value == v else it.left)
                    var_expr[v] = sql_expr(other, var_expr)
                elif all(x in var_expr for x in it.vars()):
                    op = {"!=": "<>", "==": "="}.get(it.op, it.op)
                    where.append("%s %s %s" % (sql_expr(it.left, var_expr), op,
                                               sql_expr(it.right, var_expr)))
                else:
                    continue
            elif isinstance(it, NegAtom):
                if not all(x in var_expr or x.startswith("_A")
                           for x in it.vars()):
                    continue
                where.append(sql_not_exists(it.atom, cols, derived, var_expr,
                                            counter))
            elif isinstance(it, Pred):
                if not all(x in var_expr for x in it.vars()):
                    continue
                where.append(sql_pred(it, var_expr))
            else:
                group = group_of(it)
                if not all(x in var_expr for x in group):
                    continue
                sql_aggregate(it, group, cols, derived, var_expr, where, joins,
                              counter)
            pending.remove(it)
            progress = True
    if pending:
        raise NotExpressible("an item whose variables are never bound")


def sql_not_exists(a, cols, derived, var_expr, counter):
    counter[0] += 1
    alias = "n%d" % counter[0]
    names = sql_colnames(a.name, len(a.args), cols, derived)
    conds = []
    for k, t in enumerate(a.args):
        if t.kind == "var" and t.value.startswith("_A"):
            continue
        conds.append("%s.%s = %s" % (alias, names[k], sql_expr(t, var_expr)))
    q = "SELECT 1 FROM %s AS %s" % (a.name, alias)
    if conds:
        q += " WHERE " + " AND ".join(conds)
    return "NOT EXISTS (%s)" % q


def sql_aggregate(agg, group, cols, derived, var_expr, where, joins, counter):
    """An aggregate as a GROUP BY subquery over its body, joined on the
    group's variables: LEFT JOIN for count and sum (no row is 0), JOIN for
    mean (avg), min and max (no row, no result). Every binding of the body
    is one row of the subquery's join, as every table holds distinct rows."""
    counter[0] += 1
    alias = "a%d" % counter[0]
    inner_expr, inner_where, inner_joins = {}, [], []
    atoms = [b for b in agg.body if isinstance(b, Atom)]
    froms = sql_atoms(atoms, cols, derived, alias + "_", inner_expr,
                      inner_where)
    if any(g not in inner_expr for g in group):
        raise NotExpressible("a group variable outside the aggregate's atoms")
    sql_items(agg.body, cols, derived, inner_expr, inner_where, inner_joins,
              lambda _a: [], counter)
    if agg.kind == "count":
        value = "count(*)"
    else:
        value = "%s(%s)" % ({"mean": "avg"}.get(agg.kind, agg.kind),
                            sql_expr(agg.term, inner_expr))
    sel = ["%s AS g%d" % (inner_expr[g], k) for k, g in enumerate(group)]
    q = "SELECT %s FROM %s" % (", ".join(sel + [value + " AS v"]),
                               ", ".join(froms or ["(SELECT 1)"]))
    q += "".join(inner_joins)
    if inner_where:
        q += " WHERE " + " AND ".join(inner_where)
    if group:
        q += " GROUP BY " + ", ".join("g%d" % k for k in range(len(group)))
    on = " AND ".join("%s.g%d = %s" % (alias, k, var_expr[g])
                      for k, g in enumerate(group)) or "1"
    if agg.kind in ("count", "sum"):
        joins.append(" LEFT JOIN (%s) AS %s ON %s" % (q, alias, on))
        result = "COALESCE(%s.v, 0)" % alias
    else:
        joins.append(" JOIN (%s) AS %s ON %s" % (q, alias, on))
        result = "%s.v" % alias
        if not group:
            where.append("%s.v IS NOT NULL" % alias)
    if agg.var in var_expr:
        where.append("%s = %s" % (var_expr[agg.var], result))
    else:
        var_expr[agg.var] = result


def sql_select(rule, cols, derived, rec_name=None):
    """One SELECT for a rule."""
    where, var_expr, joins, counter = [], {}, [], [0]
    rec = (rule.head.name, rec_name) if rec_name else None
    froms = sql_atoms(rule.atoms(), cols, derived, "t", var_expr, where, rec)
    if rec and (rule.aggs() or rule.negs()):
        raise NotExpressible("negation or aggregate in a recursive rule")
    sql_items(rule.body, cols, derived, var_expr, where, joins,
              rule.group_vars, counter)
    sel = ", ".join("%s AS c%d" % (sql_expr(t, var_expr), k)
                    for k, t in enumerate(rule.head.args))
    q = "SELECT DISTINCT %s FROM %s" % (sel, ", ".join(froms or ["(SELECT 1)"]))
    q += "".join(joins)
    if where:
        q += " WHERE " + " AND ".join(where)
    return q


def lookup_columns(rules, cols, derived):
    """(relation, [columns]) worth an index for negated atoms (the columns
    the atom fixes) and aggregates (the group's columns, in the aggregate's
    first atom and in the atoms outside it that the result is joined to)."""
    out = []

    def add(a, fixed):
        names = sql_colnames(a.name, len(a.args), cols, derived)
        key = (a.name, [names[k] for k in fixed])
        if fixed and key not in out:
            out.append(key)

    for r in rules:
        for it in r.body:
            if isinstance(it, Agg):
                group = r.group_vars(it)
                for a in r.atoms():
                    for k, t in enumerate(a.args):
                        if t.kind == "var" and t.value in group:
                            add(a, [k])
            if isinstance(it, NegAtom):
                a = it.atom
                fixed = [k for k, t in enumerate(a.args)
                         if not (t.kind == "var" and t.value.startswith("_A"))]
            elif isinstance(it, Agg):
                group = r.group_vars(it)
                inner = [b for b in it.body if isinstance(b, Atom)]
                if not inner:
                    continue
                a = inner[0]
                fixed = [k for k, t in enumerate(a.args)
                         if t.kind == "var" and t.value in group]
            else:
                continue
            add(a, fixed)
    return out


def sqlite_order(rules):
    """Derived relations in dependency order; raises NotExpressible for
    mutual or non-linear recursion, which a recursive CTE cannot express."""
    derived = derived_names(rules)
    deps = {d: set() for d in derived}
    for r in rules:
        names = [a.name for a in r.atoms()]
        if names.count(r.head.name) > 1:
            raise NotExpressible("non-linear recursion in %s" % r.head.name)
        names += [a.name for a, _how in body_atoms(r.body)]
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


def derived_join_columns(rules, derived):
    """(relation, column) pairs of derived relations worth an index, made
    once the table is: bound by a constant or joined with another body
    atom, in a rule of another relation (a recursive CTE reads its own rows
    from its working table, not through the table's indexes)."""
    out = set()
    for r in rules:
        atoms = r.atoms()
        for i, a in enumerate(atoms):
            if a.name not in derived or a.name == r.head.name:
                continue
            others = set()
            for j, b in enumerate(atoms):
                if j != i:
                    others.update(t.value for t in b.args if t.kind == "var")
            for k, t in enumerate(a.args):
                if t.kind != "var" or t.value in others:
                    out.add((a.name, "c%d" % k))
    return sorted(out)


def write_sqlite(wl, script_path, data_dir):
    """Returns False (and writes nothing) when sqlite cannot express it."""
    rules = [parse_rule(r) for r in wl.rules]
    try:
        order = sqlite_order(rules)
        derived = set(order)
        cols = {name: c for name, c, _rows in wl.relations}
        creates = {d: create_table(d, rules, cols, derived) for d in order}
    except NotExpressible:
        return False
    lines = ["PRAGMA temp_store = MEMORY;",
             "PRAGMA cache_size = -8000000;",
             ".mode list", ".separator ' '"]
    for name, c, rows in wl.relations:
        types = []
        for k in range(len(c)):
            if any(isinstance(row[k], Str) for row in rows):
                types.append("TEXT")
            elif any(isinstance(row[k], float) for row in rows):
                types.append("REAL")
            else:
                types.append("INTEGER")
        csv = "%s/%s.csv" % (data_dir, name)
        with open(csv, "w") as f:
            f.writelines(",".join(map(str, row)) + "\n" for row in rows)
        lines.append("CREATE TABLE %s (%s);" % (
            name, ", ".join("%s %s" % p for p in zip(c, types))))
        lines.append(".import --csv %s %s" % (csv, name))
    joined = join_columns(rules, cols)
    for name, col in joined:
        lines.append("CREATE INDEX %s_%s ON %s(%s);" % (name, col, name, col))
    joined_derived = derived_join_columns(rules, derived)
    lookups = [(name, [col]) for name, col in joined_derived]
    lookups += [(name, c) for name, c in lookup_columns(rules, cols, derived)
                if not (len(c) == 1 and (name, c[0]) in joined + joined_derived)]

    def index_lines(table):
        return ["CREATE INDEX %s_%s ON %s(%s);" % (
            name, "_".join(c), name, ", ".join(c))
            for name, c in lookups if name == table]

    for name in cols:
        lines += index_lines(name)
    for d in order:
        lines.append(creates[d])
        lines += index_lines(d)
    for d in derived_names(rules):
        lines.append("SELECT '%s', count(*) FROM %s;" % (d, d))
    with open(script_path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return True


def create_table(d, rules, cols, derived):
    drules = [r for r in rules if r.head.name == d]
    base = [r for r in drules if d not in [a.name for a in r.atoms()]]
    rec = [r for r in drules if r not in base]
    n = len(drules[0].head.args)
    colnames = ", ".join("c%d" % k for k in range(n))
    if rec:
        sels = [sql_select(r, cols, derived) for r in base]
        sels += [sql_select(r, cols, derived, rec_name="rec_" + d)
                 for r in rec]
        return ("CREATE TABLE %s AS WITH RECURSIVE rec_%s(%s) AS (%s)"
                " SELECT * FROM rec_%s;" % (
                    d, d, colnames, " UNION ".join(sels), d))
    sels = [sql_select(r, cols, derived) for r in drules]
    return "CREATE TABLE %s AS SELECT * FROM (%s);" % (d, " UNION ".join(sels))
