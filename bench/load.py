#!/usr/bin/env python3
"""Load/write benchmark (called by load.sh).

Generates (fixed seed) one relation t(a,b,c) of 1,000,000 rows like
-12,'s4711',99 with about 200,000 distinct strings, and times deduce loading
and writing it (no rules) against `LC_ALL=C sort -u` on the same data lines.
Two data sets: "repeats", whose third column is drawn from 0..999, and
"distinct", whose third column is drawn from 0..10^9, so that nearly every
number is distinct, as ids in real data are.
Both run pinned to one core, and deduce again with two threads on two cores;
median of N runs of `/usr/bin/time -f '%e %M'`.

The same rows are also loaded from data files (--formats): a CSV file with a
header row (strings unquoted: s4711), a TSV file, and the CSV file
gzip-compressed, each through `--load t=FILE` next to an input without
blocks, and written to the same text output; only the reading differs.
"""

import argparse
import gzip
import os
import random
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def log(msg):
    print(msg, file=sys.stderr, flush=True)


THIRD_COLUMN = {"repeats": 999, "distinct": 10 ** 9}


def generate(d, rows, kind):
    inp = os.path.join(d, "input.txt")
    data = os.path.join(d, "data.txt")
    stamp = os.path.join(d, "stamp")
    key = "v2 %d %s" % (rows, kind)
    if os.path.exists(stamp) and open(stamp).read() == key:
        return inp, data
    os.makedirs(d, exist_ok=True)
    log("generating %d rows (%s) ..." % (rows, kind))
    rng = random.Random(2024)
    ri = rng.randint
    nstrings = rows // 5
    values = [(ri(-1000000, 1000000), ri(0, nstrings - 1),
               ri(0, THIRD_COLUMN[kind])) for _ in range(rows)]
    lines = ["%d,'s%d',%d\n" % v for v in values]
    with open(data, "w") as f:
        f.writelines(lines)
    with open(inp, "w") as f:
        f.write("\n")            # no rules
        f.write("t(a,b,c)\n")
        f.writelines(lines)
    with open(os.path.join(d, "empty.txt"), "w") as f:
        f.write("\n")            # no rules, no blocks: the rows come from a file
    csv_text = "a,b,c\n" + "".join("%d,s%d,%d\n" % v for v in values)
    with open(os.path.join(d, "data.csv"), "w") as f:
        f.write(csv_text)
    with open(os.path.join(d, "data.tsv"), "w") as f:
        f.writelines("%d\ts%d\t%d\n" % v for v in values)
    with gzip.open(os.path.join(d, "data.csv.gz"), "wt", compresslevel=6) as f:
        f.write(csv_text)
    with open(stamp, "w") as f:
        f.write(key)
    return inp, data


def timed(cmd, timeout, env=None, cpus="0"):
    tfile = os.path.join(WORK, "time.txt")
    full = ["/usr/bin/time", "-f", "%e %M", "-o", tfile,
            "timeout", "-s", "KILL", str(timeout),
            "taskset", "-c", cpus] + cmd
    rc = subprocess.call(full, env=env, stdout=subprocess.DEVNULL)
    last = open(tfile).read().strip().splitlines()[-1].split()
    if rc in (124, 137):
        return None
    if rc != 0:
        raise SystemExit("%s failed with exit code %d" % (cmd[0], rc))
    return float(last[0]), int(last[1])


def bench(name, cmd, runs, timeout, env=None, cpus="0"):
    ts, ms = [], []
    for i in range(runs):
        r = timed(cmd, timeout, env, cpus)
        if r is None:
            log("  %s run %d: timeout" % (name, i + 1))
            return None
        ts.append(r[0])
        ms.append(r[1])
        log("  %s run %d: %.2f s, %.1f MiB" % (name, i + 1, r[0], r[1] / 1024))
    return statistics.median(ts), statistics.median(ms) / 1024


def count_rows(path):
    """Data lines of the first relation block in deduce's output."""
    n = 0
    with open(path) as f:
        for line in f:                 # rule lines up to the empty line
            if line == "\n":
                break
        next(f)                        # header
        for line in f:
            if line == "\n":
                break
            n += 1
    return n


def main():
    global WORK
    ap = argparse.ArgumentParser()
    ap.add_argument("--deduce", default="")
    ap.add_argument("--rows", type=int, default=1000000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--timeout", type=int, default=300)
    ap.add_argument("--data", default="repeats,distinct",
                    help="comma-separated data sets: repeats, distinct")
    ap.add_argument("--formats", default="text,csv,tsv,gzip",
                    help="comma-separated inputs for deduce: text, csv, tsv, gzip")
    ap.add_argument("--work", default=os.path.join(HERE, "work", "load"))
    args = ap.parse_args()
    for kind in args.data.split(","):
        if kind not in THIRD_COLUMN:
            raise SystemExit("unknown data set %r" % kind)
        WORK = args.work if kind == "repeats" else args.work + "-" + kind
        run(args, kind)


def run(args, kind):
    inp, data = generate(WORK, args.rows, kind)
    in_mib = os.path.getsize(inp) / 2 ** 20
    sorted_out = os.path.join(WORK, "sorted.txt")
    deduce_out = os.path.join(WORK, "deduce.out")

    env = dict(os.environ, LC_ALL="C")
    log("sort -u:")
    s = bench("sort", ["sort", "-u", data, "-o", sorted_out],
              args.runs, args.timeout, env)
    d = d2 = None
    empty = os.path.join(WORK, "empty.txt")
    sources = {
        "text": [inp],
        "csv": ["--load", "t=" + os.path.join(WORK, "data.csv"), empty],
        "tsv": ["--load", "t=" + os.path.join(WORK, "data.tsv"), empty],
        "gzip": ["--load", "t=" + os.path.join(WORK, "data.csv.gz"), empty],
    }
    formats = [f for f in args.formats.split(",") if f]
    for f in formats:
        if f not in sources:
            raise SystemExit("unknown format %r" % f)
    results = []  # (name, result, rows written)
    if args.deduce:
        for f in formats:
            for jobs, cpus in (("1", "0"), ("2", "0,1")):
                # -j 1 pinned to one core; two threads on two cores.
                name = "%s -j %s" % (f, jobs)
                log("deduce %s:" % name)
                r = bench("deduce", [args.deduce, "-j", jobs] + sources[f] +
                          [deduce_out], args.runs, args.timeout, cpus=cpus)
                results.append((name, r, count_rows(deduce_out) if r else 0))
                if f == "text":
                    if jobs == "1":
                        d = r
                    else:
                        d2 = r

    print()
    print("load/write (%s): %d rows, input %.1f MiB (median of %d runs)" % (
        kind, args.rows, in_mib, args.runs))
    print("%-16s %10s %12s %14s" % ("", "time (s)", "peak (MiB)",
                                    "peak / input"))
    rows = [("deduce " + n, r) for n, r, _ in results] + [("sort -u", s)]
    if not args.deduce:
        rows = [("deduce", None)] + rows
    for name, r in rows:
        if r is None:
            status = "missing" if name.startswith("deduce") and \
                not args.deduce else "timeout"
            print("%-16s %10s %12s %14s" % (name, status, "-", "-"))
        else:
            print("%-16s %10.2f %12.1f %13.2fx" % (name, r[0], r[1],
                                                    r[1] / in_mib))
    if d and s:
        ratio = d[0] / s[0] if s[0] > 0 else float("inf")
        print("deduce / sort time: %.2fx" % ratio)
    if d and d2:
        print("deduce -j 2 vs -j 1: %.2fx faster, %.2fx the peak memory" % (
            d[0] / max(d2[0], 1e-9), d2[1] / d[1]))
    if s:
        uniq = sum(1 for _ in open(sorted_out))
        if results:
            bad = [(n, got) for n, r, got in results if r and got != uniq]
            for n, got in bad:
                print("MISMATCH rows: deduce %s=%d sort -u=%d" % (n, got, uniq))
            if not bad:
                print("rows: %d distinct (deduce, every input, and sort -u "
                      "agree)" % uniq)
        else:
            print("rows: %d distinct (sort -u)" % uniq)
    for p in (sorted_out, deduce_out):
        if os.path.exists(p):
            os.remove(p)


if __name__ == "__main__":
    main()
