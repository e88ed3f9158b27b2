#!/usr/bin/env python3
"""Join-order sensitivity (called by orders.sh).

For every rule of every workload whose body has two to four atoms, writes the
workload once per order of those atoms (the rest of the program as it is),
runs deduce with one thread pinned to one core on each, and prints per rule
the best and worst order's median time, their ratio, and the order deduce
chose for the first round (from --stats=FILE). The outputs of all orders must
be the same; a difference is printed as MISMATCH.
"""

import argparse
import hashlib
import itertools
import json
import os
import re
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import translate  # noqa: E402
import workloads  # noqa: E402


def body_orders(rule):
    head, body = rule.split("<-")
    items = translate.split_top(body)
    # Negated atoms, aggregates and the string predicates stay at the end
    # with the comparisons.
    atoms = [i for i in items if re.match(r"[a-z][A-Za-z0-9_]*\(", i)
             and i.split("(", 1)[0] not in translate.PREDICATES]
    others = [i for i in items if i not in atoms]
    if not 2 <= len(atoms) <= 4:
        return []
    return ["%s<-%s" % (head, ",".join(list(p) + others)) for p in itertools.permutations(atoms)]


class DeduceFailed(Exception):
    pass


def timed(deduce, path, out, stats, timeout):
    cmd = ["taskset", "-c", "0", "/usr/bin/time", "-f", "%e %M", deduce, "-j", "1",
           "--stats=" + stats, path, out]
    try:
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None
    if r.returncode != 0:
        raise DeduceFailed(r.stderr.strip().splitlines()[0] if r.stderr.strip() else "exit %d" % r.returncode)
    # Read part of the program as an unknown relation: a construct this
    # binary does not know, whose timings would say nothing.
    for line in r.stderr.splitlines():
        if "[-Wunknown-relation]" in line or "[-Wtrailing-text]" in line:
            raise DeduceFailed(line.strip())
    return float(r.stderr.strip().splitlines()[-1].split()[0])


def digest(path):
    # The rule lines differ between orders; the relations must not.
    with open(path, "rb") as f:
        data = f.read()
    return hashlib.sha256(data[data.index(b"\n\n"):]).hexdigest()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--deduce", required=True)
    ap.add_argument("--size", default="m")
    ap.add_argument("--workloads", default=",".join(workloads.WORKLOADS))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--timeout", type=float, default=120)
    ap.add_argument("--work", default=os.path.join(HERE, "work", "orders"))
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    print("%-10s %-46s %9s %9s %6s  %s" % ("workload", "rule", "best s", "worst s", "ratio", "chosen order (first round)"))
    for wname in args.workloads.split(","):
        wl = workloads.WORKLOADS[wname](args.size)
        for k, rule in enumerate(wl.rules):
            orders = body_orders(rule)
            if not orders:
                continue
            times, digests, chosen = [], set(), None
            for n, order in enumerate(orders):
                rules = list(wl.rules)
                rules[k] = order
                path = os.path.join(args.work, "%s-%d-%d.dl" % (wname, k, n))
                workloads.write_deduce_input(workloads.Workload(rules, wl.relations), path)
                out, stats = path + ".out", path + ".json"
                try:
                    runs = [timed(args.deduce, path, out, stats, args.timeout) for _ in range(args.runs)]
                except DeduceFailed as e:
                    # A program this binary cannot run: the other rules of
                    # the workload would fail the same way.
                    print("%-10s %-46s failed: %s" % (wname, rule, e), flush=True)
                    os.remove(path)
                    break
                t = None if None in runs else statistics.median(runs)
                times.append((t, order))
                if t is not None:
                    digests.add(digest(out))
                    variants = json.load(open(stats))["rules"][k]["variants"]
                    first = [v for v in variants if v["new_rows_of"] is None] or variants[:1]
                    steps = [s["atom"] for s in first[0]["steps"]] if first else []
                    if n == 0:
                        chosen = ",".join(steps)
                os.remove(path)
            if len(times) < len(orders):
                break
            done = [t for t, _ in times if t is not None]
            best = min(done)
            worst = "timeout" if len(done) < len(times) else "%9.3f" % max(done)
            ratio = "-" if len(done) < len(times) else "%6.2f" % (max(done) / best)
            print("%-10s %-46s %9.3f %9s %6s  %s" % (wname, rule, best, worst, ratio, chosen), flush=True)
            if len(digests) > 1:
                print("MISMATCH: the orders of %s gave different relations" % rule, flush=True)


if __name__ == "__main__":
    main()
