#!/usr/bin/env bash
# Installs what building and testing deduce needs, when it is missing:
# a C++20 compiler, CMake, make, nlohmann-json, zlib (for gzip-compressed data
# files), RE2 (for the regular expressions of match()) and GoogleTest (Debian
# packages).
#   --tests  also GoogleTest, clang for the build that checks the thread-safety
#            annotations, and clang-format for the check of the sources' layout
#   --fuzz   also clang with its sanitizer and libFuzzer runtime
#   --mpi    also Open MPI (libopenmpi-dev, openmpi-bin), for the build that
#            runs on several processes (-DDEDUCE_MPI=ON)
set -euo pipefail

need=()
command -v g++ >/dev/null 2>&1 || need+=(g++)
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v make >/dev/null 2>&1 || need+=(make)
[ -f /usr/include/nlohmann/json.hpp ] || need+=(nlohmann-json3-dev)
[ -f /usr/include/zlib.h ] || need+=(zlib1g-dev)
[ -f /usr/include/re2/re2.h ] || need+=(libre2-dev)
if [ "${1:-}" = "--tests" ]; then
  [ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
  { [ -f /usr/lib/x86_64-linux-gnu/libgtest.a ] || ls /usr/lib/*/libgtest.a >/dev/null 2>&1 || [ -f /usr/lib/libgtest.a ]; } \
    || need+=(libgtest-dev)
  command -v clang++ >/dev/null 2>&1 || need+=(clang)
  command -v clang-format >/dev/null 2>&1 || need+=(clang-format)
fi
if [ "${1:-}" = "--fuzz" ]; then
  command -v clang++ >/dev/null 2>&1 || need+=(clang)
fi
if [ "${1:-}" = "--mpi" ]; then
  { [ -f /usr/include/x86_64-linux-gnu/mpi/mpi.h ] || ls /usr/lib/*/openmpi/include/mpi.h >/dev/null 2>&1; } \
    || need+=(libopenmpi-dev)
  command -v mpirun >/dev/null 2>&1 || need+=(openmpi-bin)
  command -v python3 >/dev/null 2>&1 || need+=(python3)
fi

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
updated=""
install() {
  echo "setup: installing $*"
  [ -n "$updated" ] || $sudo apt-get update -qq
  updated=yes
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "$@" >/dev/null
}

if [ ${#need[@]} -gt 0 ]; then
  install "${need[@]}"
fi

# clang's runtime libraries (libFuzzer, the sanitizers) come in a package of
# their own, named after clang's major version.
if [ "${1:-}" = "--fuzz" ]; then
  runtime="$(clang++ -print-runtime-dir)"
  if [ ! -f "$runtime/libclang_rt.fuzzer-$(uname -m).a" ]; then
    major="$(clang++ -dumpversion | cut -d. -f1)"
    install "libclang-rt-$major-dev"
  fi
fi
