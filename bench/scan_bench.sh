#!/usr/bin/env bash
# Whole-scan benchmark: zankuchk over a generated tree of small files (a few percent marked
# PE images), beside a floor program that only walks the same tree and opens, reads 64 bytes
# from and closes each file. Medians of several runs after a warm-up, peak memory of each.
#   bench/scan_bench.sh [FILES] [RUNS]      defaults: 100000 files, 10 runs
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
zanku_need_packages "${ZANKU_BUILD_PACKAGES[@]}" "${ZANKU_TEST_PACKAGES[@]}" "${ZANKU_BENCH_PACKAGES[@]}"

files=${1:-100000}
runs=${2:-10}
build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DZANKU_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target zankuchk make_scan_tree compare_floor >/dev/null

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
tree="$tmp/tree"
"$build/bench/walker/make_scan_tree" "$tree" "$files"
zankuchk="$PWD/$build/zankuchk"
floor="$PWD/$build/bench/compare/compare_floor"
echo "tree: $files files in $(find "$tree" -type d | wc -l) directories under a temporary directory"

hyperfine --shell=none --warmup 2 --runs "$runs" --export-json "$tmp/times.json" \
    --command-name floor "$floor header $tree" \
    --command-name zankuchk "$zankuchk $tree" >/dev/null

peak_kib() {  # peak resident set of one run, in KiB
    /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }'
}
floor_kib=$(peak_kib "$floor" header "$tree")
scan_kib=$(peak_kib "$zankuchk" "$tree")
reports=$("$zankuchk" "$tree" | tail -n +5 | wc -l)

python3 - "$tmp/times.json" "$floor_kib" "$scan_kib" "$reports" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
floor, scan = results["floor"]["median"], results["zankuchk"]["median"]
floor_kib, scan_kib, reports = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
print(f"{'':10} {'median s':>9} {'user s':>7} {'sys s':>7} {'peak KiB':>9}")
for name, kib in (("floor", floor_kib), ("zankuchk", scan_kib)):
    r = results[name]
    print(f"{name:10} {r['median']:9.3f} {r['user']:7.3f} {r['system']:7.3f} {kib:9d}")
print(f"ratio zankuchk / floor: {scan / floor:.2f}   report lines: {reports}")
print(f"peak memory under 8 MiB: {'yes' if scan_kib < 8192 else 'NO'}")
PY
