#!/usr/bin/env python3
"""Checks the rows, not only their counts, of the workloads that use negated
atoms, arithmetic, aggregates, floats and strings.

    bench/check_rows.py [--sizes xs,s] [--deduce PATH]

For `negation`, `aggregates`, `arith` and `values` at each size, computes
every derived relation directly in Python (searches and counters over the
generated input, no rules), then runs gringo (where it can express the
workload), sqlite3 and swipl on their translations (and deduce, with
--deduce) and compares the rows each derives with those. Prints one line per
engine and relation; exits 1 if any differs.
"""

import argparse
import collections
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import bench  # noqa: E402
import workloads  # noqa: E402


def relation(wl, name):
    return next(rows for n, _cols, rows in wl.relations if n == name)


def walks(adj, start, step, bound):
    """Every (node, value) a walk from `start` reaches: the first edge
    gives step(None, w), each further edge step(value, w); values above
    `bound` end the walk."""
    seen = set()
    frontier = {(y, step(None, w)) for y, w in adj[start]}
    while frontier:
        seen |= frontier
        frontier = {(y, step(v, w)) for x, v in frontier for y, w in adj[x]
                    if step(v, w) <= bound} - seen
    return seen


def expected(wname, size):
    wl = workloads.WORKLOADS[wname](size)
    if wname == "negation":
        adj = collections.defaultdict(list)
        for a, b in relation(wl, "edge"):
            adj[a].append((b, 0))
        nodes = [x for (x,) in relation(wl, "node")]
        reach = set()
        for s in nodes:
            reach |= {(s, y) for y, _v in walks(adj, s, lambda v, w: 0, 0)}
        return {"reach": reach,
                "unreach": {(x, y) for x in nodes for y in nodes} - reach}
    if wname == "aggregates":
        nodes = [x for (x,) in relation(wl, "node")]
        out_deg, in_deg, total, least = (collections.Counter(),
                                         collections.Counter(),
                                         collections.Counter(), {})
        for a, b, w in relation(wl, "wedge"):
            out_deg[a] += 1
            in_deg[b] += 1
            total[a] += w
            least[a] = min(least.get(a, w), w)
        return {"outdeg": {(x, out_deg[x]) for x in nodes},
                "indeg": {(x, in_deg[x]) for x in nodes},
                "total": {(x, total[x]) for x in nodes},
                "lightest": {(x, least[x]) for x in nodes if x in least}}
    if wname == "arith":
        adj = collections.defaultdict(list)
        for a, b, w in relation(wl, "edge"):
            adj[a].append((b, w))
        hops, cost = set(), set()
        for (s,) in relation(wl, "source"):
            hops |= {(s, y, d) for y, d in
                     walks(adj, s, lambda v, w: 1 if v is None else v + 1, 6)}
            cost |= {(s, y, c) for y, c in
                     walks(adj, s, lambda v, w: w if v is None else v + w, 40)}
        return {"hops": hops, "cost": cost}
    if wname == "values":
        return expected_values(wl)
    raise KeyError(wname)


def expected_values(wl):
    # Every float sum is exact (prices are multiples of 0.25), so adding
    # in any order gives deduce's value; a mean is the exact sum divided
    # once, which int / int and float / int both round once.
    product = {p: (sku, name, c, price)
               for p, sku, name, c, price in relation(wl, "product")}
    category = dict(relation(wl, "category"))
    city = dict(relation(wl, "store"))
    sale = relation(wl, "sale")
    dept = dict(relation(wl, "dept"))
    employee = relation(wl, "employee")
    line = {(o, p, product[p][3] * q) for o, p, q, _s in sale}
    revenue = collections.defaultdict(int)
    for _o, p, r in line:
        revenue[p] += r
    prices = collections.defaultdict(list)
    for p, (_k, _n, c, price) in product.items():
        prices[c].append(price)
    catmean = {c: sum(prices[c]) / len(prices[c]) for c in category if prices[c]}
    salaries = collections.defaultdict(list)
    for _e, d, w in employee:
        salaries[d].append(w)
    payroll = {d: sum(salaries[d]) for d in dept}
    avgpay = {d: sum(salaries[d]) / len(salaries[d]) for d in dept if salaries[d]}
    steel = {p for p, (_k, n, _c, _pr) in product.items() if "steel" in n.lower()}
    cityline = {("%s/%d" % (city[s].lower(), product[p][2]), o, p, product[p][3] * q)
                for o, p, q, s in sale}
    by_key = collections.defaultdict(list)
    for k, _o, _p, r in cityline:
        by_key[k].append(r)
    return {
        "line": line,
        "revenue": {(p, revenue[p]) for p in product},
        "catmean": set(catmean.items()),
        "premium": {(p,) for p, (_k, _n, c, price) in product.items()
                    if c in catmean and price > catmean[c] * 1.5},
        "payroll": set(payroll.items()),
        "avgpay": set(avgpay.items()),
        "bigdept": {(d, dept[d]) for d, s in payroll.items() if s >= 250000000000},
        "wellpaid": {(e,) for e, d, w in employee if w > avgpay[d] * 1.25},
        "label": {(p, "%s-%s-%d" % (category[c][:3].upper(), k[3:8], p))
                  for p, (k, _n, c, _pr) in product.items()},
        "longname": {(p, len(n)) for p, (_k, n, _c, _pr) in product.items() if len(n) >= 24},
        "steel": {(p,) for p in steel},
        "promo": {(p, revenue[p]) for p, (k, _n, _c, _pr) in product.items()
                  if re.fullmatch("K[1-3]-0.*-(bl|rd)", k) and revenue[p] > 2000.0},
        "plain": {(p,) for p, (k, _n, _c, _pr) in product.items()
                  if p not in steel and not re.fullmatch("K[1-3]-.*", k)},
        "cityline": cityline,
        "citykey": {(k,) for k in by_key},
        "citysales": {(k, sum(rs), sum(rs) / len(rs)) for k, rs in by_key.items()},
        "ref": {(o, p, "o%d.%dx%d@%d" % (o, p, q, s)) for o, p, q, s in sale},
    }


ROW = re.compile(r"^([a-z][A-Za-z0-9_]*)\((.*)\)\.?$")


def value(text):
    """A number, the string between single quotes (as deduce, sqlite's
    quote() and Prolog's writeq write it), or the text of anything else
    (such as gringo's #sup, or an atom Prolog writes without quotes)."""
    if re.fullmatch(r"-?\d+", text):
        return int(text)
    if len(text) >= 2 and text[0] == "'" and text[-1] == "'":
        return text[1:-1]
    try:
        return float(text)
    except ValueError:
        return text


def atoms(text, names):
    """Rows of `name(1,2)` lines (gringo's atoms and the dumps below)."""
    rows = {n: set() for n in names}
    for line in text.splitlines():
        m = ROW.match(line.strip())
        if m and m.group(1) in rows:
            rows[m.group(1)].add(tuple(value(v) for v in m.group(2).split(",")))
    return rows


def run(cmd, cwd, stdin=None):
    p = subprocess.run(cmd, cwd=cwd, input=stdin, capture_output=True,
                       text=True)
    if p.returncode != 0:
        lines = p.stderr.strip().splitlines() or ["exit %d" % p.returncode]
        first = next((l for l in lines if "error" in l), lines[0])
        raise RuntimeError("%s: %s" % (os.path.basename(cmd[0]), first))
    return p.stdout


def rows_gringo(d, names, arity):
    return atoms(run(["gringo", "--text", "prog.lp", "facts.lp"], d), names)


def rows_sqlite(d, names, arity):
    # quote() writes a NULL as NULL (a plain || would drop the row).
    dump = "".join("SELECT '%s(' || %s || ')' FROM %s;\n" % (
        n, " || ',' || ".join("quote(c%d)" % k for k in range(arity[n])), n)
        for n in names)
    return atoms(run(["sqlite3", ":memory:"], d,
                     open(os.path.join(d, "prog.sql")).read() + dump), names)


def rows_swipl(d, names, arity):
    prog = open(os.path.join(d, "prog.pl")).read().replace(
        ":- initialization(main, main).", "")
    goals = []
    for n in names:
        args = ",".join("V%d" % k for k in range(arity[n]))
        goals.append("forall(%s(%s), (writeq(%s(%s)), nl))" % (n, args, n, args))
    prog += "dump :- main, %s.\n:- initialization((dump, halt)).\n" % (
        ", ".join(goals))
    with open(os.path.join(d, "dump.pl"), "w") as f:
        f.write(prog)
    return atoms(run(["swipl", "-q", "dump.pl"], d), names)


def rows_deduce(deduce, d, names):
    out = os.path.join(d, "check.out")
    run([deduce, os.path.join(d, "input.txt"), out], d)
    rows = {n: set() for n in names}
    with open(out) as f:
        for line in f:
            if line == "\n":
                break
        name = None
        for line in f:
            if line == "\n":
                name = None
            elif name is None:
                name = line.split("(", 1)[0]
            elif name in rows:
                rows[name].add(tuple(value(v) for v in line.strip().split(",")))
    os.remove(out)
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="xs,s")
    ap.add_argument("--deduce", default="")
    ap.add_argument("--work", default=os.path.join(HERE, "work"))
    args = ap.parse_args()
    bad = 0
    for size in args.sizes.split(","):
        for wname in ("negation", "aggregates", "arith", "values"):
            d = bench.prepare(args.work, wname, size)
            want = expected(wname, size)
            names = list(want)
            arity = {n: len(next(iter(want[n]))) for n in names}
            engines = [("sqlite3", lambda: rows_sqlite(d, names, arity)),
                       ("swipl", lambda: rows_swipl(d, names, arity))]
            if not os.path.exists(os.path.join(d, "gringo.na")):
                engines.insert(0, ("gringo", lambda: rows_gringo(d, names, arity)))
            if args.deduce:
                engines.insert(0, ("deduce", lambda: rows_deduce(
                    os.path.abspath(args.deduce), d, names)))
            for engine, get in engines:
                try:
                    got = get()
                except RuntimeError as e:
                    bad += 1
                    print("%-10s %-3s %-8s failed: %s" % (
                        wname, size, engine, str(e).strip().splitlines()[0]),
                        flush=True)
                    continue
                for n in names:
                    ok = got[n] == want[n]
                    bad += not ok
                    print("%-10s %-3s %-8s %-9s %9d rows  %s" % (
                        wname, size, engine, n, len(got[n]),
                        "ok" if ok else "DIFFERS: %d expected, %d missing, "
                        "%d extra" % (len(want[n]), len(want[n] - got[n]),
                                      len(got[n] - want[n]))), flush=True)
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
