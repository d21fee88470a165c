#!/usr/bin/env bash
# Builds the scanner and a small example tree of generated test images, then scans the tree.
#   tools/example.sh           build in build-example/ and scan build-example/example
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
zanku_need_packages "${ZANKU_BUILD_PACKAGES[@]}"

dir=build-example
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DZANKU_BUILD_TESTS=OFF -DZANKU_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$jobs" --target zankuchk example_tree >/dev/null
cd "$dir"
echo "\$ zankuchk example"
./zankuchk example
