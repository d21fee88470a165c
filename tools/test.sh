#!/usr/bin/env bash
# Builds the scanner and its test suite and runs every test.
#   tools/test.sh              Release build in build/
#   tools/test.sh --sanitize   AddressSanitizer + UBSan build in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
zanku_need_packages "${ZANKU_BUILD_PACKAGES[@]}" "${ZANKU_TEST_PACKAGES[@]}"

dir=build
args=(-DCMAKE_BUILD_TYPE=Release)
if [ "${1:-}" = "--sanitize" ]; then
    dir=build-asan
    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANKU_SANITIZE=ON -DZANKU_BUILD_BENCH=OFF)
fi
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$dir" "${args[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
ctest --test-dir "$dir" --output-on-failure -j "$jobs"
