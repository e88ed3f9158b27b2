#!/usr/bin/env python3
"""Two deduce binaries on the bench workloads, in one run: old and new take
turns on every input (so that the machine's state weighs on both alike),
each pinned (-j 1 on one core, -j 2 on two), and their outputs must be
byte-identical. Prints the median time and peak memory of each and the
new/old ratios.

    bench/compare.py OLD NEW [--sizes l] [--workloads tc-random,sg] [--runs 3]
                     [--cores 2,3] [--jobs 1,2]
"""
import argparse
import filecmp
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import workloads  # noqa: E402


def timed(binary, jobs, cores, path, out):
    cmd = ["taskset", "-c", cores, "/usr/bin/time", "-f", "%e %M", binary, "--quiet", "-j", str(jobs), path, out]
    r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        sys.exit("%s failed on %s: %s" % (binary, path, r.stderr))
    seconds, kib = r.stderr.strip().splitlines()[-1].split()
    return float(seconds), int(kib)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("old")
    p.add_argument("new")
    p.add_argument("--sizes", default="l")
    p.add_argument("--workloads", default=",".join(workloads.WORKLOADS))
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--cores", default="2,3", help="the cores to pin to; -j 1 takes the first")
    p.add_argument("--jobs", default="1,2")
    a = p.parse_args()
    cores = a.cores.split(",")
    work = tempfile.mkdtemp(prefix="deduce-compare.")
    print("%-14s %-4s %3s %9s %9s %7s %9s %9s %7s" % ("workload", "size", "-j", "old s", "new s", "new/old",
                                                       "old MiB", "new MiB", "new/old"))
    for name in a.workloads.split(","):
        for size in a.sizes.split(","):
            path = os.path.join(work, "%s-%s.dl" % (name, size))
            workloads.write_deduce_input(workloads.WORKLOADS[name](size), path)
            for jobs in (int(j) for j in a.jobs.split(",")):
                pin = ",".join(cores[:jobs])
                old_out, new_out = path + ".old", path + ".new"
                times = {"old": [], "new": []}
                peaks = {"old": [], "new": []}
                for _ in range(a.runs):
                    for which, binary, out in (("old", a.old, old_out), ("new", a.new, new_out)):
                        s, kib = timed(binary, jobs, pin, path, out)
                        times[which].append(s)
                        peaks[which].append(kib)
                if not filecmp.cmp(old_out, new_out, shallow=False):
                    sys.exit("%s %s -j %d: the outputs differ" % (name, size, jobs))
                t = {k: statistics.median(v) for k, v in times.items()}
                m = {k: statistics.median(v) / 1024 for k, v in peaks.items()}
                print("%-14s %-4s %3d %9.2f %9.2f %7.2f %9.1f %9.1f %7.2f" % (
                    name, size, jobs, t["old"], t["new"], t["new"] / max(t["old"], 1e-9),
                    m["old"], m["new"], m["new"] / max(m["old"], 1e-9)))
                os.remove(old_out)
                os.remove(new_out)
            os.remove(path)
    os.rmdir(work)


if __name__ == "__main__":
    main()
