#!/usr/bin/env bash
# Builds the scanner and a small example tree of generated test images, then scans the tree.
#   tools/example.sh           build build-example/zankuchk and scan build-example/example
# The command it shows works as typed from the repository root.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
zanku_need_packages "${ZANKU_BUILD_PACKAGES[@]}"

dir=build-example
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DZANKU_BUILD_TESTS=OFF -DZANKU_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$jobs" --target zankuchk example_tree >/dev/null
echo "\$ $dir/zankuchk $dir/example"
"$dir/zankuchk" "$dir/example"
