#!/usr/bin/env bash
# --carve on a raw dump beside what a responder would do instead: a raw dump of random bytes
# with 100 programs of the fixture builder at random offsets (every third infected), read by
#   cat FILE > /dev/null (the floor), zankuchk --carve --jobs 1, zankuchk --carve (default
#   jobs), yara with the bench rule, and foremost -t exe followed by a scan of what it wrote.
# Each command runs RUNS times, interleaved, the dump cached; medians of wall time.
#   bench/carve.sh [-q] [-r RUNS] [-b BUILD_DIR]
#     -q  quick: a 1 GiB dump and 3 runs (else 4 GiB and 5 runs)
# The machine may be shared: the figures are medians of interleaved runs.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
zanku_need_packages "${ZANKU_BUILD_PACKAGES[@]}" "${ZANKU_BENCH_PACKAGES[@]}"

mib=4096 runs=5 build=build-compare
while getopts qr:b: opt; do
    case $opt in
        q) mib=1024 runs=3 ;;
        r) runs=$OPTARG ;;
        b) build=$OPTARG ;;
        *) sed -n 7,8p "$0" >&2; exit 2 ;;
    esac
done
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DZANKU_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j 6 --target zankuchk make_carve_dump >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dump=$work/dump.raw
"$build/bench/carve/make_carve_dump" "$dump" "$mib" 100 1 > "$work/offsets"
zk=$build/zankuchk
rule=bench/compare/zanku.yar

declare -A cmds=(
    [floor]="cat '$dump' > /dev/null"
    [jobs1]="'$zk' --carve --quiet --jobs 1 '$dump' > '$work/out1'"
    [jobs]="'$zk' --carve --quiet '$dump' > '$work/outN'"
    [yara]="yara '$rule' '$dump' > /dev/null"
    [foremost]="rm -rf '$work/fm' && foremost -Q -t exe -i '$dump' -o '$work/fm' && '$zk' --quiet '$work/fm' > /dev/null"
)
order=(floor jobs1 jobs yara foremost)
cat "$dump" > /dev/null
declare -A times
for ((r = 0; r < runs; ++r)); do
    for name in "${order[@]}"; do
        start=$(date +%s.%N)
        bash -c "${cmds[$name]}"
        end=$(date +%s.%N)
        times[$name]+="$(awk "BEGIN {print $end - $start}") "
    done
done
cmp "$work/out1" "$work/outN"
found=$(grep -c 'Infected' "$work/out1" || true)
median() { tr ' ' '\n' | grep . | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "dump: $mib MiB, 100 programs, $found lines Infected; medians of $runs interleaved runs"
declare -A med
for name in "${order[@]}"; do
    med[$name]=$(echo "${times[$name]}" | median)
    printf '%-9s %8.3f s  %8.0f MiB/s\n' "$name" "${med[$name]}" "$(awk "BEGIN {print $mib / ${med[$name]}}")"
done
ratio() { awk "BEGIN {printf \"%.2f\", $1 / $2}"; }
echo "jobs 1 / floor throughput: $(ratio "${med[floor]}" "${med[jobs1]}") (goal 0.8)"
echo "default jobs / jobs 1:     $(ratio "${med[jobs1]}" "${med[jobs]}") (goal 3)"
echo "foremost+scan / default:   $(ratio "${med[foremost]}" "${med[jobs]}") (goal 10)"
echo "yara / default:            $(ratio "${med[yara]}" "${med[jobs]}") (goal above 1)"
