#!/usr/bin/env bash
# Runs every order of the body atoms of every bench rule (two to four atoms)
# and prints, per rule, the best and worst order's time and their ratio:
#   bench/orders.sh [--size m] [--workloads tc-chain,...] [--runs 3] [--timeout 120]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
install_peers time:time python3:python3
deduce="$(find_deduce)"
exec python3 "$repo/bench/orders.py" --deduce "$deduce" "$@"
