#!/usr/bin/env bash
# The process floor: floor 1 (compare_floor header) in a process of its own for each directory
# at the top of TREE, JOBS of them at a time; each has its own descriptor table.
#   bench/compare/process_floor.sh COMPARE_FLOOR TREE JOBS
set -euo pipefail
find "$2" -mindepth 1 -maxdepth 1 -type d -print0 | xargs -0 -P "$3" -n 1 "$1" header >/dev/null
