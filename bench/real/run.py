#!/usr/bin/env python3
"""deduce against Souffle, sqlite3, gringo and swipl on workloads over real
data (called by bench/real/run.sh).

For every workload: extract the facts from the machine's data (unless an
up-to-date copy is in WORK/NAME), write deduce's input and every peer's
program (not timed), compile the Souffle program (timed apart), run every
engine pinned under `/usr/bin/time -f '%e %M'` with a timeout, take the
median of --runs runs, check that every engine derived the same number of
rows for every derived relation, and print a table; at the end one line a
workload with the ratios of deduce to the fastest and the leanest peer.
"""

import argparse
import hashlib
import json
import os
import shutil
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
BENCH = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, BENCH)

import bench  # noqa: E402
import extract  # noqa: E402
import souffle  # noqa: E402
import translate  # noqa: E402
import workloads  # noqa: E402

WORKLOADS = ["debian", "pycalls", "wordnet"]
# Single-threaded engines run on the first core; the "-j2" ones with two
# threads on the first two.
ENGINES = ["deduce", "deduce-j2", "souffle", "souffle-j2", "souffle-c", "souffle-c-j2",
           "sqlite3", "gringo", "swipl"]


def log(msg):
    print(msg, file=sys.stderr, flush=True)


# ------------------------------------------------------------- sources

def fingerprint(name):
    """A digest of the data a workload is extracted from, so that new apt
    lists or another Python show as a change."""
    h = hashlib.sha256()
    if name == "debian":
        h.update(extract.apt_packages().encode())
        with open("/var/lib/dpkg/status", "rb") as f:
            h.update(f.read())
    elif name == "pycalls":
        root = extract.stdlib_dir()
        for module, path in extract.stdlib_modules(root):
            st = os.stat(path)
            h.update(("%s %d %d\n" % (module, st.st_size, int(st.st_mtime))).encode())
    else:
        root = extract.wordnet_dir()
        for f in sorted(os.listdir(root)):
            if f.startswith("data."):
                st = os.stat(os.path.join(root, f))
                h.update(("%s %d %d\n" % (f, st.st_size, int(st.st_mtime))).encode())
    for f in ("real/extract.py", "real/souffle.py", "translate.py", "workloads.py"):
        with open(os.path.join(BENCH, f), "rb") as fh:
            h.update(fh.read())
    return h.hexdigest()


EXTRACTORS = {"debian": extract.debian, "pycalls": extract.pycalls, "wordnet": extract.wordnet}


def prepare(work, name):
    d = os.path.join(work, name)
    stamp = os.path.join(d, "stamp")
    want = fingerprint(name)
    if os.path.exists(stamp) and open(stamp).read() == want:
        return d
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    log("extracting %s ..." % name)
    wl = EXTRACTORS[name]()
    workloads.write_deduce_input(wl, os.path.join(d, "input.txt"))
    if not souffle.write_souffle(wl, os.path.join(d, "souffle", "prog.dl"),
                                 os.path.join(d, "souffle", "facts")):
        open(os.path.join(d, "souffle.na"), "w").close()
    if not translate.write_gringo(wl, os.path.join(d, "prog.lp"), os.path.join(d, "facts.lp")):
        open(os.path.join(d, "gringo.na"), "w").close()
    translate.write_swipl(wl, os.path.join(d, "prog.pl"), os.path.join(d, "facts.pl"))
    if not translate.write_sqlite(wl, os.path.join(d, "prog.sql"), d):
        open(os.path.join(d, "sqlite.na"), "w").close()
    rules = [translate.parse_rule(r) for r in wl.rules]
    info = {"derived": translate.derived_names(rules),
            "facts": {n: len(rows) for n, _c, rows in wl.relations}}
    with open(os.path.join(d, "info.json"), "w") as f:
        json.dump(info, f, indent=1)
    with open(stamp, "w") as f:
        f.write(want)
    return d


# ------------------------------------------------------------- Souffle

def compile_souffle(d, souffle_bin, jobs, cores, timeout):
    """Compiles the Souffle program once (for `jobs` threads); returns
    (binary, compile seconds, compile peak MiB) or None."""
    sd = os.path.join(d, "souffle")
    binary = os.path.join(sd, "bin-j%d" % jobs)
    meta = binary + ".json"
    if os.path.exists(binary) and os.path.exists(meta):
        m = json.load(open(meta))
        if m.get("souffle") == souffle_bin:
            return binary, m["seconds"], m["mib"]
    log("  compiling the Souffle program (-j%d) ..." % jobs)
    status, secs, kib = bench.timed_run(
        [souffle_bin, "-j%d" % jobs, "-o", binary, "prog.dl"],
        binary + ".log", timeout, sd, cores)
    if status != "ok" or not os.path.exists(binary):
        return None
    with open(meta, "w") as f:
        json.dump({"souffle": souffle_bin, "seconds": secs, "mib": kib / 1024}, f)
    return binary, secs, kib / 1024


def count_souffle(out_dir, derived):
    counts = {}
    for r in derived:
        p = os.path.join(out_dir, r + ".csv")
        with open(p, "rb") as f:
            counts[r] = sum(1 for _ in f)
    return counts


# ------------------------------------------------------------- running

def engine_plan(engine, d, args, compiled):
    """(command, cwd, counter) with counter(stdout path) -> counts, or None
    when the engine is n/a; the counter's directory is cleared before each
    run where the engine writes files."""
    info = json.load(open(os.path.join(d, "info.json")))
    derived = info["derived"]
    if engine.startswith("deduce"):
        if not args.deduce:
            return None
        out = os.path.join(d, engine + ".out")
        jobs = "2" if engine.endswith("-j2") else "1"
        return ([args.deduce, "-j", jobs, "input.txt", out], d,
                lambda _stdout: bench.count_deduce(out, derived), out)
    if engine.startswith("souffle"):
        if not args.souffle or os.path.exists(os.path.join(d, "souffle.na")):
            return None
        sd = os.path.join(d, "souffle")
        out = os.path.join(sd, "out-" + engine)
        jobs = "2" if engine.endswith("-j2") else "1"
        if engine.startswith("souffle-c"):
            if compiled.get(engine) is None:
                return None
            cmd = [compiled[engine][0], "-j", jobs, "-F", "facts", "-D", out]
        else:
            cmd = [args.souffle, "-j%s" % jobs, "-F", "facts", "-D", out, "prog.dl"]
        return (cmd, sd, lambda _stdout: count_souffle(out, derived), out)
    if engine == "gringo":
        if os.path.exists(os.path.join(d, "gringo.na")):
            return None
        return (["gringo", "--text", "prog.lp", "facts.lp"], d,
                lambda stdout: bench.count_gringo(stdout, derived), None)
    if engine == "sqlite3":
        if os.path.exists(os.path.join(d, "sqlite.na")):
            return None
        return (["sqlite3", ":memory:", ".read prog.sql"], d,
                lambda stdout: bench.count_pairs(stdout, derived), None)
    if engine == "swipl":
        return (["swipl", "--stack-limit=16g", "-q", "prog.pl"], d,
                lambda stdout: bench.count_pairs(stdout, derived), None)
    raise KeyError(engine)


def run_engine(engine, d, args, compiled):
    plan = engine_plan(engine, d, args, compiled)
    if plan is None:
        return {"status": "n/a"}
    cmd, cwd, counter, out = plan
    cores = args.cores.split(",")
    cpus = ",".join(cores[:2]) if engine.endswith("-j2") else cores[0]
    stdout = os.path.join(d, engine + ".stdout")
    times, mems, counts = [], [], None
    for i in range(args.runs):
        if out is not None and engine.startswith("souffle"):
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)
        status, secs, kib = bench.timed_run(cmd, stdout, args.timeout, cwd, cpus)
        if status == "ok" and engine.startswith("deduce"):
            status = bench.check_deduce_run(stdout + ".err", out)
        if status != "ok":
            return {"status": status}
        times.append(secs)
        mems.append(kib)
        if counts is None:
            counts = counter(stdout)
        log("  %-12s run %d: %.2f s, %.1f MiB" % (engine, i + 1, secs, kib / 1024))
    for p in (stdout, stdout + ".err", stdout + ".time"):
        if os.path.exists(p):
            os.remove(p)
    if out is not None:
        if os.path.isdir(out):
            shutil.rmtree(out)
        elif os.path.exists(out):
            os.remove(out)
    return {"status": "ok", "time": statistics.median(times),
            "mem": statistics.median(mems) / 1024, "counts": counts}


def report(name, d, results, engines, compiled):
    info = json.load(open(os.path.join(d, "info.json")))
    derived = info["derived"]
    nfacts = sum(info["facts"].values())
    ok = [e for e in engines if results[e]["status"] == "ok"]
    print()
    print("== %s  (%s facts in %d relations; median of %d runs)" % (
        name, "{:,}".format(nfacts), len(info["facts"]), ARGS.runs))
    print("%-13s %10s %12s" % ("engine", "time (s)", "peak (MiB)"))
    for e in engines:
        r = results[e]
        if r["status"] != "ok":
            print("%-13s %10s %12s" % (e, r["status"], "-"))
        else:
            print("%-13s %10.2f %12.1f" % (e, r["time"], r["mem"]))
    for e, c in sorted(compiled.items()):
        if c is not None:
            print("%s: compiling took %.2f s and %.1f MiB peak" % (e, c[1], c[2]))
    agree = True
    for rel in derived:
        vals = {e: results[e]["counts"][rel] for e in ok}
        if len(set(vals.values())) > 1:
            agree = False
            print("MISMATCH %s %s: %s" % (name, rel, " ".join("%s=%d" % kv for kv in vals.items())))
        else:
            print("rows %s = %s" % (rel, "{:,}".format(next(iter(vals.values()))) if vals else "-"))
    total = None
    if ok and agree:
        total = sum(results[ok[0]]["counts"].values())
        print("all %d engines agree on every relation: %s rows derived" % (
            len(ok), "{:,}".format(total)))
    sys.stdout.flush()
    return nfacts, total


def ratio_line(name, nfacts, total, results):
    peers1 = [e for e in ("souffle", "souffle-c", "sqlite3", "gringo", "swipl")
              if results.get(e, {}).get("status") == "ok"]
    peers2 = [e for e in ("souffle-j2", "souffle-c-j2") if results.get(e, {}).get("status") == "ok"]
    parts = ["%-8s facts %s, derived %s" % (name, "{:,}".format(nfacts),
                                            "{:,}".format(total) if total is not None else "?")]
    for mine, peers, label in (("deduce", peers1, "-j1"), ("deduce-j2", peers2 + peers1, "-j2")):
        r = results.get(mine, {})
        if r.get("status") != "ok" or not peers:
            continue
        fast = min(peers, key=lambda e: results[e]["time"])
        lean = min(peers, key=lambda e: results[e]["mem"])
        parts.append("deduce %s: %.2fx the time of %s, %.2fx the memory of %s" % (
            label, r["time"] / max(results[fast]["time"], 1e-9), fast,
            r["mem"] / results[lean]["mem"], lean))
    return "; ".join(parts)


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--workloads", default=",".join(WORKLOADS))
    ap.add_argument("--engines", default=",".join(ENGINES))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--timeout", type=int, default=300)
    ap.add_argument("--cores", default="0,1",
                    help="the cores to pin to; the one-thread runs take the first")
    ap.add_argument("--deduce", default="")
    ap.add_argument("--souffle", default="")
    ap.add_argument("--work", default=os.path.join(BENCH, "work", "real"))
    ap.add_argument("--prepare-only", action="store_true",
                    help="extract and translate, run nothing")
    ARGS = args = ap.parse_args()
    names = args.workloads.split(",")
    engines = args.engines.split(",")
    for n in names:
        if n not in WORKLOADS:
            ap.error("unknown workload %s (known: %s)" % (n, ", ".join(WORKLOADS)))
    for e in engines:
        if e not in ENGINES:
            ap.error("unknown engine %s (known: %s)" % (e, ", ".join(ENGINES)))
    args.deduce = os.path.abspath(args.deduce) if args.deduce else ""
    args.souffle = os.path.abspath(args.souffle) if args.souffle else ""
    lines = []
    for n in names:
        d = prepare(args.work, n)
        if args.prepare_only:
            print(d)
            continue
        compiled = {}
        cores = args.cores.split(",")
        for e, jobs in (("souffle-c", 1), ("souffle-c-j2", 2)):
            if e in engines and args.souffle and not os.path.exists(os.path.join(d, "souffle.na")):
                compiled[e] = compile_souffle(d, args.souffle, jobs, cores[0], 1800)
        results = {}
        for e in engines:
            log("%s: %s" % (n, e))
            results[e] = run_engine(e, d, args, compiled)
        nfacts, total = report(n, d, results, engines, compiled)
        lines.append(ratio_line(n, nfacts, total, results))
    if lines:
        print()
        for line in lines:
            print(line)


if __name__ == "__main__":
    main()
