"""A workload (rules in deduce's syntax and input relations) as a Souffle
program: one `.decl` per relation with the types of its columns, `.input`
for the loaded ones (NAME.facts, tab-separated, from -F), `.output` for
the derived ones (NAME.csv into -D), and every rule as it is written.

The rules are read with bench/translate.py's parser. A column's type
(symbol, number or float) is that of the input rows for a loaded relation,
and for a derived one what the rules put there: the column a variable
comes from, the result of the arithmetic or the function that binds it, an
aggregate's result (count: number, mean: float, sum/min/max: the term's).
deduce's functions and predicates map to Souffle's of the same name
(cat, substr, strlen, to_string, contains, match), which mean the same on
the ASCII strings of these workloads; lower and upper have no Souffle
counterpart, and a workload with them is not written.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import translate  # noqa: E402
from translate import Agg, Atom, Cmp, NegAtom, Pred, Rule  # noqa: E402
from workloads import Str  # noqa: E402


class NotExpressible(Exception):
    pass


CALL_TYPES = {"cat": "symbol", "substr": "symbol", "to_string": "symbol",
              "strlen": "number"}


def parse_rule(line):
    """Like translate.parse_rule, but every `_` stays `_`."""
    head, body = line.split("<-", 1)
    return Rule(translate.parse_item(head),
                [translate.parse_item(b) for b in translate.split_top(body)])


def column_type(rows, k):
    kinds = {type(r[k]) for r in rows}
    if Str in kinds:
        if kinds != {Str}:
            raise NotExpressible("a column of strings and numbers")
        return "symbol"
    return "float" if float in kinds else "number"


def term_type(t, var_type):
    if t.kind == "var":
        return var_type.get(t.value)
    if t.kind == "int":
        return "number"
    if t.kind == "float":
        return "float"
    if t.kind == "str":
        return "symbol"
    if t.kind == "neg":
        return term_type(t.value, var_type)
    if t.kind == "call":
        if t.value[0] not in CALL_TYPES:
            raise NotExpressible("no Souffle function for %s" % t.value[0])
        return CALL_TYPES[t.value[0]]
    kinds = {term_type(t.value[1], var_type), term_type(t.value[2], var_type)}
    if None in kinds:
        return None
    return "float" if "float" in kinds else "number"


def infer_types(rules, types):
    """Fills `types` (relation -> [column types]) for the derived
    relations; returns each rule's variable types."""
    rule_vars = [dict() for _ in rules]
    for _round in range(len(rules) + 2):
        changed = False
        for r, vt in zip(rules, rule_vars):
            def atoms(items):
                for it in items:
                    if isinstance(it, Atom):
                        yield it
                    elif isinstance(it, Agg):
                        yield from atoms(it.body)
            for a in atoms(r.body):
                for k, t in enumerate(a.args):
                    if t.kind == "var" and t.value != "_" and a.name in types \
                            and types[a.name][k] and t.value not in vt:
                        vt[t.value] = types[a.name][k]
                        changed = True

            def binds(items):
                for it in items:
                    if isinstance(it, Cmp) and it.op in ("=", "=="):
                        for v, other in ((it.left, it.right), (it.right, it.left)):
                            if v.kind == "var" and v.value not in vt:
                                ty = term_type(other, vt)
                                if ty:
                                    vt[v.value] = ty
                                    return True
                    elif isinstance(it, Agg) and it.var not in vt:
                        if binds(it.body):
                            return True
                        if it.kind == "count":
                            ty = "number"
                        elif it.kind == "mean":
                            ty = "float"
                        else:
                            ty = term_type(it.term, vt)
                        if ty:
                            vt[it.var] = ty
                            return True
                return False
            while binds(r.body):
                changed = True
            head = types.setdefault(r.head.name, [None] * len(r.head.args))
            for k, t in enumerate(r.head.args):
                ty = term_type(t, vt)
                if ty and head[k] is None:
                    head[k] = ty
                    changed = True
                elif ty and head[k] != ty:
                    raise NotExpressible("column %d of %s holds %s and %s" % (
                        k, r.head.name, head[k], ty))
        if not changed:
            break
    for name, cols in types.items():
        if None in cols:
            raise NotExpressible("no type for a column of %s" % name)
    return rule_vars


def term(t):
    if t.kind == "str":
        return '"%s"' % t.value
    if t.kind in ("int", "float", "var"):
        return str(t.value)
    if t.kind == "neg":
        return "(-%s)" % term(t.value)
    if t.kind == "call":
        name, args = t.value
        return "%s(%s)" % (name, ", ".join(term(a) for a in args))
    op, a, b = t.value
    return "(%s %s %s)" % (term(a), op, term(b))


def atom(a):
    return "%s(%s)" % (a.name, ", ".join(term(t) for t in a.args))


def item(it):
    if isinstance(it, Atom):
        return atom(it)
    if isinstance(it, NegAtom):
        return "!" + atom(it.atom)
    if isinstance(it, Pred):
        text = "%s(%s)" % (it.name, ", ".join(term(t) for t in it.args))
        return "!" + text if it.negated else text
    if isinstance(it, Cmp):
        op = {"==": "="}.get(it.op, it.op)
        return "%s %s %s" % (term(it.left), op, term(it.right))
    if isinstance(it, Agg):
        kind = it.kind if it.term is None else "%s %s" % (it.kind, term(it.term))
        return "%s = %s : { %s }" % (it.var, kind, ", ".join(item(b) for b in it.body))
    raise NotExpressible("item %r" % it)


def escape_field(v):
    text = str(v)
    if any(c in text for c in "\t\n\\"):
        raise NotExpressible("a value with a tab, line feed or backslash")
    return text


def write_souffle(wl, prog_path, facts_dir):
    """Writes the program and the facts; returns False (and writes
    nothing) when Souffle cannot express the workload."""
    try:
        rules = [parse_rule(r) for r in wl.rules]
        types = {name: [column_type(rows, k) for k in range(len(cols))]
                 for name, cols, rows in wl.relations}
        infer_types(rules, types)
        body = ["%s :- %s." % (atom(r.head), ", ".join(item(b) for b in r.body))
                for r in rules]
    except NotExpressible:
        return False
    derived = translate.derived_names(rules)
    lines = []
    for name, cols, _rows in wl.relations:
        lines.append(".decl %s(%s)" % (name, ", ".join(
            "%s:%s" % (c, ty) for c, ty in zip(cols, types[name]))))
        lines.append(".input %s" % name)
    for name in derived:
        lines.append(".decl %s(%s)" % (name, ", ".join(
            "c%d:%s" % (k, ty) for k, ty in enumerate(types[name]))))
        lines.append(".output %s" % name)
    os.makedirs(facts_dir, exist_ok=True)
    for name, _cols, rows in wl.relations:
        with open(os.path.join(facts_dir, name + ".facts"), "w") as f:
            f.writelines("\t".join(map(escape_field, row)) + "\n" for row in rows)
    with open(prog_path, "w") as f:
        f.write("\n".join(lines + [""] + body) + "\n")
    return True
