#!/usr/bin/env bash
# The row sort alone (bench/sort/sort.cpp), pinned: one-thread figures on one
# core, the pool of two on two cores (taskset -c 0,1).
#
#   bench/sort/sort.sh [--rows 1000000] [--domain ROWS] [--runs 5] [--widths 1,2,3,4,6]
#                      [--against DIR]
#
# --domain 0 draws cells from the whole 32-bit range. With --against DIR (the
# root of another checkout of deduce) the program also holds that checkout's
# sort, and times the two in turns, run by run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../common.sh"
rows=1000000 domain="" runs=5 widths=1,2,3,4,6 against="" extra=()
while (($#)); do
    case "$1" in
        --rows) rows="$2"; shift 2 ;;
        --domain) domain="$2"; shift 2 ;;
        --runs) runs="$2"; shift 2 ;;
        --widths) widths="$2"; shift 2 ;;
        --against) against="$(cd "$2" && pwd)"; shift 2 ;;
        *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
done
domain="${domain:-$rows}"
out="$repo/bench/work/sort"
mkdir -p "$out"
flags=(-std=c++20 -O2 -DNDEBUG -pthread)
if [[ -n "$against" ]]; then
    g++ "${flags[@]}" -I"$against" -DsortUniqueRows=againstSortUniqueRows -c "$against/relational/TupleSort.cpp" \
        -o "$out/against.o"
    extra=(-DAGAINST "$out/against.o")
fi
g++ "${flags[@]}" -I"$repo" "${extra[@]}" "$here/sort.cpp" "$repo/relational/TupleSort.cpp" \
    "$repo/base/WorkerPool.cpp" -o "$out/sort"
echo "$rows rows, cells below ${domain/#0/2^32}, median of $runs; ms"
printf '%-8s %5s %10s %10s %10s %10s  %s\n' build width copy inplace pool1 pool2 check
for w in ${widths//,/ }; do
    one="$(taskset -c 0 "$out/sort" "$rows" "$domain" "$runs" 1 "$w")"
    two="$(taskset -c 0,1 "$out/sort" "$rows" "$domain" "$runs" 2 "$w")"
    paste <(echo "$one") <(echo "$two") | while read -r build width copy inplace pool1 _ check _ _ _ _ _ pool2 check2 _; do
        [[ "$check" == "$check2" ]] || check="$check MISMATCH"
        printf '%-8s %5s %10s %10s %10s %10s  %s\n' "$build" "$width" "$copy" "$inplace" "$pool1" "$pool2" "$check"
    done
done
