#!/usr/bin/env bash
# Peer comparison: deduce vs gringo, sqlite3 and swipl on generated workloads.
#
#   bench/run.sh [--sizes xs,s,m,l] [--workloads tc-chain,sg,...]
#                [--engines deduce,gringo,sqlite3,swipl] [--runs 3]
#                [--timeout 300] [--cores 0,1]
#
# Environment: DEDUCE=/path/to/deduce uses that binary instead of the release
# build; BENCH_TIMEOUT sets the default per-run timeout in seconds.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/common.sh"

install_peers time gringo:gringo sqlite3:sqlite3 swipl:swi-prolog-nox
deduce_bin="$(find_deduce || true)"
if [[ -z "$deduce_bin" ]]; then
    echo "warning: no deduce binary; running the peers only" >&2
fi

exec python3 -u "$here/bench.py" --deduce "$deduce_bin" \
    --timeout "${BENCH_TIMEOUT:-300}" "$@"
