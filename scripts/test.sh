#!/usr/bin/env bash
# Sets up, builds deduce and its tests with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test; builds deduce again with
# ThreadSanitizer and runs the tests of its threaded parts (progress, the
# worker pool, loading, sorting, writing, evaluation with several workers);
# compiles deduce and its tests with clang's thread-safety analysis; builds
# deduce for several processes (Open MPI) and checks its runs under mpirun
# against the single process (tests/mpi/run.sh); then
# fuzzes a whole run for a minute (DEDUCE_FUZZ_SECONDS changes how long; 0
# skips it). Every build treats warnings as errors, and the sources must be
# formatted as .clang-format says (scripts/format.sh formats them).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --tests
bash scripts/format.sh --check
cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DDEDUCE_TESTS=ON -DDEDUCE_SANITIZE=ON \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" >/dev/null
cmake --build build/test -j"$(nproc)"
(cd build/test && ctest --output-on-failure -j"$(nproc)")

cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DDEDUCE_TESTS=ON -DDEDUCE_TSAN=ON \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" >/dev/null
cmake --build build/tsan -j"$(nproc)"
# The build holds only the tests that tests/threaded.txt lists.
(cd build/tsan && TSAN_OPTIONS="halt_on_error=1" ctest --output-on-failure -j"$(nproc)")

# The locks and what they guard (base/ThreadAnnotations.h), checked when compiling.
cmake -S . -B build/thread-safety -DCMAKE_BUILD_TYPE=Debug -DDEDUCE_TESTS=ON -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DCMAKE_CXX_FLAGS="-Wthread-safety" -DCMAKE_CXX_FLAGS_DEBUG="-O0" >/dev/null
cmake --build build/thread-safety -j"$(nproc)"

# The run on several processes under mpirun, against the single process.
bash tests/mpi/run.sh

seconds="${DEDUCE_FUZZ_SECONDS:-60}"
if [ "$seconds" != 0 ]; then
  bash scripts/fuzz.sh "$seconds"
fi
