#!/usr/bin/env bash
# Sets up, builds deduce (release) and runs it on the bundled example,
# printing the result to standard output.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j"$(nproc)" >/dev/null
echo "--- examples/paths.dl"
cat examples/paths.dl
echo "--- deduce examples/paths.dl -"
./build/release/deduce examples/paths.dl -
echo "--- examples/routes.dl: negation, comparisons, arithmetic, aggregates"
./build/release/deduce examples/routes.dl - | sed -n '/^reach(X,Y)$/,$p'
