#!/usr/bin/env bash
# Installs what is needed, builds the release programs and a sanitizer build
# of everything, and runs the whole test suite under the sanitizers; then the
# tests of the worker threads under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps

# The house style is checked before anything is built.
./scripts/format --check

jobs=$(nproc)

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVA_TESTS=OFF >/dev/null
cmake --build build/release -j "$jobs"

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVA_SANITIZE=ON -DKORVA_WERROR=ON -DKORVA_BENCH=OFF >/dev/null
cmake --build build/asan -j "$jobs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
(cd build/asan && ctest --output-on-failure -j "$jobs" --timeout 600)

./scripts/race-tests
