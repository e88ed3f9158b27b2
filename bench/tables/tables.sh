#!/usr/bin/env bash
# Row-set structures compared (bench/tables/tables.cpp): deduce's RowTable
# against Abseil's flat_hash_set and btree_set, pinned to one core.
#
#   bench/tables/tables.sh [NODES]     (default 4000: 8M rows)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../common.sh"
[[ -f /usr/include/absl/container/flat_hash_set.h ]] || {
    echo "installing: libabsl-dev" >&2
    sudo=""
    [[ $(id -u) -eq 0 ]] || sudo=sudo
    $sudo apt-get update -qq >&2
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq libabsl-dev >&2
}
out="$repo/bench/work/tables"
mkdir -p "$out"
g++ -std=c++20 -O2 -DNDEBUG -I"$repo" "$here/tables.cpp" "$repo/relational/RowTable.cpp" \
    "$repo/relational/TupleSort.cpp" "$repo/base/WorkerPool.cpp" -o "$out/tables" -pthread \
    -labsl_hash -labsl_city -labsl_low_level_hash -labsl_raw_hash_set
taskset -c 0 "$out/tables" "$@"
