#!/usr/bin/env python3
"""deduce on several processes (mpirun) beside the single-process binary.

    bench/mpi.sh [--sizes l] [--workloads tc-chain,tc-random,sg,strings]
                 [--ranks 1,2,4] [--runs 3] [--timeout 600]

For each workload: the single-process binary (-j 1, pinned to one core),
then the MPI build at each number of ranks (-j 1 each; up to two ranks on
the two cores, more oversubscribed). Prints the median wall time, the
largest per-rank peak memory (each rank's own /usr/bin/time), the ratios to
the single process, the max/mean rows each rank held of the relations split
over the ranks (from --stats), and whether the output file is byte for byte
the single process's.
"""
import argparse
import os
import json
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import workloads  # noqa: E402


def run_timed(cmd, timeout, env=None):
    """Runs cmd; returns (seconds, peak KiB of each process measured, stderr)."""
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ if env is None else env)
        env["BENCH_TIME_DIR"] = tmp
        wall = subprocess.run(
            ["/usr/bin/time", "-f", "%e", "-o", os.path.join(tmp, "wall")] + cmd,
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=timeout, env=env, text=True)
        if wall.returncode != 0:
            raise RuntimeError("%s failed (%d): %s" % (" ".join(cmd), wall.returncode, wall.stderr[-2000:]))
        seconds = float(open(os.path.join(tmp, "wall")).read().split()[-1])
        peaks = [int(open(os.path.join(tmp, f)).read().split()[-1])
                 for f in os.listdir(tmp) if f.startswith("rank")]
        return seconds, peaks, wall.stderr


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="l")
    ap.add_argument("--workloads", default="tc-chain,tc-random,sg,strings")
    ap.add_argument("--ranks", default="1,2,4")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--timeout", type=int, default=600)
    ap.add_argument("--single", required=True)
    ap.add_argument("--mpi", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    here = os.path.dirname(os.path.abspath(__file__))
    rank_time = os.path.join(here, "rank_time.sh")
    print("| workload | size | run | time (s) | vs single | peak per rank (MiB) | vs single | rows per rank max/mean "
          "| rows sent, exchanges | output |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for size in args.sizes.split(","):
        for name in args.workloads.split(","):
            wl = workloads.WORKLOADS[name](size)
            path = os.path.join(args.work, "%s-%s.dl" % (name, size))
            if not os.path.exists(path):
                workloads.write_deduce_input(wl, path)
            ref = os.path.join(args.work, "%s-%s.single.out" % (name, size))
            out = os.path.join(args.work, "%s-%s.mpi.out" % (name, size))
            runs = []
            for _ in range(args.runs):
                runs.append(run_timed(["taskset", "-c", "0", rank_time, args.single, "-j", "1", "--quiet",
                                       path, ref], args.timeout))
            t0 = statistics.median(r[0] for r in runs)
            m0 = max(max(r[1]) for r in runs) / 1024.0
            print("| %s | %s | single process | %.2f | 1.00x | %.1f | 1.00x | | | |" % (name, size, t0, m0), flush=True)
            for ranks in [int(x) for x in args.ranks.split(",")]:
                cmd = ["mpirun", "-q", "--oversubscribe", "--bind-to", "none" if ranks > 2 else "core",
                       "-np", str(ranks), rank_time, args.mpi, "-j", "1", "--quiet", "--stats=" +
                       os.path.join(args.work, "stats.txt"), path, out]
                runs = [run_timed(cmd, args.timeout) for _ in range(args.runs)]
                t = statistics.median(r[0] for r in runs)
                m = max(max(r[1]) for r in runs) / 1024.0
                stats = json.load(open(os.path.join(args.work, "stats.txt"))).get("ranks")
                rows = ("%d / %d" % (stats["max_rows_per_rank"], stats["mean_rows_per_rank"])) if stats else "n/a"
                sent = ("%.1f MiB in %d" % (stats["bytes_sent"] / 2**20, stats["exchanges"])) if stats else "n/a"
                same = "identical" if open(ref, "rb").read() == open(out, "rb").read() else "DIFFERS"
                print("| %s | %s | %d rank%s | %.2f | %.2fx | %.1f | %.2fx | %s | %s | %s |" % (
                    name, size, ranks, "" if ranks == 1 else "s", t, t / t0, m, m / m0, rows, sent, same), flush=True)


if __name__ == "__main__":
    main()
