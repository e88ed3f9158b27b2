#!/usr/bin/env bash
# Runs a command under /usr/bin/time, its peak memory (KiB) to
# $BENCH_TIME_DIR/rank.N (N: the MPI rank, or 0 outside mpirun).
exec /usr/bin/time -f "%M" -o "$BENCH_TIME_DIR/rank.${OMPI_COMM_WORLD_RANK:-0}" "$@"
