#!/usr/bin/env python3
"""Checks every row deduce derives on the real-data workloads against the
same relations computed directly in Python (searches over the graphs, sets
and counters; no rules), and prints one line per relation: `ok`, or how
many rows are missing and extra with an example of each. Exit status 1
when a relation differs or deduce fails.

    bench/real/check.py --deduce PATH [--workloads debian,pycalls,wordnet]
                        [--cores 8] [--work DIR]
"""

import argparse
import collections
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import run  # noqa: E402


def closure(succ, start):
    """Every node a path of one or more edges leads to from start."""
    seen, stack = set(), list(succ.get(start, ()))
    while stack:
        x = stack.pop()
        if x not in seen:
            seen.add(x)
            stack.extend(succ.get(x, ()))
    return seen


def index(rows, key=0):
    out = collections.defaultdict(set)
    for r in rows:
        out[r[key]].add(r[1 - key] if len(r) == 2 else r)
    return out


def ref_debian(R):
    pkg = {p for (p,) in R["pkg"]}
    installed = {p for (p,) in R["installed"]}
    provider = index(R["provides"], 1)
    edge = set()
    for p, d in R["depends"]:
        if d in pkg:
            edge.add((p, d))
        else:
            edge.update((p, q) for q in provider.get(d, ()))
    succ = index(edge)
    reach_of = {p: closure(succ, p) for p in pkg | set(succ)}
    reach = {(p, q) for p, qs in reach_of.items() for q in qs}
    clash = set()
    for a, b in R["conflicts"]:
        if b in pkg:
            if a != b:
                clash.add((a, b))
        else:
            clash.update((a, q) for q in provider.get(b, ()) if q != a)
    clashes = index(clash)
    broken = set()
    for p, qs in reach_of.items():
        for a in qs | {p}:
            for b in clashes.get(a, ()):
                if b in qs:
                    broken.add((p, a, b))
    missing = {(p, d) for p, d in R["depends"] if d not in pkg and d not in provider}
    bad = {p for p, _d in missing}
    unmet = bad | {p for p, qs in reach_of.items() if qs & bad}
    rd = collections.Counter(q for _p, q in reach)
    pulled = {q for p in installed for q in reach_of.get(p, ())}
    return {
        "edge": edge, "reach": reach, "clash": clash, "broken": broken, "missing": missing,
        "unmet": {(p,) for p in unmet},
        "closure": {(p, len(reach_of.get(p, ()))) for p in pkg},
        "rdeps": {(q, rd[q]) for q in pkg},
        "pulled": {(q,) for q in pulled},
        "absent": {(q,) for q in pulled - installed},
    }


def ref_wordnet(R):
    up = index(R["hyp"])
    anc_of = {s: closure(up, s) for s in {s for s, _p in R["synset"]} | set(up)}
    anc = {(s, a) for s, As in anc_of.items() for a in As}
    pos = dict(R["synset"])
    sense = {(w, s) for s, w in R["lemma"] if pos.get(s) in ("n", "v")}
    senses_of = index(sense)
    common = set()
    for _w, ss in senses_of.items():
        ss = sorted(ss)
        for i, s in enumerate(ss):
            for t in ss[i + 1:]:
                common.update((s, t, a) for a in anc_of.get(s, set()) & anc_of.get(t, set()))
    above = {(s, t, a) for s, t, b in common for a in anc_of.get(b, ())}
    lemmas = index(R["lemma"])
    words = collections.Counter(w for _s, w in R["lemma"])
    has_hyp = set(up)
    down = collections.Counter(a for _s, a in anc)
    mero = index(R["mero"])
    part_of = {s: closure(mero, s) for s in set(mero)}
    part = {(w, p) for w, ps in part_of.items() for p in ps}
    headed = set()
    for s, w in R["lemma"]:
        for a in anc_of.get(s, ()):
            for v in lemmas.get(a, ()):
                if w.endswith("_" + v):
                    headed.add((s, w, a))
    return {
        "anc": anc, "sense": sense, "common": common, "above": above, "lcs": common - above,
        "hyponyms": {(s, down[s]) for s in pos},
        "depth": {(s, len(anc_of.get(s, ()))) for s in pos},
        "word": {(w,) for w in words},
        "senses": set(words.items()),
        "pos": {(p,) for p in set(pos.values())},
        "roots": {(p, sum(1 for s, q in pos.items() if q == p and s not in has_hyp))
                  for p in set(pos.values())},
        "part": part,
        "inherits": {(s, p) for s, As in anc_of.items() for a in As for p in part_of.get(a, ())},
        "parts": {(s, len(part_of.get(s, ()))) for s in pos},
        "headed": headed,
    }


def ref_pycalls(R):
    defs_named = index(R["fname"], 1)
    inits = {f for f, n in R["fname"] if n == "__init__"}
    methods_of = index(R["method"], 1)
    classes_named = index(R["classname"], 1)

    def resolve(n, few):
        out = set(defs_named.get(n, ())) if not few or len(defs_named.get(n, ())) <= 3 else set()
        for k in classes_named.get(n, ()):
            out |= methods_of.get(k, set()) & inits
        return out

    callee, linked, target = set(), set(), set()
    for s, u, n in R["site"]:
        fs = resolve(n, False)
        callee.update((s, f) for f in fs)
        target.update((u, f) for f in fs)
        linked.update((s, f) for f in resolve(n, True))
    succ = index(target)
    entries = {u for (u,) in R["entry"]}
    reached = set(entries)
    for u in entries:
        reached |= closure(succ, u)
    defs = {f for f, _m in R["defs"]}
    dead = defs - reached
    module_of = dict(R["defs"])
    per_module = collections.Counter(module_of[f] for f in dead)
    ncallers = collections.Counter(f for _u, f in target)
    ndefs = collections.Counter(n for _f, n in R["fname"])

    linked_of = index(linked)
    formal = {(f, i): set() for f, i, _v in R["formal"]}
    for f, i, v in R["formal"]:
        formal[(f, i)].add(v)
    pname = collections.defaultdict(set)
    for f, k, v in R["pname"]:
        pname[(f, k)].add(v)
    returns = index(R["returns"])
    flow = set()
    for s, i, a in R["actual"]:
        for f in linked_of.get(s, ()):
            flow.update((p, a) for p in formal.get((f, i), ()))
    for s, k, a in R["keyword"]:
        for f in linked_of.get(s, ()):
            flow.update((p, a) for p in pname.get((f, k), ()))
    for s, v in R["result"]:
        for f in linked_of.get(s, ()):
            flow.update((v, r) for r in returns.get(f, ()))

    # Andersen's analysis by propagation along copy edges (assign and flow,
    # from source to target) to a fixpoint, loads and stores adding edges
    # through the fields of the objects.
    pt = collections.defaultdict(set)
    for v, o in R["new"]:
        pt[v].add(o)
    copies = collections.defaultdict(set)
    for v, w in list(R["assign"]) + list(flow):
        copies[w].add(v)
    loads = collections.defaultdict(list)
    for v, w, f in R["load"]:
        loads[w].append((v, f))
    stores = collections.defaultdict(list)
    stores_into = collections.defaultdict(list)
    for v, f, w in R["store"]:
        stores[v].append((f, w))
        stores_into[w].append((v, f))
    hpt = collections.defaultdict(set)
    readers = collections.defaultdict(set)   # (object, field) -> variables loading it
    work = collections.deque((v, o) for v, os_ in pt.items() for o in os_)

    def add(v, o):
        if o not in pt[v]:
            pt[v].add(o)
            work.append((v, o))

    def add_heap(o, f, p):
        if p not in hpt[(o, f)]:
            hpt[(o, f)].add(p)
            for x in readers[(o, f)]:
                add(x, p)

    while work:
        v, o = work.popleft()
        for x in copies.get(v, ()):
            add(x, o)
        for x, f in loads.get(v, ()):
            if x not in readers[(o, f)]:
                readers[(o, f)].add(x)
                for p in list(hpt.get((o, f), ())):
                    add(x, p)
        for f, w in stores.get(v, ()):
            for p in list(pt.get(w, ())):
                add_heap(o, f, p)
        for base, f in stores_into.get(v, ()):
            for b in list(pt.get(base, ())):
                add_heap(b, f, o)
    return {
        "calls": {(u, n) for _s, u, n in R["site"]},
        "callee": callee, "target": target,
        "reached": {(u,) for u in reached},
        "dead": {(f,) for f in dead},
        "deadcount": {(m, per_module[m]) for (m,) in R["module"]},
        "callers": {(f, ncallers[f]) for f in defs},
        "name": {(n,) for n in ndefs}, "ndefs": set(ndefs.items()),
        "linked": linked, "flow": flow,
        "pt": {(v, o) for v, os_ in pt.items() for o in os_},
        "hpt": {(o, f, p) for (o, f), ps in hpt.items() for p in ps},
        "ptsize": {(v, len(pt.get(v, ()))) for (v,) in R["var"]},
    }


REFERENCES = {"debian": ref_debian, "pycalls": ref_pycalls, "wordnet": ref_wordnet}


def value(text):
    if text.startswith("'"):
        return text[1:-1]
    return float(text) if "." in text or "e" in text else int(text)


def deduce_rows(path):
    """Every relation of deduce's output: its rows as tuples."""
    rows = {}
    with open(path) as f:
        for line in f:
            if line == "\n":
                break
        name = None
        for line in f:
            line = line.rstrip("\n")
            if not line:
                name = None
            elif name is None:
                name = line.split("(", 1)[0]
                rows[name] = set()
            else:
                # No string of these workloads holds a comma.
                rows[name].add(tuple(value(v) for v in line.split(",")))
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--workloads", default=",".join(run.WORKLOADS))
    ap.add_argument("--deduce", required=True)
    ap.add_argument("--cores", default="8")
    ap.add_argument("--work", default=os.path.join(run.BENCH, "work", "real"))
    a = ap.parse_args()
    bad = 0
    for name in a.workloads.split(","):
        d = run.prepare(a.work, name)
        out = os.path.join(d, "check.out")
        r = subprocess.run(["taskset", "-c", a.cores, os.path.abspath(a.deduce), "--quiet", "-j", "1",
                            "input.txt", out], cwd=d, capture_output=True, text=True)
        if r.returncode != 0:
            print("%s: deduce failed: %s" % (name, r.stderr.strip()[-300:]))
            bad += 1
            continue
        got = deduce_rows(out)
        os.remove(out)
        wl = run.EXTRACTORS[name]()
        want = REFERENCES[name]({n: rows for n, _c, rows in wl.relations})
        derived = json.load(open(os.path.join(d, "info.json")))["derived"]
        if sorted(want) != sorted(derived):
            print("%s: the reference computes %s, the rules derive %s" % (
                name, ",".join(sorted(want)), ",".join(sorted(derived))))
            bad += 1
        for rel in derived:
            g, w = got.get(rel, set()), want.get(rel, set())
            if g == w:
                print("%-8s %-10s ok (%s rows)" % (name, rel, "{:,}".format(len(w))))
                continue
            bad += 1
            missing, extra = w - g, g - w
            print("%-8s %-10s DIFFERS: %d missing (e.g. %s), %d extra (e.g. %s)" % (
                name, rel, len(missing), min(missing) if missing else "-",
                len(extra), min(extra) if extra else "-"))
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
