#!/usr/bin/env python3
"""Peer comparison driver (called by run.sh).

For each workload and size: generate the input (fixed seed), translate it for
every peer (not timed), run every engine pinned to one core (deduce also
with two threads on two cores; --cores says which) under
`/usr/bin/time -f '%e %M'` with a timeout, take the median of N runs, check
that all engines derived the same number of rows per derived relation, and
print one table.
"""

import argparse
import hashlib
import os
import re
import shutil
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import translate  # noqa: E402
import workloads  # noqa: E402

# "deduce" runs with one thread on one core, "deduce-j2" with two threads on
# two cores; the peers run on one core.
ENGINES = ["deduce", "deduce-j2", "gringo", "sqlite3", "swipl"]


def log(msg):
    print(msg, file=sys.stderr, flush=True)


# ------------------------------------------------------------- generation

def gen_stamp():
    h = hashlib.sha256()
    for f in ("workloads.py", "translate.py"):
        with open(os.path.join(HERE, f), "rb") as fh:
            h.update(fh.read())
    return h.hexdigest()


def prepare(work, wname, size):
    """Generate the workload and every peer's translation under
    work/WORKLOAD/SIZE unless an up-to-date copy is already there."""
    d = os.path.join(work, wname, size)
    stamp = os.path.join(d, "stamp")
    want = gen_stamp()
    if os.path.exists(stamp) and open(stamp).read() == want:
        return d
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    log("generating %s/%s ..." % (wname, size))
    wl = workloads.WORKLOADS[wname](size)
    workloads.write_deduce_input(wl, os.path.join(d, "input.txt"))
    if not translate.write_gringo(wl, os.path.join(d, "prog.lp"),
                                  os.path.join(d, "facts.lp")):
        open(os.path.join(d, "gringo.na"), "w").close()
    translate.write_swipl(wl, os.path.join(d, "prog.pl"),
                          os.path.join(d, "facts.pl"))
    if not translate.write_sqlite(wl, os.path.join(d, "prog.sql"), d):
        open(os.path.join(d, "sqlite.na"), "w").close()
    with open(os.path.join(d, "derived"), "w") as f:
        rules = [translate.parse_rule(r) for r in wl.rules]
        f.write("\n".join(translate.derived_names(rules)) + "\n")
    with open(stamp, "w") as f:
        f.write(want)
    return d


# ------------------------------------------------------------- counting

def count_deduce(path, derived):
    """Rows per relation in deduce's output: skip the rule lines up to the
    first empty line, then each block is a header line followed by data
    lines up to an empty line."""
    counts = {}
    with open(path) as f:
        for line in f:
            if line == "\n":
                break
        name = None
        for line in f:
            if line == "\n":
                name = None
            elif name is None:
                name = line.split("(", 1)[0]
                counts[name] = 0
            else:
                counts[name] += 1
    return {d: counts.get(d, 0) for d in derived}


def count_gringo(path, derived):
    counts = {d: 0 for d in derived}
    pat = re.compile(r"^([a-z][A-Za-z0-9_]*)\(")
    with open(path) as f:
        for line in f:
            m = pat.match(line)
            if m and m.group(1) in counts:
                counts[m.group(1)] += 1
    return counts


def count_pairs(path, derived):
    """`name count` lines, as printed by the swipl and sqlite3 scripts."""
    counts = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2 and parts[0] in derived:
                counts[parts[0]] = int(parts[1])
    return {d: counts.get(d, 0) for d in derived}


# ------------------------------------------------------------- running

def timed_run(cmd, out_path, timeout, cwd, cpus="0"):
    """Runs cmd on the cores `cpus`; returns (status, seconds, peak KiB)."""
    tfile = out_path + ".time"
    err_path = out_path + ".err"
    full = ["/usr/bin/time", "-f", "%e %M", "-o", tfile,
            "timeout", "-s", "KILL", str(timeout),
            "taskset", "-c", cpus] + cmd
    with open(out_path, "w") as out, open(err_path, "w") as err:
        rc = subprocess.call(full, stdout=out, stderr=err, cwd=cwd)
    last = open(tfile).read().strip().splitlines()[-1].split()
    secs, kib = float(last[0]), int(last[1])
    if rc in (124, 137):
        return "timeout", secs, kib
    if rc != 0:
        tail = open(err_path).read()[-600:]
        log("  %s exited with %d: %s" % (cmd[0], rc, tail.strip()))
        return "error", secs, kib
    return "ok", secs, kib


def engine_cmd(engine, d, deduce_bin):
    """(command, file that holds the counts, counter) or None if n/a."""
    if engine in ("deduce", "deduce-j2"):
        if not deduce_bin:
            return None
        outp = os.path.join(d, engine + ".out")
        jobs = "2" if engine == "deduce-j2" else "1"
        return ([deduce_bin, "-j", jobs, os.path.join(d, "input.txt"), outp],
                outp, count_deduce)
    if engine == "gringo":
        if os.path.exists(os.path.join(d, "gringo.na")):
            return None
        return (["gringo", "--text", "prog.lp", "facts.lp"],
                os.path.join(d, "gringo.out"), count_gringo)
    if engine == "sqlite3":
        if os.path.exists(os.path.join(d, "sqlite.na")):
            return None
        return (["sqlite3", ":memory:", ".read prog.sql"],
                os.path.join(d, "sqlite3.out"), count_pairs)
    if engine == "swipl":
        return (["swipl", "--stack-limit=16g", "-q", "prog.pl"],
                os.path.join(d, "swipl.out"), count_pairs)
    raise KeyError(engine)


# Warnings that say deduce read part of the program as something else than
# it is meant (a construct this binary does not know is read as an atom over
# a relation named by its text); the counts of such a run say nothing.
MISREAD_WARNINGS = ("[-Wunknown-relation]", "[-Wtrailing-text]")


def check_deduce_run(err_path, out_path):
    """"ok", or "failed" when a successful deduce run misread the program
    or wrote no output."""
    err = open(err_path).read() if os.path.exists(err_path) else ""
    for line in err.splitlines():
        if any(w in line for w in MISREAD_WARNINGS):
            log("  deduce misread the program: %s" % line.strip())
            return "failed"
    if not os.path.exists(out_path):
        log("  deduce wrote no output file")
        return "failed"
    return "ok"


def bench_one(engine, d, derived, args):
    plan = engine_cmd(engine, d, args.deduce)
    if plan is None:
        return {"status": "missing" if engine.startswith("deduce") else "n/a"}
    cmd, count_file, counter = plan
    # deduce writes its output file itself; the peers print to stdout.
    is_deduce = engine.startswith("deduce")
    stdout_path = (os.path.join(d, engine + ".stdout") if is_deduce
                   else count_file)
    cores = args.cores.split(",")
    cpus = ",".join(cores[:2]) if engine == "deduce-j2" else cores[0]
    times, mems, counts = [], [], None
    for i in range(args.runs):
        status, secs, kib = timed_run(cmd, stdout_path, args.timeout, d, cpus)
        if status == "ok" and is_deduce:
            status = check_deduce_run(stdout_path + ".err", count_file)
        if status != "ok":
            if status == "timeout":
                for p in (count_file, stdout_path):
                    if os.path.exists(p):
                        os.remove(p)
            return {"status": status}
        times.append(secs)
        mems.append(kib)
        if counts is None:
            counts = counter(count_file, derived)
        log("  %-8s run %d: %.2f s, %.1f MiB" % (engine, i + 1, secs,
                                                  kib / 1024))
    # The outputs can be large; keep only the counts.
    for p in (count_file, stdout_path):
        if os.path.exists(p):
            os.remove(p)
    return {"status": "ok", "time": statistics.median(times),
            "mem": statistics.median(mems) / 1024, "counts": counts}


def report(wname, size, d, derived, results, engines):
    nbytes = os.path.getsize(os.path.join(d, "input.txt"))
    insize = ("%.1f KiB" % (nbytes / 1024) if nbytes < 2 ** 20
              else "%.1f MiB" % (nbytes / 2 ** 20))
    print()
    print("== %s / %s  (input %s, median of %d runs)" % (
        wname, size, insize, ARGS.runs))
    print("%-9s %10s %12s %10s" % ("engine", "time (s)", "peak (MiB)",
                                   "vs gringo"))
    g = results.get("gringo", {})
    for e in engines:
        r = results[e]
        if r["status"] != "ok":
            print("%-9s %10s %12s %10s" % (e, r["status"], "-", "-"))
            continue
        ratio = "-"
        if g.get("status") == "ok" and g["time"] > 0:
            ratio = "%.2fx" % (r["time"] / g["time"])
        elif g.get("status") == "ok":
            ratio = "inf" if r["time"] > 0 else "1.00x"
        print("%-9s %10.2f %12.1f %10s" % (e, r["time"], r["mem"], ratio))
    one, two = results.get("deduce", {}), results.get("deduce-j2", {})
    if one.get("status") == "ok" and two.get("status") == "ok":
        print("deduce -j 2 vs -j 1: %.2fx faster, %.2fx the peak memory" % (
            one["time"] / max(two["time"], 1e-9), two["mem"] / one["mem"]))
    ok = [e for e in engines if results[e]["status"] == "ok"]
    if not ok:
        return
    for rel in derived:
        vals = {e: results[e]["counts"][rel] for e in ok}
        if len(set(vals.values())) > 1:
            print("MISMATCH %s/%s %s: %s" % (
                wname, size, rel,
                " ".join("%s=%d" % kv for kv in vals.items())))
        else:
            print("rows %s = %d  (%s)" % (rel, next(iter(vals.values())),
                                          ", ".join(ok)))
    sys.stdout.flush()


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="xs,s,m,l")
    ap.add_argument("--workloads", default=",".join(workloads.WORKLOADS))
    ap.add_argument("--engines", default=",".join(ENGINES))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--timeout", type=int, default=300)
    ap.add_argument("--cores", default="0,1",
                    help="the cores to pin to; all but deduce -j 2 take the first")
    ap.add_argument("--deduce", default="")
    ap.add_argument("--work", default=os.path.join(HERE, "work"))
    ARGS = args = ap.parse_args()
    sizes = args.sizes.split(",")
    wnames = args.workloads.split(",")
    engines = args.engines.split(",")
    for s in sizes:
        if s not in workloads.SIZES:
            ap.error("unknown size %s" % s)
    for w in wnames:
        if w not in workloads.WORKLOADS:
            ap.error("unknown workload %s (known: %s)" % (
                w, ", ".join(workloads.WORKLOADS)))
    for e in engines:
        if e not in ENGINES:
            ap.error("unknown engine %s" % e)
    if args.deduce:
        args.deduce = os.path.abspath(args.deduce)
    for w in wnames:
        for s in sizes:
            d = prepare(args.work, w, s)
            derived = open(os.path.join(d, "derived")).read().split()
            results = {}
            for e in engines:
                log("%s/%s: %s" % (w, s, e))
                results[e] = bench_one(e, d, derived, args)
            report(w, s, d, derived, results, engines)


if __name__ == "__main__":
    main()
