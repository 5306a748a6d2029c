#!/usr/bin/env bash
# Coverage-guided fuzzers (libFuzzer) for the code that reads outside input.
# Run by hand, not part of CI:
#
#   tests/fuzz/build.sh [build-dir [name...]]   # default: build-fuzz, every harness
#   mkdir -p corpus && build-fuzz/fuzz/protocol_fuzz -max_total_time=180 -jobs=4 -workers=4 \
#       corpus tests/fuzz/seeds/protocol
#
# Harnesses (tests/fuzz/*_fuzz.cpp, seed inputs in tests/fuzz/seeds/<name>):
#   protocol     packet receiver fed over a local socket, received packets sent back
#   tokens       token stream reader over memory texts and files, plain and compressed
#   paths        client path confinement and lock-name normalisation, with their rules
#   index        index files as found on disk: list, look up, add, rename, delete
#   serverfiles  settings file and administrator password record readers
#   parsers      numbers, version ids, command-line options and other small parsers
# tokens and serverfiles report every parse error on stderr: add -close_fd_mask=2.
#
# Needs clang (with libFuzzer).  The korva libraries are built in a separate
# CMake tree with coverage instrumentation, address and undefined-behaviour
# sanitizers; each harness is linked against them.  A crash input found here
# belongs, once fixed, as a regression case in the module's GoogleTest file.
set -euo pipefail

src="$(cd "$(dirname "$0")/../.." && pwd)"
out="${1:-$src/build-fuzz}"
shift $(( $# > 0 ? 1 : 0 ))
cc="${CC_FUZZ:-clang}"
cxx="${CXX_FUZZ:-clang++}"
jobs="${JOBS:-4}"
flags="-g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"

cmake -S "$src" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DKORVA_SANITIZE=OFF -DKORVA_TESTS=OFF -DKORVA_BENCH=OFF >/dev/null
ninja -C "$out" -j"$jobs" korva_database korva_generic korva_general

mkdir -p "$out/fuzz"
libs=("$out/libkorva_database.a" "$out/libkorva_generic.a" "$out/libkorva_general.a")
if [ $# -gt 0 ]; then
    harnesses=()
    for name in "$@"; do harnesses+=("$src/tests/fuzz/$name.cpp"); done
else
    harnesses=("$src"/tests/fuzz/*_fuzz.cpp)
fi
for harness in "${harnesses[@]}"; do
    name="$(basename "$harness" .cpp)"
    echo "linking $name"
    "$cxx" -std=c++17 -Wall -Wextra $flags -fsanitize=fuzzer -I"$src" "$harness" \
        "${libs[@]}" -lssl -lcrypto -lz -lsqlite3 -lpthread -o "$out/fuzz/$name"
done
