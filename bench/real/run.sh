#!/usr/bin/env bash
# deduce against Souffle, sqlite3, gringo and swipl on workloads extracted
# from the machine's own data: the Debian package graph, the Python
# standard library's call graph and assignments, and WordNet.
#
#   bench/real/run.sh [--workloads debian,pycalls,wordnet] [--engines deduce,souffle,...]
#                     [--runs 3] [--timeout 300] [--cores 0,1] [--prepare-only]
#
# Environment: DEDUCE=/path/to/deduce uses that binary instead of the
# release build; SOUFFLE=/path/to/souffle names Souffle (else `souffle` on
# the path, else /tmp/souffle/build/src/souffle); without one the Souffle
# engines show n/a. BENCH_TIMEOUT sets the default per-run timeout.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../common.sh"

install_peers time gringo:gringo sqlite3:sqlite3 swipl:swi-prolog-nox
# The data: WordNet's files, and apt lists to read the package graph from.
if [[ ! -e /usr/share/wordnet/data.noun ]]; then
    sudo=""; [[ $(id -u) -eq 0 ]] || sudo=sudo
    $sudo apt-get update -qq >&2
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends wordnet-base >&2
fi
if [[ -z "$(apt-cache dumpavail | head -c 1)" ]]; then
    sudo=""; [[ $(id -u) -eq 0 ]] || sudo=sudo
    $sudo apt-get update -qq >&2
fi

deduce_bin="$(find_deduce || true)"
[[ -n "$deduce_bin" ]] || echo "warning: no deduce binary; running the peers only" >&2
souffle_bin="${SOUFFLE:-}"
if [[ -z "$souffle_bin" ]]; then
    if command -v souffle >/dev/null 2>&1; then
        souffle_bin="$(command -v souffle)"
    elif [[ -x /tmp/souffle/build/src/souffle ]]; then
        souffle_bin=/tmp/souffle/build/src/souffle
    else
        echo "warning: no souffle (set SOUFFLE=...); the Souffle engines show n/a" >&2
    fi
fi

exec python3 -u "$here/run.py" --deduce "$deduce_bin" --souffle "$souffle_bin" \
    --timeout "${BENCH_TIMEOUT:-300}" "$@"
