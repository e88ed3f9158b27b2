#!/usr/bin/env bash
# deduce on several processes under mpirun beside the single-process binary
# (bench/mpi.py says what it measures). Builds build/release and build/mpi
# when they are missing; installs Open MPI and time when they are.
#
#   bench/mpi.sh [--sizes l] [--workloads tc-chain,tc-random,sg,strings]
#                [--ranks 1,2,4] [--runs 3] [--timeout 600]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
bash "$root/scripts/setup.sh" --mpi
[ -x /usr/bin/time ] || { DEBIAN_FRONTEND=noninteractive apt-get install -y -qq time >/dev/null; }
cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build/release" -j"$(nproc)" >/dev/null
cmake -S "$root" -B "$root/build/mpi" -DCMAKE_BUILD_TYPE=Release -DDEDUCE_MPI=ON >/dev/null
cmake --build "$root/build/mpi" -j"$(nproc)" >/dev/null
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
exec python3 -u "$here/mpi.py" --single "$root/build/release/deduce" --mpi "$root/build/mpi/deduce" \
    --work "$here/work/mpi" "$@"
