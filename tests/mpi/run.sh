#!/usr/bin/env bash
# The run on several processes: builds deduce with -DDEDUCE_MPI=ON
# (build/mpi) beside the single-process build (build/release), then checks
# under mpirun, at 1 to 4 ranks (3 and 4 more than the cores):
# - outputs byte for byte the single process's: the bundled examples and the
#   bench workloads at sizes xs and s, with -j 1 and -j 2, every rank writing
#   its part of the file, and with --merge-output, rank 0 writing it all;
# - the generated programs and the case tables of the test suite
#   (build/test/deduce_tests, which scripts/test.sh builds first) with
#   deduce started under mpirun;
# - a bad input: the single process's message once, exit status 1, the
#   output as it was;
# - a rank out of memory, and a rank killed: the run ends, exit status not
#   0, the output as it was and nothing left beside it;
# - a rank whose MPI call fails, in evaluation and in writing: its message
#   once, exit status 1, the output as it was and nothing left beside it.
set -euo pipefail
cd "$(dirname "$0")/../.."
root="$PWD"
bash scripts/setup.sh --mpi
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j"$(nproc)" >/dev/null
cmake -S . -B build/mpi -DCMAKE_BUILD_TYPE=Release -DDEDUCE_MPI=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build build/mpi -j"$(nproc)" >/dev/null
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
single="$root/build/release/deduce"
mpi="$root/build/mpi/deduce"
work="$(mktemp -d /tmp/deduce-mpi.XXXXXX)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
ranks() { mpirun -q --oversubscribe --bind-to none -np "$1" "${@:2}"; }

echo "mpi: outputs against the single process"
inputs=(examples/paths.dl examples/routes.dl)
python3 - "$work" <<'PY'
import os, sys
sys.path.insert(0, "bench")
import workloads
for name, gen in workloads.WORKLOADS.items():
    for size in ("xs", "s"):
        workloads.write_deduce_input(gen(size), os.path.join(sys.argv[1], "%s-%s.dl" % (name, size)))
PY
inputs+=("$work"/*-xs.dl "$work"/*-s.dl)
checked=0
# Runs deduce at $1 ranks with the options after $2 on $2 and compares its
# output with the single process's in $work/single.out.
same() {
  local n="$1" input="$2"
  shift 2
  if ! ranks "$n" "$mpi" --quiet "$@" "$input" "$work/mpi.out"; then
    fail "$input at $n ranks ($*): exit status not 0"
  elif ! cmp -s "$work/single.out" "$work/mpi.out"; then
    fail "$input at $n ranks ($*): output differs from the single process's"
  fi
  checked=$((checked + 1))
}
for input in "${inputs[@]}"; do
  "$single" --quiet "$input" "$work/single.out"
  for n in 1 2 3 4; do
    for j in 1 2; do same "$n" "$input" -j "$j"; done
  done
done
# Every rank writes its part of OUTPUT into the one file (above); with
# --merge-output rank 0 writes it all.
for input in examples/paths.dl "$work"/*-xs.dl "$work/tc-random-s.dl" "$work/strings-s.dl"; do
  "$single" --quiet "$input" "$work/single.out"
  for n in 2 3; do same "$n" "$input" --merge-output; done
done
# Standard input, --print, and the data files of -D (every relation, loaded
# ones too).
"$single" --print path examples/paths.dl "$work/single.print"
ranks 3 "$mpi" --print path - "$work/mpi.print" < examples/paths.dl
cmp -s "$work/single.print" "$work/mpi.print" || fail "--print with the input on standard input differs"
mkdir -p "$work/d1" "$work/d3"
"$single" -D "$work/d1" --write all "$work/tc-random-s.dl"
ranks 3 "$mpi" -D "$work/d3" --write all "$work/tc-random-s.dl"
diff -r "$work/d1" "$work/d3" >/dev/null || fail "-D writes other files at 3 ranks"
# With OUTPUT too: rank 0 holds every row by then.
"$single" --quiet "$work/tc-random-s.dl" "$work/single.out"
rm -rf "$work/d3" && mkdir -p "$work/d3"
same 3 "$work/tc-random-s.dl" -D "$work/d3"
echo "mpi: $checked runs compared"

# Which relations are split: the rows held per rank say (0: none split).
placement() {  # name, expected ("some" or "none"), input text
  printf '%b' "$3" > "$work/place.dl"
  ranks 2 "$mpi" --stats="$work/place.json" "$work/place.dl" "$work/place.out"
  local mean
  mean="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["ranks"]["mean_rows_per_rank"])' "$work/place.json")"
  if [ "$2" = none ] && [ "$mean" != 0 ]; then fail "placement, $1: a relation is split"; fi
  if [ "$2" = some ] && [ "$mean" = 0 ]; then fail "placement, $1: no relation is split"; fi
}
edges='edge(a,b)\n1,2\n2,3\n3,4\n'
placement "a linear closure" some "path(X,Y)<-edge(X,Y)\npath(X,Z)<-path(X,Y),edge(Y,Z)\n\n$edges"
placement "a relation read twice in a body" none "path(X,Y)<-edge(X,Y)\npath(X,Z)<-path(X,Y),path(Y,Z)\n\n$edges"
placement "a negated relation" none \
  "p(X,Y)<-edge(X,Y)\nq(X)<-edge(X,_),!p(X,X)\n\n${edges}\nq(a)\n9\n"
placement "a relation inside an aggregate" none \
  "p(X,Y)<-edge(X,Y)\nq(X,N)<-edge(X,_),N=count:{p(X,_)}\n\n${edges}\nq(a,n)\n9,9\n"

# Skewed keys: every row of a one-source closure has the same first column,
# its split key, so all would sit on one rank until that key's bucket is
# split. The rows per rank must even out, and the output and the counts of
# --stats stay the single process's (rows that move keep their standing, so
# no round and no derivation is added).
echo "mpi: skewed keys"
python3 - "$work" <<'PY'
import os, random, sys
random.seed(7)
n = 40000
edges = "edge(a,b)\n" + "".join("%d,%d\n" % (random.randrange(n), random.randrange(n)) for _ in range(3 * n))
names = "name(n,l)\n" + "".join("%d,'n%d'\n" % (i, i % 50) for i in range(n))
programs = {
    "reach": ["reach(S,Y)<-start(S),edge(S,Y)", "reach(S,Y)<-reach(S,X),edge(X,Y)"],
    # computed numbers travel as values
    "hops": ["hops(S,Y,N)<-start(S),edge(S,Y),N=1000000",
             "hops(S,Y,N)<-hops(S,X,M),edge(X,Y),N=M+1,N<1000009"],
    "strings": ["lab(S,Y,L)<-start(S),edge(S,Y),name(Y,L)", "lab(S,Y,L)<-lab(S,X,_),edge(X,Y),name(Y,L)"],
    # a skewed relation in a later stratum, read by a negation and arithmetic after
    "strata": ["reach(S,Y)<-start(S),edge(S,Y)", "reach(S,Y)<-reach(S,X),edge(X,Y)",
               "tail(S,Y)<-reach(S,Y),!start(Y)", "back(S,Y)<-tail(S,Y)",
               "back(S,Y)<-back(S,X),edge(Y,X)", "twice(S,N)<-back(S,Y),N=Y*2"],
}
for name, rules in programs.items():
    with open(os.path.join(sys.argv[1], "skew-%s.dl" % name), "w") as f:
        f.write("\n".join(rules) + "\n\nstart(s)\n1\n\n" + edges + "\n" + names)
PY
for input in "$work"/skew-*.dl; do
  name="$(basename "$input" .dl)"
  "$single" --quiet --stats="$work/skew1.json" "$input" "$work/single.out"
  for n in 2 3 4; do
    for j in 1 2; do
      if ! ranks "$n" "$mpi" --quiet -j "$j" --stats="$work/skewn.json" "$input" "$work/mpi.out"; then
        fail "$name at $n ranks (-j $j): exit status not 0"
        continue
      fi
      cmp -s "$work/single.out" "$work/mpi.out" || fail "$name at $n ranks (-j $j): output differs"
      python3 - "$work/skew1.json" "$work/skewn.json" <<'PY' || fail "$name at $n ranks (-j $j): rows per rank or counts"
import json, sys
one, many = (json.load(open(p)) for p in sys.argv[1:])
ranks = many["ranks"]
if ranks["max_rows_per_rank"] > 1.5 * ranks["mean_rows_per_rank"]:
    sys.exit("rows per rank: max %d, mean %d" % (ranks["max_rows_per_rank"], ranks["mean_rows_per_rank"]))
def counts(stats):
    return [(r["line"], r["rows_added"], r["rounds_adding_rows"], r["derivations"]) for r in stats["rules"]] + [stats["rounds"]]
if counts(one) != counts(many):
    sys.exit("rule counts %s, single process %s" % (counts(many), counts(one)))
PY
    done
  done
done

echo "mpi: the test suite's generated programs and case tables under mpirun"
if [ -x build/test/deduce_tests ]; then
  for n in 1 2 3 4; do
    DEDUCE_UNDER_TEST="$root/tests/mpi/deduce.sh" DEDUCE_MPI_BINARY="$mpi" DEDUCE_RANKS="$n" \
      build/test/deduce_tests --gtest_brief=1 --gtest_filter='RandomPrograms.*' >"$work/suite.log" 2>&1 \
      || { cat "$work/suite.log" >&2; fail "generated programs at $n ranks"; }
  done
  # Standard output under mpirun is mpirun's, forwarded through a terminal
  # of its own: OUTPUT cannot be told to be the file open as standard
  # output, a closed one is not seen, and control bytes written there are
  # escaped as for a terminal.
  DEDUCE_UNDER_TEST="$root/tests/mpi/deduce.sh" DEDUCE_MPI_BINARY="$mpi" DEDUCE_RANKS=2 \
    build/test/deduce_tests --gtest_brief=1 \
    --gtest_filter='Cases/*:Rules.*:Explain.*:Options.*:DataFiles.*:Files.*:Stats.*-Files.OutputThatIsStandardOutputIsWrittenInPlace:Files.ClosedStandardOutputIsAFailedWrite:Stats.ControlBytesFromTheInputAreEscapedInTheReport' \
    >"$work/suite.log" 2>&1 || { cat "$work/suite.log" >&2; fail "the case tables at 2 ranks"; }
else
  echo "mpi: build/test/deduce_tests is not built (scripts/test.sh builds it); skipped" >&2
fi

echo "mpi: a bad input, a rank out of memory, a killed rank, a failed MPI call"
printf 'p(X)<-q(X\n\nq(a)\n1\n' > "$work/bad.dl"
echo 'keep(x)' > "$work/bad.out"
set +e
"$single" "$work/bad.dl" "$work/bad.out" 2> "$work/single.err"
for n in 1 3; do
  ranks "$n" "$mpi" "$work/bad.dl" "$work/bad.out" 2> "$work/mpi.err"
  status=$?
  [ "$status" = 1 ] || fail "a bad input at $n ranks: exit status $status, not 1"
  cmp -s "$work/single.err" "$work/mpi.err" || fail "a bad input at $n ranks: other messages: $(cat "$work/mpi.err")"
  [ "$(cat "$work/bad.out")" = 'keep(x)' ] || fail "a bad input at $n ranks: the output changed"
done
# A copy of INPUT per machine that differs on one rank: the run stops on
# every rank with a message naming the rank, the output as it was (rank 1
# reads in.dl from a directory of its own).
mkdir -p "$work/copy0" "$work/copy1"
printf 'p(X)<-q(X)\n\nq(a)\n1\n2\n' > "$work/copy0/in.dl"
printf 'p(X)<-q(X)\n\nq(a)\n1\n3\n' > "$work/copy1/in.dl"
cat > "$work/copies.sh" <<COPIES
#!/usr/bin/env bash
cd "$work/copy\${OMPI_COMM_WORLD_RANK:-0}" && exec "$mpi" "\$@"
COPIES
chmod +x "$work/copies.sh"
echo 'keep(x)' > "$work/copies.out"
ranks 2 "$work/copies.sh" in.dl "$work/copies.out" 2> "$work/copies.err"
status=$?
[ "$status" = 1 ] || fail "a rank with another input: exit status $status, not 1"
grep -q '^deduce: in.dl: rank 1 read other bytes than rank 0' "$work/copies.err" \
  || fail "a rank with another input: $(cat "$work/copies.err")"
[ "$(cat "$work/copies.out")" = 'keep(x)' ] || fail "a rank with another input: the output changed"
# Rank 1 may have little memory; the others have all there is. (mpirun -q
# keeps quiet about a rank that cannot even start MPI: the limit leaves MPI
# room.)
mkdir -p "$work/oom"
echo 'keep(x)' > "$work/oom/out"
cat > "$work/limited.sh" <<LIMIT
#!/usr/bin/env bash
[ "\${OMPI_COMM_WORLD_RANK:-0}" = 1 ] && ulimit -v 150000
exec "$mpi" "\$@"
LIMIT
chmod +x "$work/limited.sh"
# MPI starts in 60 MB of address space; half the closure of 10,000 nodes
# needs about 230 MB.
python3 - "$work/big.dl" <<'PY'
import random, sys
sys.path.insert(0, "bench")
import workloads
edges = workloads.random_digraph(random.Random(1001), 10000, 15000)
workloads.write_deduce_input(workloads.Workload(workloads.TC_RULES, [("edge", ["a", "b"], edges)]), sys.argv[1])
PY
# When the allocation that fails is Open MPI's own (a shared segment it maps
# when the ranks first exchange much), MPI ends the rank with status 1 and no
# word, which deduce cannot tell; so the message is required of at least one
# of three runs, and every run must end with status 1, the output as it was
# and nothing left.
told=0
for attempt in 1 2 3; do
  ranks 2 "$work/limited.sh" -j 1 "$work/big.dl" "$work/oom/out" 2> "$work/oom.err"
  status=$?
  [ "$status" = 1 ] || fail "a rank out of memory: exit status $status, not 1"
  [ "$(cat "$work/oom/out")" = 'keep(x)' ] || fail "a rank out of memory: the output changed"
  [ "$(ls -A "$work/oom")" = out ] || fail "a rank out of memory: files left: $(ls -A "$work/oom")"
  if grep -q "out of memory while evaluating" "$work/oom.err"; then
    told=1
    break
  fi
  [ -s "$work/oom.err" ] && fail "a rank out of memory: another message: $(cat "$work/oom.err")"
done
[ "$told" = 1 ] || fail "a rank out of memory: no message in three runs"
# A rank killed in the middle of the evaluation.
mkdir -p "$work/kill"
echo 'keep(x)' > "$work/kill/out"
python3 - "$work/long.dl" <<'PY'
import sys
with open(sys.argv[1], "w") as f:
    f.write("path(X,Y)<-edge(X,Y)\npath(X,Z)<-path(X,Y),edge(Y,Z)\n\nedge(a,b)\n")
    f.writelines("%d,%d\n" % (i, i + 1) for i in range(1, 6000))
PY
ranks 2 "$mpi" -j 1 "$work/long.dl" "$work/kill/out" 2> "$work/kill.err" &
job=$!
for _ in $(seq 1 100); do
  victim="$(pgrep -f "$mpi -j 1 $work/long.dl" | tail -1)"
  [ -n "$victim" ] && break
  sleep 0.1
done
sleep 1
[ -n "$victim" ] && kill -9 "$victim"
wait "$job"
status=$?
[ "$status" != 0 ] || fail "a killed rank: exit status 0"
[ "$(cat "$work/kill/out")" = 'keep(x)' ] || fail "a killed rank: the output changed"
[ "$(ls -A "$work/kill")" = out ] || fail "a killed rank: files left: $(ls -A "$work/kill")"
sleep 1
pgrep -f "$mpi -j 1 $work/long.dl" >/dev/null && fail "a killed rank: other ranks still run"
set -e

# A rank whose MPI call fails, made so through MPI's profiling interface: a
# library in front of MPI fails that rank's Nth MPI_Alltoallv. The rank says
# which call failed, once, and every rank ends with status 1, the output as
# it was and nothing left beside it: during evaluation (the first call) and
# while the ranks write their parts of the output (the last; --merge-output
# writes through other calls, so those it makes are evaluation's).
cat > "$work/fail.c" <<'C'
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
static int calls;
int MPI_Alltoallv(const void* sb, const int* sc, const int* sd, MPI_Datatype st, void* rb, const int* rc,
                  const int* rd, MPI_Datatype rt, MPI_Comm comm) {
    int rank = 0;
    PMPI_Comm_rank(comm, &rank);
    const char* at = getenv("FAIL_AT");
    const char* who = getenv("FAIL_RANK");
    if (++calls == (at ? atoi(at) : 0) && rank == (who ? atoi(who) : -1)) return MPI_ERR_TRUNCATE;
    return PMPI_Alltoallv(sb, sc, sd, st, rb, rc, rd, rt, comm);
}
/* Rank 0 writes how many calls it made (every rank makes as many) to COUNT_FILE. */
int MPI_Finalize(void) {
    int rank = 0;
    PMPI_Comm_rank(MPI_COMM_WORLD, &rank);
    const char* file = getenv("COUNT_FILE");
    FILE* f = file && rank == 0 ? fopen(file, "w") : NULL;
    if (f) {
        fprintf(f, "%d\n", calls);
        fclose(f);
    }
    return PMPI_Finalize();
}
C
mpicc -shared -fPIC -o "$work/libfail.so" "$work/fail.c"
mkdir -p "$work/fail"
input="$work/tc-random-s.dl"
set +e
# How many MPI_Alltoallv calls a run with these options makes.
alltoallvCalls() {
  ranks 3 -x LD_PRELOAD="$work/libfail.so" -x COUNT_FILE="$work/count" "$mpi" --quiet -j 1 "$@" "$input" \
    "$work/fail.out" && cat "$work/count"
}
all="$(alltoallvCalls)"
evaluating="$(alltoallvCalls --merge-output)"
if ! [ "${evaluating:-0}" -ge 1 ] || ! [ "${all:-0}" -gt "$evaluating" ]; then
  fail "a rank whose MPI call fails: $input makes '$evaluating' calls evaluating and '$all' in all"
fi
for failing in "0 1" "2 1" "0 $all" "1 $all"; do
  read -r rank at <<<"$failing"
  echo 'keep(x)' > "$work/fail/out"
  ranks 3 -x LD_PRELOAD="$work/libfail.so" -x FAIL_RANK="$rank" -x FAIL_AT="$at" \
    "$mpi" --quiet -j 1 "$input" "$work/fail/out" 2> "$work/fail.err"
  status=$?
  [ "$status" = 1 ] || fail "rank $rank's call $at failing: exit status $status, not 1"
  [ "$(cat "$work/fail.err")" = "deduce: rank $rank: MPI_Alltoallv failed: MPI_ERR_TRUNCATE: message truncated" ] \
    || fail "rank $rank's call $at failing: other messages: $(cat "$work/fail.err")"
  [ "$(cat "$work/fail/out")" = 'keep(x)' ] || fail "rank $rank's call $at failing: the output changed"
  [ "$(ls -A "$work/fail")" = out ] || fail "rank $rank's call $at failing: files left: $(ls -A "$work/fail")"
done
set -e

if [ "$failures" != 0 ]; then
  echo "mpi: $failures failures" >&2
  exit 1
fi
echo "mpi: all passed"
