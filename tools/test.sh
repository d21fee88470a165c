#!/usr/bin/env bash
# Builds the scanner and its test suite and runs every test; a run that finds no test fails.
#   tools/test.sh              Release build in build/
#   tools/test.sh --sanitize   AddressSanitizer + UBSan build in build-asan/
#   tools/test.sh --tsan       ThreadSanitizer build (clang) in build-tsan/: the tests labelled
#                              tsan (the scan's, the parallel scan's, the reader children's,
#                              the disk images'); any report fails the run
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
zanku_need_packages "${ZANKU_BUILD_PACKAGES[@]}" "${ZANKU_TEST_PACKAGES[@]}"

dir=build
args=(-DCMAKE_BUILD_TYPE=Release -DZANKU_BUILD_TESTS=ON)
if [ "${1:-}" = "--sanitize" ]; then
    dir=build-asan
    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANKU_BUILD_TESTS=ON -DZANKU_SANITIZE=ON -DZANKU_BUILD_BENCH=OFF)
fi
tests=()
if [ "${1:-}" = "--tsan" ]; then
    dir=build-tsan
    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANKU_BUILD_TESTS=ON -DZANKU_TSAN=ON -DZANKU_BUILD_BENCH=OFF
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
    # A report ends the process with status 66, which every test of the binary sees.
    export TSAN_OPTIONS="halt_on_error=1 exitcode=66"
    # The tests labelled tsan where they are declared (zanku_tsan_tests() in tests/*/); the build
    # leaves out the other folders' programs.
    tests=(-L '^tsan$')
fi
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$dir" "${args[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" "${tests[@]}"
