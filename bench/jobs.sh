#!/usr/bin/env bash
# The default jobs against other builds of zankuchk, on the processors of a CPU list: trees
# (a) (small files), (b) (large files, with and without -IgnoreSig) and (c) (archives) of
# bench/compare.sh cached, and tree (a) cold, each beside its floors; on tree (a) also the
# process floor (floor 1 in a process for each top-level directory, as many at a time as the
# default jobs) and the io_uring floor (floor 4 with a ring each, where the kernel has it). Every build runs at its
# own default, interleaved with the others in the same rounds (bench/compare/measure.py), the
# whole run under `taskset -c CPUS`, so the default is the one those processors give.
#   bench/jobs.sh [-c CPUS] [-r RUNS] [-s SEED] [-t a|b|c|k|abck] [-b BUILD_DIR] [-o OUT] [ZANKUCHK...]
#     -c  CPU list for taskset (default: every processor); -t k is tree (a) cold
#     -o  where each table goes as JSON (default: BUILD_DIR/jobs)
#     ZANKUCHK  other builds' binaries, run beside this tree's
# After each table, its medians and fastest runs in milliseconds.
# Tree (b) is 800 MiB here (bench/compare.sh makes 2 GiB): it is the count of large files
# against the workers that matters. The trees live in a temporary directory, removed on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
zanku_need_packages "${ZANKU_BUILD_PACKAGES[@]}" "${ZANKU_BENCH_PACKAGES[@]}"

cpus=0-$(($(nproc --all 2>/dev/null || echo 1) - 1))
runs=10
seed=1
trees=abck
build=build-compare
out_dir=
while getopts c:r:s:t:b:o: opt; do
    case $opt in
        c) cpus=$OPTARG ;;
        r) runs=$OPTARG ;;
        s) seed=$OPTARG ;;
        t) trees=$OPTARG ;;
        b) build=$OPTARG ;;
        o) out_dir=$OPTARG ;;
        *) sed -n 7,11p "$0" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
[ -n "$out_dir" ] || out_dir=$build/jobs
mkdir -p "$out_dir"
others=("$@")
for zk in "${others[@]}"; do
    [ -x "$zk" ] || { echo "bench/jobs.sh: $zk is no program" >&2; exit 2; }
done
cold_runs=$((runs < 3 ? runs : 3))
tab=$'\t'

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DZANKU_BUILD_TESTS=OFF -DZANKU_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" \
    --target zankuchk make_compare_tree compare_floor compare_run compare_archive_floor >/dev/null
zk=$build/zankuchk
floor=$build/bench/compare/compare_floor
afloor=$build/bench/compare/compare_archive_floor
gen=$build/bench/compare/make_compare_tree

n=$(taskset -c "$cpus" nproc)
. bench/compare/default_jobs.sh
default=$(default_jobs "$n")

# Floors 4 and 5 on as many opening threads as processors, and on 8 where there are more:
# the best of them is the floor the default is held to.
threads=$(printf '%s\n' "$n" $((n < 8 ? n : 8)) | sort -nu | xargs)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Each build at its default, then this build's --jobs 1 where it is named.
builds() {  # TITLE_SUFFIX OPTIONS TREE
    printf 'zankuchk%s\t%s\t%s\t-\t-\t%s\n' "$1" "$4" "$5" "$zk $2 $3"
    local i=0
    for other in "${others[@]}"; do
        i=$((i + 1))
        printf 'build %s%s\t%s\t%s\tzankuchk%s\t-\t%s\n' "$i" "$1" "$4" "$5" "$1" "$other $2 $3"
    done
}

tables=0
measure() {  # TITLE [--drop-cache TREE], lines on standard input
    local title=$1 json
    shift
    tables=$((tables + 1))
    json=$out_dir/table$tables.json
    taskset -c "$cpus" python3 bench/compare/measure.py --runner "$build/bench/compare/compare_run" \
        --title "$title" --hide "$tmp/=" --json "$json" "$@"
    python3 - "$json" <<'PY'
import json
import sys

for row in json.load(open(sys.argv[1]))["rows"]:
    print(f"  {row['name']:28} median {row['wall'] * 1000:9.2f} ms, fastest "
          f"{min(row['walls']) * 1000:9.2f} ms")
PY
}

echo "CPUs $cpus ($n processors); $(uptime)"
echo "zankuchk: $zk at its default (jobs from the processors it may run on)"
i=0
for other in "${others[@]}"; do
    i=$((i + 1))
    echo "build $i: $other"
done

if [ "${trees#*[ack]}" != "$trees" ]; then
    echo "tree (a): $("$gen" small "$tmp/a" 100000 "$seed")"
fi
if [ "${trees#*b}" != "$trees" ]; then
    echo "tree (b): $("$gen" large "$tmp/b" 800 "$seed")"
fi
if [ "${trees#*c}" != "$trees" ]; then
    echo "tree (c): $(python3 bench/compare/make_archive_tree.py "$tmp/a" "$tmp/c")"
fi
sync

# The process floor and the io_uring floor on tree (a), the latter where the kernel has it.
new_floors() {  # RUNS WARMUPS
    printf 'process floor, %s at a time\t%s\t%s\t-\t-\t%s\n' "$default" "$1" "$2" \
        "bench/compare/process_floor.sh $floor $tmp/a $default"
    if "$floor" ring "$tmp/a" 1 >/dev/null 2>&1; then
        for t in $threads; do
            printf 'io_uring floor, %s threads\t%s\t%s\t-\t-\t%s\n' "$t" "$1" "$2" \
                "$floor ring $tmp/a $t"
        done
    fi
}

if [ "${trees#*a}" != "$trees" ]; then
    {
        printf 'floor 1\t%s\t1\t-\t-\t%s\n' "$runs" "$floor header $tmp/a"
        for t in $threads; do
            printf 'floor 4, %s threads\t%s\t1\t-\t-\t%s\n' "$t" "$runs" "$floor header $tmp/a $t"
        done
        new_floors "$runs" 1
        printf 'zankuchk --jobs 1\t%s\t1\tfloor 1\t-\t%s\n' "$runs" "$zk --jobs 1 $tmp/a"
        builds "" "" "$tmp/a" "$runs" 1
    } | measure "Tree (a), small files, cached, CPUs $cpus"
fi
if [ "${trees#*b}" != "$trees" ]; then
    {
        printf 'floor 2\t%s\t1\t-\t-\t%s\n' "$runs" "$floor marked $tmp/b"
        for t in $threads; do
            printf 'floor 5, %s threads\t%s\t1\t-\t-\t%s\n' "$t" "$runs" "$floor all $tmp/b $t"
        done
        builds "" "" "$tmp/b" "$runs" 1
        builds " -IgnoreSig" "-IgnoreSig" "$tmp/b" "$runs" 1
    } | measure "Tree (b), large files, cached, CPUs $cpus"
fi
if [ "${trees#*c}" != "$trees" ]; then
    {
        printf 'archive floor\t%s\t1\t-\t-\t%s\n' "$runs" "$afloor $tmp/c"
        builds " --archives" "--archives" "$tmp/c" "$runs" 1
    } | measure "Tree (c), archives, cached, CPUs $cpus"
fi
if [ "${trees#*k}" != "$trees" ]; then
    {
        for t in $threads; do
            printf 'floor 4, %s threads\t%s\t0\t-\t-\t%s\n' "$t" "$cold_runs" "$floor header $tmp/a $t"
        done
        new_floors "$cold_runs" 0
        builds "" "" "$tmp/a" "$cold_runs" 0
    } | measure "Tree (a), small files, cold cache, CPUs $cpus" --drop-cache "$tmp/a"
fi
echo "$(uptime)"
