#!/usr/bin/env bash
# Load/write benchmark: deduce reading and writing a 1,000,000-row relation,
# against `LC_ALL=C sort -u` on the same data lines.
#
#   bench/load.sh [--rows N] [--runs 3] [--timeout 300] [--data repeats,distinct]
#
# Environment: DEDUCE=/path/to/deduce uses that binary instead of the release
# build.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/common.sh"

install_peers time
deduce_bin="$(find_deduce || true)"
if [[ -z "$deduce_bin" ]]; then
    echo "warning: no deduce binary; timing sort -u only" >&2
fi

exec python3 -u "$here/load.py" --deduce "$deduce_bin" "$@"
